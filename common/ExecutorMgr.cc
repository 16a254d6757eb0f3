/*
 * Keeps one of two executors in a single variant, and each query or shutdown probes which
 * alternative is held and non-null. A null pointer in either alternative, as after a move, counts
 * as no executor.
 */
#include "common/ExecutorMgr.hh"

#include <thread>

namespace kiv::common {

ExecutorMgr::ExecutorMgr(ExecutorType type, std::size_t n)
{
  switch (type) {
  case ExecutorType::kThreadPool: {
    const auto count = static_cast<std::uint32_t>(n);
    mExecutor = std::make_shared<ThreadPool>(
        count, std::thread::hardware_concurrency(), 10, 12, 10, "default");
    break;
  }
  case ExecutorType::kFollyExecutor:
    mExecutor = std::shared_ptr<kiv::futures::Executor>(
        std::make_shared<kiv::futures::IOThreadPoolExecutor>(n));
    break;
  default:
    break; // no executor: PushTask refuses
  }
}

ExecutorMgr::ExecutorMgr(std::string_view type, std::size_t n)
    : ExecutorMgr(GetExecutorType(type), n)
{
}

std::optional<ExecutorType> ExecutorMgr::GetType() const
{
  // The pointer test is needed because a default-built variant already holds its first
  // alternative, a null Executor pointer; get_if alone would report kFollyExecutor for an unknown
  // type.
  if (auto* f = std::get_if<std::shared_ptr<kiv::futures::Executor>>(&mExecutor);
      f && *f) {
    return ExecutorType::kFollyExecutor;
  }
  if (auto* p = std::get_if<std::shared_ptr<ThreadPool>>(&mExecutor); p && *p) {
    return ExecutorType::kThreadPool;
  }
  return std::nullopt;
}

std::size_t ExecutorMgr::GetThreadCount() const
{
  if (auto* f = std::get_if<std::shared_ptr<kiv::futures::Executor>>(&mExecutor);
      f && *f) {
    // The variant keeps only the Executor base, so the cast recovers the I/O pool to ask for its
    // threads.
    auto* io = dynamic_cast<kiv::futures::IOThreadPoolExecutor*>(f->get());
    return io ? io->numThreads() : 0;
  }
  if (auto* p = std::get_if<std::shared_ptr<ThreadPool>>(&mExecutor); p && *p) {
    return (*p)->GetThreadCount();
  }
  return 0;
}

// Leaves mExecutor set, so GetType still names the executor afterwards; without an executor it
// does nothing.
void ExecutorMgr::Shutdown()
{
  if (auto* f = std::get_if<std::shared_ptr<kiv::futures::Executor>>(&mExecutor);
      f && *f) {
    if (auto* io = dynamic_cast<kiv::futures::IOThreadPoolExecutor*>(f->get())) {
      io->join();
    }
  } else if (auto* p = std::get_if<std::shared_ptr<ThreadPool>>(&mExecutor); p && *p) {
    (*p)->Stop();
  }
}

} // namespace kiv::common
