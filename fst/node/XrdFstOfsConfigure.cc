// Node configuration and start-up: XrdFstOfs::Configure and the helpers it
// relies on.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "common/ShellCmd.hh"
#include "common/SpawnEnvironment.hh"
#include "fst/Config.hh"
#include "fst/http/HttpServer.hh"
#include "fst/node/ConfigHelpers.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/node/DirUtils.hh"
#include "fst/node/Messaging.hh"
#include "fst/node/Version.hh"
#include "fst/storage/StorageService.hh"
#include "fst/txqueue/TransferCredential.hh"
#include "fst/txqueue/TransferJob.hh"
#include "fst/txqueue/TransferRun.hh"
#include "fst/utils/FSPathHandler.hh"
#include "standin/libKivCommon/StringConversion.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"

#include <Xrd/XrdScheduler.hh>
#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdNet/XrdNetUtils.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucStream.hh>
#include <XrdSys/XrdSysError.hh>
#include <XrdSys/XrdSysTrace.hh>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern XrdSysTrace OfsTrace;

namespace kiv::fst {

namespace {

//! Words of the rest of the line, each followed by sep
std::string RestOfLine(XrdOucStream& stream, const char* sep)
{
  std::string out;
  char* w;

  while ((w = stream.GetWord())) {
    out += w;
    out += sep;
  }

  return out;
}

//! Leading decimal number of text within [lo, hi]; false otherwise
bool LeadingNumber(const char* text, long long lo, long long hi,
                   long long& out)
{
  if (text == nullptr) {
    return false;
  }

  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);

  if (end == text || errno == ERANGE || v < lo || v > hi) {
    return false;
  }

  out = v;
  return true;
}

//! The queue of a broker URL: its path after the host, cut up to the first
//! "/" of the second "//"; false when the URL has no such path
bool CutQueue(std::string& url)
{
  size_t first = url.find("//");

  if (first == std::string::npos) {
    return false;
  }

  size_t second = url.find("//", first + 2);

  if (second == std::string::npos) {
    return false;
  }

  url.erase(0, second + 1);
  return true;
}

} // namespace

uint16_t XrdFstOfs::ConverterThreads(const char* word)
{
  if (!isdigit((unsigned char) word[0])) {
    return 2;
  }

  unsigned long long v = 0;

  for (const char* p = word; isdigit((unsigned char) *p); ++p) {
    v = v * 10 + (*p - '0');

    if (v > UINT32_MAX) {
      return 2;
    }
  }

  if (v > 65535) {
    return 2;
  }

  return (uint16_t) std::min<unsigned long long>(128, std::max(2ull, v));
}

void XrdFstOfs::SetXrdClTimeouts()
{
  static const std::pair<const char*, int> defaults[] = {
    {"ConnectionRetry", 1}, {"ConnectionWindow", 5}, {"MetalinkProcessing", 0},
    {"StreamErrorWindow", 0}, {"TimeoutResolution", 1}
  };

  for (const auto& [name, def] : defaults) {
    std::string var = "XRD_";

    for (const char* p = name; *p; ++p) {
      var += (char) toupper((unsigned char) *p);
    }

    int value = def;

    if (const char* text = getenv(var.c_str())) {
      long long v;

      if (LeadingNumber(text, INT_MIN, INT_MAX, v)) {
        value = (int) v;
      } else {
        kiv_static_err("msg=\"invalid value for env var %s keeping the "
                       "defaule\" default_value=1", var.c_str());
      }
    }

    XrdCl::DefaultEnv::GetEnv()->PutInt(name, value);
    kiv_static_info("msg=\"update xrootd client timeouts\" name=%s value=%i",
                    name, value);
  }
}

std::string XrdFstOfs::GetKeytabChecksum(const std::string& path) const
{
  std::string result = "unaccessible";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);

  if (fd >= 0) {
    std::string buf(65535, '\0');
    ssize_t n = ::read(fd, buf.data(), buf.size());

    if (n > 0) {
      uLong adler = adler32(0L, Z_NULL, 0);
      adler = adler32(adler, (const Bytef*) buf.data(), (uInt) n);
      char hex[16];
      snprintf(hex, sizeof(hex), "%08lx", (unsigned long) adler);
      result = hex;
    }

    ::close(fd);
  }

  return result;
}

