// Recognises publish/subscribe messages among replies (plain arrays, or push
// replies tagged "pubsub").
#pragma once

#include <cstdint>
#include <string>

#include "tclient/Reply.hh"

namespace tclient {

enum class MessageType : int32_t {
  kSubscribe = 0,
  kPatternSubscribe = 1,
  kUnsubscribe = 2,
  kPatternUnsubscribe = 3,
  kMessage = 4,
  kPatternMessage = 5,
};

class Message {
public:
  void clear() {
    messageType = MessageType::kSubscribe;
    activeSubscriptions = 0;
    pattern.clear();
    channel.clear();
    payload.clear();
  }

  MessageType getMessageType() const { return messageType; }
  const std::string& getPattern() const { return pattern; }
  const std::string& getChannel() const { return channel; }
  const std::string& getPayload() const { return payload; }
  int32_t getActiveSubscriptions() const { return activeSubscriptions; }

  MessageType messageType = MessageType::kSubscribe;
  int32_t activeSubscriptions = 0;
  std::string pattern;
  std::string channel;
  std::string payload;
};

class MessageParser {
public:
  // True when `reply` is a subscription confirmation or a published message;
  // `out` is cleared first in every case.
  static bool parse(redisReplyPtr&& reply, Message& out);
};

}  // namespace tclient
