#pragma once
//------------------------------------------------------------------------------
// Messaging base with its listener thread, the process-wide message client,
// the messaging realm and the shared-hash wrapper.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"
#include "standin/libKivCommon/SharedHashLocator.hh"
#include "standin/libXrdMqClient/XrdMqClient.hh"
#include "standin/libXrdMqClient/XrdMqSharedObject.hh"

#include <string>

namespace tclient {
class SharedManager;
class TClient;
}

class XrdMqMessaging {
public:
  XrdMqMessaging(const char* url, const char* defaultreceiverqueue,
                 bool advisorystatus, bool advisoryquery,
                 XrdMqSharedObjectManager* som);
  virtual ~XrdMqMessaging();

  //! Start the thread running Listen; false when it cannot run
  bool StartListenerThread();
  void StopListener();
  virtual void Listen(ThreadAssistant& assistant);
  bool IsZombie() const { return mZombie; }

  static XrdMqClient gMessageClient;

protected:
  XrdMqSharedObjectManager* mSom;
  bool mZombie {false};
  AssistedThread mThread;
};

namespace kiv::mq {

class MessagingRealm {
public:
  struct Response {
    int status {-1};
    std::string response;
  };

  MessagingRealm(XrdMqSharedObjectManager* som,
                 XrdMqSharedObjectChangeNotifier* notifier,
                 XrdMqClient* client, tclient::SharedManager* tsom)
    : mSom(som), mNotifier(notifier), mClient(client), mTsom(tsom) {}

  bool haveTDR() const { return mTsom != nullptr; }
  tclient::SharedManager* getTSom() const { return mTsom; }
  XrdMqSharedObjectManager* getSom() const { return mSom; }
  XrdMqSharedObjectChangeNotifier* getChangeNotifier() const { return mNotifier; }
  //! Instance name; false while it is unknown. On the key-value realm it is
  //! the store's string key "kiv-instance-name" (docs/formats.md).
  bool getInstanceName(std::string& name) const;
  Response sendMessage(const std::string& description,
                       const std::string& payload, const std::string& receiver,
                       bool monitor = false);

private:
  XrdMqSharedObjectManager* mSom;
  XrdMqSharedObjectChangeNotifier* mNotifier;
  XrdMqClient* mClient;
  tclient::SharedManager* mTsom;
};

//! Access to one shared hash named by a locator (its config queue path).
//! On the key-value realm the hash is the store's hash TdrHashKey(locator)
//! (docs/formats.md); a read that fails reads as absent, a write that fails
//! gives false.
class SharedHashWrapper {
public:
  SharedHashWrapper(MessagingRealm* realm,
                    const kiv::common::SharedHashLocator& locator,
                    bool takeLock = true, bool create = true);
  ~SharedHashWrapper() { releaseLocks(); }

  bool get(const std::string& key, std::string& value);
  bool set(const std::string& key, const std::string& value,
           bool broadcast = true);
  //! Remove a key; false when it was absent or could not be removed
  bool del(const std::string& key, bool broadcast = true);
  void releaseLocks();

  //! Key of a shared hash in the key-value store: "kiv-hash||node||<name>",
  //! "kiv-hash||fs||<host:port>||<mount path>" (a file-system name given as
  //! its queue path "/kiv/<host:port>/fst<mount path>" is converted),
  //! "kiv-hash||space||<name>", "kiv-hash||group||<name>",
  //! "kiv-hash||global||<name>"
  static std::string TdrHashKey(const kiv::common::SharedHashLocator& locator);

private:
  MessagingRealm* mRealm;
  std::string mSubject;
  std::shared_lock<std::shared_mutex> mLock;
  XrdMqSharedHash* mHash {nullptr};
  tclient::TClient* mTdrClient {nullptr};
  std::string mTdrKey;
};

} // namespace kiv::mq
