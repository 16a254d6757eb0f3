// Text rendering of replies, RESP serialisation pieces and a text splitter.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tclient/Reply.hh"

namespace tclient {

// Numbered, indented rendering of a reply tree; `reply` may be null.
std::string describeRedisReply(const redisReply* reply, const std::string& prefix = "");
std::string describeRedisReply(const redisReplyPtr& reply);
// Parses RESP text and renders the first reply ("nullptr" when none).
std::string describeRedisReply(std::string_view text);

// Parts of `data` between occurrences of `token`, empty parts included.
std::vector<std::string> split(std::string_view data, std::string_view token);

class Formatting {
public:
  // "$", length, CRLF, text, CRLF
  static void serializeInternal(std::ostringstream& out, std::string_view text);
  // ":", number, CRLF
  static void serializeInternal(std::ostringstream& out, int64_t number);
};

}  // namespace tclient
