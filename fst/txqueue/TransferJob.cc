/*
 * Runs one queued copy: the job's key=value description becomes one or two shell steps, which are
 * started as process groups, while state and progress go to a manager. DoIt hands the job to the
 * installed executor or runner and then deletes it. Prepare reads the description, writes the
 * credential file and the scripts, and returns a plan whose commands StartStep and WaitStep can
 * execute. SendState and ReportProgress send the id that Prepare takes from the description, so
 * Prepare has to run before them. The executor and runner are shared by all jobs of the process.
 */
#include "fst/txqueue/TransferJob.hh"

#include "common/Logging.hh"
#include "common/SpawnEnvironment.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <uuid/uuid.h>

namespace kiv::fst {

namespace {

// Guards both hooks below. DoIt copies them under the lock and calls the copies after releasing
// it, so a long transfer does not block SetRunner or SetExecutor.
std::mutex sRunnerMutex;
TransferJob::Runner sRunner;
TransferJob::Executor sExecutor;

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast to int would
// give a negative number.
int CapBandwidth(uint64_t bandwidth)
{
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int>::max());
  return static_cast<int>(bandwidth > top ? top : bandwidth);
}

// The command runs in the background so that the script's next line can take its pid from $!. The
// touch sits behind &&, so the return file appears only if the command succeeded; the script
// derives its exit code from that file.
const char* kCopyTail = " 1>$FILEOUTPUT 2>&1 && touch $FILERETURN &";

bool StartsWith(const std::string& s, const char* p)
{
  return s.rfind(p, 0) == 0;
}

// from must not be empty, or the loop would never end. The search resumes behind the inserted
// text, so a replacement that contains from is not replaced again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

//! Write a whole file, replacing what was there; never through a symlink.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode is
  // applied again after writing because open reduces it by the umask and ignores it for a file
  // that already exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW |
                  O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so done moves forward until the text is out. An
  // interrupted call is repeated; any other failure ends the loop and the size comparison below
  // returns false.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += n;
  }
  (void) fchmod(fd, mode);
  ::close(fd);
  return done == text.size();
}

// Builds the command line for the log. Each argument is masked separately because MaskSecrets
// recognises a key at the start of its text, but not after a blank.
std::string Joined(const std::vector<std::string>& argv)
{
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) {
      out += ' ';
    }
    out += MaskSecrets(a);
  }
  return out;
}

//! Flattened target for the stage-file name: cut at "?", drop "/", and keep
//! only [A-Za-z0-9._:-] (everything else becomes "_").
std::string FlattenTarget(const std::string& target)
{
  std::string t = target.substr(0, target.find('?'));
  std::string out;
  for (char c : t) {
    if (c == '/') {
      continue;
    }
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
                c == '-';
    out += keep ? c : '_';
  }
  return out;
}

} // namespace

const char* TransferStateName(int state)
{
  static const char* names[] = {"none", "inserted", "validated", "scheduled",
                                "running", "stagein", "stageout", "done",
                                "failed", "retry"};
  // The range check comes first because state may be any int; 7 gives "done", while -1 and 10 give
  // "unknown".
  return (state >= 0 && state <= 9) ? names[state] : "unknown";
}

// Splits at "&" and then at the first "=" only, so "a=b=c" stores "b=c" under a. Items without "="
// or with an empty name are dropped, and a repeated name keeps its last value. Nothing is
// percent-decoded.
TransferEnv ParseTransferEnv(const std::string& text)
{
  TransferEnv env;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, '&')) {
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      continue;
    }
    env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

