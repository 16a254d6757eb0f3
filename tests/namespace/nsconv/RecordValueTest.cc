//------------------------------------------------------------------------------
// The metadata record value: framing, padding and checksum, byte for byte
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/persistency/RecordValue.hh"
#include "proto/ContainerMdProto.pb.h"
#include "proto/FileMdProto.pb.h"

#include <gtest/gtest.h>
#include <isa-l/crc.h>

#include <cstdint>
#include <string>

namespace {

//! Independent CRC-32C (iSCSI) oracle, finalised
uint32_t
oracleCrc(const std::string& bytes)
{
  // crc32_iscsi takes a non-const pointer, so the bytes go into a private copy and the caller's
  // string stays untouched.
  std::string copy = bytes;
  // Seeded with all ones and inverted at the end. With no bytes the seed comes straight back, and
  // its inversion is 0.
  return ~crc32_iscsi(reinterpret_cast<unsigned char*>(copy.data()),
                      static_cast<int>(copy.size()), 0xFFFFFFFFu);
}

// Reads four bytes, lowest first. Each goes through unsigned char, or a byte of 0x80 and up would
// sign-extend and spoil the higher bits. The caller must make sure off + 4 does not pass the end.
uint32_t
le32(const std::string& s, size_t off)
{
  return static_cast<uint32_t>(static_cast<unsigned char>(s[off])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[off + 3])) << 24;
}

} // namespace

TEST(RecordValue, FramingByPayloadLength)
{
  struct Case {
    const char* what;
    std::string name;       // the message holds only this name
    size_t payloadLen;      // serialized size
    // The 8 bytes are the checksum and the length, 4 each. The payload is then padded to a
    // multiple of 4: 5 becomes 8, giving 16, and 9 becomes 12, giving 20.
    size_t valueLen;        // 8 + padded
  };
  // A name of n bytes serializes to 2 + n bytes (tag, length, bytes)
  const Case cases[] = {
    {"empty message", "", 0, 8},
    {"5 bytes", "abc", 5, 16},
    {"6 bytes", "abcd", 6, 16},
    {"8 bytes", "abcdef", 8, 16},
    {"9 bytes", "abcdefg", 9, 20},
  };

  for (const auto& c : cases) {
    kiv::ns::FileMdProto msg;
    msg.set_name(c.name);
    std::string value;
    kiv::RecordValue::serialize(msg, value);
    // Fatal on a mismatch, because the reads below index into the header and call substr(8), which
    // throws on a shorter value.
    ASSERT_EQ(value.size(), c.valueLen) << c.what;
    // The length field holds the size before padding, which is how a reader tells payload from
    // fill.
    EXPECT_EQ(le32(value, 4), c.payloadLen) << c.what;
    std::string payload = msg.SerializeAsString();
    EXPECT_EQ(value.substr(8, c.payloadLen), payload) << c.what;
    // For 5 bytes this expects 16 - 8 - 5 = 3 zeros. For 8 bytes substr starts exactly at the end
    // and yields an empty string.
    EXPECT_EQ(value.substr(8 + c.payloadLen),
              std::string(c.valueLen - 8 - c.payloadLen, '\0')) << c.what;
    // The checksum covers the padding
    EXPECT_EQ(le32(value, 0), oracleCrc(value.substr(8))) << c.what;
    kiv::ns::FileMdProto back;
    EXPECT_EQ(kiv::RecordValue::parse(value, back), "") << c.what;
    EXPECT_EQ(back.name(), c.name);
  }

  // The empty value's checksum is the finalised CRC of no bytes: 0
  kiv::ns::FileMdProto empty;
  std::string value;
  kiv::RecordValue::serialize(empty, value);
  EXPECT_EQ(value, std::string(8, '\0'));
}

TEST(RecordValue, ExactBytesOfSmallMessage)
{
  kiv::ns::ContainerMdProto msg;
  msg.set_id(1); // 08 01
  std::string value;
  kiv::RecordValue::serialize(msg, value);
  // The explicit length keeps the two padding zeros, at which a plain literal would be cut off.
  std::string payload("\x08\x01\x00\x00", 4);
  uint32_t crc = oracleCrc(payload);
  std::string want;

  for (int i = 0; i < 4; ++i) {
    want.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  }

  // The length says 2 although 4 bytes follow, since padding is not counted.
  want += std::string("\x02\x00\x00\x00", 4) + payload;
  EXPECT_EQ(value, want);
}

TEST(RecordValue, DamagedValuesAreRejected)
{
  kiv::ns::FileMdProto msg;
  msg.set_id(77);
  msg.set_name("file.txt");
  std::string good;
  kiv::RecordValue::serialize(msg, good);
  kiv::ns::FileMdProto out;
  ASSERT_EQ(kiv::RecordValue::parse(good, out), "");
  EXPECT_EQ(out.id(), 77u);

  std::string flipped = good;
  flipped[9] ^= 0x01;
  std::string truncated = good.substr(0, good.size() - 4);
  std::string badLen = good;
  badLen[4] = static_cast<char>(badLen[4] + 4);
  // The first two are shorter than the 8-byte header. Flipping byte 9 changes data under the
  // checksum. The bad length leaves every checksummed byte intact, so the checksum alone cannot
  // reveal it and the length has to be held against the value's size.
  const std::string damaged[] = {"", "1234567", flipped, truncated, badLen};

  for (const auto& v : damaged) {
    EXPECT_NE(kiv::RecordValue::parse(v, out), "");
  }
}
