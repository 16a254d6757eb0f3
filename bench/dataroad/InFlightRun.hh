// Many small files through one XrdCl client with a bounded number of files
// in flight, the way a busy client loads a server: open, write (upload) or
// read (download), close, then the next file. Used by the benchmarks of the
// data road.
#pragma once

#include <XrdCl/XrdClFile.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::bench {

constexpr size_t kFileSize = 4096;

//! Moves a list of files through one client with a bounded number of files
//! in flight. Each file is open, write (upload) or read (download), close;
//! a finished file starts the next one from its callback.
class InFlightRun {
public:
  InFlightRun(const std::vector<std::string>& urls, bool upload,
              size_t inflight)
    : mUrls(urls), mUpload(upload), mInflight(inflight), mFiles(urls.size()),
      mBuffers(urls.size()), mData(urls.size())
  {
    // Each file its own bytes (its number in front), as files of users
    // are: files of equal content would let the disk's file system share
    // the blocks of their equal extended attributes, a case of its own
    const char* env = getenv("KIV_BENCH_SAME_CONTENT");
    const bool same = env && *env == '1';

    for (size_t i = 0; i < mData.size(); ++i) {
      mData[i].assign(kFileSize, 'f');

      if (!same) {
        char head[32];
        snprintf(head, sizeof(head), "%016zx", i);
        mData[i].replace(0, 16, head);
      }
    }
  }

  //! Seconds the whole list took; failures counted in Failures()
  double Run()
  {
    const auto t0 = std::chrono::steady_clock::now();
    const size_t first = std::min(mInflight, mUrls.size());
    mNext = first;

    for (size_t i = 0; i < first; ++i) {
      Start(i);
    }

    std::unique_lock<std::mutex> lock(mMutex);
    mDoneCv.wait(lock, [this] { return mDone == mUrls.size(); });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  size_t Failures() const { return mFailures; }
  const std::string& FirstError() const { return mFirstError; }

private:
  //! One step's completion: calls the step function, then deletes itself
  class Step : public XrdCl::ResponseHandler {
  public:
    Step(InFlightRun* run, size_t idx,
         void (InFlightRun::*next)(size_t, bool, const std::string&))
      : mRun(run), mIdx(idx), mNextStep(next)
    {
    }

    void HandleResponse(XrdCl::XRootDStatus* status,
                        XrdCl::AnyObject* response) override
    {
      const bool ok = status && status->IsOK();
      const std::string why = status ? status->ToString() : "no status";
      delete status;
      delete response;
      (mRun->*mNextStep)(mIdx, ok, why);
      delete this;
    }

  private:
    InFlightRun* mRun;
    size_t mIdx;
    void (InFlightRun::*mNextStep)(size_t, bool, const std::string&);
  };

  void Start(size_t i)
  {
    mFiles[i] = std::make_unique<XrdCl::File>();
    using XrdCl::OpenFlags;
    const auto flags = mUpload ? OpenFlags::Delete : OpenFlags::Read;
    const auto mode =
      mUpload ? (XrdCl::Access::UR | XrdCl::Access::UW) : XrdCl::Access::None;
    auto st = mFiles[i]->Open(mUrls[i], flags, mode,
                              new Step(this, i, &InFlightRun::Opened), 60);

    if (!st.IsOK()) {
      Finish(i, false, "open not sent: " + st.ToString());
    }
  }

  void Opened(size_t i, bool ok, const std::string& why)
  {
    if (!ok) {
      Finish(i, false, "open: " + why);
      return;
    }

    XrdCl::XRootDStatus st;

    if (mUpload) {
      st = mFiles[i]->Write(0, kFileSize, mData[i].data(),
                            new Step(this, i, &InFlightRun::Moved), 60);
    } else {
      mBuffers[i].assign(kFileSize, '\0');
      st = mFiles[i]->Read(0, kFileSize, mBuffers[i].data(),
                           new Step(this, i, &InFlightRun::Moved), 60);
    }

    if (!st.IsOK()) {
      Finish(i, false, "data request not sent: " + st.ToString());
    }
  }

  void Moved(size_t i, bool ok, const std::string& why)
  {
    if (!ok) {
      mFailures++;
      Note("data: " + why);
    }

    auto st = mFiles[i]->Close(new Step(this, i, &InFlightRun::Closed), 60);

    if (!st.IsOK()) {
      Finish(i, false, "close not sent: " + st.ToString());
    }
  }

  void Closed(size_t i, bool ok, const std::string& why)
  {
    if (ok && !mUpload && mBuffers[i] != mData[i]) {
      Finish(i, false, "read back other bytes");
      return;
    }

    Finish(i, ok, ok ? "" : "close: " + why);
  }

  void Note(const std::string& why)
  {
    std::lock_guard<std::mutex> lock(mMutex);

    if (mFirstError.empty()) {
      mFirstError = why;
    }
  }

  void Finish(size_t, bool ok, const std::string& why)
  {
    if (!ok) {
      mFailures++;
      Note(why);
    }

    const size_t next = mNext++;

    if (next < mUrls.size()) {
      Start(next);
    }

    std::lock_guard<std::mutex> lock(mMutex);

    if (++mDone == mUrls.size()) {
      mDoneCv.notify_all();
    }
  }

  const std::vector<std::string>& mUrls;
  const bool mUpload;
  const size_t mInflight;
  std::vector<std::unique_ptr<XrdCl::File>> mFiles;
  std::vector<std::string> mBuffers;
  std::vector<std::string> mData;
  std::atomic<size_t> mNext{0};
  std::atomic<size_t> mFailures{0};
  std::mutex mMutex;
  std::condition_variable mDoneCv;
  size_t mDone = 0;
  std::string mFirstError;
};

//! Files/s of one list, or a negative value after a failure (printed)
inline double FilesPerSecond(const char* what, const std::vector<std::string>& urls,
                      bool upload, size_t inflight)
{
  InFlightRun run(urls, upload, inflight);
  const double secs = run.Run();

  if (run.Failures()) {
    fprintf(stderr, "%s: %zu of %zu files failed, first: %s\n", what,
            run.Failures(), urls.size(), run.FirstError().c_str());
    return -1;
  }

  return urls.size() / secs;
}

} // namespace kiv::bench
