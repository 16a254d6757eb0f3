/*
 * Feeds IStreamBuffer hand-framed protobuf records and checks what its data callback receives.
 * Frame puts a four-byte length before a payload, Record wraps a text in a Data message and frames
 * that, and Feed pushes the stream in chunks while collecting the decoded texts. The parameterised
 * test sends the same three records with different cuts; the single tests cover pending bytes, the
 * size limit and the exceptions thrown by Push.
 */
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbIStreamBuffer.hh"
#include "proto/VylXrd.pb.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using XrdSsiPb::IStreamBuffer;
using XrdSsiPb::XrdSsiException;

namespace {

std::string Frame(const std::string& payload)
{
  std::string out;
  uint32_t l = payload.size();
  for (int i = 0; i < 4; ++i) {
    // The length goes out least significant byte first: 300 (0x12c) becomes 2c 01 00 00.
    out += static_cast<char>((l >> (8 * i)) & 0xff);
  }
  return out + payload;
}

std::string Record(const std::string& text)
{
  vyl::xrd::Data d;
  d.set_record(text);
  return Frame(d.SerializeAsString());
}

std::vector<std::string> Feed(IStreamBuffer<vyl::xrd::Data>& b,
                              const std::string& stream,
                              const std::vector<size_t>& cuts)
{
  std::vector<std::string> got;
  // The callback writes to the local got by reference, so b must not be pushed to after Feed
  // returns.
  b.SetDataCallback([&](const vyl::xrd::Data& d) { got.push_back(d.record()); });
  size_t pos = 0;
  for (size_t c : cuts) {
    // Cuts must ascend and stay within the stream, since c - pos is the chunk length: {1, 2} gives
    // chunks of one byte, one byte and the rest.
    b.Push(stream.data() + pos, c - pos);
    pos = c;
  }
  b.Push(stream.data() + pos, stream.size() - pos);
  return got;
}

} // namespace

struct SplitCase {
  const char* name;
  std::vector<size_t> cuts; // chunk boundaries as offsets into the stream
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class IStreamSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(IStreamSplit, DecodesSameRecordsWhereverTheStreamIsCut)
{
  // Three records: "alpha" (frame of 11 bytes), "" and a 300-byte text.
  std::string stream = Record("alpha") + Record("") + Record(std::string(300, 'x'));
  IStreamBuffer<vyl::xrd::Data> b(16384);
  auto got = Feed(b, stream, GetParam().cuts);
  ASSERT_EQ(got.size(), 3u) << GetParam().name;
  EXPECT_EQ(got[0], "alpha");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(300, 'x'));
  EXPECT_EQ(b.PendingBytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
  Cuts, IStreamSplit,
  ::testing::Values(
    SplitCase{"one chunk", {}},
    SplitCase{"length split 1+3", {1}},
    SplitCase{"length split 3+1", {3}},
    SplitCase{"length split over three chunks", {1, 2}},
    SplitCase{"exactly after the length", {4}},
    SplitCase{"inside the payload", {7}},
    SplitCase{"record boundary", {11}},
    SplitCase{"payload over many chunks", {20, 50, 100, 200}},
    SplitCase{"every byte", [] {
                // Cuts at 1 to 319 send the first 319 bytes one at a time; the few bytes left go
                // in Feed's last push.
                std::vector<size_t> v;
                for (size_t i = 1; i < 320; ++i) v.push_back(i);
                return v;
              }()}),
  [](const auto& info) {
    std::string n = info.param.name;
    // GoogleTest accepts only letters, digits and underscores here, and the names must stay
    // distinct: "length split 1+3" becomes length_split_1_3.
    for (auto& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
  });

TEST(IStreamBuffer, TruncatedStreamKeepsPendingBytesAndDeliversNothing)
{
  std::string rec = Record("truncated");
  IStreamBuffer<vyl::xrd::Data> b(16384);
  int calls = 0;
  b.SetDataCallback([&](const vyl::xrd::Data&) { ++calls; });
  b.Push(rec.data(), rec.size() - 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(b.PendingBytes(), static_cast<int>(rec.size() - 1));
  b.Push(rec.data() + rec.size() - 1, 1);
  EXPECT_EQ(calls, 1);
}

TEST(IStreamBuffer, LargestRecordIsBufferSizeMinusFour)
{
  IStreamBuffer<vyl::xrd::Data> def(16384);
  EXPECT_EQ(def.MaxMsgLen(), 16380u);

  // A frame announcing exactly the largest size is accepted (pending).
  std::string ok = Frame(std::string(16380, '\0')).substr(0, 4);
  def.SetDataCallback([](const vyl::xrd::Data&) {});
  EXPECT_NO_THROW(def.Push(ok.data(), ok.size()));

  IStreamBuffer<vyl::xrd::Data> b(16384);
  std::string big = Frame(std::string(16381, 'a'));
  try {
    b.Push(big.data(), big.size());
    FAIL() << "oversized record accepted";
  } catch (const XrdSsiException& e) {
    EXPECT_STREQ(e.what(), "IStreamBuffer::popRecord(): Data record size "
                 "(16381 bytes) exceeds XRootD SSI buffer size (16380 bytes)");
  }
}

TEST(IStreamBuffer, OversizedLengthSplitAcrossChunksIsRefused)
{
  IStreamBuffer<vyl::xrd::Data> b(64);
  // 61 is one more than the 60 payload bytes a 64-byte buffer allows. Two length bytes cannot show
  // the full size yet, so the throw is expected from the second push.
  std::string big = Frame(std::string(61, 'a'));
  b.Push(big.data(), 2);
  EXPECT_THROW(b.Push(big.data() + 2, big.size() - 2), XrdSsiException);
}

TEST(IStreamBuffer, RecordWithoutHandlerIsAnError)
{
  IStreamBuffer<vyl::xrd::Data> b(16384);
  std::string rec = Record("x");
  try {
    b.Push(rec.data(), rec.size());
    FAIL();
  } catch (const XrdSsiException& e) {
    EXPECT_STREQ(e.what(), "Stream/data payload received, but "
                 "IStreamBuffer::DataCallback() has not been defined");
  }
}

TEST(IStreamBuffer, GarbagePayloadIsAParseError)
{
  IStreamBuffer<vyl::xrd::Data> b(16384);
  b.SetDataCallback([](const vyl::xrd::Data&) {});
  // The frame itself is well formed with length 3, but each 0xff has the varint continuation bit
  // set, so the first field tag never ends and parsing fails.
  std::string rec = Frame(std::string("\xff\xff\xff", 3));
  EXPECT_THROW(b.Push(rec.data(), rec.size()), XrdSsiPb::PbException);
}
