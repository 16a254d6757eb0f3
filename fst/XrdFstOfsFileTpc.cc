// Copies between two storage nodes without the data passing the client: the
// "tpc." keys of an open (registration at source and destination, the
// destination's read at the source), the node's key maps, the destination's
// sync state machine and the pull thread that reads the source with the key
// and writes through this file object.
//
// Keys are secrets (whoever holds one may read the file once): log lines
// carry only their fingerprint.
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/OpenOpaque.hh"
#include "fst/TpcKeys.hh"
#include "standin/libKivFstIo/XrdIo.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <XrdSfs/XrdSfsInterface.hh>
#include <XrdSys/XrdSysPthread.hh>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kiv::fst {

namespace {

//! A parsed opaque's text in the form of the server's environment objects
std::string EnvToText(const OpaqueEnv* env)
{
  return env ? env->Text() : std::string();
}

//! Keys of source reads told to come back because their registration had
//! not arrived, with the time each was first asked for (guarded by
//! gOFS.TpcMapMutex)
std::unordered_map<std::string, time_t> sPendingReads;

std::string EnvValue(XrdOucEnv& env, const char* key)
{
  const char* v = env.Get(key);
  return v ? std::string(v) : std::string();
}

} // namespace

//------------------------------------------------------------------------------
// Open: decoding of the copy keys and of the capability
//------------------------------------------------------------------------------
int XrdFstOfsFile::ProcessTpcOpaque(std::string& opaque,
                                    const XrdSecEntity* client)
{
  NormaliseOpaque(opaque);
  std::string stage, key, src, dst, org, lfn;

  // An opaque without any copy key (every open but a copy's) is not parsed
  // for them
  if (opaque.find("tpc.") != std::string::npos) {
    XrdOucEnv env(opaque.c_str());
    stage = EnvValue(env, "tpc.stage");
    key = EnvValue(env, "tpc.key");
    src = EnvValue(env, "tpc.src");
    dst = EnvValue(env, "tpc.dst");
    org = EnvValue(env, "tpc.org");
    lfn = EnvValue(env, "tpc.lfn");
  }

  // None of the copy keys travels further: XRootD's own copy handling must
  // never see them
  FilterTagsInPlace(opaque, {"tpc.stage=", "tpc.key=", "tpc.src=", "tpc.dst=",
                             "tpc.org=", "tpc.lfn="
                            });
  const std::string fp = KeyFingerprint(key);
  const int role = ClassifyTpc(stage, key, src, dst, org);

  if (role == kTpcSrcCanDo) {
    mTpcFlag = kTpcSrcCanDo;
    mIsTpcDst = false;
  } else if (role == kTpcSrcSetup || role == kTpcDstSetup) {
    mTpcFlag = static_cast<TpcType_t>(role);
    mIsTpcDst = (role == kTpcDstSetup);
    const time_t now = time(nullptr);
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    auto& map = gOFS.TpcMap[mIsTpcDst ? 1 : 0];

    if (map.count(key)) {
      kiv_err("msg=\"tpc key replayed\" key=%s", fp.c_str());
      return Fail("ProcessTpcOpaque", EPERM, "open - tpc key replayed",
                  mShownPath.c_str());
    }

    const char* tident = (client && client->tident) ? client->tident :
                         mTident.c_str();
    TpcInfo& rec = map[key];
    rec.key = key;
    rec.org = TpcOrigin(tident ? tident : "", client ? client->host : nullptr);
    rec.src = src;
    rec.dst = dst;
    rec.path = mNsPath;
    rec.lfn = lfn;
    rec.expires = now + gOFS.mTpcKeyValidity.count();
    mFstTpcInfo = rec;
    mTpcKey = key;

    if (mIsTpcDst) {
      if (lfn.empty()) {
        return Fail("ProcessTpcOpaque", EINVAL, "open - tpc lfn missing",
                    mShownPath.c_str());
      }

      // XRootD's copy record names the copy in its own messages; it never
      // holds the key (its key field carries the failure text)
      SetTpcInfoText(mTpcInfo.Org, rec.org.c_str());
      SetTpcInfoText(mTpcInfo.Lfn, lfn.c_str());
      SetTpcInfoText(mTpcInfo.Dst, mNsPath.c_str());
      SetTpcFailText("failed tpc");
      kiv_info("msg=\"tpc dst session\" key=%s, org=%s, src=%s path=%s lfn=%s "
               "expires=%llu", fp.c_str(), rec.org.c_str(), rec.src.c_str(),
               mShownPath.c_str(), XrdFstOfs::LogSafe(lfn.c_str()).c_str(),
               (unsigned long long) rec.expires);
    } else {
      rec.opaque = opaque;
      const OpaqueEnv env(OpaqueEnv::EnvForm(opaque));
      std::unique_ptr<OpaqueEnv> cap;
      const int rc = Services().extractCapability(env, cap);

      if (rc == ENOKEY) {
        return Fail("ProcessTpcOpaque", ENOKEY, "open - missing capability", "");
      }

      if (rc) {
        return Fail("ProcessTpcOpaque", rc, "open - capability illegal",
                    mShownPath.c_str());
      }

      rec.capability = EnvToText(cap.get());
      mFstTpcInfo = rec;
      kiv_info("msg=\"tpc src session\" key=%s, org=%s, dst=%s path=%s "
               "expires=%llu", fp.c_str(), rec.org.c_str(), rec.dst.c_str(),
               mShownPath.c_str(), (unsigned long long) rec.expires);
    }
  } else if (role == kTpcSrcRead) {
    mTpcFlag = kTpcSrcRead;
    mIsTpcDst = false;

    const bool sss = client && !strncmp(client->prot, "sss", 3);
    TpcInfo rec;
    std::string text;
    int rc;
    {
      XrdSysMutexHelper lock(gOFS.TpcMapMutex);
      const time_t now = time(nullptr);

      // The registration at the source may land after the destination
      // asked: nothing has vouched for this open yet, so it holds no server
      // thread while it waits but is told to come back
      if (!gOFS.TpcMap[0].count(key)) {
        if (const int stall = TpcReadStall(sPendingReads, key, now)) {
          kiv_info("msg=\"tpc key not registered yet, stall\" key=%s",
                   fp.c_str());
          return gOFS.Stall(error, stall, "tpc key not registered yet");
        }
      } else {
        sPendingReads.erase(key);
      }

      rc = AdmitTpcRead(gOFS.TpcMap[0], key, org, sss, now, rec, text);
    }

    if (rc) {
      return Fail("ProcessTpcOpaque", rc, text.c_str(), mShownPath.c_str());
    }

    kiv_info("msg=\"tpc read\" key=%s, org=%s, dst=%s path=%s expires=%llu",
             fp.c_str(), rec.org.c_str(), rec.dst.c_str(), rec.path.c_str(),
             (unsigned long long) rec.expires);
    // From here on this open is the registered one
    mNsPath = rec.path;
    mShownPath = XrdFstOfs::LogSafe(mNsPath.c_str());
    opaque = rec.opaque;
    const std::string logid = ExtractLogId(opaque.c_str());

    if (strncmp(logid.c_str(), logId, 7)) {
      SetLogId(logid.c_str());
    }

    mFstTpcInfo = rec;
    mTpcKey = key;
    mOpenOpaque = std::make_unique<OpaqueEnv>(OpaqueEnv::EnvForm(opaque));

    if (rec.capability.empty()) {
      // the target is logged with the message: the key's fingerprint
      return Fail("ProcessTpcOpaque", EINVAL,
                  "open - capability not found for tpc key %s", fp.c_str());
    }

    mCapOpaque = std::make_unique<OpaqueEnv>(OpaqueEnv::EnvForm(rec.capability));
  }

  // Clean-up of keys left behind four hours past their expiry
  if (mTpcFlag != kTpcNone) {
    const time_t now = time(nullptr);
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    auto& map = gOFS.TpcMap[mIsTpcDst ? 1 : 0];

    for (auto it = map.begin(); it != map.end();) {
      if (it->second.expires + 14400 < now) {
        kiv_info("msg=\"expire tpc key\" key=%s",
                 KeyFingerprint(it->first).c_str());
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (mTpcFlag == kTpcSrcRead) {
    return 0;
  }

  // the working opaque ends here: its buffer becomes the parsed one's
  mOpenOpaque =
    std::make_unique<OpaqueEnv>(OpaqueEnv::EnvFormIn(std::move(opaque)));
  std::unique_ptr<OpaqueEnv> cap;
  int rc = Services().extractCapability(*mOpenOpaque, cap);

  if (rc == 0) {
    mCapOpaque = std::move(cap);
    return 0;
  }

  mCapOpaque.reset();

  if (rc == ENOKEY) {
    kiv_err("%s", "msg=\"FST still misses the required capability key\"");
    return gOFS.Stall(error, 10, "FST still misses the required capability key");
  }

  return Fail("ProcessTpcOpaque", rc, "open - capability illegal",
              mShownPath.c_str());
}

bool XrdFstOfsFile::TpcValid() const
{
  if (mTpcKey.empty()) {
    return false;
  }

  XrdSysMutexHelper lock(gOFS.TpcMapMutex);
  return gOFS.TpcMap[mIsTpcDst ? 1 : 0].count(mTpcKey) != 0;
}

//------------------------------------------------------------------------------
// Destination: sync state machine
//------------------------------------------------------------------------------
int XrdFstOfsFile::TpcSync()
{
  std::lock_guard<std::mutex> lock(mTpcJobMutex);

  switch (mTpcState) {
  case kTpcIdle: {
    kiv_info("%s", "msg=\"tpc enabled -> 1st sync\"");
    mTpcThreadStatus = XrdSysThread::Run(&mTpcThread,
                                         XrdFstOfsFile::StartDoTpcTransfer,
                                         static_cast<void*>(this),
                                         XRDSYSTHREAD_HOLD,
                                         "TPC Transfer Thread");

    if (mTpcThreadStatus == 0) {
      mTpcState = kTpcRun;
      return SFS_OK;
    }

    kiv_err("%s", "msg=\"failed to start TPC job thread\"");
    mTpcState = kTpcDone;
    SetTpcFailText("Copy failed, could not start job");
    return mTpcInfo.Fail(&error, "could not start job", ECANCELED);
  }

  case kTpcRun: {
    kiv_info("%s", "msg=\"tpc running -> 2nd sync\"");

    if (mTpcInfo.SetCB(&error)) {
      return SFS_ERROR;
    }

    error.setErrCode(3600);
    mTpcInfo.Engage();
    return SFS_STARTED;
  }

  case kTpcDone: {
    kiv_info("msg=\"tpc already finished, retc=%i\"", mTpcRetc);

    if (mTpcRetc == 0) {
      return SFS_OK;
    }

    error.setErrInfo(mTpcRetc, mTpcInfo.Key ? mTpcInfo.Key : "failed tpc");
    return SFS_ERROR;
  }

  default:
    kiv_err("%s", "msg=\"unknown tpc state\"");
    error.setErrInfo(EINVAL, "unknown TPC state");
    return SFS_ERROR;
  }
}

void XrdFstOfsFile::SetTpcInfoText(char*& field, const char* text)
{
  if (field) {
    free(field);
  }

  field = strdup(text ? text : "");
}

void XrdFstOfsFile::SetTpcFailText(const char* text)
{
  SetTpcInfoText(mTpcInfo.Key, text);
}

//------------------------------------------------------------------------------
// Destination: the pull
//------------------------------------------------------------------------------
void* XrdFstOfsFile::StartDoTpcTransfer(void* arg)
{
  static_cast<XrdFstOfsFile*>(arg)->DoTpcTransfer();
  return nullptr;
}

void XrdFstOfsFile::TpcEnd(int rc, int ecode, const std::string& text)
{
  std::lock_guard<std::mutex> lock(mTpcJobMutex);
  mTpcState = kTpcDone;
  mTpcRetc = ecode;

  if (ecode) {
    // kept for a sync that comes after the end
    SetTpcFailText(text.c_str());
    // The replica holds at most part of the source: the close removes it
    // and drops it at the manager instead of committing a short copy (the
    // close joins this thread before it looks at the flag)
    mWrDelete = true;
  }

  mTpcInfo.Reply(rc, ecode, text.c_str());
}

void XrdFstOfsFile::DoTpcTransfer()
{
  kiv_info("%s", "msg=\"tpc now running - 1st sync\"");

  if (!TpcValid()) {
    kiv_err("%s", "msg=\"tpc session invalidated during sync\"");
    TpcEnd(SFS_ERROR, ECONNABORTED, "sync TPC session closed by disconnect");
    return;
  }

  std::string src_url, src_cgi;
  {
    XrdSysMutexHelper lock(gOFS.TpcMapMutex);
    auto& map = gOFS.TpcMap[mIsTpcDst ? 1 : 0];
    auto it = map.find(mTpcKey);

    if (it == map.end()) {
      // removed between the check above and here: the open was closed
      src_url.clear();
    } else {
      src_url = "root://" + it->second.src + "/" + it->second.lfn +
                "?fst.readahead=true";
      src_cgi = "tpc.key=" + mTpcKey + "&tpc.org=" + it->second.org;
    }
  }

  if (src_url.empty()) {
    kiv_err("%s", "msg=\"tpc session invalidated during sync\"");
    TpcEnd(SFS_ERROR, ECONNABORTED, "sync TPC session closed by disconnect");
    return;
  }

  auto reader = std::make_unique<XrdIo>(src_url);

  if (strncmp(reader->logId, logId, 7)) {
    reader->SetLogId(logId);
  }

  // the key is a secret: the log shows its fingerprint in place of the cgi
  const std::string log_cgi = "tpc.key=" + KeyFingerprint(mTpcKey) +
                              "&tpc.org=" + mFstTpcInfo.org;
  kiv_info("sync-url=%s sync-cgi=%s", src_url.c_str(), log_cgi.c_str());

  if (reader->fileOpen(0, 0, src_cgi, 0)) {
    kiv_err("msg=\"TPC open failed for url=%s cgi=%s\"", src_url.c_str(),
            log_cgi.c_str());
    TpcEnd(SFS_ERROR, EFAULT, "sync - TPC open failed for src_url=" + src_url);
    return;
  }

  if (!TpcValid()) {
    reader->fileClose(0);
    kiv_err("%s", "msg=\"tpc session invalidated during sync\"");
    TpcEnd(SFS_ERROR, ECONNABORTED,
           "sync - TPC session closed by disconnect src_url=" + src_url);
    return;
  }

  const uint32_t bs = reader->GetBlockSize();
  std::vector<char> buffer(bs, 0);
  kiv_info("%s", "msg=\"tpc pull\" ");
  struct stat st {};

  if (reader->fileStat(&st, 0)) {
    kiv_err("msg=\"failed to stat remote file\" src_url=%s", src_url.c_str());
    TpcEnd(SFS_ERROR, EIO, "sync - TPC remote stat failed");
    return;
  }

  const bool async = getenv("KIV_FST_TPC_READASYNC") != nullptr;
  const unsigned long long size = st.st_size;

  for (unsigned long long offset = 0; offset < size;) {
    const size_t length = (size - offset < bs) ? (size - offset) : bs;
    const int64_t rbytes = async ?
                           reader->fileReadPrefetch(offset, buffer.data(), length) :
                           reader->fileRead(offset, buffer.data(), length, 0);
    kiv_debug("msg=\"tpc read\" rbytes=%lli request=%llu", (long long) rbytes,
              (unsigned long long) bs);

    if (rbytes == -1 || rbytes != (int64_t) length) {
      reader->fileClose(0);
      kiv_err("%s", "msg=\"tpc transfer terminated - remote read failed\"");
      TpcEnd(SFS_ERROR, EIO, "sync - TPC remote read failed src_url=" + src_url);
      return;
    }

    const int64_t wbytes = write(offset, buffer.data(), rbytes);

    if (offset / 224 != (offset + rbytes) / 224) {
      kiv_info("msg=\"tcp write\" offset=%llu", offset);
    }

    if (wbytes != rbytes) {
      reader->fileClose(0);
      kiv_err("%s", "msg=\"tpc transfer terminated - local write failed\"");
      TpcEnd(SFS_ERROR, EIO, "sync - TPC local write failed");
      return;
    }

    if (!TpcValid()) {
      reader->fileClose(0);
      kiv_err("%s", "msg=\"tpc transfer invalidated during sync\"");
      TpcEnd(SFS_ERROR, ECONNABORTED, "sync - TPC session closed by diconnect");
      return;
    }

    offset += rbytes;
  }

  kiv_info("msg=\"done tpc transfer, close remote file\" src_url=%s",
           src_url.c_str());
  reader->fileClose(0);
  TpcEnd(SFS_OK, 0, "");
}

//------------------------------------------------------------------------------
// Close: the key goes, the pull is waited for
//------------------------------------------------------------------------------
void XrdFstOfsFile::TpcCloseCleanup()
{
  if (!mTpcKey.empty()) {
    try {
      XrdSysMutexHelper lock(gOFS.TpcMapMutex);

      if (gOFS.TpcMap[mIsTpcDst ? 1 : 0].erase(mTpcKey)) {
        kiv_info("msg=\"remove tpc key\" key=%s", KeyFingerprint(mTpcKey).c_str());
      }
    } catch (...) {
    }
  }

  if (mTpcFlag != kTpcDstSetup || mTpcThreadJoined) {
    return;
  }

  if (mTpcThreadStatus == 0) {
    mTpcThreadJoined = true;
    const int rc = XrdSysThread::Join(mTpcThread, nullptr);
    kiv_debug("TPC job join returned %i", rc);
  } else {
    kiv_warning("%s", "TPC job was never started successfully");
  }
}

//------------------------------------------------------------------------------
// Source: reads stop when the key is gone
//------------------------------------------------------------------------------
bool XrdFstOfsFile::TpcReadInterrupted()
{
  if (mTpcFlag != kTpcSrcRead || (rCalls % 10) != 0 || TpcValid()) {
    return false;
  }

  kiv_err("msg=\"tcp interrupted by control-c - cancel tcp read\" key=%s",
          KeyFingerprint(mTpcKey).c_str());
  return true;
}

} // namespace kiv::fst
