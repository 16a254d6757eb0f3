// Sends staged requests, in order, over the live connection; runs only while
// a connection is active.
#pragma once

#include "tclient/AssistedThread.hh"
#include "tclient/ConnectionCore.hh"
#include "tclient/EventFD.hh"
#include "tclient/Logger.hh"
#include "tclient/network/NetworkStream.hh"

namespace tclient {

class WriterThread {
public:
  WriterThread(Logger* log, ConnectionCore& core, EventFD& shutdownFD);
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Starts sending on `stream`, which must outlive the run.
  void activate(NetworkStream* stream);
  // Stops and joins the sending thread.
  void deactivate();

private:
  void eventLoop(NetworkStream* networkStream, ThreadAssistant& assistant);

  Logger* logger;
  ConnectionCore& connectionCore;
  EventFD& shutdownEventFD;
  AssistedThread thread;
};

}  // namespace tclient