int XrdFstOfs::Configure(XrdSysError& eroute, XrdOucEnv* env)
{
  // The steps in their order; each gives 0 to go on, anything else ends the
  // configuration with that code
  using Step = int (XrdFstOfs::*)(XrdSysError&, XrdOucEnv*);
  static constexpr Step kSteps[] = {
    &XrdFstOfs::ConfigureXrootdBase,
    &XrdFstOfs::ConfigureHostAndScheduler,
    &XrdFstOfs::ConfigureDefaults,
    &XrdFstOfs::ReadConfigFile,
    &XrdFstOfs::CheckSettings,
    &XrdFstOfs::ConfigureQueues,
    &XrdFstOfs::ConfigureTransfers,
    &XrdFstOfs::ConfigureMessagingRealm,
    &XrdFstOfs::PrepareAuthDir,
    &XrdFstOfs::ChooseHttpPort,
    &XrdFstOfs::FreezeChildEnvironment,
    &XrdFstOfs::CreateStorage,
    &XrdFstOfs::StartMessaging,
    &XrdFstOfs::StartHttp,
  };

  for (const Step step : kSteps) {
    if (const int rc = (this->*step)(eroute, env)) {
      return rc;
    }
  }

  kiv_static_notice("FST_HOST=%s FST_PORT=%ld FST_HTTP_PORT=%d VERSION=%s "
                    "RELEASE=%s KEYTABADLER=%s", mHostName, (long) myPort,
                    mHttpdPort, KIV_VERSION, KIV_RELEASE,
                    gConfig.KeyTabAdler.c_str());
  return 0;
}

//! XRootD's own file-system configuration and the client authentication the
//! node demands
int XrdFstOfs::ConfigureXrootdBase(XrdSysError& eroute, XrdOucEnv* env)
{
  // The logging facility prints nothing until a priority is set; the
  // geotag and client-setting checks below log their failures before the
  // node's own logging set-up, so switch INFO on from the start
  if (kiv::common::gLogging.GetLogMask() == 0) {
    kiv::common::gLogging.SetLogPriority(LOG_INFO);
  }

  // The shell's view of the machine, not used further
  { kiv::common::ShellCmd uname("uname -a"); }

  if (XrdOfs::Configure(eroute, env)) {
    eroute.Emsg("Config", "default OFS configuration failed");
    return -1;
  }

  if (getenv("KIV_FST_NO_SSS_ENFORCEMENT")) {
    eroute.Say("=====> fstofs does not enforce SSS authentication for XROOT "
               "clients - make sure MGM enforces sss for this FST!");
  } else {
    setenv("XrdSecPROTOCOL", "sss", 1);
    eroute.Say("=====> fstofs enforces SSS authentication for XROOT clients");
  }

  return 0;
}

//! The node's host name and the scheduler its transfer jobs run on
int XrdFstOfs::ConfigureHostAndScheduler(XrdSysError& eroute, XrdOucEnv*)
{
  const char* herr = nullptr;
  free(mHostName);
  mHostName = XrdNetUtils::MyHostName(0, &herr);

  if (!mHostName || std::string(mHostName) == "0.0.0.0") {
    eroute.Emsg("Config", (std::string("hostname is invalid : ") +
                           (herr ? herr : "")).c_str());
    return 1;
  }

  {
    XrdSysMutexHelper lock(TransferSchedulerMutex);
    TransferScheduler = std::make_unique<XrdScheduler>(&eroute, &OfsTrace, 8,
                        128, 60);
    TransferScheduler->Start();
  }

  return 0;
}

