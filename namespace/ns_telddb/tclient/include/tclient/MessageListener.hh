// Receiver of push and subscription messages of a client's connection.
#pragma once

#include "tclient/MessageParser.hh"

namespace tclient {

class MessageListener {
public:
  virtual ~MessageListener() = default;
  // Called on the client's event-loop thread; `message` lives only for the
  // call, a listener copies what it keeps.
  virtual void handleIncomingMessage(const Message& message) = 0;
};

}  // namespace tclient
