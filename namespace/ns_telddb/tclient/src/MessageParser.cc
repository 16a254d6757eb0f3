/*
 * Recognises pub/sub messages and subscription confirmations in a reply and copies their fields
 * into a Message. Plain arrays and push replies share one path, apart from an offset that skips
 * the leading "pubsub" element of a push. The result may be partly filled when parsing fails, so
 * it is meaningful only if true is returned.
 */
#include "tclient/MessageParser.hh"

#include <cstring>
#include <string_view>

namespace tclient {

namespace {

// Compares by length and bytes; r must be a string node, which callers check first.
bool equals(const redisReply* r, std::string_view text) {
  return r->len == text.size() && std::memcmp(r->str, text.data(), text.size()) == 0;
}

bool takeString(const redisReply* r, std::string& out) {
  if (r == nullptr || r->type != REDIS_REPLY_STRING) {
    return false;
  }
  out.assign(r->str, r->len);
  return true;
}

bool takeInteger(const redisReply* r, int32_t& out) {
  if (r == nullptr || r->type != REDIS_REPLY_INTEGER) {
    return false;
  }
  out = static_cast<int32_t>(r->integer);
  return true;
}

}  // namespace

bool MessageParser::parse(redisReplyPtr&& reply, Message& out) {
  out.clear();
  if (!reply) {
    return false;
  }
  const redisReply* r = reply.get();
  // Index of the element naming the kind. For the push ["pubsub", "message", "ch", "hi"] it is 1,
  // so a message needs 1 + 3 = 4 elements and el(1) is "ch".
  size_t b;
  if (r->type == REDIS_REPLY_ARRAY) {
    b = 0;
  } else if (r->type == REDIS_REPLY_PUSH) {
    b = 1;
    if (r->elements < 1 || r->element[0]->type != REDIS_REPLY_STRING ||
        !equals(r->element[0], "pubsub")) {
      return false;
    }
  } else {
    return false;
  }

  if (r->elements <= b) {
    return false;
  }
  const redisReply* kind = r->element[b];
  if (kind->type != REDIS_REPLY_STRING) {
    return false;
  }
  auto el = [&](size_t i) { return r->element[b + i]; };

  if (equals(kind, "message")) {
    // The exact count is checked before el() is used, as el() does no bounds check.
    if (r->elements != b + 3) return false;
    out.messageType = MessageType::kMessage;
    return takeString(el(1), out.channel) && takeString(el(2), out.payload);
  }
  if (equals(kind, "pmessage")) {
    if (r->elements != b + 4) return false;
    out.messageType = MessageType::kPatternMessage;
    return takeString(el(1), out.pattern) && takeString(el(2), out.channel) &&
           takeString(el(3), out.payload);
  }

  struct Confirmation {
    std::string_view name;
    MessageType type;
    bool isPattern;
  };
  // Confirmations share one layout: kind, name, count of active subscriptions. The flag decides
  // whether the name goes to pattern or to channel.
  static const Confirmation kConfirmations[] = {
      {"subscribe", MessageType::kSubscribe, false},
      {"psubscribe", MessageType::kPatternSubscribe, true},
      {"unsubscribe", MessageType::kUnsubscribe, false},
      {"punsubscribe", MessageType::kPatternUnsubscribe, true},
  };
  for (const auto& c : kConfirmations) {
    if (!equals(kind, c.name)) {
      continue;
    }
    if (r->elements != b + 3) return false;
    out.messageType = c.type;
    return takeString(el(1), c.isPattern ? out.pattern : out.channel) &&
           takeInteger(el(2), out.activeSubscriptions);
  }
  return false;
}

}  // namespace tclient