//! Settings before the configuration file: broker, geotag, start date,
//! directories, client settings
int XrdFstOfs::ConfigureDefaults(XrdSysError&, XrdOucEnv*)
{
  gConfig.autoBoot = false;
  gConfig.FstOfsBrokerUrl = std::string("root://") + mHostName +
                            ":1097//kiv/";

  if (const char* broker = getenv("KIV_BROKER_URL")) {
    gConfig.FstOfsBrokerUrl = broker;
  }

  if (const char* geotag = getenv("KIV_GEOTAG")) {
    mGeoTag = kiv::common::SanitizeGeoTag(geotag);

    if (mGeoTag.empty()) {
      kiv_static_err("msg=\"failed to update geotag, wrongly formatted\" "
                     "geotag=\"%s\"", geotag);
      return 1;
    }
  }

  {
    time_t now = time(nullptr);
    char tbuf[64];
    struct tm tm;
    localtime_r(&now, &tm);
    asctime_r(&tm, tbuf);
    gConfig.StartDate = tbuf;

    if (!gConfig.StartDate.empty() && gConfig.StartDate.back() == '\n') {
      gConfig.StartDate.pop_back();
    }
  }

  gConfig.FstMetaLogDir = "/var/tmp/kiv/md/";
  gConfig.FstAuthDir = "/var/kiv/auth/";
  setenv("XrdClientEUSER", "daemon", 1);
  SetXrdClTimeouts();
  return 0;
}

//! The "fstofs." directives of the configuration file; 1 when one of them
//! is wrong (after reading all of them)
int XrdFstOfs::ReadConfigFile(XrdSysError& eroute, XrdOucEnv*)
{
  if (!ConfigFN || !*ConfigFN) {
    return 0;
  }

  XrdOucStream config(&eroute, getenv("XRDINSTANCE"));
  int fd = ::open(ConfigFN, O_RDONLY, 0);

  if (fd < 0) {
    return eroute.Emsg("Config", errno, (std::string("open config file fn=")
                                         + ConfigFN).c_str());
  }

  bool nogo = false;
  config.Attach(fd, 2047);
  char* var;

  while ((var = config.GetMyFirstWord())) {
    if (strncmp(var, "fstofs.", 7) != 0) {
      continue;
    }

    const std::string name = var + 7;

    // each group takes the directives it knows; unknown ones are skipped
    if (!ParseNodeDirective(name, config, eroute, nogo) &&
        !ParseTdrDirective(name, config, eroute, nogo)) {
      ParseFmdDirective(name, config, eroute);
    }
  }

  config.Close();
  return nogo ? 1 : 0;
}

bool XrdFstOfs::ParseNodeDirective(const std::string& name,
                                   XrdOucStream& config, XrdSysError& eroute,
                                   bool& nogo)
{
  char* val = nullptr;

  if (name == "broker") {
    if (!(val = config.GetWord())) {
      eroute.Emsg("Config", "argument 2 for broker missing. Should be "
                  "URL like root://<host>/<queue>/");
      nogo = true;
    } else if (!getenv("KIV_BROKER_URL")) {
      gConfig.FstOfsBrokerUrl = val;
    }
  } else if (name == "trace") {
    if (!(val = config.GetWord())) {
      eroute.Emsg("Config", "argument 2 for trace missing. Can be "
                  "'client'");
      nogo = true;
    }
  } else if (name == "autoboot") {
    val = config.GetWord();

    if (val && (!strcmp(val, "true") || !strcmp(val, "1"))) {
      gConfig.autoBoot = true;
    } else if (val && (!strcmp(val, "false") || !strcmp(val, "0"))) {
      // false is the default: nothing changes
    } else {
      eroute.Emsg("Config", "argument 2 for autobootillegal or missing. "
                  "Must be <true>,<false>,<1> or <0>!");
      nogo = true;
    }
  } else if (name == "metalog" || name == "authdir") {
    if (!(val = config.GetWord())) {
      eroute.Emsg("Config", name == "metalog" ?
                  "argument 2 for metalog missing" :
                  "argument 2 for authdir missing");
      nogo = true;
    } else {
      std::string dir = val;

      if (dir.empty() || dir.back() != '/') {
        dir += '/';
      }

      (name == "metalog" ? gConfig.FstMetaLogDir : gConfig.FstAuthDir) = dir;
    }
  } else if (name == "protowfendpoint") {
    if ((val = config.GetWord())) {
      gConfig.ProtoWFEndpoint = val;
    }
  } else if (name == "protowfresource") {
    if ((val = config.GetWord())) {
      gConfig.ProtoWFResource = val;
    }
  } else {
    return false;
  }

  return true;
}

