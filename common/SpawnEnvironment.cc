/*
 * Copies the process environment into owned strings with a pointer array over them, and starts
 * programs with that copy. Freeze() publishes one copy twice: as a shared pointer under a mutex
 * for Current(), and as an atomic raw array for FrozenArray(), which takes no lock. Spawn()
 * resolves a bare program name itself, from PATH in the copied entries, before calling
 * posix_spawn().
 */
#include "common/SpawnEnvironment.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

extern char** environ;

namespace kiv::common {

namespace {

std::mutex sFrozenMutex;
std::shared_ptr<const SpawnEnvironment> sFrozen;
//! Every copy ever frozen: FrozenArray() hands out raw arrays that a forked
//! child or a signal handler reads without a reference, so none is freed
std::vector<std::shared_ptr<const SpawnEnvironment>>* sKept =
  new std::vector<std::shared_ptr<const SpawnEnvironment>>();
std::atomic<char* const*> sFrozenArray{nullptr};

} // namespace

SpawnEnvironment::SpawnEnvironment()
{
  for (char** e = environ; e && *e; ++e) {
    mEntries.emplace_back(*e);
  }

  mArray.reserve(mEntries.size() + 1);

  // Pointers are taken after the last emplace_back: growing mEntries moves the strings, and a
  // short string keeps its text inside the object, so an earlier pointer could dangle.
  for (auto& entry : mEntries) {
    mArray.push_back(entry.data());
  }

  mArray.push_back(nullptr);
}

void SpawnEnvironment::Freeze()
{
  std::shared_ptr<const SpawnEnvironment> copy(new SpawnEnvironment());
  std::lock_guard<std::mutex> lock(sFrozenMutex);
  // Kept before the raw pointer is published, so the array behind FrozenArray() outlives a later
  // Freeze() that replaces sFrozen.
  sKept->push_back(copy);
  sFrozenArray.store(copy->Array(), std::memory_order_release);
  sFrozen = std::move(copy);
}

std::shared_ptr<const SpawnEnvironment> SpawnEnvironment::Current()
{
  {
    std::lock_guard<std::mutex> lock(sFrozenMutex);

    if (sFrozen) {
      return sFrozen;
    }
  }

  return std::shared_ptr<const SpawnEnvironment>(new SpawnEnvironment());
}

char* const* SpawnEnvironment::FrozenArray()
{
  return sFrozenArray.load(std::memory_order_acquire);
}

int SpawnEnvironment::Spawn(pid_t* pid, const std::string& file,
                            const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr,
                            char* const argv[]) const
{
  if (file.empty()) {
    return ENOENT;
  }

  if (file.find('/') != std::string::npos) {
    return posix_spawn(pid, file.c_str(), actions, attr, argv, Array());
  }

  std::string path = "/bin:/usr/bin";

  for (const auto& entry : mEntries) {
    if (entry.compare(0, 5, "PATH=") == 0) {
      path = entry.substr(5);
      break;
    }
  }

  size_t start = 0;

  // With <= a trailing colon still yields its empty element: for "/bin:" start becomes 5, equal to
  // the size, and dir is ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    end = end == std::string::npos ? path.size() : end;
    // an empty element is the working directory
    const std::string dir =
      end == start ? std::string(".") : path.substr(start, end - start);
    const std::string candidate = dir + "/" + file;
    struct stat st {};

    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return posix_spawn(pid, candidate.c_str(), actions, attr, argv,
                         Array());
    }

    start = end + 1;
  }

  return ENOENT;
}

} // namespace kiv::common