S3Endpoint ParseS3Endpoint(const std::string& url)
{
  S3Endpoint ep;
  ep.endpoint = url;
  auto slash = url.find('/', 6);
  if (slash != std::string::npos) {
    ep.host = url.substr(6, slash - 6);
    ep.has_host = true;
    ep.endpoint = url.substr(slash + 1);
  }
  std::string query;
  auto q = ep.endpoint.find('?');
  if (q != std::string::npos) {
    query = ep.endpoint.substr(q + 1);
    ep.endpoint.erase(q);
  } else {
    query = ep.endpoint;
  }
  TransferEnv env = ParseTransferEnv(query);
  if (env.count("s3.id")) {
    ep.access_id = env["s3.id"];
  }
  if (env.count("s3.key")) {
    ep.secret_key = env["s3.key"];
  }
  return ep;
}

// Replaces the value of each listed key by its length, so "/f?cap.sym=abc&x=1" is logged as
// "/f?cap.sym=<3 bytes>&x=1". A value extends to the next "&" or the end of the text.
std::string MaskSecrets(const std::string& text)
{
  static const char* keys[] = {"cap.sym=", "cap.msg=", "s3.key=", "authz=",
                               "kiv.authz=", "tpc.key=",
                               // copy-tool output may echo URLs with keys
                               "tx.log.b64="};
  std::string out = text;
  for (const char* k : keys) {
    size_t klen = std::strlen(k);
    size_t pos = 0;
    while ((pos = out.find(k, pos)) != std::string::npos) {
      // A key counts only at the start of the text or after "?" or "&". That is why "kiv.authz="
      // needs its own entry: the "authz=" inside it follows a dot and is skipped.
      bool at_start = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&';
      size_t vstart = pos + klen;
      if (!at_start) {
        pos = vstart;
        continue;
      }
      size_t vend = out.find('&', vstart);
      if (vend == std::string::npos) {
        vend = out.size();
      }
      std::string mask = "<" + std::to_string(vend - vstart) + " bytes>";
      out.replace(vstart, vend - vstart, mask);
      // Continue behind the mask; its length differs from the value's, so the old end position no
      // longer applies.
      pos = vstart + mask.size();
    }
  }
  return out;
}

// Takes ownership of the description and parses its text at once, so mJob is filled whenever a
// description exists. With a null description mJob stays empty.
TransferJob::TransferJob(TransferQueue* queue,
                         std::unique_ptr<kiv::common::TransferJob> description,
                         uint64_t bandwidth, int timeout)
  : XrdJob("TransferJob"), mQueue(queue), mDescription(std::move(description)),
    mBandWidth(CapBandwidth(bandwidth)), mTimeOut(timeout)
{
  if (mDescription) {
    mJob = ParseTransferEnv(mDescription->GetDescription());
  }
}

// This form has no mDescription, so DoIt can run such a job only through an executor; with just a
// runner installed it logs the job and drops it.
TransferJob::TransferJob(TransferQueue* queue,
                         std::optional<TransferEnv> description,
                         int bandwidth, int timeout)
  : XrdJob("TransferJob"), mQueue(queue), mJob(std::move(description)),
    mBandWidth(bandwidth), mTimeOut(timeout)
{
}

void TransferJob::SetRunner(Runner runner)
{
  std::lock_guard<std::mutex> lock(sRunnerMutex);
  sRunner = std::move(runner);
}

void TransferJob::SetExecutor(Executor executor)
{
  std::lock_guard<std::mutex> lock(sRunnerMutex);
  sExecutor = std::move(executor);
}

// The job must have been allocated with new, and the caller must not touch it after this returns.
// An executor takes precedence over a runner. Neither may keep the reference it is given, since
// the object is deleted right after the call.
void TransferJob::DoIt()
{
  Runner runner;
  Executor executor;
  {
    std::lock_guard<std::mutex> lock(sRunnerMutex);
    runner = sRunner;
    executor = sExecutor;
  }

  if (executor) {
    executor(*this);
  } else if (!mDescription) {
    kiv_static_err("msg=\"transfer job without description, job dropped\" "
                   "timeout=%d", mTimeOut);
  } else if (runner) {
    runner(*mDescription, GetBandwidth());
  } else {
    std::string text;
    mDescription->PrintOut(text);
    kiv_static_err("msg=\"transfer execution not available, job dropped\" "
                   "job=\"%s\" timeout=%d", text.c_str(), mTimeOut);
  }

  // Saved before the delete because mQueue is a member. The queue is told last, so its running
  // count still includes this job until the object is gone.
  TransferQueue* queue = mQueue;
  delete this;

  if (queue) {
    queue->DecRunning();
  }
}

