#pragma once
//------------------------------------------------------------------------------
// The storage node's file-system plug-in object: one XrdFstOfs (gOFS) per
// process, handed to the XRootD data server by XrdSfsGetFileSystem2. It
// configures the node from the "fstofs." directives, answers stat and the
// checksum redirect itself, refuses the namespace operations a storage node
// does not offer, keeps the node-wide queues, trackers and simulated-error
// switches, and stops the node on signals.
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "common/ThreadPool.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/TdrContactDetails.hh"
#include "fst/utils/ConnectionFileCounter.hh"
#include "fst/utils/OpenFileTracker.hh"
#include "fst/utils/WriterClaims.hh"
#include "standin/libKivCommon/XrdConnPool.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <XrdOfs/XrdOfs.hh>
#include <XrdOuc/XrdOucBuffer.hh>
#include <XrdOuc/XrdOucString.hh>
#include <XrdSys/XrdSysPthread.hh>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

class XrdScheduler;
class XrdOucEnv;
class XrdOucStream;
struct stat;
class XrdMqMessage;

namespace tclient {
class TClient;
}

namespace kiv::fst {

class FmdHandler;
class Messaging;
class Storage;
class HttpServer;

//! One registered third-party copy
struct TpcInfo {
  std::string path;
  std::string opaque;
  std::string capability;
  std::string key;
  std::string src;
  std::string dst;
  std::string org;
  std::string lfn;
  time_t expires {0};
};

class XrdFstOfs : public XrdOfs, public kiv::common::LogId {
public:
  XrdFstOfs();
  ~XrdFstOfs() override;

  XrdFstOfs(const XrdFstOfs&) = delete;
  XrdFstOfs& operator=(const XrdFstOfs&) = delete;

  //---------------------------------------------------------------------------
  // File-system operations answered by the node object
  //---------------------------------------------------------------------------
  //! Directory listing is not offered: no directory object
  XrdSfsDirectory* newDir(char* user = 0, int monid = 0) override;
  XrdSfsDirectory* newDir(XrdOucErrInfo& eInfo) override;

  //! Every checksum request goes to the manager host, port 1094
  int chksum(csFunc func, const char* csname, const char* path,
             XrdOucErrInfo& error, const XrdSecEntity* client = 0,
             const char* opaque = 0) override;

  int stat(const char* path, struct stat* buf, XrdOucErrInfo& error,
           const XrdSecEntity* client, const char* opaque = 0) override;

  // Namespace operations a storage node refuses with ENOSYS
  int chmod(const char* path, XrdSfsMode mode, XrdOucErrInfo& error,
            const XrdSecEntity* client, const char* opaque = 0) override;
  int exists(const char* path, XrdSfsFileExistence& flag, XrdOucErrInfo& error,
             const XrdSecEntity* client, const char* opaque = 0) override;
  int mkdir(const char* path, XrdSfsMode mode, XrdOucErrInfo& error,
            const XrdSecEntity* client, const char* opaque = 0) override;
  int prepare(XrdSfsPrep& pargs, XrdOucErrInfo& error,
              const XrdSecEntity* client = 0) override;
  int remdir(const char* path, XrdOucErrInfo& error,
             const XrdSecEntity* client, const char* info = 0) override;
  int rename(const char* oldname, const char* newname, XrdOucErrInfo& error,
             const XrdSecEntity* client, const char* infoO = 0,
             const char* infoN = 0) override;

  //---------------------------------------------------------------------------
  // Data road: the per-open file object and the error texts it sets
  //---------------------------------------------------------------------------
  //! One XrdFstOfsFile per client open
  XrdSfsFile* newFile(char* user = 0, int monid = 0) override;
  XrdSfsFile* newFile(XrdOucErrInfo& eInfo) override;
  //! XRootD's error reply (code and "<op> <target>" text), open to the file
  //! object
  using XrdOfs::Emsg;

  //! Ask the manager, through the broker, to broadcast the node's
  //! configuration hash, its gateway queue and its own hash; retries each
  //! request every second until it is sent
  void RequestBroadcasts();

  //! Node configuration from the "fstofs." directives and the environment;
  //! 0 when the node is configured and running
  int Configure(XrdSysError& eroute, XrdOucEnv* env) override;

