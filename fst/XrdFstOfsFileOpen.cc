// Open of a replica: decoding of the request and the capability, layout,
// existence and creation, access and size checks, the replica's record, the
// layout open with space reservation, and the open-file trackers.
#include "fst/XrdFstOfsFile.hh"
#include "fst/RequestOrder.hh"

#include "common/Logging.hh"
#include "common/SpawnEnvironment.hh"
#include "fst/Config.hh"
#include "fst/Timing.hh"
#include "fst/WriteStart.hh"
#include "fst/checksum/CheckSum.hh"
#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/filemd/FmdHelper.hh"
#include "fst/http/OwnCloud.hh"
#include "fst/io/FileIoPlugin.hh"
#include "fst/io/LocalIo.hh"
#include "fst/layout/Layout.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"

#include <XrdSec/XrdSecEntity.hh>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace kiv::fst {

namespace kcm = kiv::common;

namespace {

//! Unsigned decimal of the whole text; false when it is not one or does not
//! fit 64 bits (overflow sets *range)
bool ParseU64(const std::string& s, uint64_t& out, bool* range = nullptr)
{
  if (range) {
    *range = false;
  }

  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return false;
  }

  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);

  if (ec == std::errc::result_out_of_range && range) {
    *range = true;
  }

  return ec == std::errc() && ptr == s.data() + s.size();
}

void LogDecode(kcm::LogId* who, DecodeLogLevel level, const std::string& text)
{
  auto* self = who;

  switch (level) {
  case DecodeLogLevel::kDebug:
    kiv_static_debug("logid=%s %s", self->logId, text.c_str());
    break;

  case DecodeLogLevel::kInfo:
    kiv_static_info("logid=%s %s", self->logId, text.c_str());
    break;

  case DecodeLogLevel::kWarning:
    kiv_static_warning("logid=%s %s", self->logId, text.c_str());
    break;

  case DecodeLogLevel::kError:
    kiv_static_err("logid=%s %s", self->logId, text.c_str());
    break;
  }
}

//! What the store holds for a replica, as the start of a write sees it
WriteStartFacts::Record RecordOf(FmdHandler::RecordState state,
                                 const kiv::common::FmdHelper& stored)
{
  using Record = WriteStartFacts::Record;
  using kiv::common::FmdHelper;

  if (state != FmdHandler::RecordState::kRecord) {
    return Record::kAbsent;
  }

  // A creation whose commit the manager did not take is no committed
  // record either: it is asked about as one that was lost
  const auto& rec = stored.mProtoFmd;
  return (rec.size() == FmdHelper::UNDEF &&
          rec.mgmsize() == FmdHelper::UNDEF) || rec.commitpending()
           ? Record::kUncommitted
           : Record::kCommitted;
}

} // namespace

//------------------------------------------------------------------------------
// Decoding steps
//------------------------------------------------------------------------------
int XrdFstOfsFile::ProcessOpenOpaque()
{
  OpenDecodeState st;
  st.forcedMtime = mForcedMtime;
  st.forcedMtimeMs = mForcedMtime_ms;
  const OpaqueEnv* env = mOpenOpaque.get();

  auto log = [this](DecodeLogLevel l, const std::string & t) {
    LogDecode(this, l, t);
  };
  DecodeResult r = kiv::fst::ProcessOpenOpaque(env, st,
                   static_cast<uint64_t>(time(nullptr)), log);

  if (env) {
    if (env->Get("mgm.etag")) {
      mEtag = st.etag;
    }

    mForcedMtime = st.forcedMtime;
    mForcedMtime_ms = st.forcedMtimeMs;
    mTarvex = mTarvex || st.tarvex;
    mEventOnClose = mEventOnClose || st.eventOnClose;
    mSyncEventOnClose = mSyncEventOnClose || st.syncEventOnClose;

    if (st.eventRequested) {
      mEventWorkflow = st.eventWorkflow;
      mEventInstance = st.eventInstance;
      mEventOwnerUid = st.eventOwnerUid;
      mEventOwnerGid = st.eventOwnerGid;
      mEventRequestor = st.eventRequestor;
      mEventRequestorGroup = st.eventRequestorGroup;
      mEventAttributes = st.eventAttributes;
    }

    mIsInjection = mIsInjection || st.isInjection;
    mIsOCchunk = mIsOCchunk || st.isOCchunk;
  }

  if (!r.ok()) {
    return Fail("open", r.rc, r.text.c_str(), mShownPath.c_str());
  }

  return 0;
}

int XrdFstOfsFile::ProcessCapOpaque(bool& isRepairRead,
                                    kcm::VirtualIdentity& identity)
{
  OpenDecodeState st;
  const OpaqueEnv* cap = mCapOpaque.get();

  auto log = [this](DecodeLogLevel l, const std::string & t) {
    LogDecode(this, l, t);
  };
  std::string manager = gConfig.GetManager();
  const std::string old_manager = manager;
  DecodeResult r = kiv::fst::ProcessCapOpaque(cap, st, manager,
                   isRepairRead, identity, log);

  if (cap) {
    mTapeEnabled = st.tapeEnabled;
    mFileId = st.fileId;
    // moved: the decoding state ends with this function
    mSecString = std::move(st.secString);
    mSecApp = std::move(st.secApp);
    mMinSize = st.minSize;
    mMaxSize = st.maxSize;
    mLid = st.lid;
    mCid = st.cid;
    mRedirectManager = std::move(st.redirectManager);
    mMaskedCap = std::move(st.maskedCap);

    if (!st.appRR.empty() || CapHas("mgm.schedule")) {
      mAppRR = st.appRR;
    }

    hmac.key = st.hmac.key;

    if (!st.hmac.hmac.empty()) {
      hmac.hmac = st.hmac.hmac;
    }
  }

  if (!r.ok()) {
    return Fail("open", r.rc, r.text.c_str(), mShownPath.c_str());
  }

  if (manager != old_manager) {
    gConfig.SetManager(manager);
  }

  // "kiv.schedule" of the client opaque once the identity map exists
  if (OpenHas("kiv.schedule")) {
    mAppRR = mSecApp;
  }

  // moved: the open reads the identity from the log identity from here on
  SetLogId(logId, std::move(identity), mTident.c_str());
  return 0;
}

int XrdFstOfsFile::ProcessMixedOpaque()
{
  const OpaqueEnv* env = mOpenOpaque.get();
  const OpaqueEnv* cap = mCapOpaque.get();
  OpenDecodeState st;
  st.fileId = mFileId;
  st.lid = mLid;
  auto log = [this](DecodeLogLevel l, const std::string & t) {
    LogDecode(this, l, t);
  };
  auto lookup = [](uint32_t fsid) -> std::optional<std::string> {
    auto fs = Services().fileSystem ? Services().fileSystem(fsid)
    : std::nullopt;

    if (!fs) {
      return std::nullopt;
    }

    return std::move(fs->storagePath);
  };
  DecodeResult r = kiv::fst::ProcessMixedOpaque(env, cap, st,
                   lookup, log);

  if (env && cap && st.wantChecksum) {
    std::lock_guard<std::mutex> lock(mChecksumMutex);
    mCheckSum.reset(ChecksumPlugins::GetXsObj(mLid & 0xf));
  }

  if (!r.ok()) {
    return Fail("open", r.rc, r.text.c_str(), mShownPath.c_str());
  }

  if (env && cap) {
    mFsId = st.fsId;
    // moved: the decoding state ends with this function
    mLocalPrefix = std::move(st.localPrefix);
    mFstPath = std::move(st.fstPath);
  }

  return 0;
}

//------------------------------------------------------------------------------
// Open
//------------------------------------------------------------------------------
int XrdFstOfsFile::open(const char* path, XrdSfsFileOpenMode open_mode,
                        mode_t create_mode, const XrdSecEntity* client,
                        const char* opaque)
{
  RequestOrder order(this);
  const int rc = OpenSteps(path, open_mode, create_mode, client, opaque);

  if (rc == SFS_OK) {
    // The server now gives this file the lowest free handle of the
    // connection: it holds it until its close was answered
    mConnectionSlot = gOFS.filesPerConnection.Take(mTident, mAmongFirstHandles);
  }

  return rc;
}

