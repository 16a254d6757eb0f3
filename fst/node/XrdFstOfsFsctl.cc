// Control queries of the node object: the plain and the plug-in control
// entry points, the "fst.pcmd" dispatch and the commands that exist only on
// this channel ("getfmd", "getxattr", "local_rename", "clean_orphans").
//
// Every command of this channel rewrites records, deletes files or commits
// to the manager, so only sss-authenticated clients may run any of them.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "fst/OpenOpaque.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/node/ControlHelpers.hh"
#include "fst/node/DirUtils.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"

#include <XrdOfs/XrdOfsTrace.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdOuc/XrdOucTrace.hh>
#include <XrdSec/XrdSecEntity.hh>
#include <XrdSys/XrdSysError.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Answers control queries sent to the node. The plain entry point serves only the locate request.
// The plug-in one also runs commands: it bounds and copies both arguments, parses the opaque text
// into key/value pairs, picks the command, checks the client's protocol and only then dispatches,
// so no command work starts before that check. Some commands go to handler methods, the rest are
// carried out in place. Storage and mFmdHandler are shared members that can be null, so the
// branches written out here test them before use.
extern XrdSysError OfsEroute;
extern XrdOucTrace OfsTrace;

namespace kiv::fst {

using namespace kiv::fst::control;

namespace {

// Longest accepted argument in bytes. Path and opaque are measured separately, so 16383 passes for
// each and 16384 is refused.
constexpr size_t kMaxArgLen = 16383;

// A missing key and a key with an empty value both come back as an empty string. Callers that must
// tell them apart test env.Get first.
std::string EnvValue(XrdOucEnv& env, const char* key)
{
  const char* v = env.Get(key);
  return v ? std::string(v) : std::string();
}

// Pads to at least eight digits but never cuts: 255 gives "000000ff", and an id above 32 bits
// simply gets longer. The buffer has room for the 16 digits of a full 64-bit id.
std::string Hex8(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

//! Read attribute key of the file at path, at most 1024 bytes, when the
//! file lies below a registered storage path. The file is opened once
//! without following any symbolic link and the attribute is read through
//! that descriptor, so a directory swapped for a link after the check
//! cannot lead the read elsewhere. False (with the reason logged) when
//! refused or nothing was read.
bool ReadXattrBelowStoragePath(Storage* storage, const std::string& path,
                               const std::string& key, std::string& value)
{
  // Collects each registered prefix that covers the path, since storage paths may be nested.
  // Without a storage service the list stays empty and the read is refused.
  std::vector<std::string> roots;

  if (storage) {
    for (const auto& prefix : storage->GetStoragePaths()) {
      if (PathUnderPrefix(path, prefix)) {
        roots.push_back(prefix);
      }
    }
  }

  if (roots.empty()) {
    kiv_static_err("msg=\"getxattr refused, path not under a registered "
                   "storage path\" path=\"%s\"",
                   path.c_str());
    return false;
  }

  const int fd = OpenBeneathAny(roots, path);

  // This test must come straight after the open, because a later call could overwrite errno. ELOOP
  // is split off only to log a clearer reason; the result is false either way.
  if (fd < 0 && errno == ELOOP) {
    kiv_static_err("msg=\"getxattr refused, path passes a symbolic link\" "
                   "path=\"%s\"",
                   path.c_str());
    return false;
  }

  if (fd < 0) {
    kiv_static_err("getxattr failed for path=%s", path.c_str());
    return false;
  }

  // an O_PATH descriptor reads attributes through its /proc entry
  char value_buf[1024];
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  // getxattr, not lgetxattr, is needed here: the /proc entry is itself a link, and following it
  // leads to the file already opened.
  const ssize_t n =
    ::getxattr(fd_path.c_str(), key.c_str(), value_buf, sizeof(value_buf));
  ::close(fd);

  // An empty attribute counts as a failure too. One larger than 1024 bytes makes getxattr fail
  // with ERANGE, so a value is never returned cut short. The descriptor is already closed at this
  // point on both outcomes.
  if (n <= 0) {
    kiv_static_err("getxattr failed for path=%s", path.c_str());
    return false;
  }

  // Copied by length, because attribute values carry no closing NUL and may contain NUL bytes.
  value.assign(value_buf, n);
  return true;
}

} // namespace

//------------------------------------------------------------------------------
// Locate: where this node serves the file
//------------------------------------------------------------------------------
static int LocateReply(XrdFstOfs& ofs, XrdOucErrInfo& error, const char* fn)
{
  // With no host name set and port 1095 this gives "[::localhost:1095] ", which is 19 characters.
  const std::string where = std::string("[::") +
                            (ofs.mHostName ? ofs.mHostName : "localhost") +
                            ":" + std::to_string(ofs.myPort) + "] ";

  if (OfsTrace.What & 0x0400) {
    OfsEroute.Emsg(fn, "located at headnode: ", where.c_str());
  }

  const char* parts[2] = {"Sr", where.c_str()};
  // The code passed along with SFS_DATA is the reply length: two characters for "Sr", the location
  // text and the closing NUL. The 19 characters of the example above therefore give 22.
  error.setErrInfo(static_cast<int>(where.size() + 3), parts, 2);
  return SFS_DATA;
}

int XrdFstOfs::fsctl(const int cmd, const char* args, XrdOucErrInfo& error,
                     const XrdSecEntity* client)
{
  (void) args;
  (void) client;

  // The mask strips option bits, so a locate request that carries flags is still recognised.
  if ((cmd & SFS_FSCTL_CMD) == SFS_FSCTL_LOCATE) {
    return LocateReply(*this, error, "fsctl");
  }

  return XrdOfs::Emsg("fsctl", error, EPERM, "execute fsctl function", "");
}

int XrdFstOfs::FSctl(const int cmd, XrdSfsFSctl& args, XrdOucErrInfo& error,
                     const XrdSecEntity* client)
{
  if ((cmd & SFS_FSCTL_CMD) == SFS_FSCTL_LOCATE) {
    return LocateReply(*this, error, "FSctl");
  }

  // Compared without the mask, unlike locate: a plug-in request with extra bits set is refused
  // with EPERM.
  if (cmd != SFS_FSCTL_PLUGIN) {
    return XrdOfs::Emsg("FSctl", error, EPERM, "execute non-plugin function",
                        "");
  }

  if (args.Arg1Len < 0 || static_cast<size_t>(args.Arg1Len) > kMaxArgLen) {
    return XrdOfs::Emsg("FSctl", error, EINVAL,
                        "convert path argument - string too long", "");
  }

  if (args.Arg2Len < 0 || static_cast<size_t>(args.Arg2Len) > kMaxArgLen) {
    return XrdOfs::Emsg("FSctl", error, EINVAL,
                        "convert opaque argument - string too long", "");
  }

  // Copied by length, so the caller's buffers need no closing NUL. A null pointer or zero length
  // becomes an empty string.
  const std::string path = (args.Arg1 && args.Arg1Len) ?
                           std::string(args.Arg1, args.Arg1Len) : "";
  const std::string opaque = (args.Arg2 && args.Arg2Len) ?
                             std::string(args.Arg2, args.Arg2Len) : "";
  // the path and opaque end at their first NUL, as C texts do
  const std::string spath = path.c_str();
  // Cutting here makes the check below look at exactly the text that is parsed later: "ab", NUL,
  // "cd" is reduced to "ab" for both.
  const std::string sopaque = opaque.c_str();
  if (HasControlBytes(spath.c_str()) || HasControlBytes(sopaque.c_str())) {
    kiv_err("msg=\"query refused: control characters in path or opaque\" "
            "path=\"%s\"", LogSafe(spath.c_str()).c_str());
    return XrdOfs::Emsg("FSctl", error, EINVAL,
                        "query - control characters in path or opaque", "");
  }

  // prot is an array inside the entity, so only the client pointer is tested. tident is a pointer
  // of its own and can be null as well. Both fall back to empty strings for the log lines.
  const char* prot = client ? client->prot : "";
  const char* tident = client && client->tident ? client->tident : "";
  // the opaque may carry a sealed capability or a token: masked at every
  // level, since a client can raise the level and read the lines back
  kiv_debug("msg=\"handle query\" tident=%s path=\"%s\" opaque=\"%s\" "
            "prot=\"%s\"",
            tident, LogSafe(spath.c_str()).c_str(),
            MaskOpaque(sopaque).c_str(), prot);
  XrdOucEnv env(sopaque.c_str());
  const std::string pcmd = EnvValue(env, "fst.pcmd");
  // Each name in this list needs its own branch below, except "local_rename", which is the
  // unguarded tail of the method. A name added here without a branch would run the rename code.
  static const char* kCommands[] = {"debug", "fsck", "resync", "rtlog",
                                    "verify", "drop", "clean_orphans",
                                    "getfmd", "getxattr", "local_rename"
                                   };
  bool known = false;

  for (const char* c : kCommands) {
    known = known || (pcmd == c);
  }

  // Unknown commands are turned away before the protocol check, so they answer EINVAL for any
  // client, while a known command from a client without sss answers EPERM.
  if (!known) {
    return XrdOfs::Emsg("FSctl", error, EINVAL, "execute FSctl command",
                        spath.c_str());
  }

  // Only sss-authenticated clients (the manager and the node tools) may
  // steer the node through this channel
  if (!IsSssProtocol(prot)) {
    // Only the wording differs for this command; the error code is EPERM in both cases.
    if (pcmd == "local_rename") {
      kiv_err("%s", "msg=\"only sss authenticated clients can trigger a "
              "local rename");
      return XrdOfs::Emsg("FSctl", error, EPERM, "do local rename",
                          "- needs sss authentication");
    }

    kiv_err("msg=\"only sss authenticated clients can run control queries\" "
            "cmd=%s prot=\"%s\" tident=%s", pcmd.c_str(), prot, tident);
    const std::string op = "execute FSctl command " + pcmd;
    return XrdOfs::Emsg("FSctl", error, EPERM, op.c_str(),
                        "- needs sss authentication");
  }

  // From here on each branch returns its own answer, so reaching the end of the chain means that
  // the command is "local_rename".
  if (pcmd == "debug") {
    return HandleDebug(env, error);
  }

  if (pcmd == "fsck") {
    return HandleFsck(env, error);
  }

  if (pcmd == "resync") {
    return HandleResync(env, error);
  }

  if (pcmd == "rtlog") {
    return HandleRtlog(env, error);
  }

  if (pcmd == "verify") {
    return HandleVerify(env, error);
  }

  if (pcmd == "drop") {
    return HandleDropFile(env, error);
  }

  if (pcmd == "clean_orphans") {
    // Tested apart from the parsing so that a missing key and a malformed value give different
    // messages.
    if (!env.Get("fst.fsid")) {
      return ErrorReply(error, EINVAL, "query missing fst.fsid key ");
    }

    uint64_t fsid = 0;

    // The upper bound has to be checked before the cast to 32 bits: 4294967296 would otherwise
    // turn into file system 0.
    if (!ParseDecimalWhole(EnvValue(env, "fst.fsid"), fsid) ||
        fsid > UINT32_MAX) {
      return ErrorReply(error, EINVAL, "fsid is not numeric");
    }

    std::ostringstream err_msg;

    if (Storage == nullptr) {
      return ErrorReply(error, EINVAL, "storage service not running");
    }

    if (Storage->CleanupOrphans(static_cast<uint32_t>(fsid), err_msg)) {
      return TextReply(error, "OK");
    }

    return ErrorReply(error, EINVAL, err_msg.str());
  }

  if (pcmd == "getfmd") {
    if (!env.Get("fst.getfmd.fid") || !env.Get("fst.getfmd.fsid")) {
      return XrdOfs::Emsg("FSctl", error, EINVAL, "execute FSctl command",
                          spath.c_str());
    }

    // The two ids use different bases: "10" means 16 as a file id but 10 as a file system id.
    const uint64_t fid = ParseLeading(EnvValue(env, "fst.getfmd.fid"), 16);
    const uint64_t fsid = ParseLeading(EnvValue(env, "fst.getfmd.fsid"), 10);
    std::unique_ptr<kiv::common::FmdHelper> fmd;

    if (mFmdHandler) {
      fmd = mFmdHandler->LocalGetFmd(fid, static_cast<fsid_t>(fsid), true,
                                     false, 0, 0, 0);
    }

    // Reached both when there is no record and when there is no handler. The client gets the text
    // "ERROR" through the same reply call as a result, so it has to look at the text to notice the
    // failure.
    if (!fmd) {
      kiv_err("msg=\"no FMD record found\" fxid=%08llx fsid=%lu",
              (unsigned long long) fid, (unsigned long) fsid);
      return TextReply(error, "ERROR");
    }

    return TextReply(error, fmd->FmdToEnv());
  }

  if (pcmd == "getxattr") {
    if (!env.Get("fst.getxattr.key")) {
      kiv_err("%s", "no key specified as attribute name");
      return TextReply(error, "ERROR");
    }

    if (!env.Get("fst.getxattr.path")) {
      kiv_err("%s", "no path specified to get the attribute from");
      return TextReply(error, "ERROR");
    }

    const std::string key = EnvValue(env, "fst.getxattr.key");
    const std::string xpath = EnvValue(env, "fst.getxattr.path");
    std::string value;

    if (!ReadXattrBelowStoragePath(Storage, xpath, key, value)) {
      return TextReply(error, "ERROR");
    }

    return TextReply(error, XattrReplyText(key, value));
  }

  // "local_rename"
  const std::string sfsid = EnvValue(env, "fst.rename.fsid");
  const std::string sofid = EnvValue(env, "fst.rename.ofid");
  const std::string snfid = EnvValue(env, "fst.rename.nfid");
  const std::string nspath = EnvValue(env, "fst.nspath");
  const uint64_t fsid = ParseLeading(sfsid, 10);
  const uint64_t ofid = ParseLeading(sofid, 16);
  const uint64_t nfid = ParseLeading(snfid, 16);

  // Zero is refused for all three ids, and the file system id must fit 32 bits because it is cast
  // for the storage lookup below.
  if (fsid == 0 || ofid == 0 || nfid == 0 || fsid > UINT32_MAX) {
    kiv_err("msg=\"failed local rename, unexpected input \" fsid=\"%s\" "
            "old_fid=\"%s\" new_fid=\"%s\"", sfsid.c_str(), sofid.c_str(),
            snfid.c_str());
    return XrdOfs::Emsg("FSctl", error, EINVAL, "do local rename", "");
  }

  // A missing storage service gives an empty prefix and so ends in the same refusal as a file
  // system without a path.
  const std::string prefix = Storage ?
                             Storage->GetStoragePath(static_cast<uint32_t>(fsid)) : "";

  if (prefix.empty()) {
    kiv_err("msg=\"failed to get local prefix for file system\" fsid=%08llx",
            (unsigned long long) fsid);
    return XrdOfs::Emsg("FSctl", error, EINVAL, "do local rename", "");
  }

  // Both names are rebuilt from the parsed numbers, so the client's own id text never becomes part
  // of a path. They share one prefix because a rename cannot cross file systems.
  const std::string old_path = kiv::common::FileId::FidPrefix2FullPath(
                                 Hex8(ofid).c_str(), prefix.c_str());
  const std::string new_path = kiv::common::FileId::FidPrefix2FullPath(
                                 Hex8(nfid).c_str(), prefix.c_str());
  struct stat st;

  // lstat also finds a dangling symbolic link, which stat would report as absent.
  if (::lstat(new_path.c_str(), &st) == 0) {
    kiv_err("msg=\"new path already exists on filesystem\" fsid=%08llx "
            "new_path=%s", (unsigned long long) fsid, new_path.c_str());
    return XrdOfs::Emsg("FSctl", error, EEXIST, "do local rename", "");
  }

  // The parent directory is the part before the last slash. It must exist first, since the rename
  // does not create directories.
  if (!CreateDirHierarchy(new_path.substr(0, new_path.rfind('/')), 0755)) {
    kiv_err("msg=\"failed creating directory hierarchy\" fsid=%08llx "
            "new_path=%s", (unsigned long long) fsid, new_path.c_str());
    return XrdOfs::Emsg("FSctl", error, EEXIST, "do local rename", "");
  }

  // The existence check above only gives the usual answer: a replica
  // created after it must still never be replaced
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(),
                  RENAME_NOREPLACE)) {
    kiv_err("msg=\"rename failed\" old_path=%s new_path=%s errno=%d",
            old_path.c_str(), new_path.c_str(), errno);
    return XrdOfs::Emsg("FSctl", error, EEXIST, "do local rename", "");
  }

