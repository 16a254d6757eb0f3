/*
 * Checks that EncodedRequest turns chunks into the Redis array form: a chunk count line, then a
 * length line and the bytes of each chunk. Requests come from make, a vector, pointer and size
 * arrays, or a finished buffer, and are compared with text written out or computed in the tests.
 * Further tests join requests into one block, with or without MULTI and EXEC around it, and look
 * at printable output and the state after a move.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tclient/EncodedRequest.hh"

using tclient::EncodedRequest;

namespace {
// Passing the length keeps embedded NUL bytes, and the buffer need not end with one.
std::string bytes(const EncodedRequest& req) { return std::string(req.getBuffer(), req.getLen()); }
}  // namespace

TEST(EncodedRequest, ExactWireBytes) {
  struct Case {
    const char* name;
    EncodedRequest req;
    std::string expected;
  };
  std::string hundred(100, 'x');
  // Without the explicit 6 the string would stop at the embedded NUL. The encoding takes 4 + 4 + 5
  // + 4 + 8 = 25 bytes, the size given with the expected text below.
  std::string binary("a\r\nb\0c", 6);
  Case cases[] = {
      {"ping", EncodedRequest::make("PING"), "*1\r\n$4\r\nPING\r\n"},
      {"empty", EncodedRequest::make(), "*0\r\n"},
      {"emptyChunk", EncodedRequest::make("GET", std::string()), "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
      {"binary", EncodedRequest::make("SET", binary),
       std::string("*2\r\n$3\r\nSET\r\n$6\r\na\r\nb\0c\r\n", 25)},
      {"hundred", EncodedRequest::make(hundred), "*1\r\n$100\r\n" + hundred + "\r\n"},
      {"stringView", EncodedRequest::make(std::string_view("HGET"), std::string("k")),
       "*2\r\n$4\r\nHGET\r\n$1\r\nk\r\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(bytes(c.req), c.expected) << c.name;
    EXPECT_EQ(c.req.getLen(), c.expected.size()) << c.name;
  }
  EXPECT_EQ(EncodedRequest::make("PING").getLen(), 14u);
  EXPECT_EQ(EncodedRequest::make().getLen(), 4u);
}

TEST(EncodedRequest, TenChunksAndLengthFormula) {
  std::vector<std::string> chunks;
  size_t expected = 1 + 2 + 2;  // "*10\r\n"
  for (int i = 0; i < 10; i++) {
    // Lengths run 0, 37, 74, 111 up to 333, giving length lines of one, two and three digits. A
    // chunk of 111 bytes adds 1 + 3 + 2 + 111 + 2 = 119.
    chunks.push_back(std::string(static_cast<size_t>(i * 37), 'a' + i));
    size_t len = chunks.back().size();
    expected += 1 + std::to_string(len).size() + 2 + len + 2;
  }
  EncodedRequest req(chunks);
  EXPECT_EQ(req.getLen(), expected);
  EXPECT_EQ(bytes(req).substr(0, 5), "*10\r\n");
  EXPECT_EQ(bytes(req).substr(5, 4), "$0\r\n");
}

TEST(EncodedRequest, ChunkArrayConstructorCopies) {
  std::string a = "SET", b = "key";
  const char* chunks[] = {a.data(), b.data()};
  size_t sizes[] = {a.size(), b.size()};
  EncodedRequest req(2, chunks, sizes);
  // Changing the source after construction shows that the request holds its own copy.
  a[0] = 'X';
  EXPECT_EQ(bytes(req), "*2\r\n$3\r\nSET\r\n$3\r\nkey\r\n");
  const char* cstr = "DEL";
  EXPECT_EQ(bytes(EncodedRequest::make(cstr)), "*1\r\n$3\r\nDEL\r\n");
}

TEST(EncodedRequest, FuseAndSurround) {
  std::deque<EncodedRequest> block;
  block.emplace_back(EncodedRequest::make("SET", "a", "1"));
  block.emplace_back(EncodedRequest::make("GET", "a"));
  // Saved now because the block is moved from further down.
  std::string first = bytes(block[0]), second = bytes(block[1]);

  EncodedRequest fused = EncodedRequest::fuseIntoBlock(block);
  EXPECT_EQ(bytes(fused), first + second);
  EXPECT_EQ(fused.getLen(), first.size() + second.size());
  EXPECT_EQ(bytes(block[0]), first);  // inputs unchanged

  EncodedRequest surrounded = EncodedRequest::fuseIntoBlockAndSurround(std::move(block));
  EXPECT_EQ(bytes(surrounded),
            "*1\r\n$5\r\nMULTI\r\n" + first + second + "*1\r\n$4\r\nEXEC\r\n");

  EXPECT_EQ(EncodedRequest::fuseIntoBlock({}).getLen(), 0u);
  EXPECT_EQ(bytes(EncodedRequest::fuseIntoBlockAndSurround({})),
            "*1\r\n$5\r\nMULTI\r\n*1\r\n$4\r\nEXEC\r\n");
}

TEST(EncodedRequest, PrintableFormsAndMove) {
  EncodedRequest ping = EncodedRequest::make("PING");
  EXPECT_EQ(ping.toPrintableString(), "*1\\x0D\\x0A$4\\x0D\\x0APING\\x0D\\x0A");
  EncodedRequest moved(std::move(ping));
  // Reading the moved-from request is deliberate: a move must leave a null buffer, which the
  // printable form reports with a marker text.
  EXPECT_EQ(ping.getBuffer(), nullptr);
  EXPECT_EQ(ping.toPrintableString(), "!!!uninitialized!!!");
  EXPECT_EQ(moved.getLen(), 14u);

  // Space and ~ are the ends of the printable range and stay as they are, while 0x7F just above it
  // is escaped.
  EXPECT_EQ(tclient::escapeNonPrintable(std::string("a\0b\xff~ \x7f", 7)),
            "a\\x00b\\xFF~ \\x7F");
}

TEST(EncodedRequest, TakesOverMallocBlock) {
  // The request takes this block over, so the test does not free it. The equal pointer below tells
  // adoption from copying.
  char* raw = static_cast<char*>(std::malloc(4));
  std::memcpy(raw, "*0\r\n", 4);
  EncodedRequest req(raw, 4);
  EXPECT_EQ(req.getBuffer(), raw);
  EXPECT_EQ(bytes(req), "*0\r\n");
}

// Length lines and the chunk count at every change of digit count.
TEST(EncodedRequest, NumbersAtDigitBoundaries) {
  for (size_t len : {0ul, 1ul, 9ul, 10ul, 11ul, 99ul, 100ul, 999ul, 1000ul, 9999ul, 10000ul,
                     10001ul, 99999ul, 100000ul, 1234567ul}) {
    const std::string chunk(len, 'c');
    const std::string expected =
        "*2\r\n$3\r\nSET\r\n$" + std::to_string(len) + "\r\n" + chunk + "\r\n";
    EXPECT_EQ(bytes(EncodedRequest::make("SET", chunk)), expected) << len;
  }
  for (size_t n : {9ul, 10ul, 99ul, 100ul, 101ul, 1000ul}) {
    std::vector<std::string> chunks(n, "x");
    EncodedRequest req(chunks);
    std::string expected = "*" + std::to_string(n) + "\r\n";
    for (size_t i = 0; i < n; i++) expected += "$1\r\nx\r\n";
    EXPECT_EQ(bytes(req), expected) << n;
  }
}
