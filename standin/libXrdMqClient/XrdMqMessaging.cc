/*
 * Connects a process to its message broker through one shared client and gives access to shared
 * hashes held either by an object manager or by a key-value store. Incoming messages are queued by
 * the client's own reader thread; a second thread here takes them off that queue and passes them
 * to the object manager. Outgoing messages go straight through the client. A hash wrapper settles
 * on its backend when it is constructed, and later reads and writes follow that choice.
 */
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"
#include "tclient/THash.hh"
#include "tclient/Reply.hh"

#include <exception>

XrdMqClient XrdMqMessaging::gMessageClient;

XrdMqMessaging::XrdMqMessaging(const char* url, const char*, bool, bool,
                               XrdMqSharedObjectManager* som)
  : mSom(som)
{
  // a URL the client cannot use makes the object a zombie; an unreachable
  // broker does not (the client keeps connecting)
  if (!url || !gMessageClient.AddBroker(url)) {
    mZombie = true;
    return;
  }

  gMessageClient.Connect();
}

XrdMqMessaging::~XrdMqMessaging()
{
  // The listener runs on this object, so it must be joined before the members go away. The shared
  // client stays connected.
  StopListener();
}

bool XrdMqMessaging::StartListenerThread()
{
  if (mZombie) {
    return false;
  }

  mThread.reset(&XrdMqMessaging::Listen, this);
  return true;
}

void XrdMqMessaging::StopListener()
{
  mThread.join();
}

void XrdMqMessaging::Listen(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    // RecvMessage hands over ownership and returns null at once when the inbox is empty. The pause
    // below therefore happens only on an empty inbox, and a backlog is drained without delay.
    std::unique_ptr<XrdMqMessage> m(gMessageClient.RecvMessage(&assistant));

    if (!m) {
      assistant.wait_for(std::chrono::milliseconds(200));
      continue;
    }

    std::string error;

    if (mSom) {
      mSom->ParseEnvMessage(m.get(), error);
    }
  }
}

namespace kiv::mq {

bool MessagingRealm::getInstanceName(std::string& name) const
{
  if (mTsom) {
    name.clear();
    tclient::TClient* client = mTsom->getTClient();

    if (!client) {
      return false;
    }

    try {
      // Waits for the reply. A missing key or a non-string reply leaves the name empty and so
      // yields false; the local instance name is not used as a fallback.
      tclient::redisReplyPtr reply = client->exec("GET", "kiv-instance-name").get();

      if (reply && reply->type == REDIS_REPLY_STRING) {
        name.assign(reply->str, reply->len);
      }
    } catch (const std::exception&) {
      name.clear();
    }

    return !name.empty();
  }

  name = kiv::common::InstanceName::get();
  return !name.empty();
}

MessagingRealm::Response
MessagingRealm::sendMessage(const std::string& description,
                            const std::string& payload,
                            const std::string& receiver, bool monitor)
{
  Response r;
  XrdMqMessage msg(description.c_str());
  // The body is passed as a C string, so a payload is cut at its first NUL byte.
  msg.SetBody(payload.c_str());

  if (monitor) {
    msg.MarkAsMonitor();
  }

  XrdMqClient* c = mClient ? mClient : &XrdMqMessaging::gMessageClient;
  // Status 0 means the whole line was handed to the socket, not that a receiver got it.
  r.status = c->SendMessage(msg, receiver) ? 0 : -1;
  return r;
}

SharedHashWrapper::SharedHashWrapper(MessagingRealm* realm,
                                     const kiv::common::SharedHashLocator&
                                     locator, bool takeLock, bool create)
  : mRealm(realm)
{
  if (realm && realm->haveTDR()) {
    // the key-value store keeps the hash: nothing to create or lock here
    if (!locator.empty()) {
      mTdrClient = realm->getTSom()->getTClient();
      mTdrKey = TdrHashKey(locator);
    }

    return;
  }

  XrdMqSharedObjectManager* som = realm ? realm->getSom() : nullptr;

  if (!som || locator.empty()) {
    return;
  }

  mSubject = locator.getConfigQueue();

  if (create) {
    som->CreateSharedHash(mSubject, "");
  }

  if (takeLock) {
    // Kept in the member, this shared lock outlives the constructor until releaseLocks or
    // destruction; the other branch holds it only for the lookup.
    mLock = std::shared_lock<std::shared_mutex>(som->HashMutex);
    mHash = som->GetHash(mSubject);
  } else {
    std::shared_lock<std::shared_mutex> l(som->HashMutex);
    mHash = som->GetHash(mSubject);
  }
}

bool SharedHashWrapper::get(const std::string& key, std::string& value)
{
  if (mTdrClient) {
    try {
      tclient::THash hash(*mTdrClient, mTdrKey);
      std::optional<std::string> v = hash.hget(key);

      // A missing field leaves value untouched and returns false, just as a store error does.
      if (!v) {
        return false;
      }

      value = *v;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  return mHash && mHash->Get(key, value);
}

bool SharedHashWrapper::set(const std::string& key, const std::string& value,
                            bool broadcast)
{
  if (mTdrClient) {
    try {
      tclient::THash hash(*mTdrClient, mTdrKey);
      hash.hset(key, value);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  return mHash && mHash->Set(key, value, broadcast);
}

bool SharedHashWrapper::del(const std::string& key, bool broadcast)
{
  if (mTdrClient) {
    try {
      tclient::THash hash(*mTdrClient, mTdrKey);
      return hash.hdel(key);
    } catch (const std::exception&) {
      return false;
    }
  }

  return mHash && mHash->Delete(key, broadcast);
}

std::string SharedHashWrapper::TdrHashKey(const kiv::common::SharedHashLocator&
    locator)
{
  using Type = kiv::common::SharedHashLocator::Type;
  const std::string& name = locator.getName();

  switch (locator.getType()) {
  case Type::kNode:
    return "kiv-hash||node||" + name;

  case Type::kFilesystem: {
    // "/kiv/<host:port>/fst<mount path>" -> "<host:port>||<mount path>"
    const std::string kiv = "/kiv/";
    const size_t fst = name.find("/fst/");

    if (name.compare(0, kiv.size(), kiv) == 0 && fst != std::string::npos &&
        fst > kiv.size()) {
      // For "/kiv/host1:1095/fst/data01", "/fst/" is found at 15, giving "host1:1095" and, from
      // 19, "/data01": the key is "kiv-hash||fs||host1:1095||/data01". An empty host fails the
      // test above and keeps the whole name.
      return "kiv-hash||fs||" + name.substr(kiv.size(), fst - kiv.size()) +
             "||" + name.substr(fst + 4);
    }

    return "kiv-hash||fs||" + name;
  }

  case Type::kSpace:
    return "kiv-hash||space||" + name;

  case Type::kGroup:
    return "kiv-hash||group||" + name;

  case Type::kGlobalConfigHash:
    return "kiv-hash||global||" + name;
  }

  return "kiv-hash||" + name;
}

void SharedHashWrapper::releaseLocks()
{
  // Unlocking a lock that is not owned throws, so the test makes repeated calls harmless.
  if (mLock.owns_lock()) {
    mLock.unlock();
  }
}

} // namespace kiv::mq