  //! Steps of Configure, in their order: each gives 0 to go on, else the
  //! code Configure ends with
  int ConfigureXrootdBase(XrdSysError& eroute, XrdOucEnv* env);
  int ConfigureHostAndScheduler(XrdSysError& eroute, XrdOucEnv* env);
  int ConfigureDefaults(XrdSysError& eroute, XrdOucEnv* env);
  int ReadConfigFile(XrdSysError& eroute, XrdOucEnv* env);
  int CheckSettings(XrdSysError& eroute, XrdOucEnv* env);
  int ConfigureQueues(XrdSysError& eroute, XrdOucEnv* env);
  int ConfigureTransfers(XrdSysError& eroute, XrdOucEnv* env);
  int ConfigureMessagingRealm(XrdSysError& eroute, XrdOucEnv* env);
  int PrepareAuthDir(XrdSysError& eroute, XrdOucEnv* env);
  int ChooseHttpPort(XrdSysError& eroute, XrdOucEnv* env);
  int FreezeChildEnvironment(XrdSysError& eroute, XrdOucEnv* env);
  int CreateStorage(XrdSysError& eroute, XrdOucEnv* env);
  int StartMessaging(XrdSysError& eroute, XrdOucEnv* env);
  int StartHttp(XrdSysError& eroute, XrdOucEnv* env);
  //! One "fstofs." directive of a group (node, key-value store, record
  //! store): false when the group does not know name; nogo is set when the
  //! directive is wrong
  bool ParseNodeDirective(const std::string& name, XrdOucStream& config,
                          XrdSysError& eroute, bool& nogo);
  bool ParseTdrDirective(const std::string& name, XrdOucStream& config,
                         XrdSysError& eroute, bool& nogo);
  bool ParseFmdDirective(const std::string& name, XrdOucStream& config,
                         XrdSysError& eroute);

  //---------------------------------------------------------------------------
  // Replies
  //---------------------------------------------------------------------------
  //! Redirect the client to host:port (-256)
  int Redirect(XrdOucErrInfo& error, const char* host, int& port);
  //! Ask the client to come back after stime seconds
  int Stall(XrdOucErrInfo& error, int stime, const char* msg);

  //---------------------------------------------------------------------------
  // Manager calls, replica removal and deletions
  //---------------------------------------------------------------------------
  //! Send an opaque query ("/?mgm.pcmd=...") to the manager (host:port, or
  //! the node's current manager when null) and hand back the reply text.
  //! @return 0, 22 for an invalid manager address, else the XRootD error
  //!         return with error filled (errno from the reply's bracket tag,
  //!         70 ECOMM for an untagged failure that is not retried)
  int CallManager(XrdOucErrInfo* error, const char* path, const char* manager,
                  XrdOucString& capOpaqueFile,
                  XrdOucString* return_result = nullptr,
                  unsigned short timeout = 0, bool use_xrd_conn_pool = false,
                  bool retry = false);
  //! errno named by the bracket tags of a manager's error text, 0 when none
  static int ManagerErrorCode(const std::string& msg);
  //! True when an untagged failure with this client code is sent again
  static bool RetryManagerQuery(bool retry, uint32_t client_code,
                                unsigned short timeout);
  //! True when a client's text holds a byte below 0x20 or 0x7f: no path or
  //! opaque holds them, and in a log line they could split or forge lines.
  //! Such a request is refused before any of it is logged.
  static bool HasControlBytes(const char* text);
  //! A client's text (a request's path) as it may appear in a log line or
  //! an error text: its secrets masked as an opaque's are (a path may hold
  //! a "?" or "&", raw or escaped, with a credential's key after it), then
  //! every control byte, byte from 0x7f up and backslash as \xNN
  static std::string LogSafe(const char* text);

