#pragma once
//------------------------------------------------------------------------------
// One copy between a source and a target run by the storage node for a
// transfer queue: endpoints, temporary file names, state reports and the
// preparation of the scripts and step commands around the copy tool.
//
// No endpoint or description value ever becomes shell text: the scripts read
// them from their positional parameters, the steps are started with an
// argument vector, and credentials and S3 keys reach the steps only through
// their environment.
//
// The node's transfer scheduler runs a job by calling DoIt() on a worker
// thread: it hands the description and bandwidth to the installed runner,
// when there is one, and otherwise logs that the copy was not run. Either way
// the job ends by deleting itself and telling its queue (DecRunning).
//------------------------------------------------------------------------------
#include "standin/libKivCommon/TransferQueue.hh"

#include <Xrd/XrdJob.hh>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::fst {

class TransferQueue;

//! Transfer states as the manager's transfer engine numbers them.
enum eTransferState : int {
  kNone = 0, kInserted = 1, kValidated = 2, kScheduled = 3, kRunning = 4,
  kStageIn = 5, kStageOut = 6, kDone = 7, kFailed = 8, kRetry = 9
};

//! Name of a state in log lines ("unknown" for other values).
const char* TransferStateName(int state);

//! Key-value environment of a job description.
using TransferEnv = std::map<std::string, std::string>;

//! Parse "k1=v1&k2=v2" into an environment (later keys win).
TransferEnv ParseTransferEnv(const std::string& text);

//! Environment changes applied to one step's child process only.
struct StepEnv {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

//! One step: run argv (argv[0] is the program path) with env changes.
struct StepCommand {
  std::vector<std::string> argv;
  StepEnv env;
};

//! Parsed "as3://" endpoint.
struct S3Endpoint {
  std::string endpoint;   //!< bucket/object (or the unchanged text)
  std::string host;       //!< empty when none was taken
  bool has_host = false;
  std::string access_id;
  std::string secret_key; //!< never logged
};
S3Endpoint ParseS3Endpoint(const std::string& url);

//! Replace the values of secret keys (capabilities, S3 keys, authz tokens)
//! in a URL or opaque text by their length, for log lines.
std::string MaskSecrets(const std::string& text);

//! Node services the preparation relies on.
struct TransferSettings {
  std::string auth_dir = "/var/kiv/auth/";  //!< used as a plain prefix
  std::string stage_dir = "/var/kiv/stage/";
  //! Symmetric key for a digest, or nullopt when unknown.
  std::function<std::optional<std::string>(const std::string&)> key_lookup;
  //! Decrypt a credential with a key; false on failure.
  std::function<bool(const std::string& key, const std::string& cipher,
                     std::string& clear)> decrypt;
  //! Current time in seconds since the epoch (tests pin it).
  std::function<int64_t()> now;
};

enum class TransferRoad { kDirect, kStageIn, kStageOut };

//! Everything the execution needs after the preparation.
struct TransferPlan {
  bool ok = false;               //!< false: the job ends without running
  TransferRoad road = TransferRoad::kDirect;
  bool noauth = false;
  bool reco = false;
  bool krb5 = false;
  bool gsi = false;
  std::string source;            //!< endpoint after any S3 parsing
  std::string target;
  std::string stage_file;        //!< stage-out road only
  bool stageout_supported = true;
  std::string output_file, return_file, stageout_output_file;
  std::string credential_file, progress_file;
  std::string transfer_script, stageout_script;
  std::string transfer_script_text, stageout_script_text;
  StepCommand step1;
  std::optional<StepCommand> step2;
  //! Files the job created and must remove when it ends.
  std::vector<std::string> cleanup;
};

class TransferJob : public XrdJob {
public:
  //! Runs one description with its bandwidth; replaced by tests
  using Runner = std::function<void(const kiv::common::TransferJob&, uint64_t)>;

  //! Job for a description taken from a shared queue (ownership moves into
  //! the job); its text is parsed into the key-value environment. A
  //! bandwidth above the largest signed 32-bit value is capped there.
  TransferJob(TransferQueue* queue,
              std::unique_ptr<kiv::common::TransferJob> description,
              uint64_t bandwidth, int timeout);

  //! Job for an already parsed environment (nullopt: no description).
  TransferJob(TransferQueue* queue, std::optional<TransferEnv> description,
              int bandwidth, int timeout);
  ~TransferJob() override = default;

