/*
 * Frames a protocol-buffer message as checksum, length and padded payload, and unpacks it again.
 * Both directions share the little-endian helpers and checksum(), so a change to the layout has to
 * be made in serialize and parse together.
 */
#include "namespace/ns_telddb/persistency/RecordValue.hh"

#include "namespace/interface/MDException.hh"
#include "namespace/utils/DataHelper.hh"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <limits>

namespace kiv {

namespace {

void
putLE32(char* out, uint32_t v)
{
  for (int i = 0; i < 4; ++i) {
    // Shifting makes the byte order independent of the host: 0x01020304 is written as 04 03 02 01.
    out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

uint32_t
getLE32(const char* in)
{
  uint32_t v = 0;

  for (int i = 3; i >= 0; --i) {
    // The unsigned cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
    v = (v << 8) | static_cast<unsigned char>(in[i]);
  }

  return v;
}

[[noreturn]] void
serializeFailure()
{
  MDException e(EIO);
  e.getMessage() << "Failed while serializing buffer";
  throw e;
}

} // namespace

uint32_t
RecordValue::checksum(const void* data, uint32_t len)
{
  return DataHelper::finalizeCRC32C(DataHelper::computeCRC32C(data, len));
}

void
RecordValue::serialize(const google::protobuf::MessageLite& msg,
                       std::string& buffer)
{
  size_t size = msg.ByteSizeLong();

  // The length travels in 32 bits and the padding must fit as well
  if (size > std::numeric_limits<uint32_t>::max() - 3u ||
      size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    serializeFailure();
  }

  uint32_t len = static_cast<uint32_t>(size);
  // Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
  uint32_t padded = (len + 3) & ~3u;
  buffer.resize(8 + static_cast<size_t>(padded), '\0');
  char* payload = buffer.data() + 8;

  if (!msg.SerializeToArray(payload, static_cast<int>(len))) {
    serializeFailure();
  }

  // The checksum covers payload and padding but not the length field, and can be taken only once
  // the payload is in place.
  putLE32(buffer.data(), checksum(payload, padded));
  putLE32(buffer.data() + 4, len);
}

std::string
RecordValue::parse(const std::string& value, google::protobuf::MessageLite& msg)
{
  if (value.size() < 8) {
    return "value shorter than its 8-byte header";
  }

  uint32_t crc = getLE32(value.data());
  uint32_t len = getLE32(value.data() + 4);
  // Computed in 64 bits because a damaged length such as 0xFFFFFFFF would wrap to 0 in 32 bits.
  uint64_t padded = (static_cast<uint64_t>(len) + 3) & ~uint64_t(3);

  if (value.size() - 8 != padded) {
    return "value length does not match its payload length field";
  }

  if (checksum(value.data() + 8, static_cast<uint32_t>(padded)) != crc) {
    return "checksum mismatch";
  }

  // Only len bytes are parsed; the padding is not part of the message. The earlier checks return
  // before msg is touched.
  if (!msg.ParseFromArray(value.data() + 8, static_cast<int>(len))) {
    return "payload does not parse";
  }

  return "";
}

} // namespace kiv
