#pragma once
//------------------------------------------------------------------------------
// Execution of a prepared transfer job: state reports to the manager, the
// progress thread, the one or two steps of the chosen road with
// cancellation, the transfer-log append and the removal of the job's files.
//------------------------------------------------------------------------------
#include "fst/txqueue/TransferJob.hh"

#include <cstdint>
#include <functional>
#include <string>

namespace kiv::fst {

//! Node services the execution relies on.
struct TransferRunSettings {
  TransferSettings prep;            //!< preparation settings
  std::string manager;              //!< manager the reports go to
  //! Current manager, asked per job when set (the node's manager can move)
  std::function<std::string()> current_manager;
  TransferJob::ManagerCall call;    //!< manager call for the reports
  std::string transfer_log;         //!< "kivcp.log" path (empty: none)
  int progress_interval_ms = 1000;  //!< progress file read interval
  //! Time limit of a step of a job without transfer id (no manager can
  //! cancel it); its whole process group is killed once it is passed
  int64_t last_resort_limit_sec = 86400;
  //! Clock of that limit (the steady clock when not set; tests drive it)
  StepClock step_clock;
};

//! How a job ended.
enum class TransferOutcome { kNotRun, kDone, kFailed, kCancelled };

//! Run a job to its end (without deleting it or touching its queue).
TransferOutcome ExecuteTransfer(TransferJob& job, const TransferRunSettings& s);

//! Append a step's output (and on the stage-out road the filtered upload
//! output after a separator line) to the transfer log, under the log lock.
//! @return false when anything could not be appended (reported on stderr)
bool AppendTransferLog(const std::string& log, const std::string& output,
                       const std::string* stageout_output);

//! Install the settings DoIt() uses to run jobs on this node.
void InstallTransferExecution(const TransferRunSettings& s);

} // namespace kiv::fst
