/*
 * Keeps named key-to-text maps in memory in step with a message broker and tells subscribed
 * threads about changes. A local change goes into the map first, then to the notifier's queue,
 * then, when asked, to the broker; an update from the broker enters through ParseEnvMessage and
 * takes the same path without being published again. One dispatch thread drains the queue and
 * hands each change to the matching subscribers. HashMutex guards the set of objects, while each
 * hash guards its own contents with its own mutex. A second thread periodically writes all objects
 * to a file.
 */
#include "standin/libXrdMqClient/XrdMqSharedObject.hh"
#include "standin/libXrdMqClient/XrdMqClient.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool XrdMqSharedObjectManager::sDebug = false;
// Starts out null in each thread, so a thread has to call BindCurrentThread before
// StartNotifyCurrentThread can succeed.
thread_local XrdMqSharedObjectChangeNotifier::Subscriber*
XrdMqSharedObjectChangeNotifier::tlSubscriber = nullptr;

//------------------------------------------------------------------------------
// Shared hash
//------------------------------------------------------------------------------
bool XrdMqSharedHash::BroadcastRequest(const std::string& queue)
{
  (void) queue; // the loopback broker answers on the requesting connection
  XrdMqClient* c = mSom ? mSom->GetClient() : nullptr;
  return c && c->Subscribe(mSubject);
}

// The value is stored before anything is sent, so false means only that the publication failed:
// the new value is already visible here. The lock covers just the map write, so neither the
// notifier nor the broker client runs under it.
bool XrdMqSharedHash::Set(const std::string& key, const std::string& value,
                          bool broadcast)
{
  {
    std::lock_guard<std::mutex> lock(mMtx);
    mStore[key] = value;
  }

  if (mSom) {
    mSom->Notify(mSubject, key,
                 XrdMqSharedObjectChangeNotifier::kMqSubjectModification);
  }

  if (broadcast && mSom) {
    XrdMqClient* c = mSom->GetClient();
    return c && c->PublishSet(mSubject, key, value);
  }

  return true;
}

// False has two meanings: the key was absent and nothing happened, or the key is gone here but its
// removal could not be published.
bool XrdMqSharedHash::Delete(const std::string& key, bool broadcast)
{
  {
    std::lock_guard<std::mutex> lock(mMtx);

    if (!mStore.erase(key)) {
      return false;
    }
  }

  if (mSom) {
    mSom->Notify(mSubject, key,
                 XrdMqSharedObjectChangeNotifier::kMqSubjectKeyDeletion);
  }

  if (broadcast && mSom) {
    XrdMqClient* c = mSom->GetClient();
    return c && c->PublishDelete(mSubject, key);
  }

  return true;
}

std::string XrdMqSharedHash::Get(const std::string& key) const
{
  std::string v;
  Get(key, v);
  return v;
}

// An absent key leaves value untouched, which is why the one-argument Get returns an empty string
// for it.
bool XrdMqSharedHash::Get(const std::string& key, std::string& value) const
{
  std::lock_guard<std::mutex> lock(mMtx);
  auto it = mStore.find(key);

  if (it == mStore.end()) {
    return false;
  }

  value = it->second;
  return true;
}

std::map<std::string, std::string> XrdMqSharedHash::Contents() const
{
  std::lock_guard<std::mutex> lock(mMtx);
  return mStore;
}

size_t XrdMqSharedHash::Size() const
{
  std::lock_guard<std::mutex> lock(mMtx);
  return mStore.size();
}

bool XrdMqSharedHash::Take(const std::string& key, std::string& value,
                           bool broadcast)
{
  {
    // Lookup and removal share one lock, so when two threads take the same key, one gets the value
    // and the other gets false.
    std::lock_guard<std::mutex> lock(mMtx);
    auto it = mStore.find(key);

    if (it == mStore.end()) {
      return false;
    }

    value = std::move(it->second);
    mStore.erase(it);
  }

  if (mSom) {
    mSom->Notify(mSubject, key,
                 XrdMqSharedObjectChangeNotifier::kMqSubjectKeyDeletion);
  }

  if (broadcast && mSom) {
    XrdMqClient* c = mSom->GetClient();

    if (c) {
      (void) c->PublishDelete(mSubject, key);
    }
  }

  return true;
}