// Returns null when the job has no parsed description; otherwise the pointer belongs to out and
// stays valid until out changes. A cap.sym entry wins over env, which is then ignored.
const char* TransferJob::BuildUrl(const char* prefix, std::string& out)
{
  if (!mJob) {
    return nullptr;
  }
  const TransferEnv& env = *mJob;
  auto get = [&](const std::string& k) -> std::string {
    auto it = env.find(prefix + k);
    return it == env.end() ? std::string() : it->second;
  };
  out = get("url");
  if (env.count(std::string(prefix) + "cap.sym")) {
    out += "?cap.sym=" + get("cap.sym") + "&cap.msg=" + get("cap.msg");
  } else {
    std::string e = get("env");
    if (!e.empty()) {
      // The env value carries its separators in escaped form, as a bare "&" would have ended the
      // item in ParseTransferEnv. "a=1_AND_b=2" becomes "a=1&b=2"; if "#AND#" occurs, any "_AND_"
      // is left as it is.
      if (e.find("#AND#") != std::string::npos) {
        ReplaceAll(e, "#AND#", "&");
      } else {
        ReplaceAll(e, "_AND_", "&");
      }
      out += "?" + e;
    }
  }
  return out.c_str();
}

const char* TransferJob::GetSourceUrl()
{
  return BuildUrl("source.", mSourceUrl);
}

const char* TransferJob::GetTargetUrl()
{
  return BuildUrl("target.", mTargetUrl);
}

// Time-based id; its text form has 36 characters plus the terminator, which fits the buffer of 40.
std::string TransferJob::NewUuid()
{
  uuid_t id;
  char text[40];
  uuid_generate_time(id);
  uuid_unparse(id, text);
  return text;
}

std::string TransferJob::BuildStateQuery(int state, const char* logfile,
                                         float progress) const
{
  std::string q = "/?mgm.pcmd=txstate&tx.id=" +
                  std::to_string(static_cast<uint64_t>(mId));
  if (progress != 0 || std::isnan(progress)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.02f", progress);
    q += "&tx.progress=";
    q += buf;
    return q;
  }
  q += "&tx.state=" + std::to_string(state);
  if (logfile) {
    std::ifstream in(logfile, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string b64 = kiv::common::SymKey::Base64Encode(ss.str());
      if (!b64.empty()) {
        q += "&tx.log.b64=" + b64;
      }
    }
  }
  return q;
}

// Answers 0 when sent or skipped, 22 without a manager and -43 when the call fails with err 43,
// which ReportProgress treats as cancellation. Other failures return the call's own code, or -1
// when no call was supplied. The lock spans the call, so the reports of one job go out one at a
// time.
int TransferJob::SendState(int state, const char* logfile, float progress,
                           const std::string& manager, const ManagerCall& call)
{
  std::lock_guard<std::mutex> lock(SendMutex);
  const bool is_state = !(progress != 0 || std::isnan(progress));
  if (is_state) {
    kiv_static_info("txid=%lld state=%s", static_cast<long long>(mId),
                    TransferStateName(state));
  }
  std::string query = BuildStateQuery(state, logfile, progress);

  // Once kDone is recorded, later reports are dropped, progress included. The test precedes the
  // assignment below, so the report that brings kDone itself still goes out.
  if (mLastState == kDone) {
    kiv_static_debug("txid=%lld skipping update - we have already a 'done' state",
                     static_cast<long long>(mId));
    return 0;
  }
  if (is_state) {
    mLastState = state;
  }

  const std::string printable = MaskSecrets(query);
  kiv_static_debug("sending %s", printable.c_str());
  if (manager.empty()) {
    kiv_static_err("don't know our manager");
    return 22;
  }
  int err = 0;
  int rc = call ? call(manager, query, is_state, err) : -1;
  if (rc == 0) {
    kiv_static_debug("send %s to manager %s", printable.c_str(), manager.c_str());
    return 0;
  }
  if (err == 43) {
    return -43;
  }
  kiv_static_err("unable to contact manager %s", manager.c_str());
  return rc;
}

