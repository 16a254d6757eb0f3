// Scripted manager for tests: an XRootD file-system plug-in (loaded by a real
// xrootd through "xrootd.fslib") that answers opaque "getfmd" queries from
// files of the directory named by the environment variable KIV_MGM_PEER_DIR:
//   reply.<decimal fid>  the reply text sent back as it is;
//                        "@error" instead answers with an error response,
//                        "@empty" with a reply that carries no data;
//   (no file)            "getfmd: retc=2".
// Every query text received is appended as one line to queries.log there.
#include <XrdOfs/XrdOfs.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysLogger.hh>
#include <XrdVersion.hh>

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

class MgmPeerOfs : public XrdOfs {
public:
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
