// The communicator threads: how the node learns its file systems and its
// configuration from the manager. With the message broker the thread is
// driven by change notifications of the shared hashes; with the key-value
// messaging realm it reads the node's configuration once and rescans the
// store for the node's file-system hashes every 30 seconds.
#include "fst/storage/Communicator.hh"
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/utils/StringTokenizer.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"
#include "tclient/TScanner.hh"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace kiv::fst {

namespace {

using Notifier = XrdMqSharedObjectChangeNotifier;

//! Keys whose changes the broker-mode communicator follows
const char* const kWatchedKeys[] = {
  "id", "uuid", "bootsenttime", "scanrate", "scaninterval",
  "scan_disk_interval", "scan_ns_interval", "scan_ns_rate", "symkey",
  "manager", "publish.interval", "debug.level", "txgw", "gw.rate", "gw.ntx",
  "error.simulation"
};

// compare() clamps the count to the length of s, so a subject shorter than the prefix compares
// unequal instead of throwing. An empty prefix matches every string.
bool StartsWith(const std::string& s, const std::string& prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix)
{
  // The size test must come first: with a suffix longer than s the subtraction would wrap around
  // to a huge position and compare() would throw std::out_of_range.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string FileSystemScanPattern(const std::string& hostport)
{
  return "kiv-hash||fs||" + hostport + "||*";
}

std::string FileSystemQueuePathOfKey(const std::string& key,
                                     const std::string& hostport)
{
  // For host "h:1095" the key "kiv-hash||fs||h:1095||/data01" has the last piece "/data01" and
  // gives "/kiv/h:1095/fst/data01". The mount path brings its own leading slash, so none is added
  // here.
  const auto pieces = kiv::common::StringTokenizer::split(key, '|');
  const std::string mount = pieces.empty() ? std::string() : pieces.back();
  return "/kiv/" + hostport + "/fst" + mount;
}

std::set<std::string> ScanFileSystemQueuePaths(tclient::TClient& client,
    const std::string& hostport)
{
  // A set, because a SCAN may return the same key more than once; it also lets the caller compare
  // two rounds by simple lookups.
  std::set<std::string> paths;
  tclient::TScanner scanner(client, FileSystemScanPattern(hostport), 100);

  for (; scanner.valid(); scanner.next()) {
    paths.insert(FileSystemQueuePathOfKey(scanner.getValue(), hostport));
  }

  return paths;
}

std::pair<std::string, std::string> SplitKeySubject(const std::string& s)
{
  const size_t at = s.find(';');

  if (at == std::string::npos) {
    return {s, s};
  }

  // Only the first ";" separates: "q;a;b" gives the queue "q" and the key "a;b".
  return {s.substr(0, at), s.substr(at + 1)};
}

bool IsNodeConfigSubject(const std::string& subject,
                         const std::string& hostport)
{
  return StartsWith(subject, "/config/") && subject.size() > hostport.size() &&
         EndsWith(subject, hostport);
}

// Runs in two stages: subscribe and announce that the thread listens, then take events one at a
// time from the subscriber's queue and dispatch them by type. Creations and deletions register or
// unregister file systems, modifications go to the node's or a file system's configuration
// handler.
void Storage::Communicator(ThreadAssistant& assistant)
{
  kiv_info("%s", "msg=\"starting communicator thread\"");
  Notifier& notifier = gOFS.ObjectNotifier;
  // the notifier takes subscriptions only for a subscriber in its
  // catalogue: bind first (this creates it), then subscribe
  Notifier::Subscriber* subscriber = notifier.BindCurrentThread("communicator");
  bool ok = true;

  for (const char* key : kWatchedKeys) {
    // The call stands left of "&& ok" so that each key is still subscribed after an earlier one
    // failed; the other way round, short-circuiting would skip the rest.
    ok = notifier.SubscribesToKey("communicator", key,
                                  Notifier::kMqSubjectModification) && ok;
  }

  ok = notifier.SubscribesToSubjectRegex("communicator", ".*",
                                         Notifier::kMqSubjectCreation) && ok;
  ok = notifier.SubscribesToSubjectRegex("communicator", ".*",
                                         Notifier::kMqSubjectDeletion) && ok;

  if (!ok) {
    kiv_crit("%s", "msg=\"error subscribing to shared object change "
             "notifications\"");
  }

  if (!notifier.StartNotifyCurrentThread()) {
    kiv_crit("%s", "msg=\"error starting shared object change notifier\"");
  }

  {
    // The flag changes under the mutex and before the notify, so a thread that checks it under the
    // same mutex before waiting cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mCommunicatorMtx);
    mCommunicatorListening = true;
  }
  mCommunicatorCv.notify_all();

  while (!assistant.terminationRequested()) {
    // the semaphore wait is bounded so that a stop request is seen
    if (!subscriber->mSubjSem.try_acquire_for(std::chrono::seconds(1))) {
      continue;
    }

    // One semaphore count is enough to drain the whole queue. Counts left over from events already
    // taken here just find the queue empty and lead back to the outer wait.
    while (!assistant.terminationRequested()) {
      Notifier::Notification event;
      {
        // The lock covers only taking one event off the queue. The handlers below run without it,
        // however long a registration takes.
        std::lock_guard<std::mutex> lock(subscriber->mSubjMtx);

        if (subscriber->NotificationSubjects.empty()) {
          break;
        }

        event = subscriber->NotificationSubjects.front();
        subscriber->NotificationSubjects.pop_front();
      }
      kiv_info("msg=\"shared object notification\" type=%i subject=\"%s\"",
               (int) event.mType, event.mSubject.c_str());
      const std::string& subject = event.mSubject;

      if (event.mType == Notifier::kMqSubjectCreation) {
        // Tested before the prefix check below, because a transfer queue's subject may itself
        // begin with the node's queue and would then be registered as a file system.
        if (subject == gConfig.FstQueueWildcard ||
            subject.find("/txqueue/") != std::string::npos) {
          continue;
        }

        if (StartsWith(subject, gConfig.FstQueue)) {
          RegisterFileSystem(subject);
        } else if (IsNodeConfigSubject(subject, gConfig.FstHostPort)) {
          // The name stored here is what the modification branch compares against to tell node
          // keys from file-system keys.
          gConfig.setFstNodeConfigQueue(subject);
          kiv_info("msg=\"storing config queue name\" qpath=\"%s\"",
                   subject.c_str());
        } else {
          kiv_info("msg=\"no action on subject creation\" qpath=\"%s\" "
                   "own_id=\"%s\"", subject.c_str(), gConfig.FstQueue.c_str());
        }
      } else if (event.mType == Notifier::kMqSubjectDeletion) {
        if (subject.find("/txqueue/") == std::string::npos &&
            StartsWith(subject, gConfig.FstQueue)) {
          UnregisterFileSystem(subject);
        }
      } else if (event.mType == Notifier::kMqSubjectModification) {
        const auto [queue, key] = SplitKeySubject(subject);

        // A change of the node's own hash passes only the key, and the handler reads the value
        // from the hash. Any other queue is handed on as a file system's.
        if (queue == gConfig.getFstNodeConfigQueue("communicator", false)) {
          ProcessFstConfigChange(key);
        } else {
          ProcessFsConfigChange(queue, key);
        }
      }
    }
  }
}

void Storage::TdrCommunicator(ThreadAssistant& assistant)
{
  assistant.wait_for(std::chrono::seconds(5));
  kiv::mq::MessagingRealm* realm = gOFS.mMessagingRealm.get();

  if (assistant.terminationRequested() || !realm || !realm->haveTDR()) {
    return;
  }

  std::string instance;

  // Up to ten attempts without a pause between them. A failed attempt clears the name, so that a
  // partly filled string cannot end the loop as a success.
  for (int i = 0; i < 10 && instance.empty(); ++i) {
    if (!realm->getInstanceName(instance)) {
      instance.clear();
    }
  }

  if (instance.empty()) {
    kiv_crit("%s", "unable to obtain instance name from TDR");
    // end at once with status 1: running the process's exit handlers while
    // the server's threads go on could crash on the way out
    XrdFstOfs::FlushLogBeforeExit();
    ::_exit(1);
  }

  // For instance "i1" and host "h:1095" this gives "/config/i1/node/h:1095", a form that
  // IsNodeConfigSubject accepts too.
  gConfig.setFstNodeConfigQueue("/config/" + instance + "/node/" +
                                gConfig.FstHostPort);
  {
    kiv::mq::SharedHashWrapper hash(realm, gConfig.getNodeHashLocator(),
                                    true, false);
    std::string manager;

    // Ten tries with a wait of 5 seconds after each failure, so about 50 seconds at most before
    // the thread goes on without a manager.
    for (int i = 0; i < 10 && !assistant.terminationRequested(); ++i) {
      if (hash.get("manager", manager)) {
        break;
      }

      manager.clear();
      assistant.wait_for(std::chrono::seconds(5));
    }

    // Applied ahead of the other keys: boot threads poll gConfig for a non-empty manager and do
    // not proceed until it is set.
    if (!manager.empty()) {
      ProcessFstConfigChange("manager", manager);
    }

    // A key missing from the hash is skipped and its current setting stays as it is.
    for (const char* key : {"symkey", "publish.interval", "debug.level",
                            "txgw", "gw.rate", "gw.ntx", "error.simulation"}) {
      std::string value;

      if (hash.get(key, value)) {
        ProcessFstConfigChange(key, value);
      }
    }
  }

  while (!assistant.terminationRequested()) {
    updateFilesystemDefinitions();
    assistant.wait_for(std::chrono::seconds(30));
  }
}

// Works on the difference between this scan and the previous one. With {A, B} last time and {B, C}
// now, C is registered, A is unregistered and B is left alone.
void Storage::updateFilesystemDefinitions()
{
  kiv::mq::MessagingRealm* realm = gOFS.mMessagingRealm.get();
  tclient::SharedManager* som = realm ? realm->getTSom() : nullptr;
  tclient::TClient* client = som ? som->getTClient() : nullptr;

  if (!client) {
    return;
  }

  std::set<std::string> found;

  try {
    found = ScanFileSystemQueuePaths(*client, gConfig.FstHostPort);
  } catch (const std::exception& e) {
    // a failed scan says nothing about which file systems exist: keep the
    // registered ones and try again at the next round
    kiv_err("msg=\"failed to scan file-system definitions, keeping the "
            "registered ones\" pattern=\"%s\" error=\"%s\"",
            FileSystemScanPattern(gConfig.FstHostPort).c_str(), e.what());
    return;
  }

  for (const auto& qpath : found) {
    if (!mLastRoundFilesystems.count(qpath)) {
      RegisterFileSystem(qpath);
    }
  }

  for (const auto& qpath : mLastRoundFilesystems) {
    if (!found.count(qpath)) {
      UnregisterFileSystem(qpath);
    }
  }

  // Replaced only after both loops, which need the old set. The early returns above leave it
  // untouched, so the next round compares with the last scan that succeeded.
  mLastRoundFilesystems = std::move(found);
}

} // namespace kiv::fst