void XrdMqSharedHash::ApplyRemote(const std::string& key,
                                  const std::string* value)
{
  // A null value stands for a removed key. Passing false for broadcast keeps an update from the
  // broker from being sent back to it; local subscribers are still notified.
  if (value) {
    Set(key, *value, false);
  } else {
    Delete(key, false);
  }
}

//------------------------------------------------------------------------------
// Change notifier
//------------------------------------------------------------------------------
XrdMqSharedObjectChangeNotifier::Subscriber*
XrdMqSharedObjectChangeNotifier::BindCurrentThread(const std::string& name)
{
  std::lock_guard<std::mutex> lock(mMtx);
  // The map owns the subscriber through a pointer, so its address stays the same as more names are
  // added. Threads binding the same name share one subscriber and its queue.
  auto& s = mSubscribers[name];

  if (!s) {
    s = std::make_unique<Subscriber>(name);
  }

  tlSubscriber = s.get();
  return tlSubscriber;
}

bool XrdMqSharedObjectChangeNotifier::StartNotifyCurrentThread()
{
  if (!tlSubscriber) {
    return false;
  }

  // Dispatch reads mNotify under the same mutex.
  std::lock_guard<std::mutex> lock(mMtx);
  tlSubscriber->mNotify = true;
  return true;
}

bool XrdMqSharedObjectChangeNotifier::SubscribesToKey(
  const std::string& subscriber, const std::string& key, notification_t type)
{
  std::lock_guard<std::mutex> lock(mMtx);
  auto it = mSubscribers.find(subscriber);

  // The subscriber must have been bound before. The range check protects the index into the arrays
  // of four sets, one per notification type.
  if (it == mSubscribers.end() || type < 0 || type > 3) {
    return false;
  }

  it->second->mKeys[type].insert(key);
  return true;
}

bool XrdMqSharedObjectChangeNotifier::SubscribesToSubjectRegex(
  const std::string& subscriber, const std::string& regex, notification_t type)
{
  std::lock_guard<std::mutex> lock(mMtx);
  auto it = mSubscribers.find(subscriber);

  if (it == mSubscribers.end() || type < 0 || type > 3) {
    return false;
  }

  try {
    // A pattern that does not compile throws here, before anything is added, so the subscriber's
    // existing patterns stay as they were.
    it->second->mRegex[type].emplace_back(regex);
  } catch (const std::regex_error&) {
    return false;
  }

  return true;
}

bool XrdMqSharedObjectChangeNotifier::Start(XrdMqSharedObjectManager* som)
{
  if (!som) {
    return false;
  }

  som->SetNotifier(this);
  mThread.reset(&XrdMqSharedObjectChangeNotifier::Dispatch, this);
  return true;
}

void XrdMqSharedObjectChangeNotifier::Stop()
{
  // The wait in Dispatch only looks for queued items, so with an empty queue the loop notices the
  // stop request when its 500 ms limit runs out; join can take that long.
  mThread.stop();
  mQueueCv.notify_all();
  mThread.join();
}

void XrdMqSharedObjectChangeNotifier::Post(const std::string& subject,
    const std::string& key, notification_t type)
{
  {
    // The queue has its own mutex, so a thread reporting a change does not wait while Dispatch
    // matches patterns under mMtx.
    std::lock_guard<std::mutex> lock(mQueueMtx);
    mQueue.emplace_back(subject, key, type);
  }
  mQueueCv.notify_one();
}

void XrdMqSharedObjectChangeNotifier::Dispatch(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    std::tuple<std::string, std::string, notification_t> item;
    {
      std::unique_lock<std::mutex> lock(mQueueMtx);
      mQueueCv.wait_for(lock, std::chrono::milliseconds(500),
                        [&] { return !mQueue.empty(); });

      // A timeout with nothing queued goes back to the loop condition, which is where a stop
      // request is seen. Changes still queued at that point are not delivered.
      if (mQueue.empty()) {
        continue;
      }

      item = std::move(mQueue.front());
      mQueue.pop_front();
    }
    const auto& [subject, key, type] = item;
    // a key change carries "<subject>;<key>", other changes the subject
    const std::string text = (type == kMqSubjectModification ||
                              type == kMqSubjectKeyDeletion) ?
                             subject + ";" + key : subject;
    std::lock_guard<std::mutex> lock(mMtx);

    for (auto& [name, s] : mSubscribers) {
      if (!s->mNotify) {
        continue;
      }

      // Keys must match exactly, while a pattern may match any part of the subject: "fst" matches
      // "/a/fst/b". However many keys and patterns match, a subscriber gets one notification per
      // change.
      bool match = s->mKeys[type].count(key) != 0;

      for (const auto& re : s->mRegex[type]) {
        match = match || std::regex_search(subject, re);
      }

      if (match) {
        {
          std::lock_guard<std::mutex> sl(s->mSubjMtx);
          s->NotificationSubjects.push_back({text, type});
        }
        // Released after the push, so a thread that acquires the semaphore finds its entry already
        // in the queue.
        s->mSubjSem.release();
      }
    }
  }
}