  //! Scheduler entry: run the description through the installed runner,
  //! then delete the job and tell its queue. The job must be heap-allocated.
  void DoIt() override;

  //! Bandwidth handed to the runner (mBandWidth, never negative).
  uint64_t GetBandwidth() const
  {
    return mBandWidth > 0 ? static_cast<uint64_t>(mBandWidth) : 0;
  }

  //! Install the process-wide runner (empty: copies are not run)
  static void SetRunner(Runner runner);

  //! Runs the whole job in the node (preparation, steps, reports); when
  //! installed it takes precedence over the runner.
  using Executor = std::function<void(TransferJob&)>;
  static void SetExecutor(Executor executor);

  //! Endpoints from the description ("source.*" / "target.*" keys); null
  //! when the job has no description environment.
  const char* GetSourceUrl();
  const char* GetTargetUrl();

  //! New time-based UUID in its 36-character text form.
  static std::string NewUuid();

  //! Opaque "txstate" query for a state report (progress == 0) or a
  //! progress report; logfile contents travel Base64-encoded.
  std::string BuildStateQuery(int state, const char* logfile, float progress) const;

  //! Manager call: (manager, query, retry, out errno) -> result (0 on
  //! success). With retry the call keeps trying while the manager cannot be
  //! reached, instead of failing at once.
  using ManagerCall =
    std::function<int(const std::string&, const std::string&, bool, int&)>;

  //! Send one report. 22 without manager, -43 when the manager no longer
  //! knows the transfer, 0 on success or when a report after "done" is
  //! dropped, otherwise the call's result. State reports are sent with
  //! retry (a "done" or "failed" lost to a short manager outage would leave
  //! the transfer open at the manager); progress reports without (the next
  //! value replaces a lost one).
  int SendState(int state, const char* logfile, float progress,
                const std::string& manager, const ManagerCall& call);

  //! One progress value read from the progress file: sent when it moved by
  //! more than 1.0 since the last one and is not 0 (a 0 would read as a state
  //! report). -43 marks the job cancelled.
  int ReportProgress(float value, const std::string& manager,
                     const ManagerCall& call);

  //! Read the description keys, write the credential file and the scripts
  //! and compose the step commands.
  TransferPlan Prepare(const TransferSettings& settings);

  // Fields
  TransferQueue* mQueue;
  //! The description as taken from the shared queue (null when the job was
  //! built from an environment).
  std::unique_ptr<kiv::common::TransferJob> mDescription;
  std::optional<TransferEnv> mJob;
  int mBandWidth;
  int mTimeOut;
  int mStreams = 1;
  std::string mSourceUrl;
  std::string mTargetUrl;
  std::string mProgressFile;
  float mLastProgress = 0;
  int mLastState = kNone;
  int64_t mId = 0;
  std::mutex mCancelMutex;
  bool mCanceled = false;
  std::mutex SendMutex;

private:
  const char* BuildUrl(const char* prefix, std::string& out);
};

//! Transfer script text for a given copy line (34 lines).
std::string TransferScriptText(const std::string& copy_line);

//! Start a step in its own process group with its own environment: the
//! process environment (as frozen by SpawnEnvironment::Freeze, when it was
//! called) with the step's settings applied.
//! @return the child's pid (also its process-group id) or -1
pid_t StartStep(const StepCommand& cmd);

//! How the wait for a step ended.
enum class StepWait { kEnded, kStopped, kTimedOut };

//! Clock of a step's time limit.
using StepClock = std::function<std::chrono::steady_clock::time_point()>;

//! Wait for the step whose leader (and process-group id) is pid, polling
//! every 100 ms. stop (when set) is asked between polls and ends the wait;
//! a limit above 0 seconds ends it once passed on clock (the steady clock
//! when clock is not set). However the wait ends, every
//! process left in the step's process group (a copy tool that outlived its
//! script, a child it forked) is killed with SIGKILL while the leader is not
//! yet reaped, so the group id cannot name another process; then the
//! leader is reaped and status is its wait status (-1 when it could not be
//! waited for).
StepWait WaitStep(pid_t pid, int64_t limit_sec,
                  const std::function<bool()>& stop, int& status,
                  const StepClock& clock = {});

//! Start a step and wait for it (no limit); the wait status (or -1). Nothing
//! of the step's process group outlives it.
int RunStep(const StepCommand& cmd);

} // namespace kiv::fst