bool XrdFstOfs::ParseTdrDirective(const std::string& name,
                                  XrdOucStream& config, XrdSysError& eroute,
                                  bool& nogo)
{
  if (name == "tdrcluster") {
    const std::string members = RestOfLine(config, " ");
    eroute.Say("=====> fstofs.tdrcluster : ", members.c_str());

    if (!members.empty() && !mTdrContactDetails.members.parse(members)) {
      eroute.Emsg("Config", "failed to parse tdrcluster members");
      nogo = true;
    }
  } else if (name == "tdrpassword") {
    mTdrContactDetails.password += RestOfLine(config, "");
    kiv::common::PasswordHandler::rightTrimWhitespace(
      mTdrContactDetails.password);
    eroute.Say("=====> fstofs.tdrpassword length : ",
               std::to_string(mTdrContactDetails.password.size()).c_str());
  } else if (name == "tdrpassword_file") {
    const std::string path = RestOfLine(config, "");

    if (!kiv::common::PasswordHandler::readPasswordFile(path,
        mTdrContactDetails.password)) {
      eroute.Emsg("Config", "failed to open path pointed to by "
                  "tdrpassword_file");
      nogo = true;
    }

    eroute.Say("=====> fstofs.tdrpassword length : ",
               std::to_string(mTdrContactDetails.password.size()).c_str());
  } else if (name == "mq_implementation") {
    const std::string value = RestOfLine(config, "");
    eroute.Say("=====> fstofs.mq_implementation : ", value.c_str());

    if (value != "tdr") {
      eroute.Emsg("Config", "unrecognized value for mq_implementation");
      nogo = true;
    }
  } else {
    return false;
  }

  return true;
}

bool XrdFstOfs::ParseFmdDirective(const std::string& name,
                                  XrdOucStream& config, XrdSysError& eroute)
{
  char* val = nullptr;

  if (name == "filemd_handler") {
    const std::string value = RestOfLine(config, "");

    if (value == "leveldb") {
      mFmdHandlerType = value;
      mFmdHandler = std::make_shared<FmdDbMapHandler>();
      eroute.Say("Config", "creating leveldb handler");
    } else if (value == "attr") {
      mFmdHandlerType = value;
      mFmdHandler = std::make_shared<FmdAttrHandler>(
                      std::make_unique<XrdOfsPathHandler>(this));
      eroute.Say("Config", "creating attr handler");
    }

    eroute.Say("=====> fstofs.filemd_handler : ", value.c_str());
  } else if (name == "filemd_converter_threads") {
    if ((val = config.GetWord())) {
      mFmdConverterThreads = ConverterThreads(val);
      eroute.Say("=====> fstofs.filemd_converter_threads : ", val);
    }
  } else if (name == "filemd_converter_executor") {
    if ((val = config.GetWord())) {
      mFmdConverterExecutorType = val;
      eroute.Say("=====> fstofs.filemd_converter_executor : ", val);
    }
  } else {
    return false;
  }

  return true;
}

//! What the directives left: the key-value password, the consistency
//! client, the broker URL's end and the record store
int XrdFstOfs::CheckSettings(XrdSysError& eroute, XrdOucEnv*)
{
  if (!mTdrContactDetails.members.empty() &&
      mTdrContactDetails.password.empty()) {
    eroute.Say("=====> Configuration error: Found TDR cluster members, but no "
               "password. KIV will only connect to password-protected TDR "
               "instances. (fstofs.tdrpassword / fstofs.tdrpassword_file "
               "missing)");
    return 1;
  }

  eroute.Say("=====> fstofs.autoboot : ",
             gConfig.autoBoot ? "true" : "false");

  if (!mTdrContactDetails.members.empty()) {
    mFsckTcli = std::make_shared<tclient::TClient>(mTdrContactDetails.members,
                mTdrContactDetails.constructOptions());
  }

  if (gConfig.FstOfsBrokerUrl.empty() ||
      gConfig.FstOfsBrokerUrl.back() != '/') {
    gConfig.FstOfsBrokerUrl += '/';
  }

  if (!mFmdHandler) {
    mFmdHandlerType = "leveldb";
    mFmdHandler = std::make_shared<FmdDbMapHandler>();
    eroute.Say("=====> fstofs.filemd_handler : leveldb");
  }

  return 0;
}

