#include "fst/node/DirUtils.hh"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace kiv::fst {

int MakeDirs(const std::string& path, mode_t mode)
{
  if (path.empty()) {
    return ENOENT;
  }

  size_t pos = 0;

  while (true) {
    pos = path.find('/', pos + 1);
    const std::string dir = path.substr(0, pos);

    if (!dir.empty()) {
      struct stat buf;

      if (::lstat(dir.c_str(), &buf) == 0) {
        if (!S_ISDIR(buf.st_mode)) {
          return ENOTDIR;
        }
      } else if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        return errno;
      }
    }

    if (pos == std::string::npos) {
      return 0;
    }
  }
}

namespace {
std::mutex sWalkMutex; // nftw's callback has no user argument
uid_t sWalkUid;
gid_t sWalkGid;
int sWalkErr;

int ChownOne(const char* fpath, const struct stat*, int, struct FTW*)
{
  if (::lchown(fpath, sWalkUid, sWalkGid) != 0 && sWalkErr == 0) {
    sWalkErr = errno;
  }

  return 0;
}
} // namespace

int ChownTree(const std::string& path, uid_t uid, gid_t gid)
{
  std::lock_guard<std::mutex> lock(sWalkMutex);
  sWalkUid = uid;
  sWalkGid = gid;
  sWalkErr = 0;

  if (::nftw(path.c_str(), ChownOne, 32, FTW_PHYS) != 0) {
    return errno ? errno : EIO;
  }

  return sWalkErr;
}

bool LookupAccount(const char* name, uid_t& uid, gid_t& gid)
{
  struct passwd pwd;
  struct passwd* result = nullptr;
  char buf[4096];

  if (getpwnam_r(name, &pwd, buf, sizeof(buf), &result) != 0 || !result) {
    return false;
  }

  uid = pwd.pw_uid;
  gid = pwd.pw_gid;
  return true;
}

} // namespace kiv::fst