int XrdFstOfsFile::OpenSteps(const char* path, XrdSfsFileOpenMode open_mode,
                             mode_t create_mode, const XrdSecEntity* client,
                             const char* opaque)
{
  // Control bytes in the path or the opaque are refused before any of it is
  // used or logged: no namespace path or opaque value holds them, and in the
  // node's log lines they could split or forge a line
  if (XrdFstOfs::HasControlBytes(path) || XrdFstOfs::HasControlBytes(opaque)) {
    const std::string shown = XrdFstOfs::LogSafe(path);
    kiv_err("msg=\"open refused: control characters in path or opaque\" "
            "path=%s", shown.c_str());
    return Fail("open", EINVAL,
                "open - control characters in path or opaque of ",
                shown.c_str());
  }

  kcm::Timing tm("open");
  tm.Stamp("begin");
  mClient = client;
  const char* tident = (client && client->tident) ? client->tident :
                       error.getErrUser();
  SetLogId(ExtractLogId(opaque).c_str(), client, tident);
  mTident = tident ? tident : "";
  mIsRW = false;
  mNsPath = path ? path : "";
  mShownPath = XrdFstOfs::LogSafe(mNsPath.c_str());
  gettimeofday(&openTime, &tz);
  bool isRepairRead = false;
  kiv_info("path=%s info=%s open_mode=%x", mShownPath.c_str(),
           MaskOpaque(opaque ? opaque : "").c_str(), open_mode);
  // composed in one buffer of its whole length, with room for the "&" its
  // parsed form puts first (it is parsed in this buffer)
  const std::string_view given(opaque ? opaque : "");
  std::string work;
  work.reserve(1 + given.size() + 10 + mNsPath.size());
  work.append(given);
  work += "&mgm.path=";
  work += mNsPath;
  FilterTagsInPlace(work, {"xrdcl.secuid", "xrdcl.secgid"});
  int rc = ProcessTpcOpaque(work, client);

  if (rc == SFS_ERROR) {
    kiv_err("%s", "msg=\"failed while processing TPC/open opaque\"");
    return SFS_ERROR;
  }

  if (rc > 0) {
    return rc;
  }

  if (ProcessOpenOpaque()) {
    kiv_err("%s", "msg=\"failed while processing open opaque info\"");
    return SFS_ERROR;
  }

  kcm::VirtualIdentity identity;

  if (ProcessCapOpaque(isRepairRead, identity)) {
    kiv_err("%s", "msg=\"failed while processing cap opaque info\"");
    return SFS_ERROR;
  }

  if (ProcessMixedOpaque()) {
    kiv_err("%s", "msg=\"failed while processing mixed opaque info\"");
    return SFS_ERROR;
  }

  if (auto refused = RefuseMisfitChunk()) {
    return *refused;
  }

  return OpenReplica(path, open_mode, create_mode, client, vid,
                     isRepairRead, tm);
}

std::optional<int> XrdFstOfsFile::RefuseMisfitChunk()
{
  // Before anything of the replica is claimed, created or changed: a chunk
  // that cannot take its place in the upload the replica holds leaves that
  // upload's chunks, and the committed file, as they are
  if (!mChunkCheck || mFstPath.empty()) {
    return std::nullopt;
  }

  mChunkMisfit = mChunkCheck(mFstPath);

  if (mChunkMisfit.empty()) {
    return std::nullopt;
  }

  kiv_err("msg=\"chunk refused, it does not fit its upload\" path=%s "
          "reason=\"%s\"", mShownPath.c_str(), mChunkMisfit.c_str());
  const std::string text =
    "open - Illegal chunk size in OC request: " + mChunkMisfit + " fn=";
  return Fail("open", EINVAL, text.c_str(), mShownPath.c_str());
}

void XrdFstOfsFile::DropWriteOnlyKeys()
{
  // Injection and chunk keys describe uploads: on a read they would let a
  // disconnect or the "delete" control remove and drop the replica
  if (mIsInjection || mIsOCchunk) {
    kiv_info("msg=\"upload keys of a read open ignored\" injection=%d "
             "chunk=%d",
             mIsInjection, mIsOCchunk);
  }

  mIsInjection = false;
  mIsOCchunk = false;
}

