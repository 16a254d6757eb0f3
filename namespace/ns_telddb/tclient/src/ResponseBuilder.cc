/*
 * Turns bytes in the Redis protocol into reply objects, either as a stream or one text at a time.
 * Callers feed() bytes as they arrive and pull() until it reports an incomplete reply; an error
 * lasts until restart() replaces the reader. The make functions write a reply as protocol text and
 * parse it back, so their results have the same shape as replies from a server.
 */
#include "tclient/ResponseBuilder.hh"

#include <new>
#include <sstream>

#include "tclient/Formatting.hh"

namespace tclient {

// newReader() looks at arena, so arena has to be initialized before reader.
ResponseBuilder::ResponseBuilder() : arena(std::make_unique<ReplyArena>()), reader(newReader()) {}

ResponseBuilder::ResponseBuilder(PlainNodes) : reader(newReader()) {}

redisReader* ResponseBuilder::newReader() {
  redisReader* r =
      arena ? redisReaderCreateWithFunctions(ReplyArena::objectFunctions()) : redisReaderCreate();
  if (r == nullptr) {
    throw std::bad_alloc();
  }
  // The arena callbacks find their arena through this pointer; it is null for plain nodes, which
  // use the default functions.
  r->privdata = arena.get();
  return r;
}

void ResponseBuilder::restart() {
  // Drops a half-parsed reply and any error along with the old reader, while the arena is kept.
  reader.reset(newReader());
}

void ResponseBuilder::feed(const char* buf, size_t len) {
  if (len == 0) {
    return;
  }
  // The result shows at the next pull().
  (void) redisReaderFeed(reader.get(), buf, len);
}

void ResponseBuilder::feed(std::string_view text) { feed(text.data(), text.size()); }

ResponseBuilder::Status ResponseBuilder::pull(redisReplyPtr& out) {
  if (reader->err) {
    return Status::kProtocolError;
  }
  void* reply = nullptr;
  if (redisReaderGetReply(reader.get(), &reply) == kReaderErr) {
    return Status::kProtocolError;
  }
  if (reply == nullptr) {
    return Status::kIncomplete;
  }
  auto* node = static_cast<redisReply*>(reply);
  // Arrays and long strings come from the default functions even when there is an arena, so
  // ownership is decided per reply. Wrapping happens before the next parse, as wrap() relies on
  // the arena's current chunk.
  if (arena && arena->owns(node)) {
    out = arena->wrap(node);
  } else {
    out = redisReplyPtr(node, freeReplyObject);
  }
  return Status::kOk;
}

std::string ResponseBuilder::getError() const {
  return reader->err ? std::string(reader->errstr) : std::string();
}

redisReplyPtr ResponseBuilder::parseRedisEncodedString(std::string_view text) {
  // One reply that may be kept for long: it should not hold a whole chunk.
  ResponseBuilder builder{PlainNodes()};
  builder.feed(text);
  redisReplyPtr reply;
  // Incomplete and malformed text both give a null pointer; bytes after the first reply are
  // dropped with the builder.
  if (builder.pull(reply) != Status::kOk) {
    return redisReplyPtr();
  }
  return reply;
}

std::string ResponseBuilder::parseAndDescribeRedisEncodedString(std::string_view text) {
  return describeRedisReply(parseRedisEncodedString(text));
}

redisReplyPtr ResponseBuilder::makeInt(int val) {
  std::ostringstream ss;
  ss << ":" << val << "\r\n";
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makeErr(std::string_view msg) {
  std::ostringstream ss;
  // The message must not contain a line break, because the parser ends the error at the first
  // "\r\n".
  ss << "-" << msg << "\r\n";
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makeStr(std::string_view msg) {
  std::ostringstream ss;
  Formatting::serializeInternal(ss, msg);
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makeStatus(std::string_view msg) {
  std::ostringstream ss;
  ss << "+" << msg << "\r\n";
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makeStringArray(const std::vector<std::string>& msgs, char type) {
  std::ostringstream ss;
  // The type is the protocol's aggregate marker: '>' with two messages gives the header ">2\r\n".
  ss << type << msgs.size() << "\r\n";
  for (const auto& m : msgs) {
    Formatting::serializeInternal(ss, std::string_view(m));
  }
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makePushArray(const std::vector<std::string>& msgs) {
  return makeStringArray(msgs, '>');
}

redisReplyPtr ResponseBuilder::makeArr(std::string_view str1, std::string_view str2, int num) {
  std::ostringstream ss;
  // The count must match the elements written below; with too few, the parse stays incomplete and
  // the result is null.
  ss << "*3\r\n";
  Formatting::serializeInternal(ss, str1);
  Formatting::serializeInternal(ss, str2);
  Formatting::serializeInternal(ss, static_cast<int64_t>(num));
  return parseRedisEncodedString(ss.str());
}

redisReplyPtr ResponseBuilder::makePushArr(std::string_view str1, std::string_view str2,
                                           std::string_view str3, int num) {
  std::ostringstream ss;
  ss << ">4\r\n";
  Formatting::serializeInternal(ss, str1);
  Formatting::serializeInternal(ss, str2);
  Formatting::serializeInternal(ss, str3);
  Formatting::serializeInternal(ss, static_cast<int64_t>(num));
  return parseRedisEncodedString(ss.str());
}

}  // namespace tclient
