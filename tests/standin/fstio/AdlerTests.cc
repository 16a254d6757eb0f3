// Adler-32 checksum object: the value zlib's adler32 gives for the same
// bytes, whatever the split of the data into pieces.

#include "standin/libKivFstIo/Adler.hh"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using kiv::fst::Adler;

namespace {

// Checks the Adler object against zlib's own adler32. ZlibHex computes the reference in one call
// and prints it as eight lower-case hex digits, the form GetHexChecksum is compared with. The
// tests feed bytes with their offsets: contiguous pieces must match zlib, and a gap must be
// refused.
std::string ZlibHex(const std::string& data)
{
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size()));
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", a);
  return buf;
}

TEST(AdlerTest, KnownValues)
{
  Adler empty;
  EXPECT_STREQ("00000001", empty.GetHexChecksum());
  Adler wiki;
  const std::string text = "Wikipedia";
  ASSERT_TRUE(wiki.Add(text.data(), text.size(), 0));
  EXPECT_STREQ("11e60398", wiki.GetHexChecksum());
}

TEST(AdlerTest, SameAsZlibForEveryPieceSize)
{
  std::mt19937 rng(7);
  std::string data(3 * 1048576 + 4099, '\0');

  for (auto& c : data) {
    c = static_cast<char>(rng());
  }

  // 0xff bytes drive the sums to their largest values before the modulo
  std::string ones(1048576 + 17, '\xff');

  for (const std::string* d : {&data, &ones}) {
    const std::string want = ZlibHex(*d);

    // The last size adds the whole buffer in one call. With 1048576, data takes four calls, the
    // last of 4099 bytes.
    for (size_t piece : {size_t(1), size_t(7), size_t(5552), size_t(5553),
                         size_t(65536), size_t(1048576), d->size()}) {
      Adler a;
      off_t off = 0;

      while (static_cast<size_t>(off) < d->size()) {
        const size_t n = std::min(piece, d->size() - off);
        ASSERT_TRUE(a.Add(d->data() + off, n, off));
        off += n;
      }

      EXPECT_EQ(want, a.GetHexChecksum()) << "piece " << piece;
    }
  }
}

TEST(AdlerTest, OutOfOrderPieceMarksRecalculation)
{
  Adler a;
  const std::string s(100, 'x');
  ASSERT_TRUE(a.Add(s.data(), 50, 0));
  // The first piece ends at offset 50, so a piece at 70 leaves 20 bytes unseen and Add returns
  // false.
  EXPECT_FALSE(a.Add(s.data(), 10, 70));
  EXPECT_TRUE(a.NeedsRecalculation());
}

} // namespace
