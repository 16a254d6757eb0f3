#pragma once
//------------------------------------------------------------------------------
// The storage node's object for one client open of one replica: XRootD asks
// the node object for one per open (XrdFstOfs::newFile). It decodes and
// checks the request and the manager's capability, binds a layout to the
// local replica, moves the data with bandwidth limit, running checksum and
// obfuscation, counts the I/O, and at close verifies, stores the record,
// commits to the manager or cleans up, and queues the per-file report line.
//
// The local I/O of the layout calls back into this object ("openofs" ..
// "closeofs"): there the replica file itself is read and written through
// XRootD's own file object, with I/O priority, simulated errors, full and
// size-limit checks and the seek and time accounting.
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "fst/OpenOpaque.hh"
#include "fst/io/LocalIoOwner.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/utils/ConnectionFileCounter.hh"
#include "fst/utils/WriterClaims.hh"

#include <XrdOfs/XrdOfs.hh>
#include <XrdOfs/XrdOfsTPCInfo.hh>
#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class XrdOucCallBack;

namespace kiv::common {
class FmdHelper;
class Timing;
}

namespace kiv::fst {

class CheckSum;
class FileIo;
class Layout;
struct ExtentChecksumStats;

//! What the file object needs to know about a file system of this node.
struct NodeFsView {
  std::string storagePath;   //!< mount path of the file system
  bool nonOperational = false; //!< configured mode below drain
  std::string configStatus;  //!< the configured mode as text
};

//! Node services the file object calls. Each has a default that uses the
//! node object; tests replace them to run a file object in process.
struct DataRoadServices {
  //! Decode the capability of an open opaque: 0 with out set, 126 while the
  //! node misses the manager's key, another errno for a bad capability
  std::function<int(const OpaqueEnv& opaque, std::unique_ptr<OpaqueEnv>& out)>
  extractCapability;
  //! A manager query: 0 on success, else a failure with code and text in
  //! error (see XrdFstOfs::CallManager)
  std::function<int(XrdOucErrInfo* error, const char* path,
                    const char* manager, const std::string& opaque,
                    std::string* result, uint16_t timeout, bool pool,
                    bool retry)> callManager;
  //! Transform length bytes of buf, the file bytes at offset, in place:
  //! obfuscate (true) or restore (false) under the file's key
  std::function<void(char* buf, size_t length, uint64_t offset,
                     const HmacKeys& key, bool obfuscate)> obfuscate;
  //! The registered file system of an id, nothing when not registered
  std::function<std::optional<NodeFsView>(uint32_t fsid)> fileSystem;
  //! True when a file system of that id is registered (every read and
  //! write asks)
  std::function<bool(uint32_t fsid)> fsRegistered;
  //! Opens the replica file in place of XRootD's own file open: 0, -1 with
  //! the file's error object filled, or the seconds XRootD asks to wait
  //! while its lock table is busy (lets tests script XRootD's answers)
  std::function<int(const char* path, int open_mode, mode_t create_mode,
                    const XrdSecEntity* client, const char* opaque)>
    ofsOpen;
};

//! The road a close takes with the replica of a write open.
enum class CloseRoad {
  kCommit,         //!< verify, store the record and commit to the manager
  kDeleteNow,      //!< abandoned creation: remove the replica and drop it
  kKeepUncommitted, //!< abandoned write that changed no byte of an existing
                    //!< replica: nothing is committed, the record stays
  kKeepFlagged,     //!< an existing replica changed by a write that did not
                    //!< finish or failed its verification: nothing is
                    //!< committed, the record is flagged so that no read
                    //!< serves it and the manager learns of the damage
  kRemoved          //!< an existing replica whose file was removed while
                    //!< it was written: nothing is committed, no record is
                    //!< stored, the manager gets the drop of this replica
};

//! What an open and its data operations left for the close to decide on.
struct CloseFacts {
  bool rw = false;                //!< opened for writing
  bool viaDelete = false;         //!< client gone without a close, or "delete"
  bool wrDelete = false;          //!< a write failed
  bool incomplete = false;        //!< the upload's request ended unfinished
  bool creation = false;          //!< this open created the replica
  bool injection = false;         //!< an injection
  bool ocChunk = false;           //!< one piece of a chunked or ranged upload
  bool tarvex = false;            //!< an open of the FUSE client
  bool modified = false;          //!< bytes of the replica were changed
                                  //!< (written or truncated)
  bool verifyFailed = false;      //!< checksum, target size or minimum size
                                  //!< found wrong by the close
  bool shared = false;            //!< other pieces of its upload wrote the
                                  //!< replica beside this one
  bool removed = false;           //!< the replica file is gone from the disk
                                  //!< (a removal while it was written)
};

//! The close's decision: an upload that did not end as the client meant it
//! is never committed; what this open created is removed and dropped, an
//! existing replica stays, flagged in its record when its bytes were
//! changed. Reads never delete.
CloseRoad DecideCloseRoad(const CloseFacts& facts);
//! The decision once the close verified a finished upload: a verification
//! failure removes and drops only a replica this open created; an existing
//! replica stays flagged (the other replicas of the file are sound).
CloseRoad DecideVerifiedRoad(const CloseFacts& facts);

//! What decides whether a close may answer later and finish in the
//! background thread pool.
struct BackgroundCloseFacts {
  const char* setting = nullptr;  //!< "KIV_FST_ASYNC_CLOSE", null when unset
  uint64_t maxOffsetWritten = 0;  //!< end of the furthest write
  bool viaDelete = false;         //!< client gone without a close, or "delete"
  bool wrDelete = false;          //!< a write failed
  bool incomplete = false;        //!< the upload's request ended unfinished
  bool devNull = false;           //!< the sink of a replication
  bool rw = false;                //!< opened for writing
  bool amongFirstHandles = false; //!< opened while its connection had fewer
                                  //!< than 16 files holding a handle
  bool callbackAllowed = false;   //!< the client can be answered later
};

//! True when the close may answer later: only uploads past 2 GiB that end
//! as their client meant, with the setting on, a client that can be
//! answered later, and a handle among its connection's first 16 (the
//! installed XRootD server hands a wrong handle to the next open of a
//! connection after a later answered close of a handle beyond those).
bool BackgroundCloseAllowed(const BackgroundCloseFacts& facts);

class XrdFstOfsFile : public XrdOfsFile, public kiv::common::LogId,
  public LocalIoOwner {
public:
  //! The file at path (not followed when it is a link) is the file opened
  //! (its state through the open file): a regular file of the same device
  //! and inode, whatever its size now; disk gets its state. False when it
  //! is gone, replaced or not a regular file.
  static bool SameReplicaFile(const char* path, const struct stat& opened,
                              struct stat& disk);

  static constexpr uint64_t msMinSizeAsyncClose = 2147483648ULL;
  static constexpr uint16_t msDefaultTimeout = 300;

  enum TpcType_t {
    kTpcNone = 0, kTpcSrcSetup = 1, kTpcDstSetup = 2, kTpcSrcRead = 3,
    kTpcSrcCanDo = 4
  };
  enum TpcState_t { kTpcIdle = 0, kTpcRun = 1, kTpcDone = 2 };
  enum {
    kOfsIoError = 1, kOfsMaxSizeError = 2, kOfsDiskFullError = 3,
    kOfsSimulatedIoError = 4, kOfsFsRemovedError = 5,
    kOfsSimulatedCloseError = 6, kOfsSimulatedUnresponsive = 7
  };

  XrdFstOfsFile(const char* user, int monid = 0);
  ~XrdFstOfsFile() override;

  XrdFstOfsFile(const XrdFstOfsFile&) = delete;
  XrdFstOfsFile& operator=(const XrdFstOfsFile&) = delete;

  //---------------------------------------------------------------------------
  // XRootD file operations
  //---------------------------------------------------------------------------
  int open(const char* path, XrdSfsFileOpenMode open_mode,
           mode_t create_mode, const XrdSecEntity* client,
           const char* opaque = 0) override;
  int close() override;
  int fctl(const int cmd, int alen, const char* args,
           const XrdSecEntity* client = 0) override;
  //! The descriptor request is answered with "none", so that XRootD never
  //! sends replica bytes past the node (checksum, de-obfuscation)
  int fctl(const int cmd, const char* args, XrdOucErrInfo& out_error) override;
  // Page reads and writes go through read and write of this object
  XrdSfsXferSize pgRead(XrdSfsFileOffset offset, char* buffer,
                        XrdSfsXferSize rdlen, uint32_t* csvec,
                        uint64_t opts = 0) override;
  int pgRead(XrdSfsAio* aioparm, uint64_t opts = 0) override;
  XrdSfsXferSize pgWrite(XrdSfsFileOffset offset, char* buffer,
                         XrdSfsXferSize wrlen, uint32_t* csvec,
                         uint64_t opts = 0) override;
  int pgWrite(XrdSfsAio* aioparm, uint64_t opts = 0) override;
  int read(XrdSfsFileOffset fileOffset, XrdSfsXferSize amount) override;
  XrdSfsXferSize read(XrdSfsFileOffset fileOffset, char* buffer,
                      XrdSfsXferSize buffer_size) override;
  int read(XrdSfsAio* aioparm) override;
  XrdSfsXferSize readv(XrdOucIOVec* readV, int readCount) override;
  XrdSfsXferSize write(XrdSfsFileOffset fileOffset, const char* buffer,
                       XrdSfsXferSize buffer_size) override;
  int write(XrdSfsAio* aioparm) override;
  int stat(struct stat* buf) override;
  int sync() override;
  int sync(XrdSfsAio* aiop) override;
  int truncate(XrdSfsFileOffset fileOffset) override;

  //---------------------------------------------------------------------------
  // Local operations on the replica file (called by the local I/O)
  //---------------------------------------------------------------------------
  int openofs(const char* path, int open_mode, mode_t create_mode,
              const XrdSecEntity* client, const char* opaque) override;
  int64_t readofs(int64_t offset, char* buffer, int64_t length) override;
  int64_t readvofs(XrdOucIOVec* readV, uint32_t readCount) override;
  int64_t writeofs(int64_t offset, const char* buffer,
                   int64_t length) override;
  int truncateofs(int64_t size) override;
  int syncofs() override;
  int closeofs() override;
  int statofs(struct stat* buf) override;
  int fdofs() override;
  std::string GetFstPath() const override { return mFstPath; }
  //! The I/O object of the open replica's layout (its path is the
  //! replica's): attributes read through it need no object of their own.
  //! None before the layout is made.
  FileIo* ReplicaIo() const;
  //! Mark an existing replica (its record, then its file) before the mark
  //! of an upload in chunks refuses it to readers: a node that dies before
  //! the chunks' first byte leaves it refused and counted, never refused
  //! alone. Nothing to do for a new file or a replica already marked.
  bool MarkBeforeChunkedUpload();
  //! A piece of a gateway upload in chunks writes its bytes (writing true)
  //! or has written all of them (false): the commit of another piece that
  //! completes the upload meanwhile leaves the replica's mark to this one
  void PieceWriting(bool writing) { mWriterHold.Writing(writing); }
  //! Before the open of a gateway chunk: check tells why the chunk cannot
  //! take its place in the upload the replica file at a path holds ("" when
  //! it can). The open asks it once the replica's path is known, before it
  //! claims, creates or changes anything, and refuses a misfit (EINVAL,
  //! ChunkMisfit() tells why).
  void ExpectChunk(std::function<std::string(const std::string&)> check)
  {
    mChunkCheck = std::move(check);
  }
  //! Why the open refused the expected chunk ("" when it did not)
  const std::string& ChunkMisfit() const { return mChunkMisfit; }
  //! This piece's close completes its upload in pieces: it commits the
  //! whole file, also when it wrote no byte itself (an empty last chunk,
  //! a chunk of a completed upload sent again empty)
  void CompletesUpload() { mHasWrite = true; }
  //! A write of the replica's file ending at end could store nothing whole:
  //! end lies beyond the largest file the replica's file system holds (the
  //! file system refuses to place its file offset there). Asked only before
  //! the first change of an existing replica, so that such a write is
  //! refused before the mark and leaves the replica as it was; false
  //! wherever that cannot be found out.
  bool EndsBeyondLargestFile(long long end);

  //---------------------------------------------------------------------------
  // Close and verification
  //---------------------------------------------------------------------------
  int _close();
  bool VerifyChecksum();
  //! The rescan of the checksum failed: false for a read (no verdict),
  //! true (a checksum error) for a write open; the checksum is dropped
  bool RescanFailed();
  //! Compute the checksum again from the replica (mChecksumMutex held):
  //! over its data extents, its holes added as zeros without reading
  //! them, finalised; false when it cannot be computed
  bool RescanChecksum();
  //! Feed the checksum the bytes the replica holds now (size: its size on
  //! the disk): its data extents read through the layout, located on fd
  //! (-1: every byte is read), its holes as zeros. False, with the reason
  //! in why, when the replica cannot be read or was cut shorter meanwhile.
  bool ChecksumOverReplicaExtents(int fd, off_t& size,
                                  ExtentChecksumStats& stats, std::string& why);
  //! Store the checksum in the replica's "user.kiv.checksum" and
  //! "user.kiv.checksumtype" attributes, the value first; false when either
  //! could not be stored (no type is then left naming another value)
  bool StoreChecksumAttributes(FileIo& io);
  int ModifiedWhileInUse();
  int DropAllFromMgm(unsigned long long fileid, const char* path,
                     const char* manager);
  //! The request that carries this upload ended before the upload was
  //! complete (client gone, refused checksum): the close commits nothing
  void MarkUploadIncomplete() { mUploadIncomplete = true; }
  void MakeReportEnv(std::string& report);
  static void ComputeStatistics(const std::vector<uint64_t>& vect,
                                uint64_t& min, uint64_t& max, uint64_t& sum,
                                double& sigma);

  //---------------------------------------------------------------------------
  // Tape archiving at close (bodies in XrdFstOfsFileArchive.cc)
  //---------------------------------------------------------------------------
  //! Hand the closed upload to the tape-archive service; true when it was
  //! accepted (archive_req_id set when the service named one). On refusal
  //! the manager gets the archive-failed event and queueing_errmsg the reason.
  bool QueueForArchiving(const struct stat& statinfo,
                         std::string& queueing_errmsg,
                         std::string& archive_req_id);
  //! The close-write notification: 0 accepted, 107 (ENOTCONN) no service
  //! configured, 71 (EPROTO) refused, failed or timed out (errmsg_wfe tells)
  int NotifyProtoWfEndPointClosew(uint64_t file_id, uint32_t file_lid,
                                  uint64_t file_size,
                                  const std::string& file_checksum,
                                  uint32_t owner_uid, uint32_t owner_gid,
                                  const std::string& requestor_name,
                                  const std::string& requestor_groupname,
                                  const std::string& instance_name,
                                  const std::string& fullpath,
                                  const std::string& manager_name,
                                  const std::map<std::string, std::string>& xattrs,
                                  std::string& errmsg_wfe,
                                  std::string& archive_req_id);
  //! Tell the manager that archiving the file failed (result of the call)
  int SendArchiveFailedToManager(uint64_t fid, const std::string& errmsg);
  //! Seconds a close-write notification waits for the service
  static constexpr long msArchiveRequestTimeout = 120;

  //---------------------------------------------------------------------------
  // Helpers
  //---------------------------------------------------------------------------
  std::string ExtractLogId(const char* opaque) const;
  static bool GetHostFromTident(const std::string& tident,
                                std::string& hostname);
  static void FilterTagsInPlace(std::string& opaque,
                                std::initializer_list<std::string_view> tags);
  time_t GetMtime();
  std::string GetFmdChecksum();

  //! Node services; replaceable by tests
  static DataRoadServices& Services();
  //! Short fingerprint of a secret for log lines (never the secret itself)
  static std::string KeyFingerprint(const std::string& key);

  // Accounting
  void AddReadTime();
  void AddReadVTime();
  void AddWriteTime();
  void AddLayoutReadTime();
  void AddLayoutReadVTime();
  void AddLayoutWriteTime();
  void CloseTime();

  //---------------------------------------------------------------------------
  // State of one open (see the class comment)
  //---------------------------------------------------------------------------
  HmacKeys hmac;
  //! The client's opaque and the decoded capability, each parsed once per
  //! open (their text in the form of the server's environment objects)
  std::unique_ptr<OpaqueEnv> mOpenOpaque;
  std::unique_ptr<OpaqueEnv> mCapOpaque;
  std::string mFstPath;
  off_t mBookingSize {0};
  off_t mTargetSize {0};
  off_t mMinSize {0};
  off_t mMaxSize {0};
  bool viaDelete {false};
  bool mWrDelete {false};
  uint64_t mRainSize {0};
  std::string mNsPath;
  //! The request's path as log lines and error texts show it
  //! (XrdFstOfs::LogSafe): set with mNsPath
  std::string mShownPath;
  std::string mLocalPrefix;
  std::string mRedirectManager;
  //! The capability masked for log lines, made once by its decoding
  std::string mMaskedCap;
  bool mTapeEnabled {false};
  std::string mSecString;
  std::string mSecApp;
  std::string mEtag;
  uint64_t mFileId {0};
  uint64_t mFsId {0};
  uint64_t mLid {0};
  uint64_t mCid {0};
  uint64_t mForcedMtime {1};
  uint64_t mForcedMtime_ms {0};
  //! The replica's modification time from the stat a read open makes for
  //! its size (valid when mOpenStatMtimeSet): the reply's time reuses it
  time_t mOpenStatMtime {0};
  bool mOpenStatMtimeSet {false};
  bool mTarvex {false};
  bool mTarvexIsUnlinked {false};
  bool closed {false};
  bool mOpened {false};
  bool mHasWrite {false};
  bool hasWriteError {false};
  bool hasReadError {false};
  bool mIsRW {false};
  bool mIsDevNull {false};
  bool isCreation {false};
  bool mCreatedRecord {false}; //!< this open's creation wrote the record
  //! the committed record of a missing replica that this creation replaced
  std::unique_ptr<kiv::common::FmdHelper> mReplacedRecord;
  bool isReplication {false};
  bool noAtomicVersioning {false};
  bool mIsInjection {false};
  bool mRainReconstruct {false};
  bool deleteOnClose {false};
  bool repairOnClose {false};
  //! The close found the file protected against deletion on close by a
  //! committed concurrent upload (kept when it was the last writer)
  bool mProtectedByUpload {false};
  bool mIsOCchunk {false};
  int writeErrorFlag {0};
  bool mEventOnClose {false};
  bool mSyncOnClose {false};
  std::string mEventWorkflow;
  bool mSyncEventOnClose {false};
  std::string mEventInstance;
  uint32_t mEventOwnerUid {99};
  uint32_t mEventOwnerGid {99};
  std::string mEventRequestor;
  std::string mEventRequestorGroup;
  std::string mEventAttributes;
  int mIoPriorityValue {0};
  int mIoPriorityClass {0};
  bool mIoPriorityErrorReported {false};
  std::string mAppRR;
  std::unique_ptr<kiv::common::FmdHelper> mFmd;
  std::unique_ptr<CheckSum> mCheckSum;
  std::mutex mChecksumMutex;
  std::unique_ptr<Layout> mLayout;
  //! shared with a background close task, which may reply after the owner
  //! of this object has let it go
  std::shared_ptr<XrdOucCallBack> mCloseCb;
  //! Counts this file at its connection from a successful open until its
  //! close was answered (moves to a background close)
  ConnectionFileCounter::Slot mConnectionSlot;
  //! This write's claim of its replica, from the open until the close
  WriterClaims::Hold mWriterHold;
  //! Opened while its connection had fewer than 16 files holding a handle
  bool mAmongFirstHandles{false};
  std::string mTident;
  uint64_t mMaxOffsetWritten {0};
  uint64_t mWritePosition {0};
  off_t openSize {0};
  off_t closeSize {0};
  struct timeval openTime {};
  struct timeval currentTime {};
  uint64_t totalBytes {0};
  uint64_t msSleep {0};
  struct timeval closeTime {};
  struct timeval closeStart {};
  struct timeval closeStop {};
  struct timezone tz {};
  int mBandwidth {0};
  std::mutex vecMutex;
  std::vector<uint64_t> rvec;
  std::vector<uint64_t> wvec;
  uint64_t rBytes {0}, wBytes {0}, sFwdBytes {0}, sBwdBytes {0},
           sXlFwdBytes {0}, sXlBwdBytes {0};
  uint64_t rCalls {0}, wCalls {0}, nFwdSeeks {0}, nBwdSeeks {0},
           nXlFwdSeeks {0}, nXlBwdSeeks {0};
  uint64_t rOffset {0}, wOffset {0};
  std::vector<uint64_t> monReadvBytes;
  std::vector<uint64_t> monReadSingleBytes;
  std::vector<uint64_t> monReadvCount;
  struct timeval cTime {}, rStart {}, rvStart {}, wStart {}, lrTime {},
    lrvTime {}, lwTime {}, rTime {}, rvTime {}, wTime {};
  struct stat updateStat {};
  double timeToOpen {0}, timeToClose {0}, timeToRead {0}, timeToReadV {0},
         timeToWrite {0};
  TpcState_t mTpcState {kTpcIdle};
  TpcType_t mTpcFlag {kTpcNone};
  std::string mTpcKey;
  TpcInfo mFstTpcInfo;
  bool mIsTpcDst {false};
  int mTpcRetc {0};

  //---------------------------------------------------------------------------
  // Copies between nodes (XrdFstOfsFileTpc.cc)
  //---------------------------------------------------------------------------
  //! True while the key of this open is registered in its map
  bool TpcValid() const;
  //! Thread body of the pull: DoTpcTransfer of the file object arg
  static void* StartDoTpcTransfer(void* arg);
  //! The pull of a destination: reads the source with the key, writes here
  void DoTpcTransfer();
  //! At close: remove this open's key and wait for the pull
  void TpcCloseCleanup();
  //! A source read whose key went away (checked every tenth read)
  bool TpcReadInterrupted();
  pthread_t mTpcThread {};
  int mTpcThreadStatus {-1};
  bool mTpcThreadJoined {false};
  XrdOfsTPCInfo mTpcInfo;
  //! guards mTpcState, mTpcRetc and mTpcInfo between sync and the pull
  std::mutex mTpcJobMutex;

private:
  //! The open's steps; open() counts a successful one at its connection
  int OpenSteps(const char* path, XrdSfsFileOpenMode open_mode,
                mode_t create_mode, const XrdSecEntity* client,
                const char* opaque);
  // Decoding steps of the open
  //! opaque is the working opaque: its text is taken (moved into the
  //! parsed open opaque) once the copy keys are handled
  int ProcessTpcOpaque(std::string& opaque, const XrdSecEntity* client);
  //! sync of a copy destination
  int TpcSync();
  //! End of the pull: state, result, reply to a waiting client
  void TpcEnd(int rc, int ecode, const std::string& text);
  //! The failure text a later sync reports
  void SetTpcFailText(const char* text);
  static void SetTpcInfoText(char*& field, const char* text);
  int ProcessOpenOpaque();
  int ProcessCapOpaque(bool& isRepairRead,
                       kiv::common::VirtualIdentity& identity);
  int ProcessMixedOpaque();
  //! The open after the decoding (steps 9 on)
  int OpenReplica(const char* path, XrdSfsFileOpenMode open_mode,
                  mode_t create_mode, const XrdSecEntity* client,
                  kiv::common::VirtualIdentity& identity, bool isRepairRead,
                  kiv::common::Timing& tm);
  // Steps of the open (XrdFstOfsFileOpen.cc): nothing to go on, or the
  // open's result
  struct OpenState;
  void ReleaseCreationBarrier(OpenState& s);
  std::optional<int> OpenDecideMode(OpenState& s);
  std::optional<int> OpenMakeLayout(OpenState& s);
  std::optional<int> OpenCheckExistence(OpenState& s);
  std::optional<int> OpenCheckAccess(OpenState& s);
  std::optional<int> OpenCheckBooking(OpenState& s);
  std::optional<int> OpenGetRecord(OpenState& s);
  std::optional<int> OpenCopyOnWrite(OpenState& s);
  //! Part of the record step: a creation over the committed record of a
  //! replica whose file is gone starts from a new record
  std::optional<int> OpenRenewStaleRecord(uid_t uid, gid_t gid);
  //! Part of the record step: a read of a replica whose stored record
  //! (flagged or not) is that of a creation that never committed is
  //! refused, before any resynchronisation could describe its bytes
  //! Part of the record step: a read of a record that tells its
  //! creation's commit is pending (and is not flagged) is served only once
  //! the manager lists the replica with exactly its bytes, as a lost
  //! record is brought back (RecoverLostRecord); otherwise it is refused as
  //! having no record (ENOENT), or as a failure when the manager could not
  //! be asked (EIO)
  std::optional<int> ConfirmPendingCommit(OpenState& s);
  std::optional<int> RefuseNeverCommittedRead(
    const kiv::common::FmdHelper* stored);
  std::optional<int> OpenLayoutFile(OpenState& s);
  std::optional<int> OpenSizeOrSpace(OpenState& s);
  //! Part of the size step: a read of a replica (layout below kArchive)
  //! that the disk holds shorter or longer than its committed record is
  //! refused (EIO) before anything is served, and flagged unless an upload
  //! of it is under way (seen: the open's stat of the replica)
  std::optional<int> RefuseMisSizedReplica(const struct stat& seen);
  std::optional<int> OpenReserveSpace(OpenState& s);
  std::optional<int> OpenReplicaMarks(OpenState& s);
  //! The capability's "mgm.targetsize" into mTargetSize
  std::optional<int> OpenTargetSize();
  //! A write open of a flagged replica: only what replaces all its bytes or
  //! repairs it, or a piece of the upload that flagged it, goes on
  std::optional<int> OpenRefuseFlaggedUpdate(OpenState& s);
  //! The replica is marked before a truncating open of it changes its bytes
  std::optional<int> OpenMarkTruncated(OpenState& s);
  //! A read (not the gateway's, which answers from the mark itself) of a
  //! replica whose gateway upload in chunks is not complete is refused
  std::optional<int> RefuseUnfinishedChunkedUpload(FileIo* io);
  int OpenFinish(OpenState& s);
  // One writer per replica across roads (XrdFstOfsFileWriters.cc)
  //! Step of the open: a write claims its replica before anything changes,
  //! a read before anything is served; a write is refused (ETXTBSY) while
  //! any other open reads or writes the replica, whatever its path and
  //! road, except pieces of one chunked or ranged upload under one path on
  //! one road; a read is refused while anything writes it
  std::optional<int> OpenClaimWriter(OpenState& s);
  //! Step of the open, once the write holds its replica: what the write
  //! of the existing replica file starts from (DecideWriteStart). A
  //! client's new file over a committed replica is refused (EEXIST); every
  //! repair starts from an empty replica, marked first. A replica without a
  //! committed record (unless pieces of the upload that writes it hold it
  //! or left it flagged to the upload) gets its record back from the
  //! manager and the disk first; when they do not agree on it, a creation
  //! (new-file or truncating open, repair) starts from an empty file once
  //! the manager answered, and every other open is refused (ENOENT).
  std::optional<int> OpenCheckStoredReplica(OpenState& s);
  //! Part of that step: the replica written as a new file from an empty one
  void OpenStartEmpty(OpenState& s, bool had_record);
  //! Part of that step: the record of a replica that has no committed
  //! record, brought back from the manager and the disk. Kept only when the
  //! manager lists the replica with exactly the size the disk holds, and
  //! the same checksum where the layout has one; otherwise the store is put
  //! back as it was (a replica the manager does not list gets no record
  //! from the disk). False then, with manager_failed when the manager or
  //! the store could not be asked (nothing is known).
  bool RecoverLostRecord(bool& manager_failed);
  //! After a manager resync of the replica: the manager lists the file on
  //! this file system (its record holds the manager's size and is marked
  //! neither orphan nor unregistered)
  bool ManagerListsReplica() const;
  //! Claim of a write open made with the client's open mode, or of a read
  std::optional<int> ClaimWriter(int client_open_mode);
  //! Identity of the chunked or ranged upload an open is a piece of: the
  //! chunk uuid, else for a ranged piece its announced total size;
  //! "" for a whole upload (an open that truncates) and without either
  std::string UploadIdentity(int client_open_mode) const;
  //! The open's claim ends (close, failed open); later calls do nothing
  void ReleaseWriter();
  //! Drop all replicas at the manager when the client asked for a creation
  void ConditionalDrop(int client_open_mode, const char* path);
  std::string MaskedCapability() const;
  std::string CapValue(const char* key) const;
  bool CapHas(const char* key) const;
  std::string OpenValue(const char* key) const;
  bool OpenHas(const char* key) const;
  //! The file name for messages: XRootD's name of the open replica or "?"
  const char* FileName();

  int Fail(const char* prefix, int ecode, const char* text,
           const char* target);

  // Bandwidth limit before a read or write
  void BandwidthPause();
  // I/O priority around a local read or write
  void IoPriorityBegin();
  void IoPriorityEnd();
  void SeekStatistics(uint64_t off, uint64_t last);
  //! Build and send the drop query of the record's file system and id
  int SendDrop(bool dropall, XrdOucErrInfo* err);

  //! Verdicts of one close (all start false)
  struct CloseVerdicts {
    bool checksumError = false;
    bool targetSizeError = false;
    bool minSizeError = false;
    bool commitMismatch = false;
    bool overlapping = false;
    bool archiveFailed = false;
    bool committed = false;
    std::string archiveErrmsg;
    std::string archiveReqId;
  };
  // Steps of the close (XrdFstOfsFileClose.cc)
  CloseFacts GetCloseFacts() const;
  BackgroundCloseFacts GetBackgroundCloseFacts();
  //! Hand the close to the background thread pool; SFS_STARTED
  int CloseInBackground();
  //! Remove the replica with its record and queue its deletion report
  int RemoveReplica();
  void CloseAbandonedCreation(bool dropall);
  int CloseAbandonedWrite(bool flag);
  //! Mark the stored record of this replica with a file checksum error (the
  //! read open refuses such a replica) and report it as a consistency
  //! finding; the committed size and checksum stay as the manager knows them.
  //! A replica of a write whose file was removed meanwhile gets no record.
  void FlagDamagedReplica(const char* reason);
  //! The replica file of this node's disk is certainly gone (ENOENT)
  bool ReplicaFileRemoved() const;
  //! An existing replica removed while this open wrote it: nothing is
  //! committed, no record stored; the manager gets the drop of this file
  //! system's replica (once)
  void ForgetRemovedReplica();
  //! The close's road for it: that, and the close fails
  int CloseRemovedReplica();
  //! Target-size and minimum-size verdicts of a write open's close
  void CloseSizeVerdicts(CloseVerdicts& v);
  int CloseVerifyAndCommit(bool dropall, CloseVerdicts& v);
  //! The replica file at the replica's path is the one this open wrote
  //! (st: its state through the open file; see SameReplicaFile)
  bool SameReplicaOnDisk(const struct stat& st) const;
  void TruncateUnusedBooking();
  int StoreAndCommit(const struct stat& st, CloseVerdicts& v);
  //! The size and times of st as the commit's: the close's size and the
  //! record's size, size on disk and modification time
  void RecordCommittedStat(const struct stat& st);
  //! Under the replica's mark lock, at a commit whose bytes another piece of
  //! the upload changed since they were read: stat and read them again for
  //! the size and checksum committed (false: they could not be read)
  bool ReadChangedReplicaAgain();
  int CloseLayout(int rc);
  void CloseTrackers(int rc);
  void CloseNodeState();
  int CloseDeleteReplica(bool dropall, const CloseVerdicts& v);
  int CloseRepair(int rc);
  int CloseEvent(const CloseVerdicts& v);
  //! Read opens keep only the opaque keys that do not write
  void DropWriteOnlyKeys();
  //! A creation that failed after its record was written: remove that
  //! record and the empty file the creation may have left
  void ForgetFailedCreation();
  int SendCommit(const struct stat& statinfo);
  bool FsRegistered(uint32_t fsid);
  //! Hand a copy of the record of a kept upload to the manager syncer
  void QueueWrittenRecord();
  bool FsFull(uint32_t fsid);

  // The replica file without a configured XRootD storage layer (in-process
  // use): a plain descriptor
  bool UseOfsBase() const;
  //! Store all length bytes at offset: length, or -1 with the error object
  //! holding the cause of the first write that failed or stored nothing
  int64_t WriteAllofs(int64_t offset, const char* buffer, int64_t length);
  // Checksums of truncated replicas (XrdFstOfsFileTruncation.cc)
  //! Bring the running checksum to a truncation to size (mChecksumMutex
  //! not held)
  void TruncateChecksum(XrdSfsFileOffset size);
  //! The layout refused a truncation: the upload fails
  int TruncateFailed(XrdSfsFileOffset size);
  //! Continue the running checksum of an existing replica that this open
  //! has neither read nor changed from the value its record stores
  //! (mChecksumMutex held): true when the running value now reaches the
  //! write position
  bool ResumeStoredChecksum();
  //! At the close of a truncated replica: the checksum of the bytes it now
  //! holds, computed over its data extents unless the running value still
  //! covers them. False when it cannot be computed (nothing may be
  //! committed then).
  bool ChecksumTruncatedReplica();
  //! The open truncated the replica while it had a checksum object
  bool mTruncated{false};
  //! XRootD's file open of the replica, tried again for as long as XRootD
  //! asks to wait because its lock table is busy
  int OpenOfsRetrying(const char* path, int open_mode, mode_t create_mode,
                      const XrdSecEntity* client, const char* opaque);
  //! The replica file on a plain descriptor
  int OpenPosix(const char* path, int open_mode, mode_t create_mode);
  int mPosixFd {-1};
  bool mOfsOpen {false}; //!< the base holds the replica file open

  // The mark of an existing replica whose bytes an open changes
  // (XrdFstOfsFileMark.cc)
  //! Before the first change of an existing replica's bytes: its
  //! "user.kiv.filecxerror" attribute and its record's file checksum error
  //! are set and made durable, so that a node that dies in the middle leaves
  //! it flagged. SFS_OK, or the failure (nothing may change then).
  int MarkBeforeChange(const char* op);
  //! The replica carries the file checksum error (record or attribute)
  bool ReplicaFlagged() const;
  //! Id of the chunked or ranged upload this open is a piece of ("" for
  //! any other open)
  std::string UploadPieceId() const;
  //! The replica carries the attribute naming this open's upload as the
  //! one whose pieces flagged it: they may go on writing it
  bool FlaggedToThisUpload() const;
  //! The replica carries the file checksum error as stored now (record or
  //! attribute; a record that cannot be read counts as flagged), read under
  //! the replica's mark lock: a piece of the same upload that completed it
  //! meanwhile cleared both under that lock
  bool StillFlagged() const;
  //! Other writes still hold the replica (unless this is the gateway's
  //! last piece, which knows its upload complete: the others only finish
  //! their closes), or a piece that shared it was abandoned: this write's
  //! commit does not complete what the replica's writes left. Call it
  //! under the replica's mark lock.
  bool CommitLeavesUploadIncomplete() const;
  //! A piece that ends while its upload is not complete (another piece
  //! writes, one was abandoned, or it is not the last) leaves the replica
  //! flagged to the upload: its flag attribute and the upload's attribute
  //! are set (the record is flagged by the caller). False when they could
  //! not be set.
  bool FlagForUpload();
  //! After the manager took the commit: the mark goes, and a flag that was
  //! counted as a consistency finding is taken back. Called under the
  //! replica's mark lock.
  void ClearMarkAfterCommit();
  //! After the manager took the commit: a new replica's record no longer
  //! tells that its commit is pending
  void ClearCommitPending();
  //! A complete read found the bytes differ from the stored checksum
  void FlagAfterReadMismatch();
  //! Flag a replica that a read open found shorter or longer than its
  //! record (seen: the open's stat), once the stored record, re-read with
  //! no writer open, still has a size other than the disk's and the replica
  //! file is unchanged since that stat; a replica whose record is flagged
  //! already is left as it is
  void FlagMisSizedReplica(const struct stat& seen);
  bool mMarked {false};          //!< this open set the mark
  bool mWasFlagged {false};      //!< the replica was flagged at the open
  bool mOpenTruncated {false};   //!< the open itself truncated the replica
  //! the replica file was there, with no committed record: the open
  //! creates it again from an empty file
  bool mRecreated {false};
  bool mPieceNotLast {false};    //!< a piece before the last of its upload
  //! the gateway's check of the chunk this open is for (see ExpectChunk),
  //! and why the open refused it
  std::function<std::string(const std::string&)> mChunkCheck;
  std::string mChunkMisfit;
  //! The open refuses a gateway chunk that does not fit its upload
  std::optional<int> RefuseMisfitChunk();
  //! the change count of the replica's writes when the close read its bytes
  //! for the checksum
  uint64_t mChangesBeforeScan {0};
  //! the close found the upload this piece belongs to not complete: its
  //! commit leaves the replica flagged to the upload
  bool mKeepForUpload {false};
  bool mReadMismatch {false};    //!< a complete read found a wrong checksum
  bool mFlaggedByRead {false};   //!< that read flagged the replica already
  //! The checksum of this write open could not be made or did not match:
  //! every later verification of it (the gateway's before the close, the
  //! close's own) gives the same verdict
  bool mChecksumFailed {false};

  XrdOucErrInfo mErrInfo;
  const XrdSecEntity* mClient {nullptr};
  bool mCommitFailed {false};
  bool mRemovedReplica {false};  //!< the replica was removed while written
  bool mUploadIncomplete{false};
};

} // namespace kiv::fst