int TransferJob::ReportProgress(float value, const std::string& manager,
                                const ManagerCall& call)
{
  // Zero is filtered because SendState would read it as a state report. The negated comparison
  // also stops NaN, for which every ordering test is false. After a report of 10, a value of 10.9
  // is skipped and 11.5 is sent.
  if (value == 0 || !(std::fabs(value - mLastProgress) > 1.0f)) {
    return 0;
  }
  int rc = SendState(0, nullptr, value, manager, call);
  if (rc == -43) {
    kiv_static_warning("job %lld has been canceled", static_cast<long long>(mId));
    // SendState has already released its own mutex here, so the two locks are never held together
    // on this path.
    std::lock_guard<std::mutex> g(mCancelMutex);
    mCanceled = true;
    return rc;
  }
  mLastProgress = value;
  return rc;
}

// Wraps copy_line in a script that polls once per second until the command ends or $3 seconds have
// passed, then kills what is left. The exit code is 0 if the return file exists and 255 otherwise.
// copy_line must end in the background, or $! would not name it. An old return file is removed
// first, which lets both steps of a plan share one path.
std::string TransferScriptText(const std::string& copy_line)
{
  const std::vector<std::string> lines = {
    "#!/bin/bash",
    "SCRIPTNAME=$0",
    "SOURCE=$1",
    "DEST=$2",
    "TOTALTIME=$3",
    "BANDWIDTH=$4",
    "FILEOUTPUT=$5",
    "FILERETURN=$6",
    "PROGRESS=$7",
    "BEFORE=$(date +%s)",
    "[ -f $FILEOUTPUT ] && rm $FILEOUTPUT",
    "[ -f $FILERETURN ] && rm $FILERETURN",
    "touch $FILEOUTPUT",
    "chown daemon:daemon $FILEOUTPUT",
    copy_line,
    "PID=$!",
    "AFTER=$(date +%s)",
    "DIFFTIME=$(( $AFTER - $BEFORE ))",
    "while kill -0 $PID 2>/dev/null && [[ $DIFFTIME -lt $TOTALTIME ]]; do",
    "sleep 1",
    "AFTER=$(date +%s)",
    "DIFFTIME=$(( $AFTER - $BEFORE ))",
    "done",
    "chown daemon:daemon $FILERETURN 2>/dev/null",
    "if kill -0 $PID 2>/dev/null ",
    "then",
    "kill -9 $PID 2> /dev/null ",
    "fi",
    "if [ -e $FILERETURN ] ",
    "then",
    "exit 0; ",
    "else ",
    "exit 255; ",
    "fi"};
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Fills the plan and writes its files but starts nothing. Paths the caller has to remove are
// collected in cleanup, also when ok is false, since the credential may already be on disk by
// then. The description's values overwrite mBandWidth, mTimeOut, mStreams and mId, so they must be
// read before the command lines are built.
TransferPlan TransferJob::Prepare(const TransferSettings& s)
{
  TransferPlan p;
  const std::string A = s.auth_dir;
  const std::string U = NewUuid();
  // One fresh id names all files of this plan, so jobs that share auth_dir do not overwrite each
  // other's output, marker or scripts.
  p.output_file = A + U;
  p.return_file = A + U + ".ok";
  p.stageout_output_file = A + U + ".stageout";
  p.credential_file = A + "." + U + ".cred";
  p.progress_file = A + "." + U + ".progress";
  p.transfer_script = A + U + ".sh";
  p.stageout_script = A + U + ".stageout.sh";
  mProgressFile = p.progress_file;

  const char* su = GetSourceUrl();
  const char* tu = GetTargetUrl();
  p.source = su ? su : "";
  p.target = tu ? tu : "";

  std::string cred, digest;
  bool have_cred = false, have_digest = false;

  if (mJob) {
    const TransferEnv& env = *mJob;
    auto has = [&](const char* k) { return env.count(k) > 0; };
    auto val = [&](const char* k) { return env.at(k); };
    if (has("tx.noauth")) {
      p.noauth = (val("tx.noauth") == "1");
    }
    if (has("tx.bandwidth")) {
      // atoi of a number beyond int is undefined: read it wide and
      // saturate to int
      const long long bw =
        std::strtoll(val("tx.bandwidth").c_str(), nullptr, 10);
      mBandWidth =
        static_cast<int>(std::clamp<long long>(bw, INT_MIN, INT_MAX));
    }
    if (has("tx.expires")) {
      // strtoll saturates; the difference saturates as well, so any
      // number from the broker gives a time-out between 1 and 86400
      int64_t expires = std::strtoll(val("tx.expires").c_str(), nullptr, 10);
      int64_t now = s.now ? s.now() : static_cast<int64_t>(time(nullptr));
      int64_t left = 0;
      // With expires 1000 and now 400 the time-out is 600. An expiry already past gives 1, and one
      // a week ahead gives 86400.
      if (__builtin_sub_overflow(expires, now, &left)) {
        left = (expires < now) ? INT64_MIN : INT64_MAX;
      }
      if (left > 86400) left = 86400;
      if (left < 1) left = 1;
      mTimeOut = static_cast<int>(left);
    }
    if (has("tx.streams")) {
      const long long wide =
        std::strtoll(val("tx.streams").c_str(), nullptr, 10);
      // The cast to unsigned makes negative numbers huge, so one test covers both ends: -1 and 17
      // become 1, while 0 to 16 are kept.
      unsigned v = static_cast<unsigned>(
        static_cast<int>(std::clamp<long long>(wide, INT_MIN, INT_MAX)));
      mStreams = (v > 16) ? 1 : static_cast<int>(v);
    }
    if (has("tx.id")) {
      mId = std::strtoll(val("tx.id").c_str(), nullptr, 10);
    }
    p.reco = has("tx.layout.reco");
    if (has("tx.auth.cred")) {
      cred = val("tx.auth.cred");
      have_cred = true;
    }
    if (has("tx.auth.digest")) {
      digest = val("tx.auth.digest");
      have_digest = true;
    }
  }

  // Credential into a private file.
  if (have_cred && have_digest) {
    // Each failure in this block leaves krb5 and gsi false. The plan then goes on with the "sss"
    // protocol unless tx.noauth is 1.
    std::optional<std::string> key = s.key_lookup ? s.key_lookup(digest) :
                                     std::nullopt;
    std::string clear;
    if (!key) {
      kiv_static_err("miss the symkey for digest %s", digest.c_str());
    } else if (!s.decrypt || !s.decrypt(*key, cred, clear)) {
      // The encrypted credential is still a credential: log its length only.
      kiv_static_err("cannot decode message <%zu bytes>", cred.size());
    } else {
      std::string_view rest(clear);
      // The prefix selects the authentication method and must be removed before decoding, as ":"
      // is not a Base64 character. Text without a prefix is still written to the file, but no
      // variable points to it.
      if (rest.starts_with("krb5:")) {
        rest.remove_prefix(5);
        p.krb5 = true;
      }
      if (rest.starts_with("gsi:")) {
        rest.remove_prefix(4);
        p.gsi = true;
      }
      std::string decoded;
      if (!kiv::common::SymKey::Base64Decode(rest, decoded) || decoded.empty()) {
        kiv_static_err("unable to base64 decode the credential");
        p.krb5 = p.gsi = false;
      } else {
        int fd = ::open(p.credential_file.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
          kiv_static_err("unable to open credential file %s",
                         p.credential_file.c_str());
          p.krb5 = p.gsi = false;
        } else {
          // Registered as soon as the file exists, so a partly written credential is cleaned up as
          // well.
          p.cleanup.push_back(p.credential_file);
          (void) fchmod(fd, 0600);
          (void) ftruncate(fd, 0);
          ssize_t n = ::write(fd, decoded.data(), decoded.size());
          if (n != static_cast<ssize_t>(decoded.size())) {
            kiv_static_err("unable to write all bytes to %s",
                           p.credential_file.c_str());
            p.krb5 = p.gsi = false;
          }
          ::close(fd);
        }
      }
      // explicit_bzero is used because a plain memset on buffers about to be destroyed may be
      // optimised away.
      explicit_bzero(decoded.data(), decoded.size());
      explicit_bzero(clear.data(), clear.size());
    }
  }

  // Road and the commands of the external tools. They refer to endpoints
  // only through "$SOURCE", "$DEST" and "$8" (the stage file).
  StepEnv s3env;
  // The id and key travel in the environment and not in the arguments. S3_HOSTNAME is set only
  // when the URL names a host; otherwise an inherited value stays in force.
  auto addS3 = [&](const S3Endpoint& ep) {
    if (ep.has_host) {
      s3env.set.emplace_back("S3_HOSTNAME", ep.host);
    }
    s3env.set.emplace_back("S3_SECRET_ACCESS_KEY", ep.secret_key);
    s3env.set.emplace_back("S3_ACCESS_KEY_ID", ep.access_id);
    kiv_static_debug("s3 host=%s id=%s", ep.host.c_str(), ep.access_id.c_str());
  };

  std::string stagein, stageout;

  if (StartsWith(p.target, "root://") || p.target == "/dev/null") {
    if (StartsWith(p.source, "as3://")) {
      S3Endpoint ep = ParseS3Endpoint(p.source);
      p.source = ep.endpoint;
      addS3(ep);
      stagein = "s3 get \"$SOURCE\" |";
    } else if (StartsWith(p.source, "http://") ||
               StartsWith(p.source, "https://")) {
      // --fail: an HTTP error page must not become the file's contents.
      stagein = "curl --fail \"$SOURCE\" |";
    } else if (StartsWith(p.source, "gsiftp://")) {
      stagein = "globus-url-copy \"$SOURCE\" - |";
    } else if (!StartsWith(p.source, "root://")) {
      kiv_static_err("illegal source protocol specified: %s",
                     MaskSecrets(p.source).c_str());
    }
    p.road = stagein.empty() ? TransferRoad::kDirect : TransferRoad::kStageIn;
  } else {
    p.road = TransferRoad::kStageOut;
    // mkstemp overwrites the X characters in place, so it needs a writable, terminated copy of the
    // template.
    std::string tmpl = s.stage_dir + "txjob.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
      kiv_static_err("failed to generate temporary file %s", tmpl.c_str());
      p.ok = false;
      return p;
    }
    ::close(fd);
    p.cleanup.push_back(name.data());
    // The stage file is a second path: the name mkstemp reserved plus the flattened target. Both
    // are registered for removal. This must happen before the S3 branch below cuts p.target down
    // to its endpoint.
    p.stage_file = std::string(name.data()) + FlattenTarget(p.target);
    p.cleanup.push_back(p.stage_file);

    if (StartsWith(p.target, "as3://")) {
      S3Endpoint ep = ParseS3Endpoint(p.target);
      p.target = ep.endpoint;
      addS3(ep);
      stageout = "s3 put \"$DEST\" filename=\"$8\" 2>&1 ";
    } else if (StartsWith(p.target, "http://") ||
               StartsWith(p.target, "https://")) {
      kiv_static_err("illegal target protocol specified: %s [not supported]",
                     MaskSecrets(p.target).c_str());
    } else if (StartsWith(p.target, "gsiftp://")) {
      stageout = "globus-url-copy \"$8\" \"$DEST\"";
    }
    if (stageout.empty()) {
      // Nothing can upload the stage file: the step must fail rather than
      // report an upload that never happened.
      p.stageout_supported = false;
      // The shell command false fails, so the touch behind && never runs and the script exits with
      // 255.
      stageout = "false";
    }
    s3env.unset.push_back("TMPDIR");
  }

  // Copy line of step 1.
  std::string copy;
  const std::string tail = std::string(kCopyTail);
  if (p.road == TransferRoad::kStageIn) {
    // pipefail: a reader that fails half-way must fail the step instead of
    // leaving a short copy that looks complete.
    copy = "set -o pipefail; " + stagein + "kivcp -u daemon -g daemon " +
           (mId ? "-R " : "") +
           "-n -p -O $PROGRESS -t $BANDWIDTH \"-\" \"$DEST\"" + tail;
  } else {
    std::string opts = mId ? "" : (p.reco ? "-c -R " : "-R ");
    copy = "kivcp -u daemon -g daemon " + opts +
           "-n -p -O $PROGRESS -t $BANDWIDTH \"$SOURCE\" \"$DEST\"" + tail;
  }
  p.transfer_script_text = TransferScriptText(copy);
  (void) WriteFile(p.transfer_script, p.transfer_script_text, 0700);
  p.cleanup.push_back(p.transfer_script);

  if (p.road == TransferRoad::kStageOut) {
    p.stageout_script_text = TransferScriptText(stageout + tail);
    (void) WriteFile(p.stageout_script, p.stageout_script_text, 0700);
    p.cleanup.push_back(p.stageout_script);
  }
  p.cleanup.push_back(p.output_file);
  p.cleanup.push_back(p.return_file);
  p.cleanup.push_back(p.progress_file);
  if (p.road == TransferRoad::kStageOut) {
    p.cleanup.push_back(p.stageout_output_file);
  }

  // Credentials and authentication go into the steps' environment.
  StepEnv e1 = s3env, e2 = s3env;
  // tx.noauth overrides everything, then krb5 goes before gsi, and "sss" is the fallback.
  // XrdSecPROTOCOL is removed in the other cases so that an inherited value cannot force a
  // protocol on step 1.
  if (!p.noauth && p.krb5) {
    e1.unset.push_back("XrdSecPROTOCOL");
    e1.set.emplace_back("KRB5CCNAME", p.credential_file);
    e2.set.emplace_back("KRB5CCNAME", p.credential_file);
  } else if (!p.noauth && p.gsi) {
    e1.unset.push_back("XrdSecPROTOCOL");
    e1.set.emplace_back("X509_USER_PROXY", p.credential_file);
    e2.set.emplace_back("X509_USER_PROXY", p.credential_file);
  } else if (!p.noauth) {
    e1.set.emplace_back("XrdSecPROTOCOL", "sss");
    kiv_static_info("no-auth=%d", 0);
  } else {
    e1.unset.push_back("XrdSecPROTOCOL");
    kiv_static_info("no-auth=%d", 1);
  }

  // The order after the script path must match $1 to $7 in TransferScriptText. For a stage-out, $2
  // is the stage file here and the real target in step 2.
  p.step1.argv = {"/bin/bash", p.transfer_script, p.source,
                  p.road == TransferRoad::kStageOut ? p.stage_file : p.target,
                  std::to_string(mTimeOut), std::to_string(mBandWidth),
                  p.output_file, p.return_file, p.progress_file};
  p.step1.env = e1;
  kiv_static_debug("executing transfer/stagein %s", Joined(p.step1.argv).c_str());

  if (p.road == TransferRoad::kStageOut) {
    StepCommand c2;
    // Same positions as step 1 plus the stage file as $8, which the upload commands read. The
    // output file differs, so the log of step 1 survives.
    c2.argv = {"/bin/bash", p.stageout_script, p.source, p.target,
               std::to_string(mTimeOut), std::to_string(mBandWidth),
               p.stageout_output_file, p.return_file, p.progress_file,
               p.stage_file};
    c2.env = e2;
    kiv_static_debug("executing stagout %s", Joined(c2.argv).c_str());
    p.step2 = std::move(c2);
  }

  p.ok = true;
  return p;
}

