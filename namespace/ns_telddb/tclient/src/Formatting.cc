/*
 * Turns replies into readable text, splits strings, and writes values in the Redis wire format.
 * The text and smart-pointer overloads of the reply printer both end in the recursive one, which
 * takes a raw node and a prefix.
 */
#include "tclient/Formatting.hh"

#include "tclient/EncodedRequest.hh"
#include "tclient/ResponseBuilder.hh"

namespace tclient {

std::string describeRedisReply(const redisReply* reply, const std::string& prefix) {
  if (reply == nullptr) {
    return prefix + "nullptr";
  }
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      return prefix + "\"" + escapeNonPrintable(std::string_view(reply->str, reply->len)) + "\"";
    case REDIS_REPLY_INTEGER:
      return prefix + "(integer) " + std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return prefix + "(nil)";
    case REDIS_REPLY_STATUS:
      return prefix + escapeNonPrintable(std::string_view(reply->str, reply->len));
    case REDIS_REPLY_ERROR:
      return prefix + "(error) " + escapeNonPrintable(std::string_view(reply->str, reply->len));
    case REDIS_REPLY_ARRAY:
    case REDIS_REPLY_PUSH: {
      if (reply->elements == 0) {
        return prefix + "(empty list or set)\n";
      }
      // The first child shares the line of its parent's number and later ones are indented by the
      // same width. For [1, [2, 3]] the nested array gets prefix "2) ", so its lines read "2) 1)
      // (integer) 2" and "   2) (integer) 3".
      const std::string indent(prefix.size(), ' ');
      std::string out;
      for (size_t i = 0; i < reply->elements; i++) {
        std::string childPrefix = (i == 0 ? prefix : indent) + std::to_string(i + 1) + ") ";
        const redisReply* child = reply->element[i];
        out += describeRedisReply(child, childPrefix);
        // Aggregates already end in a newline, even empty ones; a second one would leave a blank
        // line.
        bool aggregate = child != nullptr &&
                         (child->type == REDIS_REPLY_ARRAY || child->type == REDIS_REPLY_PUSH);
        if (!aggregate) {
          out += "\n";
        }
      }
      return out;
    }
    default:
      return prefix + "!!! unknown reply type !!!";
  }
}

std::string describeRedisReply(const redisReplyPtr& reply) {
  return describeRedisReply(reply.get(), "");
}

std::string describeRedisReply(std::string_view text) {
  return describeRedisReply(ResponseBuilder::parseRedisEncodedString(text));
}

std::vector<std::string> split(std::string_view data, std::string_view token) {
  std::vector<std::string> parts;
  // An empty token is found at position 0 every time, so the loop below would never advance.
  if (token.empty()) {
    parts.emplace_back(data);
    return parts;
  }
  while (true) {
    size_t pos = data.find(token);
    if (pos == std::string_view::npos) {
      // The rest is kept even when empty: "a,,b," split at "," gives "a", "", "b" and "".
      parts.emplace_back(data);
      return parts;
    }
    parts.emplace_back(data.substr(0, pos));
    data.remove_prefix(pos + token.size());
  }
}

void Formatting::serializeInternal(std::ostringstream& out, std::string_view text) {
  // The length counts bytes, so the text may itself hold CR, LF or zero bytes: "ab" becomes "$2",
  // CRLF, "ab", CRLF.
  out << "$" << text.size() << "\r\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out << "\r\n";
}

void Formatting::serializeInternal(std::ostringstream& out, int64_t number) {
  out << ":" << number << "\r\n";
}

}  // namespace tclient