//! Queue names and identity of the node, and its logging unit
int XrdFstOfs::ConfigureQueues(XrdSysError& eroute, XrdOucEnv*)
{
  const std::string host = mHostName;
  const std::string port = std::to_string(myPort);
  gConfig.FstDefaultReceiverQueue = gConfig.FstOfsBrokerUrl;
  gConfig.FstOfsBrokerUrl += host + ":" + port + "/fst";
  gConfig.FstHostPort = host + ":" + port;
  gConfig.KernelVersion =
    kiv::common::StringConversion::StringFromShellCmd("uname -r | tr -d \"\n\"");
  eroute.Say("=====> fstofs.broker : ", gConfig.FstOfsBrokerUrl.c_str());
  gConfig.FstQueue = gConfig.FstOfsBrokerUrl;

  if (!CutQueue(gConfig.FstQueue)) {
    eroute.Emsg("Config", ("cannot determine my queue name: " +
                           gConfig.FstQueue).c_str());
    return 1;
  }

  gConfig.FstQueueWildcard = gConfig.FstQueue + "/*";
  gConfig.FstConfigQueueWildcard = "*/" + host + ":" + port;
  gConfig.FstGwQueueWildcard = "*/" + host + ":" + port +
                               "/fst/gw/txqueue/txq";
  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  kiv::common::gLogging.SetUnit(("fst@" + host + ":" + port).c_str());
  return 0;
}

//! The transfer log and how transfer jobs run and report; the key table's
//! checksum
int XrdFstOfs::ConfigureTransfers(XrdSysError& eroute, XrdOucEnv* env)
{
  const char* logdir = env ? env->Get("XRDLOGDIR") : nullptr;

  // the server's logger exports its directory to the process environment
  if (!logdir) {
    logdir = getenv("XRDLOGDIR");
  }

  if (logdir) {
    kivcpTransferLog = std::string(logdir) + "kivcp.log";
  }

  eroute.Say("=====> kivcp-log : ", kivcpTransferLog.c_str());
  {
    // Transfer jobs of this node run their copies here and report to the
    // current manager; "kivcp.log" collects the copy tools' output.
    kiv::fst::TransferRunSettings run;
    run.transfer_log = kivcpTransferLog;
    // temporary files of the jobs in the node's authentication directory;
    // user credentials open with the node's symmetric keys
    run.prep.auth_dir = gConfig.FstAuthDir;
    kiv::fst::UseNodeKeyStore(run.prep);
    run.current_manager = [] { return gConfig.GetManager(); };
    run.call = [this](const std::string& manager, const std::string& query,
                      bool retry, int& err) {
      XrdOucErrInfo error;
      XrdOucString q = query.c_str();
      const int rc =
        CallManager(&error, "/", manager.c_str(), q, nullptr, 0, false, retry);
      err = error.getErrInfo();
      return rc;
    };
    kiv::fst::InstallTransferExecution(run);
  }
  gConfig.KeyTabAdler = GetKeytabChecksum("/etc/kiv.keytab");
  return 0;
}

