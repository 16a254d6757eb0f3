// The node commands shared by the control queries ("fst.pcmd") and the
// manager messages ("mgm.cmd"): log level, consistency report, recent log
// lines, record resynchronisation, replica deletions and verifications.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "fst/Deletion.hh"
#include "fst/OpenOpaque.hh"
#include "fst/Verify.hh"
#include "fst/filemd/FmdHandler.hh"
#include "fst/node/ControlHelpers.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/FileId.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "standin/libXrdMqClient/XrdMqClient.hh"
#include "standin/libXrdMqClient/XrdMqSharedObject.hh"

#include <XrdOuc/XrdOucEnv.hh>
#include <XrdOuc/XrdOucErrInfo.hh>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv::fst {

using namespace kiv::fst::control;

namespace {

//! The opaque of a command as it may be logged, secrets masked
std::string LoggedOpaque(XrdOucEnv& env)
{
  // Env needs a variable for the length, which is not used here; a null text is logged as an empty
  // string.
  int envlen = 0;
  const char* text = env.Env(envlen);
  return MaskOpaque(text ? text : "");
}

// An absent key and an empty value both come back as an empty string. A caller that must tell them
// apart asks env.Get itself, as HandleResync does.
std::string CommandEnvValue(XrdOucEnv& env, const char* key)
{
  const char* v = env.Get(key);
  return v ? std::string(v) : std::string();
}

// Pads to at least eight hex digits but never cuts: 255 gives "000000ff", while 4294967296 gives
// the nine digits "100000000". The buffer has room for the 16 digits of the largest 64-bit id.
std::string CommandHex8(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

//! Reply body: "&" travels as "#and#"
std::string EscapeAmpersands(const std::string& text)
{
  std::string out;

  // In a message body "&" separates the key=value pairs, so a bare one would end the value early.
  // "a=1&b=2" becomes "a=1#and#b=2", four characters longer.
  for (char c : text) {
    if (c == '&') {
      out += "#and#";
    } else {
      out += c;
    }
  }

  return out;
}

//! Set the log level from its name; false for an unknown name
bool ApplyDebugLevel(const std::string& level, const std::string& filter,
                     bool query)
{
  auto& log = kiv::common::gLogging;
  // The name is resolved before anything is changed, so an unknown level leaves the mask, the
  // priority and the filter as they were.
  const int prio = kiv::common::Logging::GetPriorityByString(level.c_str());

  if (prio < 0) {
    return false;
  }

  // The shared-object debug flag is cleared for every other level, but "debug" does not switch it
  // on; it then keeps its present value.
  if (level != "debug") {
    XrdMqSharedObjectManager::sDebug = false;
  }

  // Mask and priority are written together, ahead of the notice below, so that line is already
  // logged under the new level.
  log.gLogMask = LogMaskForLevel(prio);
  log.gPriorityLevel = prio;

  if (query) {
    kiv_static_notice("msg=\"setting debug level to <%s>\"", level.c_str());
  } else {
    kiv_static_notice("setting debug level to <%s>", level.c_str());
  }

  // An empty filter means "not given": the filter set by an earlier command stays in force and
  // just the level changes.
  if (!filter.empty()) {
    log.SetFilter(filter.c_str());
    kiv_static_notice("setting message logid filter to <%s>", filter.c_str());
  }

  return true;
}

//! A verification is only taken for the storage path the node registered
//! for its file system: the request names the path that is read and the
//! record that is rewritten
bool VerifyPrefixMatches(kiv::fst::Storage* storage, XrdOucEnv& env)
{
  const char* prefix = env.Get("mgm.localprefix");
  const char* sfsid = env.Get("mgm.fsid");

  // Both callers use Storage without a further test once this function has returned true, so the
  // null check here must stay.
  if (!storage || !prefix || !sfsid) {
    return false;
  }

  uint64_t fsid = 0;

  // The range is checked before the cast to 32 bits. Without it 4294967297 would be narrowed to 1
  // and compared with the path of file system 1.
  if (!ParseDecimalWhole(sfsid, fsid) || fsid == 0 || fsid > UINT32_MAX) {
    return false;
  }

  const std::string registered = storage->GetStoragePath(
                                   static_cast<uint32_t>(fsid));
  // An empty registered path is refused first, otherwise an empty prefix in the request would
  // match it. The comparison is exact: "/data01/" does not match "/data01".
  return !registered.empty() && registered == prefix;
}

} // namespace

//------------------------------------------------------------------------------
// debug
//------------------------------------------------------------------------------
int XrdFstOfs::HandleDebug(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  const std::string level = CommandEnvValue(env, "fst.debug.level");
  const std::string filter = CommandEnvValue(env, "fst.debug.filter");

  if (!ApplyDebugLevel(level, filter, true)) {
    const std::string text = "unknown debug level <" + level + ">";
    kiv_err("msg=\"%s\"", text.c_str());
    return ErrorReply(err_obj, EINVAL, text);
  }

  return TextReply(err_obj, "OK");
}

// Message form of HandleDebug: it reads the "mgm." keys and sends no reply, so an unknown level
// shows up in the node's log alone.
void XrdFstOfs::SetDebug(XrdOucEnv& env)
{
  const std::string level = CommandEnvValue(env, "mgm.debuglevel");
  const std::string filter = CommandEnvValue(env, "mgm.filter");

  if (!ApplyDebugLevel(level, filter, false)) {
    kiv_err("debug level %s is not known!", level.c_str());
  }
}

//------------------------------------------------------------------------------
// fsck
//------------------------------------------------------------------------------
namespace {

// Takes the fsid and the consistency sets of each file system from the storage service, moving the
// sets to avoid copying them. A node without storage yields an empty list, which the callers pass
// on like any other.
std::vector<FsckSource> FsckSources(kiv::fst::Storage* storage)
{
  std::vector<FsckSource> out;

  if (!storage) {
    return out;
  }

  for (auto& fs : storage->CollectFsckSets()) {
    out.push_back(FsckSource{fs.fsid, std::move(fs.sets)});
  }

  return out;
}

} // namespace

int XrdFstOfs::HandleFsck(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  (void) env;

  // Without database-backed records the query still succeeds, with an empty text instead of an
  // error.
  if (!FmdOnDb()) {
    kiv_notice("%s", "msg=\"fsck moved to TDR\"");
    return TextReply(err_obj, "");
  }

  // The limit stays 2 MiB below the largest pool buffer, which leaves room around the text for the
  // reply: a maximum of 10 MiB would give a limit of 8 MiB.
  const size_t limit = (size_t) mXrdBuffPool.MaxSize() - 2097152;
  bool warned = false;
  // The callback lets the text builder ask the node's table of files open for writing without
  // knowing this class. SendFsck passes the same one.
  std::string text = FsckText(FsckSources(Storage),
  [this](uint32_t fsid, uint64_t fid) {
    return openedForWriting.isOpen(fsid, fid);
  }, limit, warned);

  if (warned) {
    kiv_warning("%s", "msg=\"reached max fsck size limit\"");
  }

  int rc = SFS_ERROR;

  // BufferReply sets rc when it succeeds. If it fails, the text did not get a buffer from the pool
  // and the client receives ENOMEM instead of a shortened report.
  if (!BufferReply(err_obj, mXrdBuffPool, text, rc)) {
    kiv_err("msg=\"requested fsck result buffer too big\" req_sz=%llu "
            "max_sz=%i", (unsigned long long) ReplyBufferSize(text.size()),
            mXrdBuffPool.MaxSize());
    return ErrorReply(err_obj, ENOMEM, "fsck result buffer too big");
  }

  kiv_debug("msg=\"fsck reply\" data=\"%s\"", text.c_str());
  return rc;
}

// Message form of HandleFsck: the report goes out as a series of replies to the sender rather than
// in one buffer, and there is no FmdOnDb test.
void XrdFstOfs::SendFsck(XrdMqMessage* message)
{
  auto bodies = FsckMessages(FsckSources(Storage),
  [this](uint32_t fsid, uint64_t fid) {
    return openedForWriting.isOpen(fsid, fid);
  }, 65536);

  for (size_t i = 0; i < bodies.size(); ++i) {
    // Just the last body is written to the debug log, which keeps a long report from filling it.
    if (i + 1 == bodies.size()) {
      kiv_debug("msg=\"fsck reply\" data=\"%s\"", bodies[i].c_str());
    }

    XrdMqMessage reply("fsck reply message");
    // Escaping comes after the split into bodies, so a body grows by four characters for each "&"
    // it holds.
    reply.SetBody(EscapeAmpersands(bodies[i]).c_str());
    reply.MarkAsMonitor();

    // A failed send is logged and the loop goes on, so the receiver may get a report with a gap in
    // it.
    if (!XrdMqMessaging::gMessageClient.ReplyMessage(reply, *message)) {
      kiv_err("msg=\"unable to send fsck reply message\" dst=%s",
              message->GetSender().c_str());
    }
  }
}

//------------------------------------------------------------------------------
// rtlog
//------------------------------------------------------------------------------
int XrdFstOfs::HandleRtlog(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  const std::string tag = CommandEnvValue(env, "mgm.rtlog.tag");
  const std::string lines = CommandEnvValue(env, "mgm.rtlog.lines");
  const std::string filter = CommandEnvValue(env, "mgm.rtlog.filter");

  // Tag and line count are required; the filter may be empty and is passed on as it is.
  if (tag.empty() || lines.empty()) {
    kiv_err("msg=\"rtlog illegal parameter\" lines=%s tag=%s", lines.c_str(),
            tag.c_str());
    return ErrorReply(err_obj, EINVAL, "rtlog illegal parameter");
  }

  const int prio = kiv::common::Logging::GetPriorityByString(tag.c_str());

  // Valid priorities are the syslog ones, 0 (emerg) to 7 (debug); a negative value stands for an
  // unknown name.
  if (prio < 0 || prio > 7) {
    kiv_err("%s", "msg=\"unknown rtlog tag\"");
    return ErrorReply(err_obj, EINVAL, "rtlog unknown tag");
  }

  // The leading number counts: "50x" asks for 50 lines, and text without a number gives 0.
  const int nlines = atoi(lines.c_str());
  const std::string text = RecentLogLines(prio, nlines, filter);
  int rc = SFS_ERROR;

  if (!BufferReply(err_obj, mXrdBuffPool, text, rc)) {
    kiv_err("msg=\"requested rtlog result buffer too big\" req_sz=%llu "
            "max_sz=%i", (unsigned long long) ReplyBufferSize(text.size()),
            mXrdBuffPool.MaxSize());
    return ErrorReply(err_obj, ENOMEM, "rtlog result buffer too big");
  }

  kiv_debug("msg=\"rtlog reply\" data=\"%s\"", text.c_str());
  return rc;
}

void XrdFstOfs::SendRtLog(XrdMqMessage* message)
{
  XrdOucEnv env(message->GetBody());
  const std::string queue = CommandEnvValue(env, "mgm.rtlog.queue");
  const std::string tag = CommandEnvValue(env, "mgm.rtlog.tag");
  const std::string lines = CommandEnvValue(env, "mgm.rtlog.lines");
  const std::string filter = CommandEnvValue(env, "mgm.rtlog.filter");

  // The queue must be present but is otherwise just logged: the answer is addressed through the
  // original message, not through this value.
  if (queue.empty() || lines.empty() || tag.empty()) {
    kiv_err("illegal parameter queue=%s lines=%s tag=%s", queue.c_str(),
            lines.c_str(), tag.c_str());
    return;
  }

  const int prio = kiv::common::Logging::GetPriorityByString(tag.c_str());

  if (prio < 0 || prio > 7) {
    kiv_err("%s", "mgm.rtlog.tag must be info,debug,err,emerg,alert,crit,"
            "warning or notice");
    return;
  }

  // Sends one piece of the log as its own reply. RecentLogLines receives it as a callback, and it
  // is called once more below for the remainder.
  auto send = [this, message](const std::string & text) {
    XrdMqMessage reply("rtlog reply message");
    reply.SetBody(EscapeAmpersands(text).c_str());

    if (!XrdMqMessaging::gMessageClient.ReplyMessage(reply, *message)) {
      kiv_err("unable to send rtlog reply message to %s",
              message->GetSender().c_str());
    }
  };
  const std::string rest = RecentLogLines(prio, atoi(lines.c_str()), filter,
                                          4096, send);

  // What RecentLogLines returns here has not been sent yet. Without this last call the end of the
  // log would be lost; an empty remainder needs no message.
  if (!rest.empty()) {
    send(rest);
  }
}

//------------------------------------------------------------------------------
// resync
//------------------------------------------------------------------------------
namespace {

//! Shared part of both resync forms once the ids are known
void RunResync(XrdFstOfs& ofs, uint64_t fid, uint32_t fsid, bool force,
               bool query)
{
  // HandleResync tests this beforehand so that it can answer EIO; DoResync relies on the check
  // here.
  if (!ofs.mFmdHandler) {
    kiv_static_err("msg=\"no record store, resync dropped\" fsid=%lu "
                   "fxid=%08llx", (unsigned long) fsid,
                   (unsigned long long) fid);
    return;
  }

  // A fid of 0 is not looked up: it asks for the record stored under id 0 of this file system to
  // be deleted.
  if (fid == 0) {
    kiv_static_warning("msg=\"deleting fmd\" fsid=%lu fxid=%08llx",
                       (unsigned long) fsid, (unsigned long long) fid);
    ofs.mFmdHandler->LocalDeleteFmd(0, fsid, false);
    return;
  }

  auto fmd = ofs.mFmdHandler->LocalGetFmd(fid, fsid, true, force, 0, 0, 0);

  if (!fmd) {
    return;
  }

  // Without force the record is just queued for later handling, under the mutex that guards the
  // queue, and the disk is not read here.
  if (!force) {
    XrdSysMutexHelper lock(ofs.WrittenFilesQueueMutex);
    ofs.WrittenFilesQueue.push(*fmd);
    return;
  }

  if (query) {
    kiv_static_info("msg=\"force resync\" fxid=%08llx fsid=%lu",
                    (unsigned long long) fid, (unsigned long) fsid);
  } else {
    kiv_static_info("msg=\"force resync\" fid=%08llx fsid=%lu",
                    (unsigned long long) fid, (unsigned long) fsid);
  }

  // The path is built from the registered storage path and the hex form of the id. Without a
  // storage service the prefix is empty.
  const std::string prefix = ofs.Storage ? ofs.Storage->GetStoragePath(fsid) :
                             "";
  const std::string fpath = kiv::common::FileId::FidPrefix2FullPath(
                              CommandHex8(fid).c_str(), prefix.c_str());

  // A non-zero result means failure. It ends the resync, so the manager's or key-value store's
  // view is not merged into a record whose disk part was not refreshed.
  if (ofs.mFmdHandler->ResyncDisk(fpath.c_str(), fsid, false, 0, "")) {
    kiv_static_err("msg=\"resync disk failed\" fid=%08llx fsid=%lu",
                   (unsigned long long) fid, (unsigned long) fsid);
    return;
  }

  // The two calls report in opposite ways: ResyncMgm gives false on failure, ResyncFileFromTdr
  // gives non-zero. The query form asks the manager, the message form uses the key-value client.
  if (query) {
    if (!ofs.mFmdHandler->ResyncMgm(fsid, fid, nullptr)) {
      kiv_static_err("msg=\"resync mgm failed\" fid=%08llx fsid=%lu",
                     (unsigned long long) fid, (unsigned long) fsid);
    }
  } else if (ofs.mFmdHandler->ResyncFileFromTdr(fid, fsid, fpath,
             ofs.mFsckTcli)) {
    kiv_static_err("msg=\"resync tdr failed\" fid=%08llx fsid=%lu",
                   (unsigned long long) fid, (unsigned long) fsid);
  }
}

} // namespace

int XrdFstOfs::HandleResync(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  // Presence is tested on the raw keys because an id of 0 has a meaning of its own in RunResync: a
  // forgotten fxid must not turn into a record deletion.
  if (!env.Get("fst.resync.fsid") || !env.Get("fst.resync.fxid") ||
      !env.Get("fst.resync.force")) {
    kiv_err("%s", "msg=\"discard resync with missing arguments\"");
    return ErrorReply(err_obj, EINVAL, "resync missing arguments");
  }

  const uint64_t fid = ParseLeading(CommandEnvValue(env, "fst.resync.fxid"), 16);
  const uint64_t fsid = ParseLeading(CommandEnvValue(env, "fst.resync.fsid"), 10);
  // Tests the first character: "1" and "10" force the resync, "0" and "true" do not.
  const bool force = CommandEnvValue(env, "fst.resync.force").rfind("1", 0) == 0;

  if (fsid == 0 || fsid > UINT32_MAX) {
    kiv_err("msg=\"resync with invalid args\" fsid=%lu fxid=%08llx",
            (unsigned long) fsid, (unsigned long long) fid);
    return ErrorReply(err_obj, EINVAL, "resync with invalid args");
  }

  if (!mFmdHandler) {
    return ErrorReply(err_obj, EIO, "resync without a record store");
  }

  // RunResync returns nothing, so "OK" says that the request was accepted; later failures are
  // found in the log.
  RunResync(*this, fid, static_cast<uint32_t>(fsid), force, true);
  return TextReply(err_obj, "OK");
}

void XrdFstOfs::DoResync(XrdOucEnv& env)
{
  const uint64_t fsid = ParseLeading(CommandEnvValue(env, "mgm.fsid"), 10);
  const bool force = CommandEnvValue(env, "mgm.resync_force").rfind("1", 0) == 0;
  uint64_t fid = 0;

  // The hex key wins if both are given. The base matters: "10" is file 16 as mgm.fxid but file 10
  // as mgm.fid. With neither key fid stays 0, which RunResync treats as the deletion case.
  if (env.Get("mgm.fxid")) {
    fid = ParseLeading(CommandEnvValue(env, "mgm.fxid"), 16);
  } else if (env.Get("mgm.fid")) {
    fid = ParseLeading(CommandEnvValue(env, "mgm.fid"), 10);
  }

  if (fsid == 0 || fsid > UINT32_MAX) {
    kiv_err("msg=\"dropping resync\" fsid=%lu fxid=%08llx",
            (unsigned long) fsid, (unsigned long long) fid);
    return;
  }

  RunResync(*this, fid, static_cast<uint32_t>(fsid), force, false);
}

//------------------------------------------------------------------------------
// drop
//------------------------------------------------------------------------------
namespace {

//! Open the sealed capability and queue its deletion; false when the
//! capability cannot be opened or names no valid deletion
bool QueueDrop(XrdFstOfs& ofs, XrdOucEnv& env)
{
  std::unique_ptr<XrdOucEnv> capOpaque;
  const int rc = kiv::common::SymKey::ExtractCapability(&env, capOpaque);

  if (rc) {
    kiv_static_err("msg=\"extract capability failed for deletion\" errno=%d",
                   rc);
    return false;
  }

  int envlen = 0;
  // The opened capability is masked as well before it reaches the log.
  kiv_static_debug("opaque=\"%s\"",
                   capOpaque ? MaskOpaque(capOpaque->Env(envlen)).c_str() : "");
  std::unique_ptr<Deletion> del = Deletion::Create(capOpaque.get());

  if (!del) {
    kiv_static_err("%s", "msg=\"illegal drop opaque information\"");
    return false;
  }

  // Without a storage service nothing can take the deletion; the object is freed on return and the
  // caller sees a failure.
  if (!ofs.Storage) {
    return false;
  }

  // Ownership passes to the storage service, whose verdict becomes the result.
  return ofs.Storage->AddDeletion(std::move(del));
}

} // namespace

int XrdFstOfs::HandleDropFile(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  // err_obj is not filled on this path; the client gets the bare error code.
  if (!QueueDrop(*this, env)) {
    return SFS_ERROR;
  }

  return TextReply(err_obj, "OK");
}

void XrdFstOfs::DoDrop(XrdOucEnv& env)
{
  // The result is dropped since a manager message gets no reply here; QueueDrop logs a capability
  // that does not open or is illegal.
  QueueDrop(*this, env);
}

//------------------------------------------------------------------------------
// verify
//------------------------------------------------------------------------------
int XrdFstOfs::HandleVerify(XrdOucEnv& env, XrdOucErrInfo& err_obj)
{
  kiv_info("ms=\"verify opaque\" data=%s\"", LoggedOpaque(env).c_str());

  // This must come before the request is parsed and queued: it ties the path to the file system
  // and also proves that Storage is not null for PushVerification.
  if (!VerifyPrefixMatches(Storage, env)) {
    kiv_err("msg=\"failed verify, local prefix is not the registered "
            "storage path of the file system\" fsid=%s localprefix=%s",
            env.Get("mgm.fsid") ? env.Get("mgm.fsid") : "",
            env.Get("mgm.localprefix") ? env.Get("mgm.localprefix") : "");
    return ErrorReply(err_obj, EPERM, "verify refused: local prefix is not "
                      "the registered storage path of the file system");
  }

  // Create returns a raw pointer, null for illegal input. A valid entry is handed to
  // PushVerification and not touched again here.
  kiv::fst::Verify* entry = kiv::fst::Verify::Create(&env);

  if (!entry) {
    kiv_err("%s", "msg=\"failed verify, illegal opaque info\"");
  } else {
    Storage->PushVerification(entry);
  }

  // The reply is "OK" even when the opaque was illegal; that case is visible in the log alone.
  return TextReply(err_obj, "OK");
}

void XrdFstOfs::DoVerify(XrdOucEnv& env)
{
  kiv_debug("ms=\"verify opaque\" data=\"%s\"", LoggedOpaque(env).c_str());

  // Same gate as in HandleVerify, but a refusal is logged and the message dropped, with no answer
  // to the manager.
  if (!VerifyPrefixMatches(Storage, env)) {
    kiv_err("msg=\"failed verify, local prefix is not the registered "
            "storage path of the file system\" fsid=%s localprefix=%s",
            env.Get("mgm.fsid") ? env.Get("mgm.fsid") : "",
            env.Get("mgm.localprefix") ? env.Get("mgm.localprefix") : "");
    return;
  }

  kiv::fst::Verify* entry = kiv::fst::Verify::Create(&env);

  if (!entry) {
    kiv_err("%s", "msg=\"failed verify, illegal opaque info\"");
  } else {
    Storage->PushVerification(entry);
  }
}

} // namespace kiv::fst
