#pragma once
// One statfs sample of a file system: a copy of the record and its
// environment text ("statfs.type=...&statfs.bsize=...&...").

#include <sys/statfs.h>

#include <cstdio>
#include <string>

namespace kiv::common {

class Statfs {
public:
  explicit Statfs(const struct statfs& buf) : mStatfs(buf)
  {
    char text[1024];
    snprintf(text, sizeof(text),
             "statfs.type=%ld&statfs.bsize=%ld&statfs.blocks=%ld&"
             "statfs.bfree=%ld&statfs.bavail=%ld&statfs.files=%ld&"
             "statfs.ffree=%ld",
             static_cast<long>(mStatfs.f_type),
             static_cast<long>(mStatfs.f_bsize),
             static_cast<long>(mStatfs.f_blocks),
             static_cast<long>(mStatfs.f_bfree),
             static_cast<long>(mStatfs.f_bavail),
             static_cast<long>(mStatfs.f_files),
             static_cast<long>(mStatfs.f_ffree));
    mEnv = text;
  }

  //! The record (the object's own copy).
  struct statfs* GetStatfs() { return &mStatfs; }
  const struct statfs* GetStatfs() const { return &mStatfs; }
  //! The record as environment text.
  const std::string& GetEnv() const { return mEnv; }

private:
  struct statfs mStatfs;
  std::string mEnv;
};

} // namespace kiv::common
