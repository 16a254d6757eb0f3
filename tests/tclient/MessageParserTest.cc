/*
 * Runs hand-built replies through MessageParser::parse and checks the verdict and the Message it
 * fills in. Accepted and rejected shapes sit in two tables of named rows, and the row name is
 * printed when a check fails. Both loops move the row's reply into the parser, so a row can be
 * parsed once only. The Message is given an old value before each call, which shows that parse
 * does not depend on the caller passing an empty one.
 */
#include <gtest/gtest.h>

#include "tclient/MessageParser.hh"
#include "tclient/ResponseBuilder.hh"

using tclient::Message;
using tclient::MessageParser;
using tclient::MessageType;
using tclient::ResponseBuilder;

TEST(MessageParser, Recognised) {
  struct Case {
    const char* name;
    // The row owns its reply, which is why the loops take rows by non-const reference and move
    // from them.
    tclient::redisReplyPtr reply;
    MessageType type;
    std::string pattern, channel, payload;
    int count;
  };
  // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the string
  // would end after the a.
  const std::string zeroPayload("a\0b", 3);
  // Push rows carry the extra leading element "pubsub", so a pattern message has five elements
  // there. Fields that a kind does not use are expected empty, and the count is 0 for plain
  // messages.
  Case cases[] = {
      {"message", ResponseBuilder::makeStringArray({"message", "ch", "hello"}),
       MessageType::kMessage, "", "ch", "hello", 0},
      {"pushPmessage", ResponseBuilder::makePushArray({"pubsub", "pmessage", "p*", "pa", "x"}),
       MessageType::kPatternMessage, "p*", "pa", "x", 0},
      {"subscribe", ResponseBuilder::makeArr("subscribe", "ch", 1), MessageType::kSubscribe, "",
       "ch", "", 1},
      {"psubscribe", ResponseBuilder::makeArr("psubscribe", "p*", 2),
       MessageType::kPatternSubscribe, "p*", "", "", 2},
      {"unsubscribe", ResponseBuilder::makeArr("unsubscribe", "ch", 0),
       MessageType::kUnsubscribe, "", "ch", "", 0},
      {"pushPunsubscribe", ResponseBuilder::makePushArr("pubsub", "punsubscribe", "p*", 3),
       MessageType::kPatternUnsubscribe, "p*", "", "", 3},
      {"zeroBytes", ResponseBuilder::makeStringArray({"message", "ch", zeroPayload}),
       MessageType::kMessage, "", "ch", zeroPayload, 0},
      {"pushMessage", ResponseBuilder::makePushArray({"pubsub", "message", "c", "p"}),
       MessageType::kMessage, "", "c", "p", 0},
  };
  for (auto& c : cases) {
    Message m;
    // Subscription rows expect an empty payload, so this text must be gone after parse even though
    // those replies bring none of their own.
    m.payload = "stale";
    ASSERT_TRUE(MessageParser::parse(std::move(c.reply), m)) << c.name;
    EXPECT_EQ(m.getMessageType(), c.type) << c.name;
    EXPECT_EQ(m.getPattern(), c.pattern) << c.name;
    EXPECT_EQ(m.getChannel(), c.channel) << c.name;
    EXPECT_EQ(m.getPayload(), c.payload) << c.name;
    EXPECT_EQ(m.getActiveSubscriptions(), c.count) << c.name;
  }
}

TEST(MessageParser, Rejected) {
  struct Case {
    const char* name;
    tclient::redisReplyPtr reply;
  };
  // Rows differ from an accepted reply in one respect: element count, tag, letter case, or an
  // element type. For instance, "subscribe" with the count as the string "1" fails, while the
  // integer 1 passes in the table above.
  Case cases[] = {
      {"null", nullptr},
      {"countAsString", ResponseBuilder::makeStringArray({"subscribe", "ch", "1"})},
      {"otherPushTag", ResponseBuilder::makePushArray({"other", "message", "ch", "x"})},
      {"emptyPush", ResponseBuilder::makePushArray({})},
      {"emptyArray", ResponseBuilder::makeStringArray({})},
      {"pushTagOnly", ResponseBuilder::makePushArray({"pubsub"})},
      {"missingElement", ResponseBuilder::makeStringArray({"message", "ch"})},
      {"extraElement", ResponseBuilder::makeStringArray({"message", "ch", "x", "y"})},
      {"caseSensitive", ResponseBuilder::makeStringArray({"Message", "ch", "x"})},
      {"plural", ResponseBuilder::makeStringArray({"messages", "ch", "x"})},
      {"prefixOnly", ResponseBuilder::makeStringArray({"messag", "ch", "x"})},
      {"kindNotString", ResponseBuilder::parseRedisEncodedString("*3\r\n:1\r\n$1\r\na\r\n$1\r\nb\r\n")},
      {"channelNotString", ResponseBuilder::parseRedisEncodedString(
                               "*3\r\n$7\r\nmessage\r\n:1\r\n$1\r\nb\r\n")},
      {"status", ResponseBuilder::makeStatus("message")},
      {"pushTagNotString", ResponseBuilder::parseRedisEncodedString(
                               ">4\r\n:1\r\n$7\r\nmessage\r\n$1\r\na\r\n$1\r\nb\r\n")},
  };
  for (auto& c : cases) {
    Message m;
    m.channel = "stale";
    EXPECT_FALSE(MessageParser::parse(std::move(c.reply), m)) << c.name;
    EXPECT_NE(m.getChannel(), "stale") << c.name;  // cleared first
  }
}
