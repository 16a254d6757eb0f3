// Turns received bytes into reply trees, one reply at a time, in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tclient/Reply.hh"
#include "tclient/ReplyArena.hh"

namespace tclient {

class ResponseBuilder {
public:
  enum class Status { kIncomplete = 0, kProtocolError = 1, kOk = 2 };

  // Small top-level replies are cut out of shared chunks (see ReplyArena).
  ResponseBuilder();

  // Drops buffered bytes, a partial reply and any error state.
  void restart();

  void feed(const char* buf, size_t len);
  void feed(std::string_view text);

  // kOk with `out` set, kIncomplete (out untouched) or kProtocolError
  // (which stays until restart()).
  Status pull(redisReplyPtr& out);

  // First reply of the text, or empty when there is no complete valid one.
  static redisReplyPtr parseRedisEncodedString(std::string_view text);
  static std::string parseAndDescribeRedisEncodedString(std::string_view text);

  // Reply builders: write RESP text, parse it back.
  static redisReplyPtr makeInt(int val);
  static redisReplyPtr makeErr(std::string_view msg);
  static redisReplyPtr makeStr(std::string_view msg);
  static redisReplyPtr makeStatus(std::string_view msg);
  static redisReplyPtr makeStringArray(const std::vector<std::string>& msgs, char type = '*');
  static redisReplyPtr makePushArray(const std::vector<std::string>& msgs);
  static redisReplyPtr makeArr(std::string_view str1, std::string_view str2, int num);
  static redisReplyPtr makePushArr(std::string_view str1, std::string_view str2,
                                   std::string_view str3, int num);

  // Error text of the reader, empty while there is none.
  std::string getError() const;

private:
  struct PlainNodes {};
  // Every node in heap blocks of its own: for replies built one at a time.
  explicit ResponseBuilder(PlainNodes);
  redisReader* newReader();

  struct Deleter {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  // Declared before the reader, so that it outlives it.
  std::unique_ptr<ReplyArena> arena;
  std::unique_ptr<redisReader, Deleter> reader;
};

}  // namespace tclient