  //! Client remove of a replica with the manager's sealed capability
  int rem(const char* path, XrdOucErrInfo& error, const XrdSecEntity* client,
          const char* opaque = 0) override;
  //! Remove one replica's data file (local or remote), report the deletion
  //! (returned in deletion_report, else queued for the manager) and remove
  //! its record. Either fstpath, fid and fsid are given, or capOpaque holds
  //! "mgm.localprefix", "mgm.fid" (hexadecimal) and "mgm.fsid"; such a
  //! prefix must be the storage path of that registered file system. With
  //! ignoreifnotexist a data file already gone counts as removed.
  //! @return 0 or the XRootD error return with error filled
  int _rem(const char* path, XrdOucErrInfo& error, const XrdSecEntity* client,
           XrdOucEnv* capOpaque, const char* fstpath = nullptr,
           unsigned long long fid = 0, unsigned long fsid = 0,
           bool ignoreifnotexist = false,
           std::string* deletion_report = nullptr);
  //! Deletion report line of one removed replica (pushed onto ReportQueue
  //! as well when viamq)
  std::string MakeDeletionReport(unsigned long fsid, unsigned long long fid,
                                 const struct stat& deletion_stat,
                                 bool viamq = true);
  //! Fetch the node's pending deletions from the manager and queue them:
  //! 0 on success (also with nothing pending), -1 on failure
  int Query2Delete();
  //! True when prefix is, normalised, the storage path of file system fsid
  //! registered on storage
  static bool IsStoragePathOf(kiv::fst::Storage* storage, unsigned long fsid,
                              const char* prefix);

  //---------------------------------------------------------------------------
  // Helpers
  //---------------------------------------------------------------------------
  //! True when the node keeps its file records in LevelDB
  bool FmdOnDb() const;
  //! TPC key lifetime from "KIV_FST_TPC_KEY_VALIDITY_SEC" (at least 60 s)
  void UpdateTpcKeyValidity();
  //! True when no replica is open for reading or writing before timeout
  //! seconds passed (polls every 5 seconds; timeout <= 0 reports success)
  bool WaitForOngoingIO(std::chrono::seconds timeout);
  //! Same with an injected poll period (tests)
  bool WaitForOngoingIO(std::chrono::seconds timeout,
                        std::chrono::milliseconds poll);

  //! Replace the simulated-error switches from one text
  void SetSimulationError(const std::string& input);
  //! Offset part of a simulation text in bytes (0 when none)
  static uint64_t GetSimulationErrorOffset(const std::string& input);

  //! Thread count of "fstofs.filemd_converter_threads" from its word:
  //! leading digits clamped to 2..128; 2 without digits, on overflow of 32
  //! bits or above 65535
  static uint16_t ConverterThreads(const char* word);

  //! XRootD client settings from "XRD_<NAME>" variables
  void SetXrdClTimeouts();
  //! Adler-32 text of the first 65535 bytes of path, "unaccessible" when the
  //! file cannot be read or is empty
  std::string GetKeytabChecksum(const std::string& path) const;

