#pragma once
//------------------------------------------------------------------------------
// Shared hashes and queues mirrored from the broker, their manager, the
// change notifier and the shared-object dumper.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class XrdMqClient;
class XrdMqMessage;
class XrdMqSharedObjectManager;

//! Key-to-text map named by a subject
class XrdMqSharedHash {
public:
  XrdMqSharedHash(XrdMqSharedObjectManager* som, const std::string& subject,
                  const std::string& broadcastQueue)
    : mSom(som), mSubject(subject), mBroadcastQueue(broadcastQueue) {}
  virtual ~XrdMqSharedHash() = default;

  //! Ask the broker to send the object's current contents to queue; false
  //! when the request could not be sent
  bool BroadcastRequest(const std::string& queue);
  //! Set a key; with broadcast the change is published to the broker
  bool Set(const std::string& key, const std::string& value,
           bool broadcast = true);
  bool Delete(const std::string& key, bool broadcast = true);
  //! Value of key, empty when absent
  std::string Get(const std::string& key) const;
  bool Get(const std::string& key, std::string& value) const;
  std::map<std::string, std::string> Contents() const;
  //! Number of keys
  size_t Size() const;
  //! Remove key and hand out its value (a queue entry taken by this node);
  //! with broadcast the removal is published. False when key is absent; a
  //! publication that cannot be sent leaves the entry taken here.
  bool Take(const std::string& key, std::string& value, bool broadcast);
  const std::string& GetSubject() const { return mSubject; }

  //! Apply an update received from the broker (no publication)
  void ApplyRemote(const std::string& key, const std::string* value);

private:
  XrdMqSharedObjectManager* mSom;
  std::string mSubject;
  std::string mBroadcastQueue;
  mutable std::mutex mMtx;
  std::map<std::string, std::string> mStore;
};

//! Shared queue: a shared hash whose keys are its entries
class XrdMqSharedQueue : public XrdMqSharedHash {
public:
  using XrdMqSharedHash::XrdMqSharedHash;
};

//! Change notifications of shared objects
class XrdMqSharedObjectChangeNotifier {
public:
  enum notification_t { kMqSubjectCreation = 0, kMqSubjectDeletion = 1,
                        kMqSubjectModification = 2,
                        kMqSubjectKeyDeletion = 3 };

  struct Notification {
    std::string mSubject;
    notification_t mType;
  };

  //! One named subscriber: notifications queue up in NotificationSubjects
  struct Subscriber {
    explicit Subscriber(const std::string& name) : mName(name) {}
    std::string mName;
    std::mutex mSubjMtx;
    std::deque<Notification> NotificationSubjects;
    std::counting_semaphore<1 << 30> mSubjSem {0};
    // what the subscriber follows, per type
    std::set<std::string> mKeys[4];
    std::vector<std::regex> mRegex[4];
    bool mNotify {false};
  };

  //! Subscriber bound to the calling thread
  static thread_local Subscriber* tlSubscriber;

  XrdMqSharedObjectChangeNotifier() = default;
  ~XrdMqSharedObjectChangeNotifier() { Stop(); }

  //! Bind the calling thread to the subscriber of that name (created once)
  Subscriber* BindCurrentThread(const std::string& name);
  //! Notifications start flowing to the calling thread's subscriber
  bool StartNotifyCurrentThread();
  bool SubscribesToKey(const std::string& subscriber, const std::string& key,
                       notification_t type);
  bool SubscribesToSubjectRegex(const std::string& subscriber,
                                const std::string& regex, notification_t type);

  //! Start the dispatch thread for the given manager
  bool Start(XrdMqSharedObjectManager* som);
  void Stop();

  //! Queue one change for dispatch (called by the manager)
  void Post(const std::string& subject, const std::string& key,
            notification_t type);

private:
  void Dispatch(ThreadAssistant& assistant);

  std::mutex mMtx;
  std::map<std::string, std::unique_ptr<Subscriber>> mSubscribers;
  std::mutex mQueueMtx;
  std::condition_variable mQueueCv;
  std::deque<std::tuple<std::string, std::string, notification_t>> mQueue;
  AssistedThread mThread;
};

class XrdMqSharedObjectManager {
public:
  XrdMqSharedObjectManager() = default;
  ~XrdMqSharedObjectManager();

  //! Message client used to publish (the process-wide one by default)
  void SetClient(XrdMqClient* client) { mClient = client; }
  XrdMqClient* GetClient() const;

  bool CreateSharedHash(const std::string& subject,
                        const std::string& broadcastQueue);
  bool CreateSharedQueue(const std::string& subject,
                         const std::string& broadcastQueue);
  //! Remove a shared hash or queue (subject deletion); false when absent
  bool DeleteSharedHash(const std::string& subject);
  //! Lookups; call with HashMutex held for reading
  XrdMqSharedHash* GetHash(const std::string& subject);
  XrdMqSharedQueue* GetQueue(const std::string& subject);

  //! Changes between these two calls are one batch (applied as they come)
  bool OpenMuxTransaction(const char* type = "hash",
                          const char* broadcastQueue = nullptr);
  bool CloseMuxTransaction();

  //! Apply a shared-object update message; false with error set when the
  //! message is not one ("no subject in message body" for command messages)
  bool ParseEnvMessage(XrdMqMessage* message, std::string& error);

  //! Write all objects to file now and every 10 seconds until destruction;
  //! the file is created with mode 0600 and the key "symkey" is written as
  //! "<hidden>"
  bool StartDumper(const std::string& file);
  //! One dump of all objects to file; false when it could not be written
  bool DumpToFile(const std::string& file);

  void EnableQueue(bool on = true) { mEnableQueue = on; }
  void SetAutoReplyQueue(const char* queue) { mAutoReplyQueue = queue; }
  void SetDebug(bool on) { sDebug = on; }
  void SetNotifier(XrdMqSharedObjectChangeNotifier* n) { mNotifier = n; }
  void Notify(const std::string& subject, const std::string& key, int type);

  std::shared_mutex HashMutex;
  static bool sDebug;

private:
  void Dumper(ThreadAssistant& assistant);

  XrdMqClient* mClient {nullptr};
  XrdMqSharedObjectChangeNotifier* mNotifier {nullptr};
  std::map<std::string, std::unique_ptr<XrdMqSharedHash>> mHashes;
  bool mEnableQueue {false};
  std::string mAutoReplyQueue;
  std::string mDumpFile;
  AssistedThread mDumper;
};
