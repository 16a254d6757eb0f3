// Report and error-report threads of the storage service: report lines and
// the node's own error log lines leave the node as broker messages.
#include "fst/storage/ReportThreads.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/StorageService.hh"
#include "fst/utils/ServiceThread.hh"

#include <thread>

namespace kiv::fst {

std::string ReportReceiver(const std::string& default_queue,
                           const std::string& kind)
{
  static const std::string kMgm = "*/mgm";
  const std::string with = "*/" + kind;
  std::string out;
  size_t from = 0;

  while (true) {
    const size_t at = default_queue.find(kMgm, from);

    if (at == std::string::npos) {
      out.append(default_queue, from, std::string::npos);
      return out;
    }

    out.append(default_queue, from, at - from);
    out += with;
    from = at + kMgm.size();
  }
}

bool DrainReportQueue(XrdSysMutex& mutex, std::queue<std::string>& queue,
                      const ReportSendFn& send,
                      const std::function<void(const std::string&)>& log,
                      const std::function<bool(const std::string&)>& skip)
{
  while (true) {
    // Read in place, not copied: only this thread removes texts, and the
    // queue's deque keeps its elements where they are when others add
    const std::string* first = nullptr;
    {
      XrdSysMutexHelper lock(mutex);

      if (queue.empty()) {
        return true;
      }

      first = &queue.front();
    }

    const std::string& text = *first;

    if (log) {
      log(text);
    }

    if (!(skip && skip(text)) && !send(text)) {
      return false;
    }

    // Only this thread removes texts: the first one is still the one sent
    XrdSysMutexHelper lock(mutex);
    queue.pop();
  }
}

ErrorLogCollector::ErrorLogCollector()
{
  auto& lg = kiv::common::gLogging;
  std::lock_guard lock(lg.gMutex);

  for (int p = 0; p <= kLastPriority; ++p) {
    mPosition[p] = lg.gLogCircularIndex[p];
  }
}

size_t ErrorLogCollector::Collect(XrdSysMutex& mutex,
                                  std::queue<std::string>& queue)
{
  auto& lg = kiv::common::gLogging;
  size_t added = 0;

  for (int p = 0; p <= kLastPriority; ++p) {
    uint64_t ring_pos = 0;
    uint64_t ring_size = 0;
    {
      std::lock_guard lock(lg.gMutex);
      ring_pos = lg.gLogCircularIndex[p];
      ring_size = lg.gCircularIndexSize;
    }

    if (ring_pos <= mPosition[p]) {
      continue;
    }

    // Lines older than one ring length were overwritten by newer ones,
    // which are taken at their own positions below
    uint64_t from = mPosition[p];

    if (ring_size && ring_pos - from > ring_size) {
      from = ring_pos - ring_size;
    }

    XrdSysMutexHelper qlock(mutex);

    for (uint64_t i = from; i < ring_pos; ++i) {
      std::string line;
      {
        std::lock_guard lock(lg.gMutex);
        line = lg.gLogMemory[p][i % ring_size];
      }
      queue.push(std::move(line));
      ++added;
    }

    mPosition[p] = ring_pos;
  }

  return added;
}

namespace {

//! Logging identity of the report threads
class ReportLog : public kiv::common::LogId {
public:
  ReportLog() { SetLogId("FstOfsStorage"); }

  void Report(const std::string& text) { kiv_info("%s", text.c_str()); }
  void ReportFailed() { kiv_err("%s", "msg=\"cannot send report broadcast\""); }
  void ErrorReport(const std::string& text)
  {
    kiv_debug("broadcasting errorreport message: %s", text.c_str());
  }
  void ErrorReportFailed()
  {
    kiv_err("%s", "msg=\"cannot send errorreport broadcast\"");
  }
};

} // namespace

void RunReportLoop(XrdSysMutex& mutex, std::queue<std::string>& queue,
                   const ReportLoopOps& ops)
{
  ReportLog log;

  while (ops.running()) {
    if (!DrainReportQueue(mutex, queue, ops.send,
    [&](const std::string & t) { log.Report(t); })) {
      log.ReportFailed();
      ops.sleep(std::chrono::seconds(10));
      continue;
    }

    ops.sleep(std::chrono::seconds(1));
  }
}

void RunErrorReportLoop(ErrorLogCollector& collector, XrdSysMutex& mutex,
                        std::queue<std::string>& queue,
                        const ReportLoopOps& ops)
{
  ReportLog log;

  while (ops.running()) {
    collector.Collect(mutex, queue);

    if (!DrainReportQueue(mutex, queue, ops.send,
    [&](const std::string & t) { log.ErrorReport(t); }, IsNotForBroadcast)) {
      log.ErrorReportFailed();
      ops.sleep(std::chrono::seconds(10));
      continue;
    }

    ops.sleep(std::chrono::seconds(1));
  }
}

//------------------------------------------------------------------------------
// The storage service's threads
//------------------------------------------------------------------------------
namespace {

//! Operations of a report thread of the node: messages of kind through the
//! node's messaging realm, sleeps where the node's stop ends the thread, no
//! end
ReportLoopOps NodeReportOps(const std::string& kind)
{
  const std::string receiver = ReportReceiver(gConfig.FstDefaultReceiverQueue,
                               kind);
  ReportLoopOps ops;
  ops.send = [kind, receiver](const std::string & text) {
    kiv::mq::MessagingRealm* realm = gOFS.mMessagingRealm.get();
    return realm && realm->sendMessage(kind, text, receiver, true).status == 0;
  };
  ops.sleep = [](std::chrono::seconds s) { CancellableSleep(s); };
  ops.running = [] { return true; };
  return ops;
}

} // namespace

void Storage::Report()
{
  RunReportLoop(gOFS.ReportQueueMutex, gOFS.ReportQueue,
                NodeReportOps("report"));
}

void Storage::ErrorReport()
{
  RunErrorReportLoop(mErrorLogCollector, gOFS.ErrorReportQueueMutex,
                     gOFS.ErrorReportQueue, NodeReportOps("errorreport"));
}

void* Storage::StartFsReport(void* storage)
{
  static_cast<Storage*>(storage)->Report();
  return nullptr;
}

void* Storage::StartFsErrorReport(void* storage)
{
  static_cast<Storage*>(storage)->ErrorReport();
  return nullptr;
}

} // namespace kiv::fst
