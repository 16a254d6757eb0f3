/*
 * Tests the incremental reply parser, both through ResponseBuilder and through the C-style reader
 * functions. Bytes are fed in arbitrary pieces and pulled until no complete reply is left, and the
 * result must not depend on where the pieces were cut. A protocol error is permanent until
 * restart, while replies already pulled stay valid. The remaining tests watch memory: announced
 * sizes must not cost anything, partial trees must be freed, and small replies cut from shared
 * chunks must give those chunks back. The chunk and heap counters cover the whole process, so
 * these tests compare them with a value taken at their start.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tclient/Formatting.hh"
#include "tclient/ReplyArena.hh"
#include "tclient/ResponseBuilder.hh"

extern "C" {
#include <hiredis/sds.h>
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Heap bytes in use, from the sanitizer runtime (its header is not shipped).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using tclient::redisReplyPtr;
using tclient::ResponseBuilder;
using PullStatus = tclient::ResponseBuilder::Status;

namespace {

// Feeds `pieces` one after another, pulling after each; returns the rendered
// replies in order.
std::vector<std::string> feedPieces(const std::vector<std::string>& pieces, bool* error = nullptr) {
  // One builder serves all pieces, since a reply cut by a piece boundary is kept in it until the
  // rest arrives.
  ResponseBuilder builder;
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    builder.feed(piece);
    // A piece can complete several replies or none, so pull is repeated until it returns something
    // other than kOk.
    while (true) {
      redisReplyPtr reply;
      PullStatus st = builder.pull(reply);
      if (st == PullStatus::kOk) {
        out.push_back(tclient::describeRedisReply(reply));
        continue;
      }
      // Incomplete input and an error both end the pulling for this piece. After an error the
      // later pieces are still fed, but they add no replies because the builder stays in error.
      if (st == PullStatus::kProtocolError && error) {
        *error = true;
      }
      break;
    }
  }
  return out;
}

// Puts `inner` inside `depth` one-element arrays. The parser accepts eight levels, so callers pass
// 8 for the deepest valid input and 9 for the first invalid one.
std::string nested(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "*1\r\n";
  return s + inner;
}

// A stream of valid replies of every type, longer than 1024 bytes so that
// front compaction happens while parsing.
std::string validStream() {
  std::string s;
  s += "+OK\r\n";
  s += "-ERR something bad\r\n";
  s += ":0\r\n:-9223372036854775808\r\n:9223372036854775807\r\n";
  s += "$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n";
  // The payload holds a line break and a zero byte, so only the declared length 5 can delimit it.
  // The count of 11 is 4 bytes of header, 5 of payload and 2 of terminator, and keeps the zero
  // byte from ending the literal.
  s += std::string("$5\r\na\r\n\0b\r\n", 11);
  s += "*3\r\n$1\r\na\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n:3\r\n";
  s += ">3\r\n$6\r\npubsub\r\n$7\r\nmessage\r\n$2\r\nch\r\n";
  // This one string alone carries the read position past the compaction limit, with further
  // replies still to be parsed behind it.
  s += "$1500\r\n" + std::string(1500, 'z') + "\r\n";
  s += nested(8, ":42\r\n");
  s += "+last\r\n";
  return s;
}

}  // namespace

TEST(Reader, AnySplitGivesTheSameReplies) {
  const std::string input = validStream();
  bool err = false;
  const std::vector<std::string> reference = feedPieces({input}, &err);
  ASSERT_FALSE(err);
  // Fifteen top-level replies: an array counts once whatever it contains, and so do the push and
  // the eight-level nest.
  ASSERT_EQ(reference.size(), 15u);
  EXPECT_EQ(reference.front(), "OK");
  EXPECT_EQ(reference.back(), "last");

  // Every two-piece split.
  for (size_t cut = 0; cut <= input.size(); cut++) {
    bool e = false;
    // The first and last cuts make one of the pieces empty, so feeding nothing must neither fail
    // nor disturb the parser.
    auto got = feedPieces({input.substr(0, cut), input.substr(cut)}, &e);
    ASSERT_FALSE(e) << cut;
    ASSERT_EQ(got, reference) << "split at " << cut;
  }
  // Byte by byte.
  std::vector<std::string> single;
  // No error flag is collected for this run; an error would show up as missing replies in the
  // comparison.
  for (char c : input) single.emplace_back(1, c);
  EXPECT_EQ(feedPieces(single), reference);
}

TEST(Reader, ArrayByteByByteIncompleteUntilLastByte) {
  const std::string input = "*2\r\n$3\r\nfoo\r\n:7\r\n";
  ResponseBuilder builder;
  for (size_t i = 0; i < input.size(); i++) {
    builder.feed(input.substr(i, 1));
    redisReplyPtr reply;
    PullStatus st = builder.pull(reply);
    // The reply is complete only with the final line feed. Finishing the first child at "foo" must
    // not release the array early.
    if (i + 1 < input.size()) {
      ASSERT_EQ(st, PullStatus::kIncomplete) << i;
    } else {
      ASSERT_EQ(st, PullStatus::kOk);
      ASSERT_EQ(reply->type, REDIS_REPLY_ARRAY);
      ASSERT_EQ(reply->elements, 2u);
      EXPECT_EQ(std::string(reply->element[0]->str, reply->element[0]->len), "foo");
      EXPECT_EQ(reply->element[1]->integer, 7);
    }
  }
}

TEST(Reader, ReplyShapes) {
  struct Case {
    std::string input;
    int type;
    size_t elements;
    std::string str;
    long long integer;
  };
  // Null bulk strings and null arrays both become NIL, while an empty array stays an ARRAY with no
  // elements and an empty string stays a STRING. The smallest 64-bit integer is included because
  // its magnitude does not fit the positive range.
  const Case cases[] = {
      {"$-1\r\n", REDIS_REPLY_NIL, 0, "", 0},
      {"*-1\r\n", REDIS_REPLY_NIL, 0, "", 0},
      {"*0\r\n", REDIS_REPLY_ARRAY, 0, "", 0},
      {"$0\r\n\r\n", REDIS_REPLY_STRING, 0, "", 0},
      {">3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", REDIS_REPLY_PUSH, 3, "", 0},
      {"+PONG\r\n", REDIS_REPLY_STATUS, 0, "PONG", 0},
      {"-ERR x\r\n", REDIS_REPLY_ERROR, 0, "ERR x", 0},
      {":-9223372036854775808\r\n", REDIS_REPLY_INTEGER, 0, "", INT64_MIN},
      {"$4\r\na\r\nb\r\n", REDIS_REPLY_STRING, 0, "a\r\nb", 0},
  };
  for (const auto& c : cases) {
    redisReplyPtr r = ResponseBuilder::parseRedisEncodedString(c.input);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->type, c.type) << c.input;
    EXPECT_EQ(r->elements, c.elements) << c.input;
    if (c.type == REDIS_REPLY_STRING || c.type == REDIS_REPLY_STATUS ||
        c.type == REDIS_REPLY_ERROR) {
      EXPECT_EQ(std::string(r->str, r->len), c.str) << c.input;
      // The text is followed by a zero byte that len does not count, so it can be used as a C
      // string as long as the payload has no zero byte itself.
      EXPECT_EQ(r->str[r->len], '\0');
    }
    if (c.type == REDIS_REPLY_INTEGER) {
      EXPECT_EQ(r->integer, c.integer);
    }
  }
}

TEST(Reader, TwoRepliesInOnePieceComeOutSeparately) {
  ResponseBuilder builder;
  builder.feed("+a\r\n+b\r\n");
  redisReplyPtr r1, r2, r3;
  ASSERT_EQ(builder.pull(r1), PullStatus::kOk);
  ASSERT_EQ(builder.pull(r2), PullStatus::kOk);
  EXPECT_EQ(builder.pull(r3), PullStatus::kIncomplete);
  // An incomplete pull leaves the output pointer null, so callers can test either the status or
  // the pointer.
  EXPECT_FALSE(r3);
  EXPECT_EQ(std::string(r1->str), "a");
  EXPECT_EQ(std::string(r2->str), "b");
}

TEST(Reader, StatusSplitBetweenCrAndLf) {
  ResponseBuilder builder;
  redisReplyPtr r;
  // A carriage return on its own does not end the line; taking it as the end would leave the line
  // feed to be read as the type byte of the next reply.
  builder.feed("+OK\r");
  EXPECT_EQ(builder.pull(r), PullStatus::kIncomplete);
  builder.feed("\n");
  ASSERT_EQ(builder.pull(r), PullStatus::kOk);
  EXPECT_EQ(std::string(r->str, r->len), "OK");
}

TEST(Reader, LongDeclaredLengthJustWaits) {
  ResponseBuilder builder;
  redisReplyPtr r;
  builder.feed("$1000000\r\nabc");
  // Pulling twice without new data shows that waiting changes nothing: the header is not read
  // again and no error arises.
  EXPECT_EQ(builder.pull(r), PullStatus::kIncomplete);
  EXPECT_EQ(builder.pull(r), PullStatus::kIncomplete);
}

TEST(Reader, MalformedInputGivesExactErrorAndStaysInError) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Integers and lengths must be in canonical form: no plus sign, leading zero, blank or minus
  // zero. Syntax is checked before range, so ">-5x" is a bad length while ">-2" is out of range.
  // 2147483648 is one more than the largest accepted count. A push uses up a nesting level like an
  // array does, so eight arrays around a push are one level too many.
  const Case cases[] = {
      {"x", "Protocol error, got \"x\" as reply type byte"},
      {"\r", "Protocol error, got \"\\r\" as reply type byte"},
      {"\n", "Protocol error, got \"\\n\" as reply type byte"},
      {"\t", "Protocol error, got \"\\t\" as reply type byte"},
      {"\a", "Protocol error, got \"\\a\" as reply type byte"},
      {"\b", "Protocol error, got \"\\b\" as reply type byte"},
      {"\"", "Protocol error, got \"\\\"\" as reply type byte"},
      {"\\", "Protocol error, got \"\\\\\" as reply type byte"},
      {std::string("\x01", 1), "Protocol error, got \"\\x01\" as reply type byte"},
      {std::string("\0", 1), "Protocol error, got \"\\x00\" as reply type byte"},
      {"\xfe", "Protocol error, got \"\\xfe\" as reply type byte"},
      {"*1\r\n?", "Protocol error, got \"?\" as reply type byte"},
      {":01\r\n", "Bad integer value"},
      {":+1\r\n", "Bad integer value"},
      {":-0\r\n", "Bad integer value"},
      {":\r\n", "Bad integer value"},
      {":-\r\n", "Bad integer value"},
      {":12a\r\n", "Bad integer value"},
      {": 1\r\n", "Bad integer value"},
      {":9223372036854775808\r\n", "Bad integer value"},
      {":-9223372036854775809\r\n", "Bad integer value"},
      {"*2\r\n:1\r\n:x\r\n", "Bad integer value"},
      {"$abc\r\n", "Bad bulk string length"},
      {"$\r\n", "Bad bulk string length"},
      {"$01\r\n", "Bad bulk string length"},
      {"$-2\r\n", "Bulk string length out of range"},
      {"*x\r\n", "Bad multi-bulk length"},
      {">-5x\r\n", "Bad multi-bulk length"},
      {"*-2\r\n", "Multi-bulk length out of range"},
      {">-2\r\n", "Multi-bulk length out of range"},
      {"*2147483648\r\n", "Multi-bulk length out of range"},
      {nested(9, ":1\r\n"), "No support for nested multi bulk replies with depth > 7"},
      {nested(8, ">1\r\n:1\r\n"), "No support for nested multi bulk replies with depth > 7"},
  };
  for (const auto& c : cases) {
    // A new builder for each row, as the error of the row before would otherwise persist.
    ResponseBuilder builder;
    builder.feed(c.input);
    redisReplyPtr r;
    ASSERT_EQ(builder.pull(r), PullStatus::kProtocolError) << c.error;
    EXPECT_EQ(builder.getError(), c.error);
    EXPECT_FALSE(r);
    // Stays in error, whatever arrives later.
    builder.feed("+OK\r\n");
    // The valid reply just fed is not parsed: after an error the position in the stream is
    // unknown, so nothing that follows can be interpreted.
    EXPECT_EQ(builder.pull(r), PullStatus::kProtocolError);
    EXPECT_EQ(builder.pull(r), PullStatus::kProtocolError);
    // Restart gives a fresh reader.
    builder.restart();
    builder.feed("+OK\r\n");
    ASSERT_EQ(builder.pull(r), PullStatus::kOk);
    EXPECT_EQ(std::string(r->str), "OK");
    // The one-shot helper reports the same failures by returning null and gives no error text.
    EXPECT_FALSE(ResponseBuilder::parseRedisEncodedString(c.input)) << c.error;
  }
}

TEST(Reader, MalformedInputByteByByteGivesTheSameError) {
  // The faults lie behind finished children, so the parser has to give up a partly built tree: in
  // the first input the integer 1 and the string "ab" are complete when 01 is refused.
  const std::string inputs[] = {"*3\r\n:1\r\n$2\r\nab\r\n:01\r\n", "*2\r\n*1\r\n$-7\r\n",
                                nested(9, ":1\r\n")};
  for (const auto& input : inputs) {
    ResponseBuilder whole;
    whole.feed(input);
    redisReplyPtr r;
    ASSERT_EQ(whole.pull(r), PullStatus::kProtocolError);

    ResponseBuilder bytewise;
    PullStatus last = PullStatus::kIncomplete;
    for (char c : input) {
      bytewise.feed(&c, 1);
      last = bytewise.pull(r);
      // Stops at the first error, which may come before the input is used up.
      if (last == PullStatus::kProtocolError) break;
    }
    EXPECT_EQ(last, PullStatus::kProtocolError);
    EXPECT_EQ(bytewise.getError(), whole.getError());
  }
}

TEST(Reader, RawReaderErrorAndBufferRules) {
  tclient::redisReader* r = tclient::redisReaderCreate();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->maxbuf, 16384u);
  // -1 means that no reply is in progress; the same value is expected again after an error.
  EXPECT_EQ(r->ridx, -1);

  // Small replies: consumed bytes stay in the buffer until more than 1023.
  void* reply = nullptr;
  ASSERT_EQ(tclient::redisReaderFeed(r, "+a\r\n", 4), 0);
  ASSERT_EQ(tclient::redisReaderGetReply(r, &reply), 0);
  ASSERT_NE(reply, nullptr);
  tclient::freeReplyObject(reply);
  // Four bytes were read and four are still stored: below the limit, moving the read position is
  // cheaper than shifting the buffer after each small reply.
  EXPECT_EQ(r->pos, 4u);
  EXPECT_EQ(r->len, 4u);

  // A big reply pushes the read position past 1023: the front is dropped.
  std::string big = "$20000\r\n" + std::string(20000, 'q') + "\r\n";
  // The 4 old bytes plus 8 of header, 20000 of payload and 2 of terminator put the read position
  // at 20014, well past 1023.
  ASSERT_EQ(tclient::redisReaderFeed(r, big.data(), big.size()), 0);
  ASSERT_EQ(tclient::redisReaderGetReply(r, &reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(static_cast<tclient::redisReply*>(reply)->len, 20000u);
  tclient::freeReplyObject(reply);
  EXPECT_EQ(r->pos, 0u);
  EXPECT_EQ(r->len, 0u);
  // Dropping the front empties the buffer but keeps its allocation, so the free room is still
  // larger than maxbuf here.
  EXPECT_GT(sdsavail(r->buf), 16384u);

  // The emptied large buffer is released at the next feed.
  ASSERT_EQ(tclient::redisReaderFeed(r, "+b\r\n", 4), 0);
  EXPECT_LE(sdsavail(r->buf), 16384u);
  ASSERT_EQ(tclient::redisReaderGetReply(r, &reply), 0);
  tclient::freeReplyObject(reply);

  // A null output slot frees the reply; nothing buffered gives null.
  ASSERT_EQ(tclient::redisReaderFeed(r, ":5\r\n", 4), 0);
  // Without an output slot the reply has no owner, so the reader itself must free it; the call
  // still counts as success.
  EXPECT_EQ(tclient::redisReaderGetReply(r, nullptr), 0);

  // Error: partial reply freed, buffer dropped, input refused.
  ASSERT_EQ(tclient::redisReaderFeed(r, "*2\r\n:1\r\n!", 9), 0);
  EXPECT_EQ(tclient::redisReaderGetReply(r, &reply), -1);
  // The slot still held the address of the reply freed above, so it must be overwritten with null
  // even on failure; otherwise a caller might free it twice.
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(r->err, 4);
  EXPECT_STREQ(r->errstr, "Protocol error, got \"!\" as reply type byte");
  EXPECT_EQ(r->len, 0u);
  EXPECT_EQ(r->ridx, -1);
  // Once in error the reader refuses new input too, so the buffer cannot grow behind a connection
  // that is already lost.
  EXPECT_EQ(tclient::redisReaderFeed(r, "+OK\r\n", 5), -1);
  EXPECT_EQ(tclient::redisReaderGetReply(r, &reply), -1);
  tclient::redisReaderFree(r);
  // Both release functions accept null, so cleanup code can call them without a check.
  tclient::redisReaderFree(nullptr);
  tclient::freeReplyObject(nullptr);
}

TEST(Reader, EightNestedArraysAccepted) {
  redisReplyPtr r = ResponseBuilder::parseRedisEncodedString(nested(8, ":42\r\n"));
  ASSERT_TRUE(r);
  // Borrowed from r, which owns the whole tree; the pointers are valid only while r is.
  const tclient::redisReply* cur = r.get();
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(cur->type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(cur->elements, 1u);
    cur = cur->element[0];
  }
  EXPECT_EQ(cur->type, REDIS_REPLY_INTEGER);
  EXPECT_EQ(cur->integer, 42);
}

namespace {

// Heap bytes in use by this process (the sanitizers' allocator when one is
// built in, the C library's otherwise).
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  // Large blocks are mapped separately and are missing from uordblks, so both figures are needed;
  // otherwise a huge allocation, the very thing looked for, would go unnoticed.
  return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace

// A peer announcing huge aggregates costs memory in proportion to the bytes
// it sent: counts alone allocate nothing, and what did arrive is freed.
TEST(Reader, AnnouncedCountsDoNotAllocate) {
  // 2^31 - 1 is the largest count the parser accepts. Reserving the child pointers up front would
  // take about 16 GiB at 8 bytes each.
  const std::string huge = "*2147483647\r\n";
  const std::vector<std::string> cases = {
      huge,                                        // one announced aggregate
      huge + ":1\r\n$3\r\nabc\r\n",                // and its first children
      ">2147483647\r\n" + huge + huge + ":7\r\n",  // nested, push on top
      [&] {                                        // eight levels deep
        // Eight levels is the deepest nesting allowed, so this has the most aggregates open at
        // once, each announcing the largest count.
        std::string s;
        for (int i = 0; i < 8; i++) s += huge;
        return s + ":1\r\n";
      }(),
  };
  for (const auto& input : cases) {
    // Taken after the inputs exist and before the builder does, so only parsing is measured.
    const size_t before = heapInUse();
    {
      ResponseBuilder builder;
      builder.feed(input);
      redisReplyPtr reply;
      EXPECT_EQ(builder.pull(reply), PullStatus::kIncomplete) << input;
      // At most 1 MiB while the input is still incomplete. The limit after the builder is gone is
      // 64 KiB, which leaves room for what the allocator or the test framework may keep.
      EXPECT_LT(heapInUse() - before, size_t(1) << 20) << input;
    }
    EXPECT_LT(heapInUse() - before, size_t(1) << 16) << input;  // nothing kept
  }
}

// Children attached one by one give the same tree as a count known up front.
TEST(Reader, AggregatesGrowAsChildrenArrive) {
  // The sizes lie on and next to 4 and 8 and go up to 1000, so the child array has to grow several
  // times and ends both on and just past a power of two.
  for (size_t n : {1u, 3u, 4u, 5u, 8u, 9u, 1000u}) {
    std::string text = "*" + std::to_string(n) + "\r\n";
    for (size_t i = 0; i < n; i++) {
      // Odd positions hold their own index as an integer, even ones a small array. A child that
      // was lost, doubled or misplaced while the array grew would therefore show up as a wrong
      // type or number.
      text += (i % 2) ? ":" + std::to_string(i) + "\r\n" : "*2\r\n$1\r\nx\r\n*0\r\n";
    }
    // Fed in pieces of 3 bytes, so most children arrive in separate feeds.
    ResponseBuilder builder;
    redisReplyPtr reply;
    for (size_t off = 0; off < text.size(); off += 3) {
      builder.feed(text.substr(off, 3));
      PullStatus st = builder.pull(reply);
      // Only the piece with the last byte may complete the reply. Since 3 does not match the line
      // lengths, the cuts also fall inside headers and between carriage return and line feed.
      ASSERT_EQ(st, off + 3 >= text.size() ? PullStatus::kOk : PullStatus::kIncomplete) << n;
    }
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(reply->elements, n);
    for (size_t i = 0; i < n; i++) {
      const tclient::redisReply* c = reply->element[i];
      if (i % 2) {
        ASSERT_EQ(c->type, REDIS_REPLY_INTEGER);
        EXPECT_EQ(c->integer, static_cast<long long>(i));
      } else {
        ASSERT_EQ(c->type, REDIS_REPLY_ARRAY);
        ASSERT_EQ(c->elements, 2u);
        EXPECT_EQ(std::string(c->element[0]->str, c->element[0]->len), "x");
        EXPECT_EQ(c->element[1]->elements, 0u);
        // An empty array has no child array at all, so element must not be read when elements is
        // 0.
        EXPECT_EQ(c->element[1]->element, nullptr);
      }
    }
  }
}

// A reply broken off half-way (new connection, protocol error) frees the
// children that arrived and nothing else.
TEST(Reader, PartialAggregateIsFreedOnRestartAndError) {
  ResponseBuilder builder;
  redisReplyPtr reply;
  // Two levels are open at this point: the outer array has one finished child and the inner one
  // holds "ab".
  builder.feed("*5\r\n:1\r\n*3\r\n$2\r\nab\r\n");
  EXPECT_EQ(builder.pull(reply), PullStatus::kIncomplete);
  builder.restart();
  // Must be read as a new reply. If restart kept the two open arrays, these would be taken as
  // further children of the old tree.
  builder.feed("*3\r\n:1\r\n*2\r\n:2\r\n!");
  EXPECT_EQ(builder.pull(reply), PullStatus::kProtocolError);
  builder.restart();
  builder.feed("*2\r\n:1\r\n:2\r\n");
  ASSERT_EQ(builder.pull(reply), PullStatus::kOk);
  // Exactly the two new children; nothing from the two abandoned trees may be attached.
  ASSERT_EQ(reply->elements, 2u);
  EXPECT_EQ(reply->element[1]->integer, 2);
}

// Small top-level replies of a feed are cut out of shared chunks: a few
// chunks for a thousand replies. Each reply stays valid after the builder is
// gone; the chunks are freed once the last reply (or weak pointer) of each
// is released, in whatever order.
TEST(Reader, SmallRepliesShareChunksAndOutliveTheBuilder) {
  // The counter is shared by the whole process, so the test works with the difference from this
  // value instead of expecting zero.
  const int64_t before = tclient::ReplyChunk::live();
  // One byte over the limit for inline strings, so this reply covers the case of text that is too
  // long to be stored inline.
  const std::string longText(tclient::ReplyArena::kMaxInlineString + 1, 'L');
  std::string input;
  constexpr int kRounds = 200;
  // Each round adds five replies in a fixed order: status, integer, nil, error, string. Round i
  // therefore starts at index 5 * i.
  for (int i = 0; i < kRounds; i++) {
    input += "+OK\r\n:" + std::to_string(i) + "\r\n$-1\r\n-ERR e" + std::to_string(i) +
             "\r\n$3\r\nabc\r\n";
  }
  input += "$" + std::to_string(longText.size()) + "\r\n" + longText + "\r\n";
  input += "*2\r\n:1\r\n+in\r\n";
  std::vector<redisReplyPtr> replies;
  {
    ResponseBuilder builder;
    builder.feed(input);
    redisReplyPtr reply;
    while (builder.pull(reply) == PullStatus::kOk) replies.push_back(std::move(reply));
    // 200 rounds of five, plus the long string and the array: 1002 replies.
    ASSERT_EQ(replies.size(), size_t(kRounds) * 5 + 2);
    const int64_t chunks = tclient::ReplyChunk::live() - before;
    EXPECT_GE(chunks, 1);
    EXPECT_LE(chunks, 64);  // 1000 small replies, 4 KiB chunks
  }
  // Watches the very first reply, to show that a weak pointer keeps the memory but not the object.
  std::weak_ptr<tclient::redisReply> watcher = replies[0];
  for (int i = 0; i < kRounds; i++) {
    // The builder is destroyed by now, so these reads show that the replies do not depend on it.
    const redisReplyPtr* r = &replies[size_t(i) * 5];
    ASSERT_EQ(r[0]->type, REDIS_REPLY_STATUS);
    EXPECT_EQ(std::string(r[0]->str, r[0]->len), "OK");
    EXPECT_EQ(r[0]->str[r[0]->len], '\0');
    ASSERT_EQ(r[1]->type, REDIS_REPLY_INTEGER);
    EXPECT_EQ(r[1]->integer, i);
    EXPECT_EQ(r[2]->type, REDIS_REPLY_NIL);
    EXPECT_EQ(r[2]->str, nullptr);
    ASSERT_EQ(r[3]->type, REDIS_REPLY_ERROR);
    EXPECT_EQ(std::string(r[3]->str, r[3]->len), "ERR e" + std::to_string(i));
    ASSERT_EQ(r[4]->type, REDIS_REPLY_STRING);
    EXPECT_EQ(std::string(r[4]->str, r[4]->len), "abc");
  }
  // Index 1000, directly behind the last round; the array follows as the final element.
  EXPECT_EQ(std::string(replies[size_t(kRounds) * 5]->str, replies[size_t(kRounds) * 5]->len),
            longText);
  EXPECT_EQ(tclient::describeRedisReply(replies.back()), "1) (integer) 1\n2) in\n");
  // Release in an order unrelated to the chunks: odd positions first, then
  // the rest from the back.
  for (size_t i = 1; i < replies.size(); i += 2) replies[i].reset();
  while (!replies.empty()) replies.pop_back();
  // No owner is left, so the reply itself is gone, although its storage cannot be returned while
  // the weak pointer still refers to it.
  EXPECT_TRUE(watcher.expired());
  EXPECT_GT(tclient::ReplyChunk::live(), before);  // the weak pointer holds its chunk
  watcher.reset();
  // Back at the starting value: every chunk used here was released, including the one held last.
  EXPECT_EQ(tclient::ReplyChunk::live(), before);
}

// A protocol error in the middle of a feed leaves the replies pulled before
// it intact, and a restarted builder goes on with the same chunks.
TEST(Reader, RepliesBeforeAProtocolErrorStayValid) {
  const int64_t before = tclient::ReplyChunk::live();
  std::vector<redisReplyPtr> replies;
  {
    ResponseBuilder builder;
    // Three good replies come before the bad type byte. The "+x" behind it is well formed but must
    // never come out.
    builder.feed("+a\r\n:2\r\n$1\r\nb\r\n?+x\r\n");
    redisReplyPtr reply;
    while (builder.pull(reply) == PullStatus::kOk) replies.push_back(std::move(reply));
    ASSERT_EQ(replies.size(), 3u);
    // The loop above has already consumed the first error result; asking again gives the same
    // answer.
    EXPECT_EQ(builder.pull(reply), PullStatus::kProtocolError);
    EXPECT_EQ(builder.getError(), "Protocol error, got \"?\" as reply type byte");
    // Restart also discards the unread rest of the failed feed, so the next reply is "c" and not
    // "x".
    builder.restart();
    builder.feed("+c\r\n");
    ASSERT_EQ(builder.pull(reply), PullStatus::kOk);
    replies.push_back(std::move(reply));
  }
  ASSERT_EQ(replies.size(), 4u);
  // Read after the builder is gone, across both its error and its restart: neither may touch
  // replies already handed out.
  EXPECT_EQ(std::string(replies[0]->str, replies[0]->len), "a");
  EXPECT_EQ(replies[1]->integer, 2);
  EXPECT_EQ(std::string(replies[2]->str, replies[2]->len), "b");
  EXPECT_EQ(std::string(replies[3]->str, replies[3]->len), "c");
  replies.clear();
  // The error path must not hold on to a chunk; with the replies cleared the counter is back where
  // it began.
  EXPECT_EQ(tclient::ReplyChunk::live(), before);
}
