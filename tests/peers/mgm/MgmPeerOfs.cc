// Scripted manager for tests: an XRootD file-system plug-in (loaded by a real
// xrootd through "xrootd.fslib") that answers opaque "getfmd" queries from
// files of the directory named by the environment variable KIV_MGM_PEER_DIR:
//   reply.<decimal fid>  the reply text sent back as it is;
//                        "@error" instead answers with an error response,
//                        "@empty" with a reply that carries no data;
//   (no file)            "getfmd: retc=2".
// Every query text received is appended as one line to queries.log there.
//
// It also serves the manager's command interface: a read-only open of a path
// below "/proc/" is a virtual file whose content is the text of proc.reply
// in that directory (the "mgm.proc.*" reply), or, when the text begins with
// "@error" ["@error <errno> <message>"], a failed open with that error
// (default EPERM "scripted error"). Without proc.reply the file holds a
// reply with return code 22. Every such open is appended as one line
// "<path>?<opaque>" to proc.log there.
#include <XrdOfs/XrdOfs.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsAio.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>
#include <XrdVersion.hh>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern XrdOfs* XrdOfsFS;
extern XrdSysError OfsEroute;

namespace {

std::string PeerDir()
{
  const char* dir = getenv("KIV_MGM_PEER_DIR");
  return dir ? dir : "/nonexistent";
}

//! Text of file path; false when it cannot be read
bool ReadText(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);

  if (!in) {
    return false;
  }

  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

//! A file object that serves "/proc/..." opens itself and hands every
//! other open to the plain file system
class MgmPeerFile : public XrdOfsFile {
public:
  MgmPeerFile(const char* user, int monid)
    : XrdOfsFile(mEInfo, user), mEInfo(user, monid) {}

  int open(const char* path, XrdSfsFileOpenMode mode, mode_t cmode,
           const XrdSecEntity* client, const char* opaque) override
  {
    if (!path || strncmp(path, "/proc/", 6) != 0) {
      return XrdOfsFile::open(path, mode, cmode, client, opaque);
    }

    const std::string dir = PeerDir();
    {
      std::ofstream log(dir + "/proc.log", std::ios::app);
      log << path << "?" << (opaque ? opaque : "") << "\n";
    }
    std::string reply;

    if (!ReadText(dir + "/proc.reply", reply)) {
      reply = "mgm.proc.stdout=&mgm.proc.stderr=error: no scripted reply"
              "&mgm.proc.retc=22";
    }

    if (reply.rfind("@error", 0) == 0) {
      std::istringstream in(reply.substr(6));
      int code = EPERM;
      std::string msg;

      if (!(in >> code)) {
        code = EPERM;
      }

      std::getline(in >> std::ws, msg);
      error.setErrInfo(code, msg.empty() ? "scripted error" : msg.c_str());
      return SFS_ERROR;
    }

    mVirtual = true;
    mContent = reply;
    return SFS_OK;
  }

  XrdSfsXferSize read(XrdSfsFileOffset offset, char* buffer,
                      XrdSfsXferSize size) override
  {
    if (!mVirtual) {
      return XrdOfsFile::read(offset, buffer, size);
    }

    if (offset < 0 || size < 0) {
      return SFS_ERROR;
    }

    if (static_cast<size_t>(offset) >= mContent.size()) {
      return 0;
    }

    const size_t n = std::min(static_cast<size_t>(size),
                              mContent.size() - static_cast<size_t>(offset));
    memcpy(buffer, mContent.data() + offset, n);
    return static_cast<XrdSfsXferSize>(n);
  }

  int read(XrdSfsFileOffset offset, XrdSfsXferSize amount) override
  {
    return mVirtual ? SFS_OK : XrdOfsFile::read(offset, amount);
  }

  int read(XrdSfsAio* aio) override
  {
    if (!mVirtual) {
      return XrdOfsFile::read(aio);
    }

    aio->Result = read(aio->sfsAio.aio_offset, (char*) aio->sfsAio.aio_buf,
                       aio->sfsAio.aio_nbytes);
    aio->doneRead();
    return SFS_OK;
  }

