#pragma once
//------------------------------------------------------------------------------
// Node settings: identity, broker and queues, directories, the current
// manager, the publish interval, start data, and the node's configuration
// queue with the locator of its shared hash. One instance, gConfig. The node
// configuration fills most fields once; the manager and the publish interval
// change later and are guarded by Mutex; the configuration queue is set once.
//------------------------------------------------------------------------------
#include "common/Logging.hh"
#include "fst/utils/ServiceThread.hh"
#include "fst/utils/StringTokenizer.hh"
#include "standin/libKivCommon/SharedHashLocator.hh"

#include <XrdSys/XrdSysPthread.hh>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kiv::fst {

class Config {
public:
  Config() : generator(std::random_device("default")()) {}

  //! Copy of the current manager (host:port), "" while none is known
  std::string GetManager() const
  {
    XrdSysMutexHelper lock(Mutex);
    return Manager;
  }

  //! Replace the current manager
  void SetManager(const std::string& manager)
  {
    XrdSysMutexHelper lock(Mutex);
    Manager = manager;
  }

  //! Wait (1 s polls, no time-out) until the manager is known; a copy of it
  std::string WaitManager() const
  {
    while (true) {
      {
        XrdSysMutexHelper lock(Mutex);

        if (!Manager.empty()) {
          return Manager;
        }
      }
      kiv_static_info("%s", "msg=\"wait for manager info ...\"");
      CancellableSleep(std::chrono::seconds(1));
    }
  }

  //! Publish interval in seconds; values outside 2..3600 give 10
  int getPublishInterval() const
  {
    XrdSysMutexHelper lock(Mutex);
    return (PublishInterval < 2 || PublishInterval > 3600) ? 10 :
           PublishInterval;
  }

  //! Milliseconds drawn from [500 i, 1500 i], i the publish interval (one
  //! caller thread only)
  int getRandomizedPublishInterval()
  {
    const int i = getPublishInterval();
    std::uniform_int_distribution<int> dist(500 * i, 1500 * i);
    return dist(generator);
  }

  //! Set the configuration queue and the node hash locator, once
  void setFstNodeConfigQueue(const std::string& queue)
  {
    std::lock_guard<std::mutex> lock(mConfigQueueMtx);

    if (configQueueInitialized) {
      return;
    }

    FstNodeConfigQueue = queue;
    auto parts = kiv::common::StringTokenizer::split(queue, '/');
    const std::string instance = parts.size() > 1 ? parts[1] : "";
    const std::string name = parts.size() > 3 ? parts[3] : "";

    if (parts.size() < 4) {
      kiv_static_err("msg=\"config queue with fewer than four parts\" "
                     "queue=\"%s\"", queue.c_str());
    }

    kiv::common::InstanceName::set(instance);
    mNodeHashLocator = kiv::common::SharedHashLocator(instance,
                       kiv::common::SharedHashLocator::Type::kNode, name);
    configQueueInitialized = true;
  }

  //! The configuration queue; when blocking, wait (2 s polls) until known
  std::string getFstNodeConfigQueue(const std::string& location = "",
                                    bool blocking = true)
  {
    while (blocking && !configQueueInitialized) {
      kiv_static_info("msg=\"waiting for config queue in %s ...\"",
                      location.c_str());
      CancellableSleep(std::chrono::seconds(2));
    }

    std::lock_guard<std::mutex> lock(mConfigQueueMtx);
    return FstNodeConfigQueue;
  }

  //! Locator of the node's shared hash; empty while the queue is unknown
  //! and blocking is false
  kiv::common::SharedHashLocator getNodeHashLocator(const std::string&
      location = "", bool blocking = true)
  {
    while (blocking && !configQueueInitialized) {
      CancellableSleep(std::chrono::seconds(2));
      kiv_static_info("Waiting for config queue in %s ... ", location.c_str());
    }

    if (!configQueueInitialized) {
      return kiv::common::SharedHashLocator();
    }

    return mNodeHashLocator;
  }

  bool autoBoot {false};
  std::string FstMetaLogDir;
  std::string FstAuthDir;
  std::string FstOfsBrokerUrl;
  std::string FstDefaultReceiverQueue;
  std::string FstQueue;
  std::string FstQueueWildcard;
  std::string FstGwQueueWildcard;
  std::string FstConfigQueueWildcard;
  std::string FstHostPort;
  std::string Manager;
  std::string KernelVersion;
  std::string ProtoWFEndpoint;
  std::string ProtoWFResource;
  int PublishInterval {10};
  std::string StartDate;
  std::string KeyTabAdler;
  mutable XrdSysMutex Mutex;

private:
  std::mutex mConfigQueueMtx;
  std::string FstNodeConfigQueue;
  std::atomic<bool> configQueueInitialized {false};
  kiv::common::SharedHashLocator mNodeHashLocator;
  std::mt19937 generator;
};

extern Config gConfig;

} // namespace kiv::fst
