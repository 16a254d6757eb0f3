#include "tclient/WriterThread.hh"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace tclient {

namespace {
// Requests handed to one gathered send at most, and their byte budget.
constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxBatchBytes = 1 << 20;

struct InFlight {
  StagedRequest* request;
  size_t written;
};
}  // namespace

WriterThread::WriterThread(Logger* log, ConnectionCore& core, EventFD& shutdownFD)
    : logger(log), connectionCore(core), shutdownEventFD(shutdownFD) {}

WriterThread::~WriterThread() { deactivate(); }

void WriterThread::activate(NetworkStream* stream) {
  connectionCore.setBlockingMode(true);
  thread.reset(&WriterThread::eventLoop, this, stream);
}

void WriterThread::deactivate() {
  thread.stop();
  connectionCore.setBlockingMode(false);
  thread.join();
}

void WriterThread::eventLoop(NetworkStream* networkStream, ThreadAssistant& assistant) {
  pollfd polls[2];
  polls[0].fd = shutdownEventFD.getFD();
  polls[0].events = POLLIN;
  polls[1].fd = networkStream->getFd();
  polls[1].events = POLLOUT;

  const bool gathered = networkStream->canSendGathered();
  bool canWrite = true;
  // Requests taken from the core and not yet taken whole by the stream, in
  // order. A request stays valid in the core's queue until it is answered,
  // which cannot happen before all of its bytes are out.
  std::deque<InFlight> batch;
  size_t batchBytes = 0;
  iovec iov[kMaxBatch];

  auto fail = [&](LinkStatus rc, int err) {
    TCLIENT_LOG(logger, LogLevel::kError,
                "Bad return value from send(): " + std::to_string(rc) + ", errno: " +
                    std::to_string(err) + "," + strerror(err));
    networkStream->shutdown();
  };

  while (!assistant.terminationRequested() && networkStream->ok()) {
    if (!canWrite) {
      polls[0].revents = 0;
      polls[1].revents = 0;
      // Bounded, so that a stop request is seen even when the socket stays
      // full because the peer stopped reading.
      int rpoll = poll(polls, 2, 100);
      if (rpoll < 0 && errno != EINTR) {
        int err = errno;
        TCLIENT_LOG(logger, LogLevel::kError,
                    "error during poll() in WriterThread::eventLoop. errno=" +
                        std::to_string(err) + ":" + strerror(err));
      }
    }

    if (batch.empty()) {
      // Bytes that the stream took earlier but could not yet hand to the
      // socket (TLS) are finished before another request starts.
      if (networkStream->hasPendingOutput()) {
        LinkStatus rc = networkStream->flushPendingOutput();
        if (rc < 0) {
          fail(rc, errno);
          return;
        }
        if (rc == 0) {
          canWrite = false;
          continue;
        }
      }
      StagedRequest* next = connectionCore.getNextToWrite();
      canWrite = true;
      if (next == nullptr) {
        continue;
      }
      if (connectionCore.hasPerfCb()) {
        next->setTimestamp();
      }
      batch.push_back({next, 0});
      batchBytes = next->getLen();
    }

    if (gathered) {
      // Add what has already been staged behind, without waiting for more.
      while (batch.size() < kMaxBatch && batchBytes < kMaxBatchBytes) {
        StagedRequest* more = connectionCore.getNextToWriteIfArrived();
        if (more == nullptr) {
          break;
        }
        if (connectionCore.hasPerfCb()) {
          more->setTimestamp();
        }
        batch.push_back({more, 0});
        batchBytes += more->getLen();
      }
    }

    LinkStatus bytes;
    size_t wanted = 0;
    if (gathered && batch.size() > 1) {
      int count = 0;
      for (const InFlight& f : batch) {
        iov[count].iov_base = const_cast<char*>(f.request->getBuffer() + f.written);
        iov[count].iov_len = f.request->getLen() - f.written;
        wanted += iov[count].iov_len;
        count++;
      }
      bytes = networkStream->sendGathered(iov, count);
    } else {
      InFlight& f = batch.front();
      wanted = f.request->getLen() - f.written;
      bytes = networkStream->send(f.request->getBuffer() + f.written, static_cast<int>(wanted));
    }

    if (bytes < 0) {
      canWrite = false;
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        continue;
      }
      fail(bytes, err);
      return;
    }

    if (static_cast<size_t>(bytes) > wanted) {
      if (logger != nullptr) {
        logger->print(LogLevel::kFatal, __LINE__, __func__,
                      "Wrote more bytes for a request than its length: " +
                          std::to_string(bytes) + ", " + std::to_string(wanted));
      }
      std::abort();
    }

    // Hand the taken bytes to the requests in order; drop the complete ones.
    size_t taken = static_cast<size_t>(bytes);
    while (!batch.empty()) {
      InFlight& f = batch.front();
      size_t rest = f.request->getLen() - f.written;
      if (taken < rest) {
        f.written += taken;
        break;
      }
      taken -= rest;
      batchBytes -= f.request->getLen();
      batch.pop_front();
    }
    // After a short write, wait until the socket takes more.
    canWrite = static_cast<size_t>(bytes) == wanted;
  }
}

}  // namespace tclient
