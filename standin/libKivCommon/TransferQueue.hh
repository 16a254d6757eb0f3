#pragma once
//------------------------------------------------------------------------------
// Shared transfer queue of the common library, as the storage node sees it:
// a first-in first-out list of transfer descriptions named by a queue path.
// The manager side fills it; the node takes descriptions with Get(). This
// build keeps the queue in process memory (Add() stands for the manager).
//------------------------------------------------------------------------------
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kiv::common {

//! One transfer description: an opaque text (source, target, options)
class TransferJob {
public:
  explicit TransferJob(const std::string& description)
    : mDescription(description) {}

  const std::string& GetDescription() const { return mDescription; }
  //! One-line human-readable form
  void PrintOut(std::string& out) const { out = mDescription; }

private:
  std::string mDescription;
};

class TransferQueue {
public:
  explicit TransferQueue(const std::string& queue_path) : mPath(queue_path) {}

  size_t Size() const
  {
    std::lock_guard<std::mutex> lock(mMutex);
    return mJobs.size();
  }

  //! Next description, or an empty owner when the queue is empty
  std::unique_ptr<TransferJob> Get()
  {
    std::lock_guard<std::mutex> lock(mMutex);

    if (mJobs.empty()) {
      return nullptr;
    }

    auto job = std::make_unique<TransferJob>(mJobs.front());
    mJobs.pop_front();
    return job;
  }

  //! Queue one description
  void Add(const std::string& description)
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(description);
  }

  const std::string& getQueuePath() const { return mPath; }

private:
  mutable std::mutex mMutex;
  std::deque<std::string> mJobs;
  std::string mPath;
};

} // namespace kiv::common