//------------------------------------------------------------------------------
// Shared-object manager
//------------------------------------------------------------------------------
XrdMqSharedObjectManager::~XrdMqSharedObjectManager()
{
  // The dump thread reads mHashes and mDumpFile, so it has to end before those members are
  // destroyed.
  mDumper.join();
}

XrdMqClient* XrdMqSharedObjectManager::GetClient() const
{
  return mClient ? mClient : &XrdMqMessaging::gMessageClient;
}

void XrdMqSharedObjectManager::Notify(const std::string& subject,
                                      const std::string& key, int type)
{
  // Changes made while the queue is disabled, which is the default, are dropped, not kept for
  // later.
  if (mNotifier && mEnableQueue) {
    mNotifier->Post(subject, key,
                    (XrdMqSharedObjectChangeNotifier::notification_t) type);
  }
}

bool XrdMqSharedObjectManager::CreateSharedHash(const std::string& subject,
    const std::string& broadcastQueue)
{
  bool created = false;
  {
    std::unique_lock<std::shared_mutex> lock(HashMutex);
    // Creates an empty slot if the subject is new; it is filled under the same exclusive lock, so
    // no reader sees a null object.
    auto& h = mHashes[subject];

    if (!h) {
      h = std::make_unique<XrdMqSharedHash>(this, subject, broadcastQueue);
      created = true;
    }
  }

  if (created) {
    Notify(subject, "", XrdMqSharedObjectChangeNotifier::kMqSubjectCreation);
  }

  return created;
}

bool XrdMqSharedObjectManager::CreateSharedQueue(const std::string& subject,
    const std::string& broadcastQueue)
{
  bool created = false;
  {
    std::unique_lock<std::shared_mutex> lock(HashMutex);
    auto& h = mHashes[subject];

    // Hashes and queues share one map. A subject already held by a plain hash gives false here,
    // and GetQueue then returns null for it.
    if (!h) {
      h = std::make_unique<XrdMqSharedQueue>(this, subject, broadcastQueue);
      created = true;
    }
  }

  if (created) {
    Notify(subject, "", XrdMqSharedObjectChangeNotifier::kMqSubjectCreation);
  }

  return created;
}

bool XrdMqSharedObjectManager::DeleteSharedHash(const std::string& subject)
{
  {
    // The exclusive lock waits for readers to finish. A pointer from GetHash is therefore valid
    // only while its caller still holds HashMutex.
    std::unique_lock<std::shared_mutex> lock(HashMutex);

    if (!mHashes.erase(subject)) {
      return false;
    }
  }
  Notify(subject, "", XrdMqSharedObjectChangeNotifier::kMqSubjectDeletion);
  return true;
}

XrdMqSharedHash* XrdMqSharedObjectManager::GetHash(const std::string& subject)
{
  auto it = mHashes.find(subject);
  return it == mHashes.end() ? nullptr : it->second.get();
}

XrdMqSharedQueue* XrdMqSharedObjectManager::GetQueue(const std::string&
    subject)
{
  return dynamic_cast<XrdMqSharedQueue*>(GetHash(subject));
}

bool XrdMqSharedObjectManager::OpenMuxTransaction(const char*, const char*)
{
  return true;
}

bool XrdMqSharedObjectManager::CloseMuxTransaction()
{
  return true;
}