void XrdFstOfsFile::ForgetFailedCreation()
{
  if (!isCreation || !gOFS.mFmdHandler) {
    return;
  }

  // The record written for the new replica describes nothing now; the one
  // of a missing replica that it replaced comes back
  if (gOFS.FmdOnDb() && mReplacedRecord) {
    gOFS.mFmdHandler->Commit(mReplacedRecord.get());
  } else if (gOFS.FmdOnDb() && mCreatedRecord) {
    gOFS.mFmdHandler->LocalDeleteFmd(mFileId, mFsId, false);
  }

  // An empty file the failed creation left behind goes too; anything else
  // (a symlink, a file with bytes) is not this open's to remove
  struct stat st {};

  if (!mFstPath.empty() && ::lstat(mFstPath.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(mFstPath.c_str())) {
    kiv_err("msg=\"unable to remove the empty file of a failed creation\" "
            "path=%s errno=%d", mFstPath.c_str(), errno);
  }
}

void XrdFstOfsFile::ConditionalDrop(int client_open_mode, const char* path)
{
  if ((client_open_mode & (SFS_O_CREAT | SFS_O_TRUNC)) && !mRainReconstruct &&
      !mIsInjection) {
    DropAllFromMgm(mFileId, path, mRedirectManager.c_str());
  }
}

//------------------------------------------------------------------------------
// The open of the replica, after the decoding: a short driver over the
// steps below. A step answers nothing to go on, or the open's result.
//------------------------------------------------------------------------------
struct XrdFstOfsFile::OpenState {
  const char* path = nullptr;
  XrdSfsFileOpenMode openMode = 0; //!< as the steps adjust it
  mode_t createMode = 0;
  int clientOpenMode = 0;          //!< as the client gave it
  const XrdSecEntity* client = nullptr;
  kcm::VirtualIdentity* identity = nullptr;
  bool isRepairRead = false;
  kcm::Timing* tm = nullptr;
  bool barrier = false;            //!< the creation barrier is held
};

int XrdFstOfsFile::OpenReplica(const char* path, XrdSfsFileOpenMode open_mode,
                               mode_t create_mode, const XrdSecEntity* client,
                               kcm::VirtualIdentity& identity,
                               bool isRepairRead, kcm::Timing& tm)
{
  OpenState s;
  s.path = path;
  s.openMode = open_mode;
  s.createMode = create_mode;
  s.clientOpenMode = open_mode;
  s.client = client;
  s.identity = &identity;
  s.isRepairRead = isRepairRead;
  s.tm = &tm;
  using Step = std::optional<int> (XrdFstOfsFile::*)(OpenState&);
  static constexpr Step kSteps[] = {
    &XrdFstOfsFile::OpenDecideMode,      // write or read, sink, conflicts
    &XrdFstOfsFile::OpenMakeLayout,      // layout object
    &XrdFstOfsFile::OpenCheckExistence,  // creation or existing replica
    &XrdFstOfsFile::OpenClaimWriter,     // one writer per replica
    &XrdFstOfsFile::OpenCheckStoredReplica, // what the write starts from
    &XrdFstOfsFile::OpenCheckAccess,     // capability access, I/O settings
    &XrdFstOfsFile::OpenCheckBooking,    // booking, target and size limits
    &XrdFstOfsFile::OpenGetRecord,       // local record, resynchronised
    &XrdFstOfsFile::OpenRefuseFlaggedUpdate, // flagged replica, write open
    &XrdFstOfsFile::OpenCopyOnWrite,     // clone of the replica
    &XrdFstOfsFile::OpenMarkTruncated,   // mark before a truncating open
    &XrdFstOfsFile::OpenLayoutFile,      // the replica file itself
    &XrdFstOfsFile::OpenSizeOrSpace,     // reservation or current size
    &XrdFstOfsFile::OpenReplicaMarks,    // lfn attribute, flagged replica
  };
  std::optional<int> rc;

  for (Step step : kSteps) {
    if ((rc = (this->*step)(s))) {
      break;
    }
  }

  ReleaseCreationBarrier(s);

  if (rc && *rc != SFS_OK) {
    ReleaseWriter();
  }

  return rc ? *rc : OpenFinish(s);
}

void XrdFstOfsFile::ReleaseCreationBarrier(OpenState& s)
{
  if (s.barrier) {
    gOFS.runningCreation.down(mFsId, mFileId);
    s.barrier = false;
  }
}

std::optional<int> XrdFstOfsFile::OpenDecideMode(OpenState& s)
{
  if (mCapOpaque && CapValue("mgm.rain.store").rfind("1", 0) == 0) {
    kiv_info("%s", "msg=\"enabling RAIN store recovery\"");
    mRainReconstruct = true;
    mHasWrite = true;

    if (CapHas("mgm.rain.size")) {
      uint64_t v = 0;

      if (ParseU64(CapValue("mgm.rain.size"), v)) {
        mRainSize = v;
      }
    } else {
      kiv_warning("%s", "msg=\"unknown RAIN file size during reconstruction\"");
    }

    s.openMode = SFS_O_RDWR;
    mIsRW = true;
  } else {
    mIsRW = (s.openMode & (SFS_O_WRONLY | SFS_O_RDWR | SFS_O_CREAT |
                           SFS_O_TRUNC)) != 0;
  }

  if (!mIsRW) {
    DropWriteOnlyKeys();
  }

  // Sink
  if (mNsPath == "/replicate:0") {
    if (mIsRW) {
      kiv_info("%s", "msg=\"file fxid=0 acting as a sink i.e. /dev/null\"");
      mIsDevNull = true;
      return SFS_OK;
    }

    kiv_info("%s", "msg=\"sink file i.e. /dev/null can only be opened for RW\"");
    return Fail("open", EIO, "open - sink file can only be opened RW mode",
                mShownPath.c_str());
  }

  s.tm->Stamp("path::print");
  kiv_info("ns_path=%s fst_path=%s", mShownPath.c_str(), mFstPath.c_str());

  if (mNsPath.rfind("/replicate:", 0) == 0) {
    if (gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
      kiv_err("msg=\"forbid replica open, file %s opened in RW mode",
              mShownPath.c_str());
      return Fail("open", ETXTBSY,
                  "open - cannot replicate: file is opened in RW mode",
                  mShownPath.c_str());
    }

    isReplication = true;
  }

  if (!mIsRW && mTident == "http" &&
      gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
    kiv_err("msg=\"forbid replica open for synchronization,file %s opened in "
            "RW mode", mShownPath.c_str());
    return Fail("open", ETXTBSY, "open - cannot synchronize file opened in RW mode",
                mShownPath.c_str());
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenMakeLayout(OpenState& s)
{
  mLayout.reset(LayoutPlugin::GetLayoutObject(this, mLid, s.client, &error,
                mFstPath, msDefaultTimeout,
                mRainReconstruct));

  if (!mLayout) {
    // the masked capability is made only for the failure's texts
    const std::string maskedCap = MaskedCapability();
    kiv_err("msg=\"unable to handle layout for %s\"", maskedCap.c_str());
    return Fail("open", EINVAL, "open - illegal layout specified ",
                maskedCap.c_str());
  }

  mLayout->SetLogId(logId, s.client, mTident.c_str());
  errno = 0;

  if (mTpcFlag == kTpcSrcSetup || (mTpcFlag == kTpcSrcCanDo &&
                                   mRainReconstruct)) {
    kiv_info("%s", "msg=kTpcSrcSetup return SFS_OK");
    return SFS_OK;
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenCheckExistence(OpenState& s)
{
  s.tm->Stamp("creation::barrier");
  gOFS.runningCreation.waitExclOpen(mFsId, mFileId);
  s.barrier = true;
  s.tm->Stamp("layout::exists");
  int rc = mLayout->GetFileIo() ? mLayout->GetFileIo()->fileExists() : -1;

  if (rc != 0 && errno != ENOENT) {
    return Fail("open", EIO, "open - unable to check for existence of file ",
                MaskedCapability().c_str());
  }

  if (rc != 0) {
    if (!mIsRW) {
      if (!CapHas("mgm.zerosize")) {
        kiv_warning("%s", "open for read, local file does not exists");
        return Fail("open", ENOENT, "open, file does not exist ",
                    MaskedCapability().c_str());
      }

      noAtomicVersioning = true;
    }

    mIsRW = true;
    isCreation = true;
    openSize = 0;
    mWritePosition = 0;
    updateStat.st_mtime = 0;
    s.createMode |= SFS_O_MKPTH;
    s.openMode |= SFS_O_CREAT;
    kiv_debug("adding creation flag because of %d %d", rc, errno);
  } else {
    kiv_debug("removing creation flag because of %d %d", rc, errno);
    s.openMode &= ~SFS_O_CREAT;
  }

  if (!isCreation) {
    ReleaseCreationBarrier(s);
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenClaimWriter(OpenState& s)
{
  // After the existence check, which makes a read of a missing empty file a
  // creation, and before anything of the replica changes or is served (the
  // gateway's uploads and readers are claims too: the XRootD server does not
  // know them as open)
  return ClaimWriter(s.clientOpenMode);
}

std::optional<int> XrdFstOfsFile::OpenCheckStoredReplica(OpenState& s)
{
  if (!mIsRW || isCreation || mIsDevNull || !gOFS.mFmdHandler) {
    return std::nullopt;
  }

  using RecordState = FmdHandler::RecordState;
  using Record = WriteStartFacts::Record;
  auto [state, stored] = gOFS.mFmdHandler->LocalRetrieveChecked(mFileId,
                         mFsId);

  if (state == RecordState::kUnreadable) {
    kiv_err("msg=\"unable to read the record of the replica\" fsid=%lu "
            "fxid=%08llx", (unsigned long) mFsId, (unsigned long long) mFileId);
    return Fail("open", EIO, "open - unable to read the record of the "
                "replica", mShownPath.c_str());
  }

  // A value that is no record is left to the record step, as before
  if (state == RecordState::kUndecodable) {
    return std::nullopt;
  }

  WriteStartFacts f;
  f.record = RecordOf(state, stored);
  f.clientCreates = (s.clientOpenMode & (SFS_O_CREAT | SFS_O_TRUNC)) != 0;
  f.repair = isReplication || mRainReconstruct;
  f.joinedPiece = mWriterHold.Joined();

  // Only a replica without a committed record is asked whether pieces of
  // this upload left it flagged to the upload (their bytes are the other
  // pieces'): an overwrite of a committed one costs nothing more
  if (f.record != Record::kCommitted && !f.joinedPiece) {
    f.joinedPiece = FlaggedToThisUpload();
  }

  WriteStart start = DecideWriteStart(f);

  if (start == WriteStart::kRecoverRecord) {
    f.recoveryFailed = !RecoverLostRecord(f.managerFailed);

    if (!f.recoveryFailed) {
      f.record = Record::kCommitted;
    }

    start = DecideWriteStart(f);
  }

  // An XRootD client that asks for a new file ("new" without "delete")
  // does not write over an existing one, as a plain XRootD server refuses
  // it too. The gateway's pieces and the repairs ask to create only where
  // nothing is yet.
  if (f.record == Record::kCommitted && (s.clientOpenMode & SFS_O_CREAT) &&
      !(s.clientOpenMode & SFS_O_TRUNC) && mTident != "http" && !mIsOCchunk &&
      !f.repair) {
    kiv_err("msg=\"new file refused, a committed replica exists\" "
            "fsid=%lu fxid=%08llx path=%s",
            (unsigned long) mFsId, (unsigned long long) mFileId,
            mShownPath.c_str());
    return Fail("open", EEXIST,
                "open - file exists, only an open that "
                "replaces it may write over it ",
                mShownPath.c_str());
  }

  switch (start) {
    case WriteStart::kUpdate:
    case WriteStart::kRecoverRecord:
      return std::nullopt;

    case WriteStart::kReplace:
      // Truncated at its open, marked before that (OpenMarkTruncated): a
      // repair cut off leaves the replica flagged, never half old, half new
      kiv_info("msg=\"repair starts from an empty replica\" fsid=%lu "
               "fxid=%08llx",
               (unsigned long) mFsId, (unsigned long long) mFileId);
      s.openMode |= SFS_O_TRUNC;
      return std::nullopt;

    case WriteStart::kCreateAgain:
      OpenStartEmpty(s, state == RecordState::kRecord);
      return std::nullopt;

    case WriteStart::kRefuse:
      break;
  }

  // What the node cannot tell from its record, the manager and the disk
  // stays as it is: no byte of a replica that may be committed is written
  kiv_err("msg=\"no FMD record found\" fsid=%lu fxid=%08llx",
          (unsigned long) mFsId, (unsigned long long) mFileId);
  kiv_err("msg=\"write open of a replica whose record is missing refused, "
          "the manager and the disk do not tell its committed bytes\" "
          "fsid=%lu fxid=%08llx manager_failed=%d",
          (unsigned long) mFsId, (unsigned long long) mFileId, f.managerFailed);

  // No drop goes with it: an open without creation intent asks for none,
  // and one with it gets here only when the manager could not be asked,
  // which tells nothing about the file's other replicas
  if (mLayout->IsEntryServer() && !isReplication) {
    kiv_warning("%s", "failed to get FMD record return recoverable error "
                "ENOENT(kXR_NotFound)");
  }

  return Fail("open", ENOENT, "open - no FMD record found", "");
}

void XrdFstOfsFile::OpenStartEmpty(OpenState& s, bool had_record)
{
  // Bytes no commit describes: what a creation cut off by a failure or a
  // dead node left, or what the manager does not know as the file. The open
  // creates the replica again from an empty file, so that none of them
  // reach this upload's commit.
  struct stat st {};
  const long long left = ::lstat(mFstPath.c_str(), &st) == 0 ?
                         static_cast<long long>(st.st_size) : -1;
  kiv_warning("msg=\"replica without a committed record is created again "
              "from an empty file\" fsid=%lu fxid=%08llx record=%d "
              "disk_size=%lld",
              (unsigned long) mFsId, (unsigned long long) mFileId,
              had_record ? 1 : 0, left);
  mRecreated = true;
  isCreation = true;
  openSize = 0;
  mWritePosition = 0;
  updateStat.st_mtime = 0;
  // Truncated at its open (an exclusive creation would find the file there)
  s.openMode = (s.openMode & ~SFS_O_CREAT) | SFS_O_TRUNC;
}

bool XrdFstOfsFile::RecoverLostRecord(bool& manager_failed)
{
  using kiv::common::FmdHelper;
  using RecordState = FmdHandler::RecordState;
  FmdHandler& store = *gOFS.mFmdHandler;
  manager_failed = false;
  // What the store holds now comes back when the record cannot be told
  auto [before_state, before] = store.LocalRetrieveChecked(mFileId, mFsId);
  const bool had_record = before_state == RecordState::kRecord;
  kiv_warning("msg=\"replica without a committed record, asking the manager "
              "and the disk\" fsid=%lu fxid=%08llx record=%d",
              (unsigned long) mFsId, (unsigned long long) mFileId,
              had_record ? 1 : 0);
  bool asked = store.ResyncMgm(mFsId, mFileId, mRedirectManager.c_str());
  bool listed = false;

  if (asked) {
    kiv_info("msg=\"resync ok\" fsid=%lu fxid=%llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    listed = ManagerListsReplica();

    // A replica the manager does not list gets no record from the disk
    // alone: its bytes are no file
    if (listed) {
      const int drc = store.ResyncDisk(mFstPath.c_str(), mFsId, false, 0, "");

      if (drc) {
        kiv_err("msg=\"failed to resync from disk\" fsid=%lu fxid=%llx "
                "path=%s rc=%d",
                (unsigned long) mFsId, (unsigned long long) mFileId,
                mFstPath.c_str(), drc);
        asked = false;
      } else {
        kiv_info("msg=\"resync from disk\" path=%s", mFstPath.c_str());
      }
    } else {
      kiv_warning("msg=\"the manager does not list the replica\" fsid=%lu "
                  "fxid=%08llx", (unsigned long) mFsId,
                  (unsigned long long) mFileId);
    }
  } else {
    kiv_err("msg=\"resync failed\" fsid=%lu fxid=%08llx", (unsigned long) mFsId,
            (unsigned long long) mFileId);
  }

  auto [state, rec] = store.LocalRetrieveChecked(mFileId, mFsId);
  const auto& r = rec.mProtoFmd;
  // A layout with a checksum must show the same one on the disk as at the
  // manager; one without a checksum (type "none") leaves the size alone to
  // compare, as its commits carry nothing else
  const bool has_checksum =
    kiv::common::LayoutId::GetChecksumLen(mLid) > 0 ||
    kiv::common::LayoutId::GetChecksumLen(r.lid()) > 0;
  // The manager lists this replica, and the disk holds exactly the size and
  // the checksum it has for the file. An empty replica is the empty file
  // whatever the checksum says (its commit stores no checksum attribute,
  // and the disk's view of it is the type's empty-file value in bytes).
  // A record that was kept (a creation whose commit the manager never
  // answered) must name those bytes as well
  const bool same_checksum =
    r.diskchecksum() == r.mgmchecksum() &&
    (!has_checksum || (!r.mgmchecksum().empty() &&
                       r.checksum() == r.mgmchecksum()));
  const bool agrees =
    asked && listed && state == RecordState::kRecord && r.fid() == mFileId &&
    r.fsid() == mFsId && r.mgmsize() != FmdHelper::UNDEF &&
    r.disksize() == r.mgmsize() && r.size() == r.mgmsize() &&
    (r.disksize() == 0 || same_checksum);

  if (agrees) {
    // The replica is on the disk: the manager's resync could not know
    rec.mProtoFmd.set_layouterror(r.layouterror() & ~FmdHelper::kMissing);
    // and the manager took its commit
    rec.mProtoFmd.set_commitpending(false);

    if (store.Commit(&rec)) {
      kiv_warning("msg=\"record of a committed replica brought back from the "
                  "manager and the disk\" fsid=%lu fxid=%08llx size=%llu "
                  "checksum=%s",
                  (unsigned long) mFsId, (unsigned long long) mFileId,
                  (unsigned long long) rec.mProtoFmd.size(),
                  rec.mProtoFmd.checksum().c_str());
      return true;
    }

    asked = false;
  }

  manager_failed = !asked;

  // Nothing of the resync stays: the next open finds what this one found
  if (had_record) {
    store.Commit(&before);
  } else if (state != RecordState::kAbsent) {
    store.LocalDeleteFmd(mFileId, mFsId, false);
  }

  return false;
}

bool XrdFstOfsFile::ManagerListsReplica() const
{
  using kiv::common::FmdHelper;
  // After a manager resync: a file the manager does not know, or lists on
  // other file systems only, leaves no record here (or one marked so)
  auto [state, rec] = gOFS.mFmdHandler->LocalRetrieveChecked(mFileId, mFsId);
  const auto& r = rec.mProtoFmd;
  return state == FmdHandler::RecordState::kRecord &&
         r.mgmsize() != FmdHelper::UNDEF &&
         !(r.layouterror() & (FmdHelper::kOrphan | FmdHelper::kUnregistered));
}

std::optional<int> XrdFstOfsFile::OpenCheckAccess(OpenState& s)
{
  const std::string access = CapValue("mgm.access");
  const bool can_write = CapHas("mgm.access") &&
                         (access == "create" || access == "write" ||
                          access == "update");

  if (isCreation) {
    if (!CapHas("mgm.zerosize") && !can_write) {
      return Fail("open", EPERM, "open - capability does not allow to create/"
                  "write/update this file", s.path);
    }
  } else if (mIsRW) {
    if (!can_write) {
      return Fail("open", EPERM, "open - capability does not allow to update/"
                  "write/create this file", s.path);
    }
  } else if (!(can_write || (CapHas("mgm.access") && access == "read"))) {
    return Fail("open", EPERM, "open - capability does not allow to read this "
                "file", s.path);
  }

  // I/O priority
  if (CapHas("mgm.iopriority")) {
    const std::string v = CapValue("mgm.iopriority");
    const size_t colon = v.find(':');

    if (colon != std::string::npos) {
      const std::string cls = v.substr(0, colon);
      const std::string lvl = v.substr(colon + 1);
      mIoPriorityClass = (cls == "idle") ? 3 : (cls == "be") ? 2 :
                         (cls == "rt") ? 1 : 0;
      uint64_t level = 0;
      mIoPriorityValue = (!lvl.empty() && ParseU64(lvl, level) && level <= 7) ?
                         static_cast<int>(level) : 0;
    }
  }

  // Bandwidth
  if (CapHas("mgm.iobw")) {
    uint64_t bw = 0;
    ParseU64(CapValue("mgm.iobw"), bw);
    mBandwidth = static_cast<int>(bw > 0x7fffffff ? 0x7fffffff : bw);
    kiv_info("msg=\"bandwidth limited\" bw=%d", mBandwidth);
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenTargetSize()
{
  if (!CapHas("mgm.targetsize")) {
    return std::nullopt;
  }

  uint64_t v = 0;
  bool range = false;

  if (!ParseU64(CapValue("mgm.targetsize"), v, &range) ||
      v > static_cast<uint64_t>(INT64_MAX)) {
    kiv_err("invalid targetsize in capability targetsize=%s",
            CapValue("mgm.targetsize").c_str());
    return Fail("open", EINVAL, "open - invalid targetsize in capability",
                mShownPath.c_str());
  }

  mTargetSize = static_cast<off_t>(v);
  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenCheckBooking(OpenState&)
{
  // An overwrite is held to the size the manager expects as a creation is;
  // a piece of a chunked or ranged upload writes only a part of the file
  if (mIsRW && !isCreation && !mIsOCchunk) {
    return OpenTargetSize();
  }

  if (!(isCreation && mIsRW)) {
    return std::nullopt;
  }

  if (!CapHas("mgm.bookingsize")) {
    // A capability for an existing file need not book: the leftover it
    // finds is created again without a booking
    if (mRecreated) {
      return OpenTargetSize();
    }

    return Fail("open", EINVAL, "open - no booking size in capability",
                mShownPath.c_str());
  }

  uint64_t v = 0;
  bool range = false;

  if (!ParseU64(CapValue("mgm.bookingsize"), v, &range) ||
      v > static_cast<uint64_t>(INT64_MAX)) {
    kiv_err("invalid bookingsize in capability bookingsize=%s",
            CapValue("mgm.bookingsize").c_str());
    return Fail("open", EINVAL, "open - invalid bookingsize in capability",
                mShownPath.c_str());
  }

  mBookingSize = static_cast<off_t>(v);

  if (auto rc = OpenTargetSize()) {
    return rc;
  }

  if (mBookingSize) {
    if (mMaxSize && mBookingSize > mMaxSize) {
      kiv_err("%s", "invalid bookingsize specified - violates maximum file "
              "size criteria");
      return Fail("open", ENOSPC, "open - bookingsize violates maximum allowed "
                  "filesize", mShownPath.c_str());
    }

    if (mMinSize && mBookingSize < mMinSize) {
      kiv_err("%s", "invalid bookingsize specified - violates minimum file "
              "size criteria");
      return Fail("open", ENOSPC, "open - bookingsize violates minimum allowed "
                  "filesize", mShownPath.c_str());
    }
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenGetRecord(OpenState& s)
{
  if (gOFS.mSimFmdOpenErr) {
    return Fail("open", ENOENT, "open - no FMD record found, simulated error",
                "");
  }

  s.tm->Stamp("get::localfmd");

  if (!gOFS.mFmdHandler) {
    kiv_err("%s", "msg=\"no record store on this node\"");
    return Fail("open", EIO, "open - no record store on this node", "");
  }

  const uid_t uid = s.identity->uid;
  const gid_t gid = s.identity->gid;

  if (isCreation && !gOFS.FmdOnDb()) {
    mFmd = FmdHandler::make_fmd_helper(mFileId, mFsId, uid, gid, mLid);
  } else {
    // A record that a creation makes here is removed again when the creation
    // fails; one that was there before the open (a missing replica's) stays
    mCreatedRecord = isCreation &&
                     !gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true, false);
    mFmd = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, s.isRepairRead, mIsRW,
                                         uid, gid, mLid);

    if (auto rc = OpenRenewStaleRecord(uid, gid)) {
      return rc;
    }
  }

  s.tm->Stamp("resync::localfmd");
  // The stored record as it is, also where it is not fit for a read (a
  // flagged one, one whose sizes differ)
  const auto before = mFmd ? nullptr :
                      gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true,
                          false);

  if (auto refused = RefuseNeverCommittedRead(mFmd ? mFmd.get() :
                     before.get())) {
    return refused;
  }

  if (mFmd) {
    return ConfirmPendingCommit(s);
  }

  // Whether the stored record carries the flag that the disk's own mark
  // may take back below
  const bool flagged_before = before && before->mProtoFmd.filecxerror() != 0;

  if (!gOFS.mFmdHandler->ResyncMgm(mFsId, mFileId,
                                   mRedirectManager.c_str())) {
    kiv_err("msg=\"resync failed\" fsid=%lu fxid=%08llx",
            (unsigned long) mFsId, (unsigned long long) mFileId);
  } else if (!before && !ManagerListsReplica()) {
    // A replica without any record that the manager does not list (a
    // creation a dead node cut off, a lost record of a file the manager
    // does not know) gets no record from the disk alone: no read serves its
    // bytes, now or later
    kiv_info("msg=\"resync ok\" fsid=%lu fxid=%llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    kiv_warning("msg=\"the manager does not list the replica, no record made "
                "from the disk\" fsid=%lu fxid=%08llx",
                (unsigned long) mFsId, (unsigned long long) mFileId);
  } else {
    kiv_info("msg=\"resync ok\" fsid=%lu fxid=%llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    mFmd = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, s.isRepairRead, mIsRW,
                                         uid, gid, mLid);
    int drc = gOFS.mFmdHandler->ResyncDisk(mFstPath.c_str(), mFsId, false, 0,
                                           "");

    if (drc == 0) {
      kiv_info("msg=\"resync from disk\" path=%s", mFstPath.c_str());
      // The record's flag without the replica's own mark: the node stopped
      // between the two, before any byte changed (the record is flagged
      // first). The disk's state holds, and the finding is taken back.
      const auto after = flagged_before ?
                         gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, true,
                             false) : nullptr;

      if (after && after->mProtoFmd.filecxerror() == 0 && gOFS.Storage) {
        kiv_warning("msg=\"flag of a replica whose bytes never changed "
                    "taken back\" fsid=%lu fxid=%08llx",
                    (unsigned long) mFsId, (unsigned long long) mFileId);
        gOFS.Storage->ForgetDamagedReplica(mFileId, mFsId);
      }
    } else {
      kiv_err("msg=\"failed to resync from disk\" fsid=%lu fxid=%llx "
              "path=%s rc=%d", (unsigned long) mFsId,
              (unsigned long long) mFileId, mFstPath.c_str(), drc);
    }
  }

  if (mFmd) {
    return ConfirmPendingCommit(s);
  }

  kiv_err("msg=\"no FMD record found\" fsid=%lu fxid=%08llx",
          (unsigned long) mFsId, (unsigned long long) mFileId);

  if (!mIsRW || (mLayout->IsEntryServer() && !isReplication)) {
    kiv_warning("%s", "failed to get FMD record return recoverable error "
                "ENOENT(kXR_NotFound)");
    ConditionalDrop(s.clientOpenMode, s.path);
  }

  return Fail("open", ENOENT, "open - no FMD record found", "");
}

std::optional<int> XrdFstOfsFile::ConfirmPendingCommit(OpenState& s)
{
  // Only a read of an unflagged record that tells its creation's commit is
  // pending: a write asks at its start (WriteStartFacts), a flagged replica
  // is refused as such
  if (mIsRW || !mFmd || !mFmd->mProtoFmd.commitpending() ||
      mFmd->mProtoFmd.filecxerror() != 0) {
    return std::nullopt;
  }

  // The node stopped (or the manager did not answer) between the record of
  // the new replica and the manager's answer to its commit: its client was
  // told the upload failed. The bytes are the file only where the manager
  // lists this replica with them, as for a record that was lost.
  kiv_warning("msg=\"read of a creation whose commit the manager never "
              "answered, asking the manager\" fsid=%lu fxid=%08llx",
              (unsigned long) mFsId, (unsigned long long) mFileId);
  bool manager_failed = false;

  if (RecoverLostRecord(manager_failed)) {
    mFmd = gOFS.mFmdHandler->LocalGetFmd(mFileId, mFsId, s.isRepairRead,
                                         false, s.identity->uid,
                                         s.identity->gid, mLid);

    if (mFmd && !mFmd->mProtoFmd.commitpending()) {
      return std::nullopt;
    }
  }

  mFmd.reset();

  if (manager_failed) {
    kiv_err("msg=\"read refused, the manager could not be asked whether "
            "it took the creation's commit\" fsid=%lu fxid=%08llx",
            (unsigned long) mFsId, (unsigned long long) mFileId);
    return Fail("open", EIO, "open - the manager could not be asked about "
                "the file's commit", mShownPath.c_str());
  }

  kiv_err("msg=\"no FMD record found\" fsid=%lu fxid=%08llx reason=\"the "
          "manager does not list the creation's commit\"",
          (unsigned long) mFsId, (unsigned long long) mFileId);
  return Fail("open", ENOENT, "open - no FMD record found", "");
}

std::optional<int> XrdFstOfsFile::RefuseNeverCommittedRead(
  const kiv::common::FmdHelper* stored)
{
  // The record of a creation that never reached its commit: its bytes are
  // no file, neither while an upload still writes them nor after a node
  // that died during the upload, flagged or not (a piece that joined the
  // upload flags it before it writes). No resynchronisation from the disk
  // may make them one for a reader: it would describe them as the file.
  if (mIsRW || !stored ||
      stored->mProtoFmd.size() != kiv::common::FmdHelper::UNDEF ||
      stored->mProtoFmd.mgmsize() != kiv::common::FmdHelper::UNDEF) {
    return std::nullopt;
  }

  if (gOFS.openedForWriting.isOpen(mFsId, mFileId)) {
    kiv_err("msg=\"read of a creation that has not committed yet\" "
            "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
            (unsigned long long) mFileId);
    return Fail("open", ENOENT, "open - file is being created and has no "
                "committed content yet", "");
  }

  kiv_err("msg=\"record of a creation that was never committed\" "
          "fsid=%lu fxid=%08llx flagged=%d", (unsigned long) mFsId,
          (unsigned long long) mFileId,
          stored->mProtoFmd.filecxerror() != 0 ? 1 : 0);
  return Fail("open", ENOENT, "open - no FMD record found", "");
}

std::optional<int> XrdFstOfsFile::OpenRenewStaleRecord(uid_t uid, gid_t gid)
{
  const bool committed = mFmd &&
                         !(mFmd->mProtoFmd.size() == kiv::common::FmdHelper::UNDEF &&
                           mFmd->mProtoFmd.mgmsize() ==
                           kiv::common::FmdHelper::UNDEF);

  if (!isCreation || !committed) {
    return std::nullopt;
  }

  // A creation where the replica file is gone but its committed record is
  // not (a removal a dead node cut between the two): the new bytes must
  // never be read against the old record, also when this creation is cut
  // off in turn. The record becomes that of a new file, synced, before any
  // byte is written; an open that fails puts the old one back.
  auto fresh = FmdHandler::make_fmd_helper(mFileId, mFsId, uid, gid, mLid);
  bool stored = false;

  try {
    stored = gOFS.mFmdHandler->Commit(fresh.get()) &&
             gOFS.mFmdHandler->SyncRecords(mFsId);
  } catch (...) {
    stored = false;
  }

  if (!stored) {
    kiv_err("msg=\"unable to renew the record of a creation over a missing "
            "replica\" fsid=%lu fxid=%08llx", (unsigned long) mFsId,
            (unsigned long long) mFileId);
    gOFS.mFmdHandler->Commit(mFmd.get());
    return Fail("open", EIO, "open - unable to store the record of the new "
                "replica", mShownPath.c_str());
  }

  kiv_warning("msg=\"record of a missing replica renewed for its creation\" "
              "fsid=%lu fxid=%08llx old_size=%llu", (unsigned long) mFsId,
              (unsigned long long) mFileId,
              (unsigned long long) mFmd->mProtoFmd.size());

  if (mFmd->mProtoFmd.filecxerror() != 0 && gOFS.Storage) {
    gOFS.Storage->ForgetDamagedReplica(mFileId, mFsId);
  }

  mReplacedRecord = std::move(mFmd);
  mFmd = std::move(fresh);
  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenCopyOnWrite(OpenState& s)
{
  s.tm->Stamp("clone::fst");

  if (!CapHas("mgm.cloneFST")) {
    kiv_debug("fid %lld cs %s diskcs %s mgmcs %s", (long long) mFileId,
              mFmd->mProtoFmd.checksum().c_str(),
              mFmd->mProtoFmd.diskchecksum().c_str(),
              mFmd->mProtoFmd.mgmchecksum().c_str());
    return std::nullopt;
  }

  const std::string clone_hex = CapValue("mgm.cloneFST");
  uint64_t clone_id = 0;
  const bool hex_ok = clone_hex.empty() ||
                      (clone_hex.find_first_not_of("0123456789abcdefABCDEF") ==
                       std::string::npos && clone_hex.size() <= 16);

  if (!hex_ok) {
    return Fail("open", EINVAL, "open - illegal clone id in capability", "");
  }

  if (!clone_hex.empty()) {
    clone_id = std::stoull(clone_hex, nullptr, 16);
  }

  const std::string clone_path = kiv::common::FileId::FidPrefix2FullPath(
                                   clone_hex.c_str(), mLocalPrefix.c_str());
  struct stat cst;
  int clonerc = ::lstat(clone_path.c_str(), &cst) ? errno : 0;
  kiv_info("fstpath=%s clonepath=%s clonerc=%d len=%d", mFstPath.c_str(),
           clone_path.c_str(), clonerc, clonerc ? -1 : (int) cst.st_size);

  if (!(mIsRW && clonerc)) {
    kiv_debug("fid %lld cs %s diskcs %s mgmcs %s", (long long) mFileId,
              mFmd->mProtoFmd.checksum().c_str(),
              mFmd->mProtoFmd.diskchecksum().c_str(),
              mFmd->mProtoFmd.mgmchecksum().c_str());
    return std::nullopt;
  }

  std::error_code ec;
  std::filesystem::create_directories(
    std::filesystem::path(clone_path).parent_path(), ec);
  int cowrc = 0;

  if (!(s.openMode & SFS_O_TRUNC)) {
    // Copy without a shell: both paths are separate arguments
    const char* argv[] = {"cp", "--reflink=auto",
                          "--preserve=xattr,ownership,mode", "--",
                          mFstPath.c_str(), clone_path.c_str(), nullptr
                         };
    pid_t pid = 0;
    int status = -1;

    const auto env = kiv::common::SpawnEnvironment::Current();

    if (env->Spawn(&pid, "cp", nullptr, nullptr,
                   const_cast<char* const*>(argv)) == 0) {
      waitpid(pid, &status, 0);
    }

    const int crc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kiv_info("copy-on-write: cp --reflink=auto --preserve=xattr,ownership,"
             "mode %s %s rc=%d", mFstPath.c_str(), clone_path.c_str(), crc);
    cowrc = crc;
  } else {
    int rrc = ::rename(mFstPath.c_str(), clone_path.c_str()) ? errno : 0;
    kiv_info("copy-on-write: rename %s %s rc=%d", mFstPath.c_str(),
             clone_path.c_str(), rrc);
    cowrc = rrc;
  }

  // Writing on without the preserved copy would lose the clone's data
  if (cowrc) {
    ForgetFailedCreation();
    return Fail("open", EIO, "open - copy-on-write failed", mShownPath.c_str());
  }

  const uid_t uid = s.identity->uid;
  const gid_t gid = s.identity->gid;
  auto clone = gOFS.mFmdHandler->LocalGetFmd(clone_id, mFsId, false, mIsRW,
               uid, gid, mLid);

  if (!clone) {
    gOFS.mFmdHandler->LocalDeleteFmd(clone_id, mFsId, false);
    clone = gOFS.mFmdHandler->LocalGetFmd(clone_id, mFsId, false, mIsRW, uid,
                                          gid, mLid);
  }

  if (!clone) {
    ForgetFailedCreation();
    return Fail("open", ENOENT, "open unable to create FMD", "");
  }

  clone->mProtoFmd.set_checksum(mFmd->mProtoFmd.checksum());
  clone->mProtoFmd.set_diskchecksum(mFmd->mProtoFmd.diskchecksum());
  clone->mProtoFmd.set_mgmchecksum(mFmd->mProtoFmd.mgmchecksum());

  if (!gOFS.mFmdHandler->Commit(clone.get(), true)) {
    kiv_err("%s", "copy-on-write unable to commit meta data to local "
            "database");
    Fail("open", EIO, "copy-on-write - unable to commit meta data",
         mShownPath.c_str());
  }

  kiv_debug("fid %lld cs %s diskcs %s mgmcs %s", (long long) clone_id,
            clone->mProtoFmd.checksum().c_str(),
            clone->mProtoFmd.diskchecksum().c_str(),
            clone->mProtoFmd.mgmchecksum().c_str());
  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenLayoutFile(OpenState& s)
{
  // Storage opaque for the layout
  char lopaque[256];
  snprintf(lopaque, sizeof(lopaque), "&mgm.lid=%lu&mgm.bookingsize=%ld",
           (unsigned long) mLid, (long) mBookingSize);
  std::string oss_opaque = lopaque;
  std::string iotype = CapHas("mgm.iotype") ? CapValue("mgm.iotype") :
                       OpenValue("kiv.iotype");

  if (!iotype.empty()) {
    oss_opaque += "&mgm.ioflag=" + iotype;

    if (iotype == "csync") {
      mSyncOnClose = true;
    }
  }

  kiv_info("fst_path=%s open-mode=%x create-mode=%x layout-name=%s "
           "oss-opaque=%s", mFstPath.c_str(), s.openMode, s.createMode,
           mLayout->GetName().c_str(), oss_opaque.c_str());
  s.tm->Stamp("layout::open");
  const int rc = mLayout->Open(s.openMode, s.createMode, oss_opaque);
  s.tm->Stamp("layout::opened");

  if (rc) {
    if (mLayout->IsEntryServer() && !isReplication) {
      kiv_warning("msg=\"open error return recoverable error EIO(kXR_IOError)\""
                  " fid=%08llx", (unsigned long long) mFileId);
      ConditionalDrop(s.clientOpenMode, s.path);
    }

    ForgetFailedCreation();
    return Fail("open", EIO, "open - failed open", "");
  }

  ReleaseCreationBarrier(s);
  s.tm->Stamp("layout::stat");

  if (isReplication && !isCreation) {
    mLayout->Stat(&updateStat);
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenSizeOrSpace(OpenState& s)
{
  if (isCreation) {
    return OpenReserveSpace(s);
  }

  struct stat st {};

  if (mLayout->Stat(&st)) {
    return Fail("open", EIO, "open - cannot stat layout to determine file "
                "size", mShownPath.c_str());
  }

  kiv_info("msg=\"layout size\" disk_size=%zu db_size= %llu",
           (size_t) st.st_size, (unsigned long long) mFmd->mProtoFmd.size());
  openSize = static_cast<off_t>(mFmd->mProtoFmd.size());
  mOpenStatMtime = st.st_mtime;
  mOpenStatMtimeSet =
    !mIsRW && dynamic_cast<LocalIo*>(mLayout->GetFileIo()) != nullptr;

  // Bytes the disk lost (a power cut can leave a replica empty or cut
  // short), or bytes no commit describes behind the committed ones, are
  // never served as the file: the record's size is what its commit stored
  if (!mIsRW && LayoutPlugin::GetLayoutType(mLid) < kArchive &&
      mFmd->mProtoFmd.size() != kiv::common::FmdHelper::UNDEF &&
      static_cast<uint64_t>(st.st_size) != mFmd->mProtoFmd.size()) {
    return RefuseMisSizedReplica(st);
  }

  if (LayoutPlugin::GetLayoutType(mLid) < kArchive &&
      st.st_size != openSize) {
    openSize = st.st_size;
  }

  mWritePosition = openSize;

  // Opened with truncation: the replica's old bytes are gone, so the
  // close commits what this open leaves, even when nothing is written
  if (mIsRW && (s.openMode & SFS_O_TRUNC)) {
    mHasWrite = true;
  }

  std::lock_guard<std::mutex> lock(mChecksumMutex);

  if (mCheckSum && mIsRW && !mIsOCchunk) {
    kiv_info("msg=\"checksum reset init\" file-xs=%s",
             mFmd->mProtoFmd.checksum().c_str());
    mCheckSum->ResetInit(0, openSize, mFmd->mProtoFmd.checksum().c_str());
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::RefuseMisSizedReplica(
  const struct stat& seen)
{
  const bool writing = gOFS.openedForWriting.isOpen(mFsId, mFileId);
  const bool shorter =
    static_cast<uint64_t>(seen.st_size) < mFmd->mProtoFmd.size();
  kiv_err("msg=\"read of a replica %s than its record refused\" "
          "fsid=%lu fxid=%08llx record_size=%llu disk_size=%lld "
          "upload_under_way=%d path=%s", shorter ? "shorter" : "longer",
          (unsigned long) mFsId, (unsigned long long) mFileId,
          (unsigned long long) mFmd->mProtoFmd.size(),
          (long long) seen.st_size, writing ? 1 : 0, mShownPath.c_str());

  // An upload under way writes the replica towards its next commit: it
  // differs from its record for that while, and is not damaged
  if (!writing) {
    FlagMisSizedReplica(seen);
  }

  return Fail("open", EIO, shorter ? "open - replica is shorter than its "
              "record" : "open - replica is longer than its record",
              mShownPath.c_str());
}

std::optional<int> XrdFstOfsFile::OpenReserveSpace(OpenState& s)
{
  if (mBookingSize) {
    s.tm->Stamp("full::mutex");
    bool full = false;
    int frc = 0;

    if (gOFS.Storage) {
      std::lock_guard<std::mutex> lock(gOFS.Storage->mFsFullMapMutex);
      auto it = gOFS.Storage->mFsFullMap.find(mFsId);
      full = (it != gOFS.Storage->mFsFullMap.end()) && it->second;

      if (!full) {
        s.tm->Stamp("layout::fallocate");
        frc = mLayout->Fallocate(mBookingSize);
        s.tm->Stamp("layout::fallocated");
      }
    } else {
      s.tm->Stamp("layout::fallocate");
      frc = mLayout->Fallocate(mBookingSize);
      s.tm->Stamp("layout::fallocated");
    }

    if (!full && frc) {
      kiv_crit("msg=\"file allocation failed\" retc=%d errno=%d size=%llu",
               frc, errno, (unsigned long long) mBookingSize);
      mLayout->Remove();
      ForgetFailedCreation();

      if (!mLayout->IsEntryServer() || isReplication) {
        return Fail("open", ENOSPC, "open - cannot allocate required space",
                    mShownPath.c_str());
      }

      kiv_warning("msg=\"not enough space i.e file allocation failed, return "
                  "recoverable error ENODEV(kXR_FSError)\" fxid=%08llx",
                  (unsigned long long) mFileId);
      ConditionalDrop(s.clientOpenMode, s.path);
      return Fail("open", ENODEV, "open - file allocation failed", "");
    }

    if (full) {
      mLayout->Remove();
      ForgetFailedCreation();

      if (!mLayout->IsEntryServer() || isReplication) {
        return Fail("open", ENOSPC,
                    "create file - disk space (headroom) exceeded fn=",
                    mFstPath.c_str());
      }

      writeErrorFlag = kOfsDiskFullError;
      kiv_warning("%s", "not enough space return recoverable error "
                  "ENODEV(kXR_FSError)");
      ConditionalDrop(s.clientOpenMode, s.path);
      return Fail("open", ENODEV, "open - not enough space", "");
    }
  }

  // The record kept on the replica itself: a new file without it would be
  // refused by every read, so the creation fails and leaves nothing
  if (!gOFS.FmdOnDb() && !gOFS.mFmdHandler->Commit(mFmd.get(), true)) {
    const int err = (errno == ENOSPC || errno == EDQUOT) ? ENOSPC : EIO;
    kiv_err("msg=\"unable to store the record of a new replica\" fsid=%lu "
            "fxid=%08llx errno=%d", (unsigned long) mFsId,
            (unsigned long long) mFileId, errno);
    mLayout->Remove();
    ForgetFailedCreation();
    ConditionalDrop(s.clientOpenMode, s.path);
    return Fail("open", err, "open - unable to store the record of the new "
                "replica", mShownPath.c_str());
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenRefuseFlaggedUpdate(OpenState& s)
{
  // A creation over what an upload that never committed left (created
  // again from an empty file) may find that replica flagged: its commit
  // clears the flag as a complete overwrite's does
  if (!mIsRW || (isCreation && !mRecreated) || mIsDevNull) {
    return std::nullopt;
  }

  mWasFlagged = ReplicaFlagged();

  // What replaces every byte (a truncating open) or repairs the replica
  // (replication onto it, reconstruction) makes it good at its commit
  if (!mWasFlagged || (s.openMode & SFS_O_TRUNC) || isReplication ||
      mRainReconstruct) {
    return std::nullopt;
  }

  // A piece of the upload that flagged the replica may be sent again; the
  // commit that completes the upload clears the flag
  if (FlaggedToThisUpload()) {
    return std::nullopt;
  }

  // The flag this open read with its record may be gone: a piece of the
  // same upload that shares the replica (a chunk sent again at once with
  // the one that completes the upload) saw its commit cleared it meanwhile
  if (mWriterHold.Joined() && !StillFlagged()) {
    kiv_info("msg=\"flag cleared by a piece of the same upload meanwhile\" "
             "fsid=%lu fxid=%08llx", (unsigned long) mFsId,
             (unsigned long long) mFileId);
    mWasFlagged = false;
    mFmd->mProtoFmd.set_filecxerror(0);
    return std::nullopt;
  }

  kiv_err("msg=\"write open of a flagged replica refused, only a complete "
          "overwrite replaces it\" fsid=%lu fxid=%08llx path=%s",
          (unsigned long) mFsId, (unsigned long long) mFileId,
          mShownPath.c_str());
  return Fail("open", ENOENT, "open - replica flagged with a checksum error, "
              "only a complete overwrite can replace it", mShownPath.c_str());
}

std::optional<int> XrdFstOfsFile::OpenMarkTruncated(OpenState& s)
{
  if (!mIsRW || isCreation || !(s.openMode & SFS_O_TRUNC)) {
    return std::nullopt;
  }

  mOpenTruncated = true;

  // A copy-on-write renamed the replica away: the open starts a new file,
  // its first write marks it
  if (CapHas("mgm.cloneFST")) {
    return std::nullopt;
  }

  if (MarkBeforeChange("open")) {
    return SFS_ERROR;
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::OpenReplicaMarks(OpenState& s)
{
  if (LayoutPlugin::GetLayoutType(mLid) >= kArchive &&
      !(mIsRW && mLayout->IsEntryServer())) {
    std::lock_guard<std::mutex> lock(mChecksumMutex);
    mCheckSum.reset();
  }

  // The layout's I/O object is one of the replica's own path: its marks are
  // read and written through it
  FileIo* io = mLayout->GetFileIo();
  s.tm->Stamp("fileio::object");

  if (mIsRW) {
    std::string lfn = mNsPath;
    bool set = true;

    if (mNsPath.rfind("/replicate:", 0) == 0 ||
        mNsPath.rfind("/tarvex-open", 0) == 0) {
      if (CapHas("mgm.path")) {
        lfn = CapValue("mgm.path");
      } else {
        kiv_err("%s", "msg=\"no lfn in replication capability\"");
        set = false;
      }
    }

    if (set && io && io->attrSet("user.kiv.lfn", lfn)) {
      kiv_err("unable to set extended attribute <kiv.lfn> errno=%d", errno);
    }
  } else if (auto refused = RefuseUnfinishedChunkedUpload(io)) {
    return refused;
  } else if (LayoutPlugin::GetLayoutType(mLid) < kArchive &&
             ((mFmd && mFmd->mProtoFmd.filecxerror() != 0) ||
              (io ? FmdHandler::ReplicaAttrHasXsError(*io)
               : FmdHandler::ReplicaAttrHasXsError(
                 mLayout->GetLocalReplicaPath())))) {
    // A scan's checksum error or an overwrite that did not finish: the
    // bytes are not those of the file
    kiv_err("msg=\"open failed due to checksum mismatch\" path=%s",
            mShownPath.c_str());
    return Fail("open", EIO, "open - replica checksum mismatch",
                mShownPath.c_str());
  }

  return std::nullopt;
}

std::optional<int> XrdFstOfsFile::RefuseUnfinishedChunkedUpload(FileIo* io)
{
  // The gateway answers its own readers from the mark (409, saying how many
  // chunks are in)
  if (mTident == "http" || !io ||
      LayoutPlugin::GetLayoutType(mLid) >= kArchive) {
    return std::nullopt;
  }

  std::string mark;

  if (io->attrGet(kiv::common::OwnCloud::kChunkMarkAttr, mark) != 0) {
    if (errno == ENODATA) {
      return std::nullopt;
    }

    kiv_err("msg=\"unable to read the upload state of the replica\" path=%s "
            "errno=%d", mShownPath.c_str(), errno);
    return Fail("open", EIO, "open - cannot read the upload state of the "
                "file", mShownPath.c_str());
  }

  // A gateway upload in chunks that has not stored every chunk: the bytes
  // are a part of the file
  kiv_err("msg=\"read refused, the file is being uploaded in chunks\" "
          "path=%s", mShownPath.c_str());
  return Fail("open", ETXTBSY, "open - file is being uploaded in chunks and "
              "is not complete", mShownPath.c_str());
}

int XrdFstOfsFile::OpenFinish(OpenState& s)
{
  s.tm->Stamp("open::accountingt");

  if (mIsRW) {
    gOFS.openedForWriting.up(mFsId, mFileId);
  } else {
    gOFS.openedForReading.up(mFsId, mFileId);
  }

  mOpened = true;
  s.tm->Stamp("end");
  timeToOpen = s.tm->TotalMs();

  if (timeToOpen > 1000) {
    kiv_err("slow open operation: open-duration=%.03fms path='%s' fxid=%08llx "
            "%s", timeToOpen, mShownPath.c_str(), (unsigned long long) mFileId,
            s.tm->Dump().c_str());
  }

  kiv_info("open-duration=%sms path='%s' fxid=%08llx %s",
           kiv::common::FixedText(timeToOpen, 3).c_str(), mShownPath.c_str(),
           (unsigned long long) mFileId, s.tm->Dump().c_str());
  return SFS_OK;
}

} // namespace kiv::fst
