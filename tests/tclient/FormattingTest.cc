/*
 * Covers the text side of Redis replies: ResponseBuilder makes reply objects, mostly by parsing
 * encoded text, and describeRedisReply renders them in a readable, numbered form. Cases pair
 * encoded input with the expected description, including nested arrays and input that does not
 * parse. The remaining tests look at the fields of built replies, at the encoding of single values
 * and at splitting strings by a token.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tclient/Formatting.hh"
#include "tclient/ResponseBuilder.hh"

using tclient::describeRedisReply;
using tclient::ResponseBuilder;

TEST(Formatting, DescribeReplies) {
  struct Case {
    std::string resp;
    std::string expected;
  };
  // Strings are quoted and escaped while statuses are printed bare. The string with the explicit
  // size 9 holds a NUL in its three byte payload, after 4 bytes of length line and before the
  // closing 2.
  const Case cases[] = {
      {"+OK\r\n", "OK"},
      {"-ERR bad\r\n", "(error) ERR bad"},
      {":-12\r\n", "(integer) -12"},
      {"$-1\r\n", "(nil)"},
      {std::string("$3\r\na\r\0\r\n", 9), "\"a\\x0D\\x00\""},
      {"*0\r\n", "(empty list or set)\n"},
      {">0\r\n", "(empty list or set)\n"},
      {"*3\r\n$1\r\na\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n:3\r\n",
       "1) \"a\"\n2) 1) \"b\"\n   2) \"c\"\n3) (integer) 3\n"},
      {">2\r\n$1\r\na\r\n$1\r\nb\r\n", "1) \"a\"\n2) \"b\"\n"},
      {"*2\r\n*0\r\n+x\r\n", "1) (empty list or set)\n2) x\n"},
      {"*2\r\n$1\r\na\r\n", "nullptr"},  // incomplete text
      {"garbage", "nullptr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeRedisReply(std::string_view(c.resp)), c.expected) << c.resp;
    // The combined parse and describe call must agree with the direct one, also for text that
    // fails to parse.
    EXPECT_EQ(ResponseBuilder::parseAndDescribeRedisEncodedString(c.resp), c.expected);
  }
  EXPECT_EQ(describeRedisReply(nullptr, "pre "), "pre nullptr");
  tclient::redisReplyPtr reply = ResponseBuilder::makeInt(5);
  EXPECT_EQ(describeRedisReply(reply.get(), "ab"), "ab(integer) 5");

  // Built by hand on the stack with a type matching no known reply. The prefix is still printed
  // before the marker text.
  tclient::redisReply unknown{};
  unknown.type = 99;
  EXPECT_EQ(describeRedisReply(&unknown, "p"), "p!!! unknown reply type !!!");
}

TEST(Formatting, NestedPrefixesUseIndentOfPrefix) {
  auto r = ResponseBuilder::parseRedisEncodedString("*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n");
  // The first line carries the prefix itself, later ones spaces of the same width. "xx" takes 2
  // columns and "1) " another 3, so the second inner item starts after 5 spaces and the second
  // outer one after 2.
  EXPECT_EQ(describeRedisReply(r.get(), "xx"),
            "xx1) 1) (integer) 1\n"
            "     2) (integer) 2\n"
            "  2) (integer) 3\n");
}

TEST(Formatting, ReplyBuilders) {
  auto i = ResponseBuilder::makeInt(-7);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->type, REDIS_REPLY_INTEGER);
  EXPECT_EQ(i->integer, -7);

  auto e = ResponseBuilder::makeErr("ERR x");
  EXPECT_EQ(e->type, REDIS_REPLY_ERROR);
  EXPECT_EQ(std::string(e->str), "ERR x");

  auto s = ResponseBuilder::makeStr(std::string("a\0b", 3));
  EXPECT_EQ(s->type, REDIS_REPLY_STRING);
  // The length field is needed here, since reading str as a C string would stop after "a".
  EXPECT_EQ(std::string(s->str, s->len), std::string("a\0b", 3));

  auto st = ResponseBuilder::makeStatus("OK");
  EXPECT_EQ(st->type, REDIS_REPLY_STATUS);

  // The second argument is the type character that opens the encoded text; '*' gives an array.
  auto empty = ResponseBuilder::makeStringArray({}, '*');
  EXPECT_EQ(empty->type, REDIS_REPLY_ARRAY);
  EXPECT_EQ(empty->elements, 0u);

  auto push = ResponseBuilder::makePushArray({"a", "b"});
  EXPECT_EQ(push->type, REDIS_REPLY_PUSH);
  ASSERT_EQ(push->elements, 2u);
  EXPECT_EQ(push->element[1]->type, REDIS_REPLY_STRING);

  EXPECT_EQ(describeRedisReply(ResponseBuilder::makeArr("a", "b", 3)),
            "1) \"a\"\n2) \"b\"\n3) (integer) 3\n");
  auto pa = ResponseBuilder::makePushArr("pubsub", "x", "y", 4);
  EXPECT_EQ(pa->type, REDIS_REPLY_PUSH);
  EXPECT_EQ(describeRedisReply(pa), "1) \"pubsub\"\n2) \"x\"\n3) \"y\"\n4) (integer) 4\n");

  // Text that does not parse gives an empty pointer.
  EXPECT_FALSE(ResponseBuilder::makeStringArray({"a"}, 'x'));
}

TEST(Formatting, SerializeInternal) {
  std::ostringstream ss;
  tclient::Formatting::serializeInternal(ss, std::string_view("abc"));
  // The cast selects the 64-bit integer form, written as ":-42" and not as a string.
  tclient::Formatting::serializeInternal(ss, static_cast<int64_t>(-42));
  EXPECT_EQ(ss.str(), "$3\r\nabc\r\n:-42\r\n");
}

TEST(Formatting, Split) {
  using V = std::vector<std::string>;
  struct Case {
    std::string data, token;
    V parts;
  };
  // Each token found adds one part, so tokens at either end or side by side leave empty parts: "a
  // b" has two and gives three parts. An empty token never splits.
  const Case cases[] = {
      {"MOVED 123 host:7777", " ", V{"MOVED", "123", "host:7777"}},
      {"abc", " ", V{"abc"}},
      {"a b ", " ", V{"a", "b", ""}},
      {" a", " ", V{"", "a"}},
      {"a  b", " ", V{"a", "", "b"}},
      {"", " ", V{""}},
      {"a--b--c", "--", V{"a", "b", "c"}},
      {"abc", "", V{"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tclient::split(c.data, c.token), c.parts) << "'" << c.data << "'";
  }
}