  if (!nspath.empty()) {
    // Done after the rename, on the new path. The data has already moved, so a failure is only
    // logged as a warning. The value is stored without a closing NUL.
    if (::lsetxattr(new_path.c_str(), "user.kiv.lfn", nspath.c_str(),
                    nspath.size(), 0)) {
      kiv_warning("msg=\"failed to update the user.kiv.lfn xattr\" "
                  "local_path=\"%s\" ns_path=\"%s\"", new_path.c_str(),
                  nspath.c_str());
    }

    const std::string old_xs = old_path + ".xsmap";
    const std::string new_xs = new_path + ".xsmap";

    // A replica without a block checksum file is normal: the lstat fails and the rename is
    // skipped.
    if (::lstat(old_xs.c_str(), &st) == 0 &&
        ::rename(old_xs.c_str(), new_xs.c_str())) {
      kiv_err("msg=\"block xs file rename failed\" old_xs_path=%s "
              "new_xs_path=%s errno=%d", old_xs.c_str(), new_xs.c_str(), errno);
      return XrdOfs::Emsg("FSctl", error, EEXIST, "do local rename", "");
    }
  }

  return TextReply(error, "OK");
}

// Walks the path from the root and creates each level that stat cannot find, so "/a/b" checks
// "/a/" and then "/a/b/". The path is taken as absolute even without a leading slash. The umask
// still applies to mode, and levels already created stay in place when a later one fails.
bool XrdFstOfs::CreateDirHierarchy(const std::string& dir_hierarchy,
                                   mode_t mode)
{
  std::string current = "/";
  size_t pos = 0;

  while (pos < dir_hierarchy.size()) {
    size_t slash = dir_hierarchy.find('/', pos);

    // The last component has no slash after it, so it ends at the end of the text.
    if (slash == std::string::npos) {
      slash = dir_hierarchy.size();
    }

    // Empty components, from a leading or doubled slash, are skipped.
    if (slash > pos) {
      current += dir_hierarchy.substr(pos, slash - pos);
      current += "/";
      struct stat st;

      if (::stat(current.c_str(), &st) && ::mkdir(current.c_str(), mode)) {
        return false;
      }
    }

    pos = slash + 1;
  }

  return true;
}

} // namespace kiv::fst
