#pragma once
//------------------------------------------------------------------------------
// The node's broker messaging: one listener thread that receives every
// message for the node, lets the shared-object manager consume hash and
// queue updates and dispatches the remaining messages by "mgm.cmd".
//------------------------------------------------------------------------------
#include "common/LogId.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <string>

namespace kiv::fst {

class Messaging : public XrdMqMessaging, public kiv::common::LogId {
public:
  Messaging(const char* url, const char* defaultreceiverqueue,
            bool advisorystatus = false, bool advisoryquery = false,
            XrdMqSharedObjectManager* som = nullptr);
  ~Messaging() override { StopListener(); }

  //! Listener body: one message at a time, 2-second idle waits
  void Listen(ThreadAssistant& assistant) override;
  //! Handle one received message
  virtual void Process(XrdMqMessage* newmessage);

  //! Body with "&" restored: every "#AND#" when one occurs, otherwise every
  //! "#and#"
  static std::string RestoreAmpersands(const std::string& body);
  //! Value of key in an "&"-joined key=value body ("" when absent)
  static std::string BodyValue(const std::string& body, const std::string& key);

  //! True when sender matches the manager receiver pattern (a "*" stands
  //! for one path component)
  static bool SenderMatches(const std::string& pattern,
                            const std::string& sender);

  //! Command of the last processed message (tests)
  std::string mLastCommand;
  //! Commands are taken only from senders matching this pattern (the
  //! default receiver queue, the managers' queues)
  std::string mManagerPattern;
};

} // namespace kiv::fst