// Answers the child's pid, or -1 for an empty command or a failed fork. The child leads its own
// process group, which WaitStep relies on. argv[0] must be a path, because execve does not search
// PATH; if it cannot be executed the child exits with 127.
pid_t StartStep(const StepCommand& cmd)
{
  if (cmd.argv.empty()) {
    return -1;
  }
  // Everything the child needs is built before fork: no allocation after it.
  const auto base = kiv::common::SpawnEnvironment::Current();
  std::vector<std::string> envs;
  for (const std::string& entry : base->Entries()) {
    std::string_view kv(entry);
    // Inherited entries named in unset or set are left out and the set entries appended
    // afterwards. Each replaced variable thus occurs once, and a name listed in both ends up set.
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : cmd.env.unset) {
      drop |= (name == u);
    }
    for (const auto& s : cmd.env.set) {
      drop |= (name == s.first);
    }
    if (!drop) {
      envs.emplace_back(kv);
    }
  }
  for (const auto& s : cmd.env.set) {
    envs.push_back(s.first + "=" + s.second);
  }
  // The pointers refer into envs and args, so both vectors must be complete by now; adding an
  // element later could move the strings.
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, since either may run first. Whichever comes first, the
    // group exists before StartStep returns in the parent.
    setpgid(0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, pid);
  }
  return pid;
}

