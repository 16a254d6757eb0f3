#include "tclient/WriterThread.hh"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tclient {

namespace {
// Small requests already staged one behind the other are copied into one
// buffer and sent together, up to this many bytes; larger requests are sent
// straight from their own buffers.
constexpr size_t kCoalesceBytes = 64 * 1024;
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

  bool canWrite = true;
  // What is being sent: either the bytes of one large request, sent from
  // its own buffer (it stays valid in the core's queue until answered, which
  // cannot happen before all of it is out), or a writer-owned copy of
  // several small requests. Request objects are only read before their
  // bytes go out: once sent, the store may answer them and the core frees
  // them.
  const char* sending = nullptr;
  size_t length = 0;
  size_t bytesWritten = 0;
  std::string coalesced;
  coalesced.reserve(kCoalesceBytes);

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

    if (sending == nullptr) {
      // Bytes that the stream took earlier but could not yet hand to the
      // socket (TLS) are finished before another request starts.
      if (networkStream->hasPendingOutput()) {
        LinkStatus rc = networkStream->flushPendingOutput();
        if (rc < 0) {
          int err = errno;
          TCLIENT_LOG(logger, LogLevel::kError,
                      "Bad return value from send(): " + std::to_string(rc) +
                          ", errno: " + std::to_string(err) + "," + strerror(err));
          networkStream->shutdown();
          return;
        }
        if (rc == 0) {
          canWrite = false;
          continue;
        }
      }
      StagedRequest* next = connectionCore.getNextToWrite();
      canWrite = true;
      bytesWritten = 0;
      if (next == nullptr) {
        continue;
      }
      if (connectionCore.hasPerfCb()) {
        next->setTimestamp();
      }
      if (next->getLen() >= kCoalesceBytes) {
        sending = next->getBuffer();
        length = next->getLen();
      } else {
        coalesced.assign(next->getBuffer(), next->getLen());
        while (StagedRequest* more =
                   connectionCore.getNextToWriteIfArrived(kCoalesceBytes - coalesced.size())) {
          if (connectionCore.hasPerfCb()) {
            more->setTimestamp();
          }
          coalesced.append(more->getBuffer(), more->getLen());
        }
        sending = coalesced.data();
        length = coalesced.size();
      }
    }

    LinkStatus bytes =
        networkStream->send(sending + bytesWritten, static_cast<int>(length - bytesWritten));
    if (bytes < 0) {
      canWrite = false;
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        continue;
      }
      TCLIENT_LOG(logger, LogLevel::kError,
                  "Bad return value from send(): " + std::to_string(bytes) +
                      ", errno: " + std::to_string(err) + "," + strerror(err));
      networkStream->shutdown();
      return;
    }

    bytesWritten += static_cast<size_t>(bytes);
    if (bytesWritten > length) {
      if (logger != nullptr) {
        logger->print(LogLevel::kFatal, __LINE__, __func__,
                      "Wrote more bytes for a request than its length: " +
                          std::to_string(bytesWritten) + ", " + std::to_string(length));
      }
      std::abort();
    }
    canWrite = (bytesWritten == length);
    if (canWrite) {
      sending = nullptr;
    }
  }
}

}  // namespace tclient
