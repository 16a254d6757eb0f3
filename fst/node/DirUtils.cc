/*
 * Prepares directories and opens paths below a root, working through system calls. Both opening
 * functions use one lexical check that splits a path into the components below a root; the walk
 * then opens these one by one, each relative to the descriptor before it. The owner change hands
 * its arguments to the walk callback through statics, so a mutex admits one walk at a time.
 * Directory and owner functions return an errno value, while the opening ones return -1 and set
 * errno.
 */
#include "fst/node/DirUtils.hh"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace kiv::fst {

namespace {

//! root without trailing slashes ("/" stays "/")
std::string TrimRoot(const std::string& root)
{
  std::string out = root;

  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }

  return out;
}

//! The components of path below root; false when path is neither root nor
//! below it, or holds a "." or ".." component
bool ComponentsBelow(const std::string& root, const std::string& path,
                     std::vector<std::string>& comps)
{
  const std::string base = TrimRoot(root);

  if (base.empty() || base[0] != '/' ||
      path.compare(0, base.size(), base) != 0) {
    return false;
  }

  std::string rest = path.substr(base.size());

  // With root "/" the prefix has already taken the leading slash ("data/x" is left), so the
  // boundary test must not apply there.
  if (!rest.empty() && rest[0] != '/' && base != "/") {
    return false; // "/data/fs1x" is not below "/data/fs1"
  }

  comps.clear();
  size_t pos = 0;

  while (pos < rest.size()) {
    size_t slash = rest.find('/', pos);

    if (slash == std::string::npos) {
      slash = rest.size();
    }

    const std::string comp = rest.substr(pos, slash - pos);

    if (comp == "." || comp == "..") {
      return false;
    }

    // Doubled and trailing slashes give empty components: "/data/fs1//00/" below "/data/fs1"
    // yields just "00".
    if (!comp.empty()) {
      comps.push_back(comp);
    }

    pos = slash + 1;
  }

  return true;
}

} // namespace

int MakeDirs(const std::string& path, mode_t mode)
{
  if (path.empty()) {
    return ENOENT;
  }

  size_t pos = 0;

  while (true) {
    // Starting at pos + 1 steps over the leading slash. "/a/b" gives "/a" first, then pos is npos
    // and substr takes the whole "/a/b".
    pos = path.find('/', pos + 1);
    const std::string dir = path.substr(0, pos);

    if (!dir.empty()) {
      struct stat buf;

      // Another process may create the directory between lstat and mkdir, so EEXIST from mkdir
      // does not count as a failure.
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

  // A nonzero return would end nftw here; the error is kept in sWalkErr instead.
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

int OpenBeneath(const std::string& root, const std::string& path)
{
  std::vector<std::string> comps;

  if (!ComponentsBelow(root, path, comps)) {
    errno = EPERM;
    return -1;
  }

  int fd = ::open(TrimRoot(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

  for (size_t i = 0; fd >= 0 && i < comps.size(); ++i) {
    const int next =
      ::openat(fd, comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the result of openat is saved first and put back after. A failed
    // openat leaves fd at -1, which ends the loop.
    const int saved = errno;
    ::close(fd);
    fd = next;
    errno = saved;
    struct stat buf;

    if (fd >= 0 && ::fstat(fd, &buf) != 0) {
      const int err = errno;
      ::close(fd);
      fd = -1;
      errno = err;
    } else if (fd >= 0 && S_ISLNK(buf.st_mode)) {
      // O_PATH with O_NOFOLLOW hands out the link itself
      ::close(fd);
      fd = -1;
      errno = ELOOP;
    } else if (fd >= 0 && i + 1 < comps.size() && !S_ISDIR(buf.st_mode)) {
      ::close(fd);
      fd = -1;
      errno = ENOTDIR;
    }
  }

  return fd;
}

int OpenBeneathAny(const std::vector<std::string>& roots,
                   const std::string& path)
{
  const std::string* best = nullptr;
  std::vector<std::string> comps;

  for (const auto& root : roots) {
    // The longest root wins: "/data/fs1/x" with roots "/data" and "/data/fs1" takes the second.
    // This matters because links are refused only below the chosen root. Trimmed lengths are
    // compared so that trailing slashes do not count.
    if (ComponentsBelow(root, path, comps) &&
        (best == nullptr || TrimRoot(root).size() > TrimRoot(*best).size())) {
      best = &root;
    }
  }

  if (best == nullptr) {
    errno = EPERM;
    return -1;
  }

  return OpenBeneath(*best, path);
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
