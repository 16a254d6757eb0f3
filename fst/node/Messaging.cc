/*
 * Receives the node's messages in a loop and acts on them one at a time. Each body first gets its
 * ampersands back and is then offered to the shared-object manager, if there is one; a message it
 * consumes goes no further. What remains is dispatched by its "mgm.cmd" value to the node object,
 * but only for a known command from a sender that matches the manager pattern.
 */
#include "fst/node/Messaging.hh"
#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <fnmatch.h>
#include <pthread.h>

#include <cstring>
#include <memory>

namespace kiv::fst {

Messaging::Messaging(const char* url, const char* defaultreceiverqueue,
                     bool advisorystatus, bool advisoryquery,
                     XrdMqSharedObjectManager* som)
  : XrdMqMessaging(url, defaultreceiverqueue, advisorystatus, advisoryquery,
                   som)
{
  SetLogId("FstOfsMessaging");
  // A null queue leaves the pattern empty, and SenderMatches refuses an empty pattern, so no
  // command is then accepted.
  mManagerPattern = defaultreceiverqueue ? defaultreceiverqueue : "";
}

bool Messaging::SenderMatches(const std::string& pattern,
                              const std::string& sender)
{
  return !pattern.empty() && !sender.empty() &&
         fnmatch(pattern.c_str(), sender.c_str(), FNM_PATHNAME) == 0;
}

std::string Messaging::RestoreAmpersands(const std::string& body)
{
  // One spelling is chosen for the whole body, so "a#AND#b#and#c" becomes "a&b#and#c" and the
  // lower-case token stays as text.
  const std::string token = (body.find("#AND#") != std::string::npos) ?
                            "#AND#" : "#and#";
  std::string out;
  size_t pos = 0, hit;

  while ((hit = body.find(token, pos)) != std::string::npos) {
    out.append(body, pos, hit - pos);
    out += '&';
    pos = hit + token.size();
  }

  out.append(body, pos, std::string::npos);
  return out;
}

std::string Messaging::BodyValue(const std::string& body,
                                 const std::string& key)
{
  size_t pos = 0;

  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);

    if (amp == std::string::npos) {
      amp = body.size();
    }

    const std::string pair = body.substr(pos, amp - pos);

    // Comparing with the "=" included keeps "mgm.cmd" from matching a longer key such as
    // "mgm.cmdx". The first match wins, and the value may itself contain "=".
    if (pair.compare(0, key.size() + 1, key + "=") == 0) {
      return pair.substr(key.size() + 1);
    }

    pos = amp + 1;
  }

  return "";
}

void Messaging::Listen(ThreadAssistant& assistant)
{
  // named after the object's log identity, so that the thread can be told
  // apart in the process's thread list
  pthread_setname_np(pthread_self(), "FstOfsMessaging");
  std::unique_ptr<XrdMqMessage> last;

  while (!assistant.terminationRequested()) {
    XrdMqMessage* m = gMessageClient.RecvMessage(&assistant);
    // each message lives until the next receive returned
    last.reset(m);

    // exchange reads and clears the flag in one step, so one broker change triggers one request
    // and a change signalled meanwhile is not lost. It is checked even when no message arrived.
    if (gMessageClient.mNewMqBroker.exchange(false)) {
      gOFS.RequestBroadcasts();
    }

    if (m) {
      Process(m);
    } else {
      assistant.wait_for(std::chrono::seconds(2));
    }
  }
}

void Messaging::Process(XrdMqMessage* newmessage)
{
  const std::string body = RestoreAmpersands(newmessage->GetBody());
  // The restored text must be in the message before it is parsed, since the manager and the fsck
  // and rtlog handlers receive the message object, not the local body.
  newmessage->SetBody(body.c_str());
  const std::string cmd = BodyValue(body, "mgm.cmd");

  if (mSom) {
    std::string error;

    if (mSom->ParseEnvMessage(newmessage, error)) {
      return;
    }

    // This is the normal outcome for a plain command, hence only debug level. Any parse failure
    // still falls through to the command dispatch below.
    if (error == "no subject in message body") {
      kiv_debug("%s", error.c_str());
    } else {
      // a refused update may carry a secret (the node key "symkey"): its
      // value is never logged
      std::string shown = body;
      const size_t at = shown.find("mqsh.value=");

      if (at != std::string::npos) {
        const size_t from = at + strlen("mqsh.value=");
        const size_t end = shown.find('&', from);
        shown.replace(from, end == std::string::npos ? std::string::npos :
                      end - from, "<hidden>");
      }

      kiv_info("msg=\"%s\" body=\"%s\"", error.c_str(), shown.c_str());
    }
  }

  static const char* kCommands[] = {"debug", "fsck", "resync", "rtlog",
                                    "drop", "verify"
                                   };
  bool known = false;

  for (const char* c : kCommands) {
    known = known || (cmd == c);
  }

  // Unknown commands leave before the sender check, so they are ignored without an error line.
  if (!known) {
    return;
  }

  // These commands rewrite records, delete replicas and commit to the
  // manager: only the managers may send them
  if (!SenderMatches(mManagerPattern, newmessage->GetSender())) {
    kiv_err("msg=\"dropping manager command from a sender that is no "
            "manager\" cmd=%s sender=\"%s\"", cmd.c_str(),
            newmessage->GetSender().c_str());
    return;
  }

  // Set only after both checks, so ignored and refused commands leave the previous value in place.
  mLastCommand = cmd;
  kiv_info("msg=\"manager command\" cmd=%s sender=\"%s\"", cmd.c_str(),
           newmessage->GetSender().c_str());
  XrdOucEnv env(body.c_str());

  if (cmd == "debug") {
    gOFS.SetDebug(env);
  } else if (cmd == "fsck") {
    gOFS.SendFsck(newmessage);
  } else if (cmd == "resync") {
    gOFS.DoResync(env);
  } else if (cmd == "rtlog") {
    gOFS.SendRtLog(newmessage);
  } else if (cmd == "drop") {
    gOFS.DoDrop(env);
  } else if (cmd == "verify") {
    gOFS.DoVerify(env);
  }
}

} // namespace kiv::fst