//! The default receiver queue, the broker client settings and the messaging
//! realm (broker or key-value store)
int XrdFstOfs::ConfigureMessagingRealm(XrdSysError& eroute, XrdOucEnv*)
{
  gConfig.FstDefaultReceiverQueue += "*/mgm";
  {
    std::string q = gConfig.FstDefaultReceiverQueue;

    if (CutQueue(q)) {
      gConfig.FstDefaultReceiverQueue = q;
    }
  }
  eroute.Say("=====> fstofs.defaultreceiverqueue : ",
             gConfig.FstDefaultReceiverQueue.c_str());
  // Broker client: messages log through the node's error route; shared
  // object changes are queued for the notifier; replies go to the managers
  XrdMqMessage::Eroute = &eroute;
  ObjectManager.EnableQueue(true);
  ObjectManager.SetAutoReplyQueue("/kiv/*/mgm");
  ObjectManager.SetDebug(false);

  if (getenv("KIV_USE_MQ_ON_TDR")) {
    kiv_static_info("%s", "MQ on TDR - setting up SharedManager..");

    // without key-value members the realm would have nowhere to go;
    // starting on the broker instead would publish where no manager listens
    if (mTdrContactDetails.members.empty()) {
      eroute.Emsg("Config", "messaging on the key-value store "
                  "(KIV_USE_MQ_ON_TDR) is not offered without key-value "
                  "cluster members (fstofs.tdrcluster)");
      return 1;
    }

    tclient::SubscriptionOptions subopts;
    subopts.tlsconfig.active = false;

    if (!mTdrContactDetails.password.empty()) {
      subopts.handshake = std::make_unique<tclient::HmacAuthHandshake>(
                            mTdrContactDetails.password);
    }

    subopts.usePushTypes = true;
    subopts.retryStrategy =
      tclient::RetryStrategy::WithTimeout(std::chrono::seconds(120));
    mTSOM = new tclient::SharedManager(mTdrContactDetails.members,
                                       std::move(subopts));
  }

  mMessagingRealm = std::make_unique<kiv::mq::MessagingRealm>(&ObjectManager,
                    &ObjectNotifier, &XrdMqMessaging::gMessageClient, mTSOM);
  return 0;
}

//! The authentication directory, prepared in-process: created, given to the
//! account "daemon" (symbolic links not followed) and closed to others
int XrdFstOfs::PrepareAuthDir(XrdSysError& eroute, XrdOucEnv*)
{
  const std::string& dir = gConfig.FstAuthDir;
  // each step runs whatever the earlier ones gave, the first failure is
  // reported (running as uid 2 the owner change fails: expected)
  // (a symbolic link in place of the directory is refused by MakeDirs,
  // so chmod never acts through one)
  int rc = MakeDirs(dir, 0755);

  if (rc == 0) {
    uid_t uid;
    gid_t gid;
    int chown_rc = LookupAccount("daemon", uid, gid) ?
                   ChownTree(dir, uid, (gid_t) -1) : ENOENT;
    int chmod_rc = (::chmod(dir.c_str(), 0700) != 0) ? errno : 0;
    rc = chown_rc ? chown_rc : chmod_rc;
  }

  if (rc) {
    const std::string cmd = "mkdir -p " + dir + " ; chown -R daemon " + dir +
                            " ; chmod 700 " + dir;
    kiv_static_err("%s returned %d", cmd.c_str(), rc);
  }

  if (access(dir.c_str(), R_OK | W_OK | X_OK)) {
    eroute.Emsg("Config", ("cannot access the auth directory for r/w: " +
                           dir).c_str());
    return 1;
  }

  eroute.Say("=====> fstofs.authdir : ", dir.c_str());
  return 0;
}

//! The storage service on the metadata directory
int XrdFstOfs::CreateStorage(XrdSysError& eroute, XrdOucEnv*)
{
  Storage = kiv::fst::Storage::Create(gConfig.FstMetaLogDir.c_str());
  eroute.Say("=====> fstofs.metalogdir : ", gConfig.FstMetaLogDir.c_str());

  if (!Storage) {
    eroute.Emsg("Config", ("cannot setup meta data storage using directory: "
                           + gConfig.FstMetaLogDir).c_str());
    return 1;
  }

  return 0;
}

//! Every program the node starts from now on (I/O pings, health probes,
//! copies, transfer steps) gets the environment as it is here, after the
//! node's own settings and before its service threads start: XRootD's main
//! thread may still export variables while those threads run (see
//! SpawnEnvironment)
int XrdFstOfs::FreezeChildEnvironment(XrdSysError&, XrdOucEnv*)
{
  kiv::common::SpawnEnvironment::Freeze();
  return 0;
}