// Polls about every 100 ms until the step ends, stop answers true or the limit passes; a limit of
// 0 or less means none. A finished step wins over stop, and stop over the time-out. status is the
// raw wait status, or -1 if the child could not be reaped.
StepWait WaitStep(pid_t pid, int64_t limit_sec,
                  const std::function<bool()>& stop, int& status,
                  const StepClock& clock)
{
  const auto now = [&clock] {
    return clock ? clock() : std::chrono::steady_clock::now();
  };
  const auto deadline =
    now() + std::chrono::seconds(limit_sec > 0 ? limit_sec : 0);
  StepWait how = StepWait::kEnded;
  status = -1;

  while (true) {
    // Look without reaping: an unreaped leader keeps its pid, and with it
    // the group id, from being given to another process
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Not our child (any more): nothing may be signalled under its id
      return StepWait::kEnded;
    }
    if (info.si_pid == pid) {
      break;
    }
    if (stop && stop()) {
      how = StepWait::kStopped;
      break;
    }
    if (limit_sec > 0 && now() >= deadline) {
      how = StepWait::kTimedOut;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The step is over: no process of its group may go on writing (a second
  // writer of the same target once the transfer is retried)
  ::kill(-pid, SIGKILL);
  // Reaping comes after the group kill, while the pid is still reserved. A leader that had already
  // exited keeps its own exit status despite the signal.
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      return how;
    }
  }
  status = st;
  return how;
}

// Waits without limit or stop check and answers the raw wait status, to be read with WIFEXITED and
// WEXITSTATUS. It is -1 when the step could not be started.
int RunStep(const StepCommand& cmd)
{
  pid_t pid = StartStep(cmd);
  if (pid < 0) {
    return -1;
  }
  int status = -1;
  WaitStep(pid, 0, nullptr, status);
  return status;
}

} // namespace kiv::fst