  //---------------------------------------------------------------------------
  // Control channel: control queries ("fst.pcmd") and the node commands they
  // share with the manager messages ("mgm.cmd")
  //---------------------------------------------------------------------------
  //! Plain control request: only locate is served
  int fsctl(const int cmd, const char* args, XrdOucErrInfo& error,
            const XrdSecEntity* client = 0) override;
  //! Plug-in control request: locate, or the "fst.pcmd" command dispatch
  int FSctl(const int cmd, XrdSfsFSctl& args, XrdOucErrInfo& error,
            const XrdSecEntity* client = 0) override;
  //! Query forms of the node commands (reply in err_obj)
  int HandleDebug(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  int HandleFsck(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  int HandleRtlog(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  int HandleResync(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  int HandleDropFile(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  int HandleVerify(XrdOucEnv& env, XrdOucErrInfo& err_obj);
  //! Message forms of the node commands (replies go to the sender)
  void SetDebug(XrdOucEnv& env);
  void SendFsck(XrdMqMessage* message);
  void SendRtLog(XrdMqMessage* message);
  void DoResync(XrdOucEnv& env);
  void DoDrop(XrdOucEnv& env);
  void DoVerify(XrdOucEnv& env);
  //! Create every missing directory of an absolute path; true on success
  static bool CreateDirHierarchy(const std::string& dir_hierarchy,
                                 mode_t mode);
  //! Records waiting for the manager syncer (resync commands, verifications)
  XrdSysMutex WrittenFilesQueueMutex;
  std::queue<kiv::common::FmdHelper> WrittenFilesQueue;

  //---------------------------------------------------------------------------
  // Stop and crash handlers (run on the thread that received the signal).
  // The two stop handlers only record the signal and wake a stop thread
  // started with the node object, which runs the stop sequence; called
  // outside a signal handler they do the same and return.
  //---------------------------------------------------------------------------
  static void xrdfstofs_shutdown(int sig);
  static void xrdfstofs_graceful_shutdown(int sig);
  //! Start the two stop threads (normal and graceful road) once
  static void StartStopThreads();
  //! When a stop sequence is under way, keep the calling thread until the
  //! sequence ends the process (a normal exit must not race it)
  static void WaitIfStopping();
  static void xrdfstofs_stacktrace(int sig);
  static void xrdfstofs_coverage(int sig);
  //! Print every queued log line and stop the log writer: the node's last
  //! act before it ends itself (lines still queued would be lost)
  static void FlushLogBeforeExit();

  //---------------------------------------------------------------------------
  // Node-wide state
  //---------------------------------------------------------------------------
  std::atomic<bool> sShutdown {false};
  kiv::fst::Messaging* Messaging {nullptr}; //!< broker messaging
  XrdMqSharedObjectManager ObjectManager; //!< shared hashes and queues
  XrdMqSharedObjectChangeNotifier ObjectNotifier; //!< their changes
  std::unique_ptr<kiv::mq::MessagingRealm> mMessagingRealm;
  //! Messaging over the key-value store ("KIV_USE_MQ_ON_TDR"; null without)
  tclient::SharedManager* mTSOM {nullptr};
  kiv::fst::Storage* Storage {nullptr}; //!< storage service, never deleted
  XrdSysMutex OpenFidMutex;
  OpenFileTracker openedForWriting;
  OpenFileTracker openedForReading;
  OpenFileTracker runningCreation;
  //! Which road writes each replica: one writer per replica across the
  //! XRootD clients and the HTTP gateway
  WriterClaims writerClaims;
  //! Files holding a handle of each client connection (open, or a close
  //! whose answer is still out); outlives the close thread pool
  ConnectionFileCounter filesPerConnection;
  std::unordered_map<uint32_t, std::unordered_map<uint64_t, bool>>
  WNoDeleteOnCloseFid;
  XrdSysMutex ReportQueueMutex;
  std::queue<std::string> ReportQueue;
  XrdSysMutex ErrorReportQueueMutex;
  std::queue<std::string> ErrorReportQueue;
  std::unique_ptr<XrdScheduler> TransferScheduler;
  XrdSysMutex TransferSchedulerMutex;
  std::string kivcpTransferLog;
  char* mHostName {nullptr};
  kiv::TdrContactDetails mTdrContactDetails;
  std::shared_ptr<tclient::TClient> mFsckTcli;
  int32_t mHttpdPort {0};
  std::unique_ptr<HttpServer> mHttpd;
  std::chrono::seconds mTpcKeyValidity {120};
  std::string mMgmAlias;
  std::shared_ptr<FmdHandler> mFmdHandler;
  //! Name of the record store chosen by "fstofs.filemd_handler" ("leveldb",
  //! "attr"); Configure creates the store itself in mFmdHandler
  std::string mFmdHandlerType;
  uint16_t mFmdConverterThreads {64};
  std::string mFmdConverterExecutorType;
  std::string mGeoTag {"nogeotag"};
  XrdOucBuffPool mXrdBuffPool;
  kiv::common::ThreadPool mCloseThreadPool;
  std::unique_ptr<kiv::common::XrdConnPool> mMgmXrdPool;
  std::atomic<bool> mSimIoReadErr {false};
  std::atomic<bool> mSimIoWriteErr {false};
  std::atomic<bool> mSimXsReadErr {false};
  std::atomic<bool> mSimXsWriteErr {false};
  std::atomic<bool> mSimFmdOpenErr {false};
  std::atomic<uint64_t> mSimErrIoReadOff {0};
  std::atomic<uint64_t> mSimErrIoWriteOff {0};
  std::atomic<uint64_t> mSimDiskWriting {0};
  std::atomic<bool> mSimCloseErr {false};
  std::atomic<bool> mSimUnresponsive {false};
  std::vector<std::unordered_map<std::string, TpcInfo>> TpcMap;
  XrdSysMutex TpcMapMutex;
};

extern XrdFstOfs gOFS;

} // namespace kiv::fst
