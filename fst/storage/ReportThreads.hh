#pragma once
//------------------------------------------------------------------------------
// The pieces of the storage service's report and error-report threads.
//
// The report thread sends the texts of the node's report queue (close and
// deletion reports) as "report" messages; the error-report thread copies the
// node's own log lines of the four most severe priorities out of the logging
// rings into the error-report queue and sends them as "errorreport" messages.
// A send that fails leaves its text first in the queue: it is tried again,
// in order, so nothing is skipped and nothing is sent twice after success.
//------------------------------------------------------------------------------
#include <XrdSys/XrdSysPthread.hh>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>

namespace kiv::fst {

//! Receiver of a report kind ("report", "errorreport"): the node's default
//! receiver queue with every "*/mgm" replaced by "*/<kind>"
std::string ReportReceiver(const std::string& default_queue,
                           const std::string& kind);

//! Send one text; true when the broker took it
using ReportSendFn = std::function<bool(const std::string& text)>;

//! Send the texts of queue in order until it is empty (true) or a send fails
//! (false; the text stays first in the queue). The mutex is held only to
//! read or remove the first text; before sending, log(text) is called
//! without any lock. A text for which skip answers true is removed without
//! being sent.
bool DrainReportQueue(XrdSysMutex& mutex, std::queue<std::string>& queue,
                      const ReportSendFn& send,
                      const std::function<void(const std::string&)>& log,
                      const std::function<bool(const std::string&)>& skip = {});

//! True for an error-report text that must never leave the node
inline bool IsNotForBroadcast(const std::string& text)
{
  return text.find("[NB]") != std::string::npos;
}

//! Reader of the logging facility's rings of the priorities 0 (EMERG) to
//! 3 (ERROR). It starts at the rings' current positions, so only lines logged
//! after its construction are collected.
class ErrorLogCollector {
public:
  static constexpr int kLastPriority = 3;

  ErrorLogCollector();

  //! Append the lines logged since the last call, per priority in ring
  //! order, to queue (under mutex). When more lines were logged than a ring
  //! holds, the overwritten ones are gone: only the lines still in the ring
  //! are taken, each once. Answers the number of lines appended.
  size_t Collect(XrdSysMutex& mutex, std::queue<std::string>& queue);

private:
  std::array<uint64_t, kLastPriority + 1> mPosition {};
};

//! What a report loop needs from outside: the send, the pause and whether it
//! goes on (for ever on the node; a test ends it)
struct ReportLoopOps {
  ReportSendFn send;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<bool()> running;
};

//! The report thread: drain the report queue, 1 s pause; a refused send is
//! logged ("cannot send report broadcast") and retried after 10 s
void RunReportLoop(XrdSysMutex& mutex, std::queue<std::string>& queue,
                   const ReportLoopOps& ops);

//! The error-report thread: collect new error lines, drain the error-report
//! queue ("[NB]" texts dropped unsent), 1 s pause; a refused send is logged
//! ("cannot send errorreport broadcast") and retried after 10 s
void RunErrorReportLoop(ErrorLogCollector& collector, XrdSysMutex& mutex,
                        std::queue<std::string>& queue,
                        const ReportLoopOps& ops);

} // namespace kiv::fst
