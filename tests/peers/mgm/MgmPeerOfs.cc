// Scripted manager for tests: an XRootD file-system plug-in (loaded by a real
// xrootd through "xrootd.fslib") that answers opaque queries ("commit",
// "drop", "adjustreplica", "event", "query2delete", "getfmd", ...) from files
// of the directory named by the environment variable KIV_MGM_PEER_DIR.
// Every query text received is appended as one line to queries.log there.
//
// Rule table "rules" (read at every query; the first matching line wins):
//   <pcmd> <needle> [once] <action>
//     pcmd    value of "mgm.pcmd" to match, "*" for any
//     needle  text the query must contain, "*" for any
//     once    the rule answers one query only
//   actions:
//     ok [text]              reply with the text (the rest of the line)
//     empty                  success without reply data
//     error <errno> <text>   error response with that errno and text (the
//                            text may hold bracket tags like "[EREMCHG]")
//     file <name>            reply with the bytes of that file of the
//                            directory (binary replies such as protobuf)
//     hold <name> <action>   a manager that does not answer: the query is
//                            held until the file <name> appears in the
//                            directory (at most 300 s), then answered with
//                            the action that follows
// Queries no rule matches: "getfmd" is answered from
//   reply.<decimal fid>  the reply text sent back as it is;
//                        "@error" instead answers with an error response,
//                        "@empty" with a reply that carries no data;
//   (no file)            "getfmd: retc=2";
// every other command gets a success without data.
//
// It also serves the manager's command interface: a read-only open of a path
// below "/proc/" is a virtual file whose content is the text of proc.reply
// in that directory (the "mgm.proc.*" reply), or, when the text begins with
// "@error" ["@error <errno> <message>"], a failed open with that error
// (default EPERM "scripted error"). Without proc.reply the file holds a
// reply with return code 22. Every such open is appended as one line
// "<path>?<opaque>" to proc.log there.
#include <XrdOfs/XrdOfs.hh>
#include <XrdOuc/XrdOucBuffer.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsAio.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>
#include <XrdVersion.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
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

//! Value of key in an opaque query text ("" when absent)
std::string OpaqueValue(const std::string& query, const std::string& key)
{
  size_t pos = 0;

  while ((pos = query.find(key + "=", pos)) != std::string::npos) {
    if (pos == 0 || query[pos - 1] == '&' || query[pos - 1] == '?') {
      const size_t v = pos + key.size() + 1;
      return query.substr(v, query.find('&', v) - v);
    }

    ++pos;
  }

  return "";
}

//! Answer a query from the rule table; false when no rule matches
bool AnswerByRule(const std::string& dir, const std::string& query,
                  XrdOucErrInfo& eInfo, int& rc)
{
  static std::mutex sOnceMutex;
  static std::set<std::string> sUsedOnce;
  std::ifstream rules(dir + "/rules");
  const std::string pcmd = OpaqueValue(query, "mgm.pcmd");
  std::string line;

  while (std::getline(rules, line)) {
    std::istringstream in(line);
    std::string cmd, needle, action;

    if (!(in >> cmd >> needle >> action) || cmd[0] == '#') {
      continue;
    }

    if ((cmd != "*" && cmd != pcmd) ||
        (needle != "*" && query.find(needle) == std::string::npos)) {
      continue;
    }

    if (action == "once") {
      std::lock_guard<std::mutex> lock(sOnceMutex);

      if (!sUsedOnce.insert(line).second) {
        continue;
      }

      in >> action;
    }

    if (action == "hold") {
      std::string release;
      in >> release >> action;
      const std::string path = dir + "/" + release;
      struct stat st;

      for (int i = 0; i < 6000 && ::stat(path.c_str(), &st) != 0; ++i) {
        usleep(50 * 1000);
      }
    }

    std::string rest;
    std::getline(in, rest);

    if (!rest.empty() && rest[0] == ' ') {
      rest.erase(0, 1);
    }

    if (action == "empty") {
      rc = SFS_OK;
      return true;
    }

    if (action == "error") {
      std::istringstream er(rest);
      int code = EPERM;
      std::string msg;
      er >> code;
      std::getline(er >> std::ws, msg);
      eInfo.setErrInfo(code, msg.c_str());
      rc = SFS_ERROR;
      return true;
    }

    std::string data = rest;

    if (action == "file" && !ReadText(dir + "/" + rest, data)) {
      eInfo.setErrInfo(ENOENT, "scripted reply file missing");
      rc = SFS_ERROR;
      return true;
    }

    if (action != "ok" && action != "file") {
      eInfo.setErrInfo(EINVAL, "scripted rule has an unknown action");
      rc = SFS_ERROR;
      return true;
    }

    if (data.empty()) {
      // a reply of length 0 cannot be sent as data: answer without data
      rc = SFS_OK;
      return true;
    }

    char* buf = static_cast<char*>(malloc(data.size()));
    memcpy(buf, data.data(), data.size());
    auto* xbuf = new XrdOucBuffer(buf, static_cast<int>(data.size()));
    eInfo.setErrInfo(static_cast<int>(data.size()), xbuf);
    rc = SFS_DATA;
    return true;
  }

  return false;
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
      static std::mutex sLogMutex;
      std::lock_guard<std::mutex> lock(sLogMutex);
      std::ofstream log(dir + "/queries.log", std::ios::app);
      log << query << "\n";
    }
    int rc = SFS_OK;

    if (AnswerByRule(dir, query, eInfo, rc)) {
      return rc;
    }

    if (OpaqueValue(query, "mgm.pcmd") != "getfmd" &&
        query.find("mgm.getfmd.fid=") == std::string::npos) {
      return SFS_OK;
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