  using XrdOfsFile::fctl;

  int fctl(const int cmd, const char* args, XrdOucErrInfo& out_error) override
  {
    if (!mVirtual) {
      return XrdOfsFile::fctl(cmd, args, out_error);
    }

    // No descriptor to send from: the content goes through read()
    out_error.setErrCode(-1);
    return SFS_OK;
  }

  int getMmap(void** addr, off_t& size) override
  {
    if (!mVirtual) {
      return XrdOfsFile::getMmap(addr, size);
    }

    *addr = nullptr;
    size = 0;
    return SFS_OK;
  }

  int stat(struct stat* buf) override
  {
    if (!mVirtual) {
      return XrdOfsFile::stat(buf);
    }

    memset(buf, 0, sizeof(*buf));
    buf->st_mode = S_IFREG | 0444;
    buf->st_size = static_cast<off_t>(mContent.size());
    return SFS_OK;
  }

  int close() override
  {
    if (!mVirtual) {
      return XrdOfsFile::close();
    }

    mVirtual = false;
    mContent.clear();
    return SFS_OK;
  }

private:
  XrdOucErrInfo mEInfo;
  bool mVirtual = false;
  std::string mContent;
};

class MgmPeerOfs : public XrdOfs {
public:
  XrdSfsFile* newFile(char* user = 0, int monid = 0) override
  {
    return new MgmPeerFile(user, monid);
  }

  int FSctl(const int cmd, XrdSfsFSctl& args, XrdOucErrInfo& eInfo,
            const XrdSecEntity* client) override
  {
    if (cmd != SFS_FSCTL_PLUGIN && cmd != SFS_FSCTL_PLUGIO) {
      return XrdOfs::FSctl(cmd, args, eInfo, client);
    }

    std::string query;

    if (args.Arg1 && args.Arg1Len > 0) {
      query.assign(args.Arg1, strnlen(args.Arg1, args.Arg1Len));
    }

    if (args.Arg2 && args.Arg2Len > 0) {
      query += "?";
      query.append(args.Arg2, strnlen(args.Arg2, args.Arg2Len));
    }

    const std::string dir = PeerDir();
    {
      std::ofstream log(dir + "/queries.log", std::ios::app);
      log << query << "\n";
    }
    const std::string key = "mgm.getfmd.fid=";
    const size_t pos = query.find(key);
    std::string fid;

    if (pos != std::string::npos) {
      fid = query.substr(pos + key.size());
      fid = fid.substr(0, fid.find('&'));
    }

    std::string reply = "getfmd: retc=2";
    std::ifstream in(dir + "/reply." + fid, std::ios::binary);

    if (!fid.empty() && in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      reply = ss.str();
    }

    if (reply.rfind("@error", 0) == 0) {
      eInfo.setErrInfo(EPERM, "scripted error");
      return SFS_ERROR;
    }

    if (reply.rfind("@empty", 0) == 0) {
      return SFS_OK;
    }

    eInfo.setErrInfo(static_cast<int>(reply.size()), reply.c_str());
    return SFS_DATA;
  }
};

} // namespace

extern "C" XrdSfsFileSystem* XrdSfsGetFileSystem2(XrdSfsFileSystem*,
    XrdSysLogger* lp, const char* configfn, XrdOucEnv* envP)
{
  static XrdSysError eroute(lp, "mgmpeer_");
  static MgmPeerOfs ofs;
  OfsEroute.logger(lp);
  XrdOfsFS = &ofs;
  ofs.ConfigFN = (configfn && *configfn) ? strdup(configfn) : nullptr;

  if (ofs.Configure(eroute, envP)) {
    return nullptr;
  }

  return &ofs;
}

XrdVERSIONINFO(XrdSfsGetFileSystem2, kivmgmpeer);