//! The change notifier, the messaging thread, the broadcast requests and
//! the shared-object dumper
int XrdFstOfs::StartMessaging(XrdSysError& eroute, XrdOucEnv*)
{
  if (!ObjectNotifier.Start(&ObjectManager)) {
    kiv_static_crit("%s", "error starting the shared object change notifier");
  }

  Messaging = new kiv::fst::Messaging(gConfig.FstOfsBrokerUrl.c_str(),
                                      gConfig.FstDefaultReceiverQueue.c_str(),
                                      false, false, &ObjectManager);

  if (!Messaging->StartListenerThread() || Messaging->IsZombie()) {
    eroute.Emsg("Config", "cannot create messaging object(thread)");
    return 1;
  }

  RequestBroadcasts();
  ObjectManager.StartDumper(gConfig.FstMetaLogDir + "so.fst.dump." +
                            gConfig.FstHostPort);
  return 0;
}

//! The HTTP gateway's port, known before the storage service's threads
//! start: the publisher sends it with every file system's statistics
int XrdFstOfs::ChooseHttpPort(XrdSysError&, XrdOucEnv*)
{
  int32_t port = 8001;
  long long port_value;

  if (LeadingNumber(getenv("KIV_FST_HTTP_PORT"), LLONG_MIN, LLONG_MAX,
                    port_value)) {
    port = (int32_t) port_value;
  }

  mHttpdPort = port;
  return 0;
}

//! The HTTP gateway on its port with its idle time-out
int XrdFstOfs::StartHttp(XrdSysError&, XrdOucEnv*)
{
  mHttpd = std::make_unique<HttpServer>(mHttpdPort);
  // Gateway limits: idle time, request head and body deadlines (seconds),
  // connections in all and from one client address
  using HttpBase = kiv::common::HttpServer;
  const struct {
    const char* name;
    long long hi;
    void (HttpBase::*set)(unsigned);
  } http_settings[] = {
    {"KIV_FST_HTTP_CONNECTION_TIMEOUT", 86400, &HttpBase::SetConnectionTimeout},
    {"KIV_FST_HTTP_HEAD_TIMEOUT", 86400, &HttpBase::SetHeadTimeout},
    {"KIV_FST_HTTP_BODY_TIMEOUT", 86400, &HttpBase::SetBodyTimeout},
    {"KIV_FST_HTTP_CONNECTIONS", 1000000, &HttpBase::SetConnectionLimit},
    {"KIV_FST_HTTP_CONNECTIONS_PER_ADDRESS", 1000000,
     &HttpBase::SetConnectionsPerAddress},
  };

  for (const auto& setting : http_settings) {
    long long value;

    if (LeadingNumber(getenv(setting.name), 1, setting.hi, value)) {
      ((*mHttpd).*setting.set)((unsigned) value);
    } else if (getenv(setting.name)) {
      kiv_static_err("msg=\"invalid %s, keeping the default\"", setting.name);
    }
  }

  if (mHttpdPort) {
    mHttpd->Start();
  }

  return 0;
}

void XrdFstOfs::RequestBroadcasts()
{
  kiv_static_notice("%s", "msg=\"requesting broadcasts\"");
  struct Request {
    const std::string& name;
    bool queue;
  };
  const Request requests[] = {{gConfig.FstConfigQueueWildcard, false},
    {gConfig.FstGwQueueWildcard, true}, {gConfig.FstQueueWildcard, false}
  };
  const std::string& receiver = gConfig.FstDefaultReceiverQueue;

  for (const auto& r : requests) {
    if (r.queue) {
      ObjectManager.CreateSharedQueue(r.name, receiver);
    } else {
      ObjectManager.CreateSharedHash(r.name, receiver);
    }

    // the table stays read-locked across the retries
    std::shared_lock<std::shared_mutex> lock(ObjectManager.HashMutex);
    XrdMqSharedHash* obj = r.queue ? ObjectManager.GetQueue(r.name) :
                           ObjectManager.GetHash(r.name);

    while (!obj || !obj->BroadcastRequest(receiver)) {
      kiv_static_notice("msg=\"retry broadcast request in 1 second\" "
                        "hash=\"%s\"", r.name.c_str());
      struct timespec left {1, 0};

      while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    }
  }
}

} // namespace kiv::fst
