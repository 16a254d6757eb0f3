/*
 * Turns a layout id and hexadecimal checksum text into a protobuf entry with a type and binary
 * value. The low four bits of the id select the type and the byte limit, then HexVal() decodes the
 * text digit by digit. Bad text does not throw: a message takes the place of the value, with the
 * type already set.
 */
#include "common/kiv_vyl_pb/VylCommon.hh"

namespace kiv::common {

namespace {
int HexVal(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

void VylCommon::SetChecksum(vyl::common::Checksum* entry,
                            unsigned long layout_id,
                            const std::string& checksum_hex)
{
  using CS = vyl::common::Checksum;
  CS::Type type = CS::NONE;
  size_t bytes = 0;

  // Kinds 7 to 11 set a byte limit but leave the type NONE, and their bytes are still stored; 0, 1
  // and 12 to 15 give an empty value.
  switch (layout_id & 0xf) {
  case 2: type = CS::ADLER32; bytes = 4; break;
  case 3: type = CS::CRC32; bytes = 4; break;
  case 4: type = CS::MD5; bytes = 16; break;
  case 5: type = CS::SHA1; bytes = 20; break;
  case 6: type = CS::CRC32C; bytes = 4; break;
  case 7: bytes = 8; break;
  case 8: bytes = 32; break;
  case 9: bytes = 8; break;
  case 10: bytes = 32; break;
  case 11: bytes = 8; break;
  default: break;
  }

  entry->set_type(type);

  if (bytes == 0) {
    entry->set_value(std::string());
    return;
  }

  // This is an upper limit: ADLER32 takes up to 8 digits, and shorter or empty text is stored
  // without padding.
  if ((checksum_hex.size() % 2) || checksum_hex.size() > 2 * bytes) {
    entry->set_value("INVALID CHECKSUM LENGTH=" +
                     std::to_string(checksum_hex.size()));
    return;
  }

  std::string value;
  for (size_t i = 0; i < checksum_hex.size(); i += 2) {
    int hi = HexVal(checksum_hex[i]);
    int lo = HexVal(checksum_hex[i + 1]);
    // A non-hexadecimal digit must not turn into an arbitrary byte: flag
    // the whole value as invalid instead.
    if (hi < 0 || lo < 0) {
      entry->set_value("INVALID CHECKSUM LENGTH=" +
                       std::to_string(checksum_hex.size()));
      return;
    }
    // Inserting at the front reverses the order: "01020304" becomes the bytes 04 03 02 01.
    value.insert(value.begin(), static_cast<char>((hi << 4) | lo));
  }
  entry->set_value(value);
}

} // namespace kiv::common
