// The environment of the programs a process starts.
//
// Reading the process environment while another thread adds to it can read
// an array the C library has just moved: XRootD's main thread goes on
// exporting its own variables (port, host, instance, configuration file)
// after the storage node's configuration started its service threads. The
// node therefore freezes a copy of the environment at the end of its own
// settings, on the configuring thread, and every program it starts later
// (with posix_spawn or fork and exec) gets that copy. A process that never
// freezes it (a tool, a test) gets a copy of the live environment made at
// each call.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kiv::common {

class SpawnEnvironment {
public:
  //! Copy the process environment as it is now: every later Current()
  //! returns this copy. Called again, it replaces the copy (earlier copies
  //! stay valid for as long as a caller holds them).
  static void Freeze();

  //! The frozen copy, or a copy of the live environment when none was made.
  static std::shared_ptr<const SpawnEnvironment> Current();

  //! The frozen copy's "NAME=value" array for execve() and posix_spawn()
  //! (null when none was made). Valid until the process ends: safe to read
  //! in a child after fork() and in a signal handler.
  static char* const* FrozenArray();

  //! "NAME=value" entries in the environment's order
  const std::vector<std::string>& Entries() const { return mEntries; }

  //! Null-terminated array of the entries, for execve() and posix_spawn()
  char* const* Array() const { return mArray.data(); }

  //! posix_spawn() of file with these entries as its environment. A file
  //! without a "/" is looked up in these entries' PATH ("/bin:/usr/bin"
  //! without one), never in the live environment's. ENOENT when no such
  //! program is found; otherwise what posix_spawn() gives.
  int Spawn(pid_t* pid, const std::string& file,
            const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[]) const;

private:
  SpawnEnvironment();

  std::vector<std::string> mEntries;
  std::vector<char*> mArray;
};

} // namespace kiv::common
