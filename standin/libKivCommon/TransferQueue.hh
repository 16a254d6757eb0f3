#pragma once
//------------------------------------------------------------------------------
// Shared transfer queue of the common library, as the storage node sees it:
// a first-in first-out list of transfer descriptions named by a queue path.
// The manager side fills it; the node takes descriptions with Get().
//
// Without a back end the queue lives in process memory (Add() stands for the
// manager). With a back end (SharedTransferQueue.hh: the queue as a shared
// object of the message broker) the entries are the back end's.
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
  //! One-line human-readable form for logs: the values of secrets (sealed
  //! credential, capabilities, S3 and authorization keys, also inside
  //! endpoint queries and environments) are replaced by their length
  void PrintOut(std::string& out) const
  {
    static const char* kSecrets[] = {"tx.auth.cred=", "cap.msg=", "cap.sym=",
                                     "s3.key=", "authz=", "tpc.key="
                                    };
    out = mDescription;

    for (const char* name : kSecrets) {
      const std::string k = name;
      size_t pos = 0;

      while ((pos = out.find(k, pos)) != std::string::npos) {
        const size_t from = pos + k.size();

        // a whole key or the last part of one ("source.cap.msg")
        if (pos != 0 && std::string("?&._#=").find(out[pos - 1]) ==
            std::string::npos) {
          pos = from;
          continue;
        }

        size_t end = out.find_first_of("&#", from);
        end = end == std::string::npos ? out.size() : end;
        const std::string mask = "<" + std::to_string(end - from) + " bytes>";
        out.replace(from, end - from, mask);
        pos = from + mask.size();
      }
    }
  }

private:
  std::string mDescription;
};

//! Where the entries of a shared queue are kept
class TransferQueueBackend {
public:
  virtual ~TransferQueueBackend() = default;
  //! Number of queued descriptions
  virtual size_t Size() const = 0;
  //! Remove the next description into out; false when none could be taken
  virtual bool Take(std::string& out) = 0;
  //! Queue one description
  virtual bool Add(const std::string& description) = 0;
};

class TransferQueue {
public:
  explicit TransferQueue(const std::string& queue_path) : mPath(queue_path) {}
  //! Queue whose entries the back end keeps
  TransferQueue(const std::string& queue_path,
                std::unique_ptr<TransferQueueBackend> backend)
    : mPath(queue_path), mBackend(std::move(backend)) {}

  size_t Size() const
  {
    if (mBackend) {
      return mBackend->Size();
    }

    std::lock_guard<std::mutex> lock(mMutex);
    return mJobs.size();
  }

  //! Next description, or an empty owner when the queue is empty
  std::unique_ptr<TransferJob> Get()
  {
    if (mBackend) {
      std::string text;

      if (!mBackend->Take(text)) {
        return nullptr;
      }

      return std::make_unique<TransferJob>(text);
    }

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
    if (mBackend) {
      (void) mBackend->Add(description);
      return;
    }

    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(description);
  }

  const std::string& getQueuePath() const { return mPath; }

private:
  mutable std::mutex mMutex;
  std::deque<std::string> mJobs;
  std::string mPath;
  std::unique_ptr<TransferQueueBackend> mBackend;
};

} // namespace kiv::common
