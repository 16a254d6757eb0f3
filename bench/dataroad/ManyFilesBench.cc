// Many 4 KiB files through one XRootD client process, the way a busy client
// loads a server: one XrdCl client with a fixed number of files in flight
// (open, write or read, close, then the next file), first uploaded, then
// read back. The storage node (every upload committed to the scripted
// manager) and a stock xrootd without plug-in serving a directory on the
// same disk are measured in the same run; prints files/s of both and the
// node/stock ratios.
//
// Usage: kiv_dataroad_files_bench [files, default 2000] [in flight, default
// 32] [rounds, default 2]. Needs root (the servers run as uid 2).
#include "bench/dataroad/StockXrootd.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"

#include <XrdCl/XrdClFile.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kiv::bench::StockServer;
using kiv::test::DataRoadNode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileSize = 4096;

//! Moves a list of files through one client with a bounded number of files
//! in flight. Each file is open, write (upload) or read (download), close;
//! a finished file starts the next one from its callback.
class InFlightRun {
public:
  InFlightRun(const std::vector<std::string>& urls, bool upload,
              size_t inflight)
    : mUrls(urls), mUpload(upload), mInflight(inflight), mFiles(urls.size()),
      mBuffers(urls.size()), mData(kFileSize, 'f')
  {
  }

  //! Seconds the whole list took; failures counted in Failures()
  double Run()
  {
    const auto t0 = Clock::now();
    const size_t first = std::min(mInflight, mUrls.size());
    mNext = first;

    for (size_t i = 0; i < first; ++i) {
      Start(i);
    }

    std::unique_lock<std::mutex> lock(mMutex);
    mDoneCv.wait(lock, [this] { return mDone == mUrls.size(); });
    return std::chrono::duration<double>(Clock::now() - t0).count();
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
      st = mFiles[i]->Write(0, kFileSize, mData.data(),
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
    if (ok && !mUpload && mBuffers[i] != mData) {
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
  const std::string mData;
  std::atomic<size_t> mNext{0};
  std::atomic<size_t> mFailures{0};
  std::mutex mMutex;
  std::condition_variable mDoneCv;
  size_t mDone = 0;
  std::string mFirstError;
};

//! Files/s of one list, or a negative value after a failure (printed)
double FilesPerSecond(const char* what, const std::vector<std::string>& urls,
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

} // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned long nfiles = argc > 1 ? std::stoul(argv[1]) : 2000;
  const unsigned long inflight = argc > 2 ? std::stoul(argv[2]) : 32;
  const unsigned long rounds = argc > 3 ? std::stoul(argv[3]) : 2;

  if (geteuid() != 0) {
    fprintf(stderr, "needs root (the servers run as uid 2)\n");
    return 2;
  }

  DataRoadNode node;
  const std::string err = node.Start();

  if (!err.empty()) {
    fprintf(stderr, "node not ready: %s\n%s\n", err.c_str(),
            node.mNode.Output().c_str());
    return 1;
  }

  // the stock server serves a directory beside the node's file system
  const std::string stockDir = node.mNode.Dir() + "/stock";
  mkdir(stockDir.c_str(), 0755);
  const std::string stockData = node.mRoot + "/stock";
  mkdir(stockData.c_str(), 0755);
  chown(stockData.c_str(), 2, 2);
  StockServer stock(stockDir);

  if (!stock.Start()) {
    fprintf(stderr, "stock xrootd did not start\n");
    return 1;
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("nproc=%u load=%.2f %.2f %.2f files=%lu x 4 KiB, %lu in flight, one "
         "XrdCl client\n",
         std::thread::hardware_concurrency(), load[0], load[1], load[2], nfiles,
         inflight);
  // The better of the rounds counts; each round uses new file names so every
  // upload creates (and, at the node, commits) a new file
  double best[4] = {0, 0, 0, 0};

  for (unsigned long round = 0; round < rounds; ++round) {
    std::vector<std::string> stockUrls, nodeUp, nodeDown;

    for (unsigned long i = 0; i < nfiles; ++i) {
      const uint64_t fid = 0x300000 + round * nfiles + i;
      stockUrls.push_back(stock.Url(stockData + "/m" + std::to_string(fid)));
      // capabilities are sealed before the clock starts, as a manager
      // would have handed them out
      nodeUp.push_back(node.Url(fid, node.Cap(fid, "create")));
      nodeDown.push_back(node.Url(fid, node.Cap(fid, "read")));
    }

    const double r[4] = {
      FilesPerSecond("stock upload", stockUrls, true, inflight),
      FilesPerSecond("node upload", nodeUp, true, inflight),
      FilesPerSecond("stock download", stockUrls, false, inflight),
      FilesPerSecond("node download", nodeDown, false, inflight)};

    for (int k = 0; k < 4; ++k) {
      if (r[k] < 0) {
        return 1;
      }

      best[k] = std::max(best[k], r[k]);
    }

    printf("round %lu: upload stock %.0f node %.0f files/s (%.2f)  download "
           "stock %.0f node %.0f files/s (%.2f)\n",
           round + 1, r[0], r[1], r[1] / r[0], r[2], r[3], r[3] / r[2]);
  }

  printf("small upload:   stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n",
         best[0], best[1], best[1] / best[0]);
  printf("small download: stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n",
         best[2], best[3], best[3] / best[2]);
  return 0;
}