bool XrdMqSharedObjectManager::ParseEnvMessage(XrdMqMessage* message,
    std::string& error)
{
  error.clear();

  if (!message) {
    error = "no message";
    return false;
  }

  // body: mqsh.cmd=<set|del>&mqsh.subject=<enc>&mqsh.key=<enc>&mqsh.value=<enc>
  std::map<std::string, std::string> kv;
  const std::string body = message->GetBody();
  size_t pos = 0;

  // For "a=1&b=2" (7 characters) the first pass takes "a=1" and sets pos to 4; the second finds no
  // "&", takes "b=2" and sets pos to 8, which ends the loop. A pair splits at its first "=", and a
  // repeated name keeps the last value.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);

    if (amp == std::string::npos) {
      amp = body.size();
    }

    std::string pair = body.substr(pos, amp - pos);
    size_t eq = pair.find('=');

    if (eq != std::string::npos) {
      kv[pair.substr(0, eq)] = pair.substr(eq + 1);
    }

    pos = amp + 1;
  }

  if (!kv.count("mqsh.subject")) {
    error = "no subject in message body";
    return false;
  }

  std::string subject, key, value;

  // The reference stays valid although the lookups below may insert missing fields, because a
  // std::map does not move its elements. A missing command reads as empty and is rejected.
  const std::string& cmd = kv["mqsh.cmd"];

  // "drop" removes the whole object and names no key
  if (!MqDecodeField(kv["mqsh.subject"], subject) ||
      !MqDecodeField(kv["mqsh.key"], key) ||
      !MqDecodeField(kv["mqsh.value"], value) ||
      (key.empty() && cmd != "drop")) {
    error = "malformed shared object update";
    return false;
  }

  if (cmd != "set" && cmd != "del" && cmd != "drop") {
    error = "unknown shared object command";
    return false;
  }

  if (cmd == "drop") {
    // This takes HashMutex exclusively, so it has to come before the shared lock below is
    // acquired.
    if (!DeleteSharedHash(subject)) {
      error = "no shared object for subject " + subject;
      return false;
    }

    return true;
  }

  // the broker sends updates only for subjects this client asked for: a
  // value of a subject not held yet creates its hash
  if (cmd == "set") {
    CreateSharedHash(subject, "");
  }

  // Held until the update is applied, so the hash cannot be deleted meanwhile. CreateSharedHash
  // has already released its own lock, so another thread may have removed the hash in between; the
  // null check covers that as well as a "del" for an unknown subject.
  std::shared_lock<std::shared_mutex> lock(HashMutex);
  XrdMqSharedHash* h = GetHash(subject);

  if (!h) {
    error = "no shared object for subject " + subject;
    return false;
  }

  h->ApplyRemote(key, cmd == "set" ? &value : nullptr);
  return true;
}

bool XrdMqSharedObjectManager::DumpToFile(const std::string& file)
{
  std::string out;
  {
    // The text is built in memory first, so the lock is not held during file output.
    std::shared_lock<std::shared_mutex> lock(HashMutex);

    for (const auto& [subject, h] : mHashes) {
      out += "subject=" + subject + "\n";

      for (const auto& [k, v] : h->Contents()) {
        out += "  key=" + k + " value=" + (k == "symkey" ? "<hidden>" : v) +
               "\n";
      }
    }
  }
  // never through a symbolic link, readable by the owner only (the file
  // may carry settings the manager sent)
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW |
                  O_CLOEXEC, 0600);

  if (fd < 0) {
    return false;
  }

  // The mode given to open applies only to a newly created file; this also restricts one that
  // already existed, before any content is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;

  while (ok && done < out.size()) {
    // A write may be partial: if 4096 of 10000 bytes go out, the next call starts at byte 4096. An
    // interrupted call is repeated, and a result of 0 counts as failure, so the loop cannot spin.
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);

    if (n < 0 && errno == EINTR) {
      continue;
    }

    ok = n > 0;
    done += ok ? (size_t) n : 0;
  }

  // Close comes first in the expression so the descriptor is released even after a failed write.
  return (::close(fd) == 0) && ok;
}

bool XrdMqSharedObjectManager::StartDumper(const std::string& file)
{
  // Set before the thread starts, since Dumper reads it without a lock.
  mDumpFile = file;
  mDumper.reset(&XrdMqSharedObjectManager::Dumper, this);
  return true;
}

void XrdMqSharedObjectManager::Dumper(ThreadAssistant& assistant)
{
  while (!assistant.terminationRequested()) {
    // The result is ignored: a failed dump is simply tried again in the next round.
    DumpToFile(mDumpFile);
    assistant.wait_for(std::chrono::seconds(10));
  }
}
