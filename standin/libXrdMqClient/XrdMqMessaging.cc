#include "standin/libXrdMqClient/XrdMqMessaging.hh"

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
  msg.SetBody(payload.c_str());

  if (monitor) {
    msg.MarkAsMonitor();
  }

  XrdMqClient* c = mClient ? mClient : &XrdMqMessaging::gMessageClient;
  r.status = c->SendMessage(msg, receiver) ? 0 : -1;
  return r;
}

SharedHashWrapper::SharedHashWrapper(MessagingRealm* realm,
                                     const kiv::common::SharedHashLocator&
                                     locator, bool takeLock, bool create)
  : mRealm(realm)
{
  XrdMqSharedObjectManager* som = realm ? realm->getSom() : nullptr;

  if (!som || locator.empty()) {
    return;
  }

  mSubject = locator.getConfigQueue();

  if (create) {
    som->CreateSharedHash(mSubject, "");
  }

  if (takeLock) {
    mLock = std::shared_lock<std::shared_mutex>(som->HashMutex);
    mHash = som->GetHash(mSubject);
  } else {
    std::shared_lock<std::shared_mutex> l(som->HashMutex);
    mHash = som->GetHash(mSubject);
  }
}

bool SharedHashWrapper::get(const std::string& key, std::string& value)
{
  return mHash && mHash->Get(key, value);
}

bool SharedHashWrapper::set(const std::string& key, const std::string& value,
                            bool broadcast)
{
  return mHash && mHash->Set(key, value, broadcast);
}

void SharedHashWrapper::releaseLocks()
{
  if (mLock.owns_lock()) {
    mLock.unlock();
  }
}

} // namespace kiv::mq
