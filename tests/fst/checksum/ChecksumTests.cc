// Checksum objects: known values in hexadecimal and binary form, agreement
// with the Debian tools and the libraries' one-shot calls, streaming, the
// object protocol (offsets, finalisation, loading stored values), the factory
// and the layout-id helpers.

#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "standin/libKivFstIo/FsIo.hh"

#include "highwayhash/c_bindings.h"
#include "fst/checksum/CRC64.hh"
#include "fst/checksum/HWH64.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/xattr.h>
#include <isa-l/crc64.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using kiv::common::LayoutId;
using kiv::fst::CheckSum;
using kiv::fst::ChecksumPlugins;

namespace {

using XsPtr = std::unique_ptr<CheckSum>;

// Hands ownership of the new object to the caller. The pointer is null for an id the factory does
// not know.
XsPtr Make(unsigned long type)
{
  return XsPtr(ChecksumPlugins::GetXsObj(type));
}

std::string Hex(const std::string& bytes)
{
  static const char d[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into the digit table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 0xF];
  }
  return out;
}

std::string BinOf(CheckSum& xs)
{
  int len = 0;
  const char* p = xs.GetBinChecksum(len);
  // Built with the length the object reports, since a binary checksum may hold zero bytes that
  // would end a C string early.
  return std::string(p, len);
}

// The reference for the streaming and scanning tests: one Add of everything at offset 0, then
// Finalize. Returning a string copies the text before the object that owns it is destroyed.
std::string HexOne(unsigned long type, const std::string& data)
{
  auto xs = Make(type);
  EXPECT_TRUE(xs->Add(data.data(), data.size(), 0));
  xs->Finalize();
  return xs->GetHexChecksum();
}

std::string RandomBytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return s;
}

class TempDir {
public:
  TempDir()
  {
    char tmpl[] = "/tmp/kiv-checksum-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name, const std::string& content) const
  {
    std::string p = path + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path;
};

// First word of a command's output.
std::string RunTool(const std::string& tool, const std::string& file)
{
  // Errors of the tool are dropped, so a missing tool gives an empty string, which the caller has
  // to test for.
  std::string cmd = tool + " '" + file + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    return "";
  }
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  pclose(f);
  std::string out(buf, n);
  // The tools print the digest, blanks and then the file name, so the text before the first blank
  // is the digest.
  return out.substr(0, out.find_first_of(" \n"));
}

const std::vector<unsigned long> kAllTypes = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

} // namespace

//------------------------------------------------------------------------------
// Known values of "123456789" (and "abc" for xxhash64)
//------------------------------------------------------------------------------
struct KnownCase {
  unsigned long type;
  std::string input;
  std::string hex;
  std::string binhex; // binary form as hexadecimal of its bytes
};

void PrintTo(const KnownCase& c, std::ostream* os)
{
  *os << "type " << c.type << " -> " << c.hex;
}

class KnownValues : public ::testing::TestWithParam<KnownCase> {};

TEST_P(KnownValues, HexAndBinaryForms)
{
  const auto& c = GetParam();
  auto xs = Make(c.type);
  ASSERT_TRUE(xs);
  ASSERT_TRUE(xs->Add(c.input.data(), c.input.size(), 0));
  xs->Finalize();
  EXPECT_EQ(c.hex, xs->GetHexChecksum());
  EXPECT_EQ(c.binhex, Hex(BinOf(*xs)));
}

// The printed and the binary form differ by type. crc32 and crc32c store the value low byte first,
// so cbf43926 becomes 2639f4cb. crc64 and xxhash64 store just their low four bytes that way:
// 6c40df5f0b497347 becomes 4773490b. Adler and the digests keep the printed order.
INSTANTIATE_TEST_SUITE_P(
  Checksums, KnownValues,
  ::testing::Values(
    KnownCase{3, "123456789", "cbf43926", "2639f4cb"},
    KnownCase{6, "123456789", "e3069283", "839206e3"},
    KnownCase{7, "123456789", "6c40df5f0b497347", "4773490b"},
    KnownCase{2, "123456789", "091e01de", "091e01de"},
    KnownCase{9, "abc", "44bc2cf5ad770999", "990977ad"},
    KnownCase{4, "abc", "900150983cd24fb0d6963f7d28e17f72",
              "900150983cd24fb0d6963f7d28e17f72"},
    KnownCase{8, "abc",
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    KnownCase{10, "abc",
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    KnownCase{7, "", "0000000000000000", "00000000"},
    KnownCase{6, "", "00000000", "00000000"},
    KnownCase{2, "", "00000001", "00000001"}),
  [](const ::testing::TestParamInfo<KnownCase>& info) {
    // Builds test names such as "crc32_len9". GoogleTest needs them unique and made of letters,
    // digits and underscores, so the input's length stands in for its text.
    std::unique_ptr<CheckSum> xs(ChecksumPlugins::GetXsObj(info.param.type));
    return std::string(xs->GetName()) + "_" +
           (info.param.input.empty() ? "empty" : "len" + std::to_string(info.param.input.size()));
  });

//------------------------------------------------------------------------------
// Agreement with the Debian tools on the same bytes
//------------------------------------------------------------------------------
TEST(ChecksumTools, DigestsMatchTools)
{
  TempDir dir;
  struct Case {
    unsigned long type;
    const char* tool;
  };
  const Case cases[] = {{4, "md5sum"}, {5, "sha1sum"}, {8, "sha256sum"},
                        {10, "b3sum"}};
  // Empty, short, and 1 MiB + 7 (exercises the SIMD kernels and odd tails).
  const std::vector<std::string> inputs = {"", "123456789",
                                           RandomBytes((1 << 20) + 7, 11)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string file = dir.File("in" + std::to_string(i), inputs[i]);
    for (const auto& c : cases) {
      std::string expected = RunTool(c.tool, file);
      // Stops here when the tool gave nothing, so that a missing program is not reported as a
      // wrong checksum.
      ASSERT_FALSE(expected.empty()) << c.tool << " did not run";
      EXPECT_EQ(expected, HexOne(c.type, inputs[i]))
        << c.tool << " input #" << i;
    }
  }
}

TEST(ChecksumTools, XxhashMatchesOneShotWithBlankPadding)
{
  // Find inputs whose digest starts with a zero nibble.
  int found = 0;
  // About one digest in sixteen starts with a zero digit, so three turn up long before 4096 tries
  // are used; the check after the loop makes sure they did.
  for (unsigned i = 0; i < 4096 && found < 3; ++i) {
    std::string data = "kiv-" + std::to_string(i);
    uint64_t ref = XXH64(data.data(), data.size(), 0);
    char want[24];
    // This format pads with blanks and not zeros, and the object must print the same way: a digest
    // with a zero top digit starts with a blank.
    snprintf(want, sizeof(want), "%16lx", static_cast<unsigned long>(ref));
    std::string got = HexOne(9, data);
    ASSERT_EQ(want, got);
    ASSERT_EQ(16u, got.size());
    // The shift leaves the top four bits, which are the first of the sixteen digits.
    if ((ref >> 60) == 0) {
      ++found;
      EXPECT_EQ(' ', got[0]);
      auto xs = Make(9);
      xs->Add(data.data(), data.size(), 0);
      xs->Finalize();
      int len = 0;
      const char* bin = xs->GetBinChecksum(len);
      EXPECT_EQ(4, len);
      uint32_t low = 0;
      memcpy(&low, bin, 4);
      EXPECT_EQ(static_cast<uint32_t>(ref), low);
    }
  }
  EXPECT_EQ(3, found);
}

TEST(ChecksumTools, Hwh64MatchesOneShotWithSystemKey)
{
  uint64_t key[4];
  memcpy(key, kiv::fst::HWH64::kKey, sizeof(key));
  std::string data = RandomBytes(5000, 3);
  // Lengths just below, at and above 32 bytes and its double test the handling of full and partial
  // packets, and 0 tests an object that gets only empty pieces.
  for (size_t len : {0ul, 1ul, 3ul, 31ul, 32ul, 33ul, 64ul, 100ul, 4999ul}) {
    uint64_t ref = HighwayHash64(key, data.data(), len);
    char want[24];
    snprintf(want, sizeof(want), "%016lx", static_cast<unsigned long>(ref));
    auto xs = Make(11);
    // two pieces, split in the middle
    ASSERT_TRUE(xs->Add(data.data(), len / 2, 0));
    // The offset must equal the number of bytes already added. For length 33 the pieces are 16
    // bytes at 0 and 17 bytes at 16.
    ASSERT_TRUE(xs->Add(data.data() + len / 2, len - len / 2, len / 2));
    xs->Finalize();
    EXPECT_EQ(want, std::string(xs->GetHexChecksum())) << "len " << len;
    std::string bin = BinOf(*xs);
    ASSERT_EQ(8u, bin.size());
    uint64_t v = 0;
    memcpy(&v, bin.data(), 8);
    EXPECT_EQ(ref, v);
  }
}

TEST(ChecksumTools, Crc64TableCodeMatchesIsalEcma182)
{
  // ISA-L's ECMA-182 (non-reflected) CRC inverts its seed and result:
  // ~f(~0, ...) is the plain CRC-64/ECMA-182 with initial value 0.
  const std::string data = RandomBytes((1 << 20) + 3, 21);
  for (size_t len : {0ul, 1ul, 9ul, 255ul, 4096ul, data.size()}) {
    uint64_t ref = ~crc64_ecma_norm(
      ~0ULL, reinterpret_cast<const uint8_t*>(data.data()), len);
    char want[24];
    snprintf(want, sizeof(want), "%016lx", static_cast<unsigned long>(ref));
    // HexOne finalizes a fresh object for each prefix, so the lengths do not influence each other.
    EXPECT_EQ(want, HexOne(7, data.substr(0, len))) << "len " << len;
  }
}

// CRC-64/ECMA-182 one bit per step, straight from the polynomial: the
// reference the object's value must equal whatever code computes it.
static uint64_t Crc64Bitwise(uint64_t crc, const std::string& data)
{
  for (unsigned char c : data) {
    // In the non-reflected form the highest bit is worked on first, so each byte enters at the top
    // of the register.
    crc ^= static_cast<uint64_t>(c) << 56;
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides: if it was 1, the polynomial is subtracted, which is an XOR in
      // this arithmetic; if it was 0, the shift alone is the step.
      crc = (crc >> 63) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ULL : (crc << 1);
    }
  }
  return crc;
}

TEST(ChecksumTools, Crc64EqualsBitwiseEcma182InAnyPieces)
{
  const std::string data = RandomBytes(70001, 33);
  // (total length, piece length): short tails, exact and odd block sizes.
  const std::pair<size_t, size_t> cases[] = {
    {0, 1},     {1, 1},     {7, 3},       {8, 8},     {15, 4},
    {16, 16},   {17, 5},    {63, 64},     {64, 32},   {65, 1},
    {255, 17},  {256, 128}, {4097, 4096}, {70001, 1021}, {70001, 70001},
  };
  for (auto [len, piece] : cases) {
    const std::string part = data.substr(0, len);
    const uint64_t want = Crc64Bitwise(0, part);
    auto xs = Make(7);
    for (size_t off = 0; off < len; off += piece) {
      size_t n = std::min(piece, len - off);
      ASSERT_TRUE(xs->Add(part.data() + off, n, off));
    }
    char hex[24];
    snprintf(hex, sizeof(hex), "%016lx", static_cast<unsigned long>(want));
    // Read without a call to Finalize: the crc64 object's value is current after each Add.
    EXPECT_EQ(hex, std::string(xs->GetHexChecksum()))
        << "len " << len << " piece " << piece;
    // the static register update continues any value, as the object does
    uint64_t reg = 0;
    for (size_t off = 0; off < len; off += piece) {
      size_t n = std::min(piece, len - off);
      // Update returns the new register and takes the old one as its first argument, so the result
      // of each piece has to be fed into the next call.
      reg = kiv::fst::CRC64::Update(
        reg, reinterpret_cast<const unsigned char*>(part.data() + off), n);
    }
    EXPECT_EQ(want, reg) << "len " << len << " piece " << piece;
  }
  // Ties the bitwise reference itself to the known check value, so that an error common to the
  // reference and the object would show.
  EXPECT_EQ(0x6C40DF5F0B497347ULL, Crc64Bitwise(0, "123456789"));
}

TEST(ChecksumTools, HighwayHashUnitsAgreeWithTheLibrary)
{
  namespace hwh = kiv::fst::hwh;
  uint64_t key[4];
  memcpy(key, kiv::fst::HWH64::kKey, sizeof(key));
  const std::string data = RandomBytes(100003, 5);
  // The AVX2 unit joins only when the processor has those instructions, since running it elsewhere
  // would end the test with an illegal instruction. Selected() must return the very same unit
  // object, hence the comparison of addresses.
  std::vector<const hwh::Unit*> units = {&hwh::Sse41Unit()};
  if (hwh::CpuHasAvx2()) {
    units.push_back(&hwh::Avx2Unit());
    EXPECT_EQ(&hwh::Avx2Unit(), &hwh::Selected());
  } else {
    EXPECT_EQ(&hwh::Sse41Unit(), &hwh::Selected());
  }
  // The units keep their state in raw memory supplied by the caller, so a state larger than
  // kStateBytes would write past the buffer used below.
  EXPECT_LE(hwh::sse41::StateSize(), hwh::kStateBytes);
  EXPECT_LE(hwh::avx2::StateSize(), hwh::kStateBytes);
  // (total length, piece length): below, at and across the 32-byte packet.
  const std::pair<size_t, size_t> cases[] = {
    {0, 1},   {1, 1},   {3, 2},    {31, 31},  {32, 32},      {33, 16},
    {64, 7},  {100, 33}, {4096, 4096}, {100003, 1}, {100003, 65536},
  };
  for (const hwh::Unit* u : units) {
    for (auto [len, piece] : cases) {
      // A fresh buffer for each case, aligned to 64 bytes for the vector code; Init has to set
      // everything in it that Append and Finalize read.
      alignas(64) unsigned char state[hwh::kStateBytes];
      u->Init(state, key);
      for (size_t off = 0; off < len; off += piece) {
        u->Append(state, data.data() + off, std::min(piece, len - off));
      }
      // The reference is computed in one call over the whole length, so the result must not depend
      // on where the pieces were cut.
      EXPECT_EQ(HighwayHash64(key, data.data(), len), u->Finalize(state))
          << u->name << " len " << len << " piece " << piece;
    }
  }
}

TEST(ChecksumTools, Hwh64ObjectsAreAligned)
{
  for (int i = 0; i < 8; ++i) {
    auto xs = Make(11);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(xs.get()) % 64);
  }
}

//------------------------------------------------------------------------------
// Streaming in odd pieces equals one call, for every type
//------------------------------------------------------------------------------
TEST(ChecksumStreaming, OddPiecesEqualOneShot)
{
  const std::string data = RandomBytes(300001, 7);
  // Sizes around 64 bytes and around powers of two, used in turn so that each piece meets a
  // different fill of the internal buffers.
  const size_t pieces[] = {1, 3, 7, 13, 63, 64, 65, 1021, 4093, 65537};
  for (unsigned long type : kAllTypes) {
    const std::string ref = HexOne(type, data);
    auto xs = Make(type);
    size_t off = 0;
    size_t k = 0;
    while (off < data.size()) {
      // One round of the ten sizes adds up to 70867 bytes. Four rounds reach 283468, nine more
      // pieces reach 288798, and the last size, 65537, is cut to the 11203 bytes that remain.
      size_t n = std::min(pieces[k++ % std::size(pieces)], data.size() - off);
      ASSERT_TRUE(xs->Add(data.data() + off, n, off)) << xs->GetName();
      off += n;
    }
    EXPECT_EQ(static_cast<off_t>(data.size()), xs->GetLastOffset());
    EXPECT_EQ(static_cast<off_t>(data.size()), xs->GetMaxOffset());
    xs->Finalize();
    EXPECT_EQ(ref, xs->GetHexChecksum()) << xs->GetName();
    // Reset gives a fresh object with the same results.
    xs->Reset();
    // If Reset kept the old offset, the Add at 0 below would count as out of order and be refused.
    EXPECT_EQ(0, xs->GetLastOffset());
    ASSERT_TRUE(xs->Add(data.data(), data.size(), 0));
    xs->Finalize();
    EXPECT_EQ(ref, xs->GetHexChecksum()) << xs->GetName();
  }
}

//------------------------------------------------------------------------------
// Object protocol
//------------------------------------------------------------------------------
TEST(ChecksumProtocol, OutOfOrderAddMarksObject)
{
  for (unsigned long type : kAllTypes) {
    auto xs = Make(type);
    EXPECT_FALSE(xs->NeedsRecalculation());
    // The object expects offset 0 and is given 10. It must refuse the bytes, remember that its
    // value no longer covers the file, and leave its last offset where it was.
    EXPECT_FALSE(xs->Add("abc", 3, 10)) << xs->GetName();
    EXPECT_TRUE(xs->NeedsRecalculation()) << xs->GetName();
    EXPECT_EQ(0, xs->GetLastOffset());
    xs->Reset();
    EXPECT_FALSE(xs->NeedsRecalculation());
    // Sets the same mark directly, with no failed Add before it.
    xs->SetDirty();
    EXPECT_TRUE(xs->NeedsRecalculation());
  }
}

TEST(ChecksumProtocol, Crc32cFinalizeIsIdempotentAndAddContinues)
{
  auto xs = Make(6);
  ASSERT_TRUE(xs->Add("1234", 4, 0));
  xs->Finalize();
  // A second call must change nothing; a final inversion applied twice, for example, would undo
  // itself.
  xs->Finalize();
  std::string partial = xs->GetHexChecksum();
  EXPECT_EQ(HexOne(6, "1234"), partial);
  ASSERT_TRUE(xs->Add("56789", 5, 4));
  // Checked before the next Finalize: the value is already that of all nine bytes, so the first
  // two calls did not disturb the running state.
  EXPECT_STREQ("e3069283", xs->GetHexChecksum());
  xs->Finalize();
  EXPECT_STREQ("e3069283", xs->GetHexChecksum());
}

TEST(ChecksumProtocol, AddAfterFinalizeIsRefusedWhereTheStateIsSpent)
{
  // MD5, SHA1, SHA256 and HWH64 refuse and mark; BLAKE3 refuses silently.
  for (unsigned long type : {4ul, 5ul, 8ul, 11ul}) {
    auto xs = Make(type);
    ASSERT_TRUE(xs->Add("abc", 3, 0));
    xs->Finalize();
    // Offset 3 is the correct next one, so the refusal comes from the finished state and not from
    // the order of the pieces.
    EXPECT_FALSE(xs->Add("d", 1, 3)) << xs->GetName();
    EXPECT_TRUE(xs->NeedsRecalculation()) << xs->GetName();
  }
  auto b3 = Make(10);
  ASSERT_TRUE(b3->Add("abc", 3, 0));
  b3->Finalize();
  EXPECT_FALSE(b3->Add("d", 1, 3));
  // Without a mark, the false result of Add is the caller's only sign that the bytes were left
  // out; the value still covers "abc" alone.
  EXPECT_FALSE(b3->NeedsRecalculation());
  EXPECT_EQ(HexOne(10, "abc"), b3->GetHexChecksum());
}

TEST(ChecksumProtocol, XxhashValueIsZeroUntilFinalize)
{
  auto xs = Make(9);
  ASSERT_TRUE(xs->Add("abc", 3, 0));
  // The value field is filled by Finalize alone. Before that it is 0, printed as fifteen blanks
  // and one digit.
  EXPECT_STREQ("               0", xs->GetHexChecksum());
  xs->Finalize();
  EXPECT_STREQ("44bc2cf5ad770999", xs->GetHexChecksum());
  // Finalize may be called again and after more bytes.
  ASSERT_TRUE(xs->Add("def", 3, 3));
  // Finalize leaves the xxhash state running, so the new value covers all six bytes and not just
  // the three added last.
  xs->Finalize();
  EXPECT_EQ(HexOne(9, "abcdef"), xs->GetHexChecksum());
}

TEST(ChecksumProtocol, SetBinChecksumShortBufferIsRefused)
{
  auto xs = Make(3);
  const unsigned char three[] = {0x78, 0x56, 0x34};
  // One byte less than the type needs. The call must refuse without taking over the bytes it did
  // get, so the value stays 0.
  EXPECT_FALSE(xs->SetBinChecksum(three, 3));
  EXPECT_STREQ("00000000", xs->GetHexChecksum());
  const unsigned char four[] = {0x78, 0x56, 0x34, 0x12};
  // The lowest byte comes first, so 78 56 34 12 loads as 0x12345678.
  EXPECT_TRUE(xs->SetBinChecksum(four, 4));
  EXPECT_STREQ("12345678", xs->GetHexChecksum());
}

TEST(ChecksumProtocol, SetBinChecksumRoundTripsEveryType)
{
  const std::string data = RandomBytes(777, 5);
  for (unsigned long type : kAllTypes) {
    auto src = Make(type);
    src->Add(data.data(), data.size(), 0);
    src->Finalize();
    std::string hex = src->GetHexChecksum();
    std::string bin = BinOf(*src);
    // Compare takes no length, so the buffer must hold at least as many bytes as the type's binary
    // form.
    EXPECT_TRUE(src->Compare(bin.data())) << src->GetName();
    std::string other = bin;
    other[0] ^= 0x01;
    EXPECT_FALSE(src->Compare(other.data())) << src->GetName();

    auto dst = Make(type);
    // Marked beforehand to show that loading a stored value also clears the mark.
    dst->SetDirty();
    ASSERT_TRUE(dst->SetBinChecksum(bin.data(), bin.size())) << dst->GetName();
    EXPECT_FALSE(dst->NeedsRecalculation());
    EXPECT_TRUE(dst->Compare(bin.data()));
    if (type == 7 || type == 9) {
      // Only the low four bytes are loaded: the high ones stay 0.
      std::string low = hex.substr(8);
      // The last eight of the sixteen digits survive. For crc64 the lost half prints as zeros and
      // for xxhash64 as blanks, so a value like 44bc2cf5ad770999 would come back as eight blanks
      // and ad770999.
      std::string want = (type == 7) ? "00000000" + low : "        " + low;
      EXPECT_EQ(want, dst->GetHexChecksum()) << dst->GetName();
    } else {
      EXPECT_EQ(hex, dst->GetHexChecksum()) << dst->GetName();
    }
  }
}

//------------------------------------------------------------------------------
// Factory and names
//------------------------------------------------------------------------------
TEST(ChecksumFactory, ObjectsByTypeId)
{
  struct Case {
    unsigned long type;
    const char* name;
    int len;
  };
  // The length is that of the binary form. For crc64 and xxhash64 it is 4, although both print
  // sixteen digits.
  const Case cases[] = {{2, "adler", 4},     {3, "crc32", 4},  {4, "md5", 16},
                        {5, "sha1", 20},     {6, "crc32c", 4}, {7, "crc64", 4},
                        {8, "sha256", 32},   {9, "xxhash64", 4},
                        {10, "blake3", 32},  {11, "hwh", 8}};
  for (const auto& c : cases) {
    auto xs = Make(c.type);
    ASSERT_TRUE(xs) << c.type;
    EXPECT_STREQ(c.name, xs->GetName());
    EXPECT_EQ(c.len, xs->GetCheckSumLen()) << c.name;
    int len = -1;
    xs->GetBinChecksum(len);
    EXPECT_EQ(c.len, len) << c.name;
  }
  // 0x12 has a valid id in its low four bits but must still be refused, as the factory looks at
  // the whole number. The last entry is what the -1 of GetChecksumFromString becomes when it is
  // passed on as a type.
  for (unsigned long bad : {0ul, 1ul, 12ul, 15ul, 0x12ul,
                            static_cast<unsigned long>(-1)}) {
    EXPECT_EQ(nullptr, Make(bad)) << bad;
  }
  // A layout id is not masked by GetXsObj, but is by GetChecksumObject.
  EXPECT_EQ(nullptr, Make(0x00100004));
  // The same layout id yields two types: the lowest hex digit, 4, selects md5 for the file, and
  // the digit 3 in bits 20 to 23 selects crc32 for the blocks.
  XsPtr file(ChecksumPlugins::GetChecksumObject(0x00300004, false));
  XsPtr block(ChecksumPlugins::GetChecksumObject(0x00300004, true));
  ASSERT_TRUE(file && block);
  EXPECT_STREQ("md5", file->GetName());
  EXPECT_STREQ("crc32", block->GetName());
  // The block digit of 0x4 is 0, which selects no checksum.
  EXPECT_EQ(nullptr, XsPtr(ChecksumPlugins::GetChecksumObject(0x4, true)));
}

TEST(ChecksumNames, GetChecksumFromString)
{
  // Names must match whole and in lower case: "SHA1" and "md5 " with its blank give -1, while
  // "adler32" and "sha" are accepted as second names.
  const std::pair<const char*, int> cases[] = {
    {"none", 1},    {"adler", 2},     {"adler32", 2}, {"crc32", 3},
    {"md5", 4},     {"sha", 5},       {"sha1", 5},    {"crc32c", 6},
    {"crc64", 7},   {"sha256", 8},    {"xxhash64", 9}, {"blake3", 10},
    {"hwh64", 11},  {"hwh", -1},      {"", -1},       {"SHA1", -1},
    {"md5 ", -1},   {"crc", -1}};
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(id, LayoutId::GetChecksumFromString(name)) << '"' << name << '"';
  }
  // The object's own short name "hwh" is not one the parser knows, and the resulting -1 must lead
  // to a null object and not to some valid type.
  EXPECT_EQ(nullptr, Make(LayoutId::GetChecksumFromString("hwh")));
}

TEST(ChecksumNames, ChecksumLengthOfLayout)
{
  // Only the low four bits count: 0x00100014 ends in 4 and gives 16 bytes, 0x00640112 ends in 2
  // and gives 4. For types 7 and 9 the layout says 8 bytes, while the objects report 4.
  const std::pair<unsigned long, int> cases[] = {
    {0, 0}, {1, 0}, {2, 4}, {3, 4}, {4, 16}, {5, 20}, {6, 4}, {7, 8},
    {8, 32}, {9, 8}, {10, 32}, {11, 8}, {12, 0}, {15, 0},
    {0x00100014, 16}, {0x00640112, 4}};
  for (const auto& [lid, len] : cases) {
    EXPECT_EQ(len, LayoutId::GetChecksumLen(lid)) << std::hex << lid;
  }
}

TEST(ChecksumNames, EmptyFileChecksums)
{
  // The table is fixed data and not computed. It has no entry for sha256 (8), which gives an empty
  // string, and holds eight zero bytes for types 7, 9 and 11, so those types are left out of the
  // comparison with real objects below.
  const std::pair<unsigned long, const char*> cases[] = {
    {2, "00000001"},
    {3, "00000000"},
    {6, "00000000"},
    {4, "d41d8cd98f00b204e9800998ecf8427e"},
    {5, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {7, "0000000000000000"},
    {9, "0000000000000000"},
    {11, "0000000000000000"},
    {10, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {0, ""}, {1, ""}, {8, ""}, {12, ""}, {15, ""},
    {0x00100024, "d41d8cd98f00b204e9800998ecf8427e"}};
  for (const auto& [lid, hex] : cases) {
    std::string bytes = LayoutId::GetEmptyFileChecksum(lid);
    EXPECT_EQ(strlen(hex) / 2, bytes.size()) << lid;
    EXPECT_EQ(hex, Hex(bytes)) << lid;
  }
  // Where the table holds the digest of no bytes, it equals the binary form
  // of an object that saw no bytes.
  for (unsigned long type : {2ul, 3ul, 4ul, 5ul, 6ul, 10ul}) {
    // Finalize without an Add gives the value of an empty input, for example 00000001 for adler,
    // whose sum starts at 1.
    auto xs = Make(type);
    xs->Finalize();
    EXPECT_EQ(LayoutId::GetEmptyFileChecksum(type), BinOf(*xs)) << type;
  }
}

//------------------------------------------------------------------------------
// Whole-file scans
//------------------------------------------------------------------------------
TEST(ChecksumScan, ScanFileVariantsAgree)
{
  TempDir dir;
  const std::string data = RandomBytes(600000, 9);
  const std::string path = dir.File("data", data);
  for (unsigned long type : {3ul, 6ul, 10ul}) {
    const std::string ref = HexOne(type, data);
    unsigned long long size = 0;
    // Starts below zero, so the later check for at least 0 shows that the scan really set it.
    float ms = -1;

    auto a = Make(type);
    ASSERT_TRUE(a->ScanFile(path.c_str(), size, ms));
    EXPECT_EQ(data.size(), size);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(ref, a->GetHexChecksum());

    auto b = Make(type);
    CheckSum::ReadCallBack cb;
    // Plays the part of a file: it copies at most n bytes from the given offset and returns how
    // many, cutting the last read at the end of the data. Returning 0 tells the scan that the data
    // is finished.
    cb.call = [&data](off_t off, char* buf, size_t n) -> int64_t {
      if (off >= static_cast<off_t>(data.size())) {
        return 0;
      }
      n = std::min(n, data.size() - off);
      memcpy(buf, data.data() + off, n);
      return static_cast<int64_t>(n);
    };
    ASSERT_TRUE(b->ScanFile(cb, size, ms));
    EXPECT_EQ(ref, b->GetHexChecksum());

    auto c = Make(type);
    ASSERT_TRUE(c->ScanFile(path.c_str(), 0, 0, nullptr, size, ms));
    EXPECT_EQ(ref, c->GetHexChecksum());
  }

  // A failing read callback reports false.
  auto d = Make(3);
  CheckSum::ReadCallBack bad;
  // A negative count stands for a read error. The scan must report it and not take it for the end
  // of the data.
  bad.call = [](off_t, char*, size_t) -> int64_t { return -1; };
  unsigned long long size = 0;
  float ms = 0;
  EXPECT_FALSE(d->ScanFile(bad, size, ms));
  EXPECT_FALSE(d->ScanFile((dir.path + "/missing").c_str(), size, ms));
}

TEST(ChecksumScan, ScanFileByDescriptorStoresAttributes)
{
  TempDir dir;
  const std::string path = dir.File("data", "123456789");
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto xs = Make(6);
  unsigned long long size = 0;
  float ms = 0;
  ASSERT_TRUE(xs->ScanFile(fd, size, ms, 0, true));
  close(fd);
  EXPECT_EQ(9u, size);
  char buf[64];
  ssize_t n = getxattr(path.c_str(), "user.kiv.checksumtype", buf, sizeof(buf));
  // A failed getxattr returns -1, which is turned into an empty string here; used as a length it
  // would become a huge number.
  EXPECT_EQ("crc32c", std::string(buf, n > 0 ? n : 0));
  n = getxattr(path.c_str(), "user.kiv.checksum", buf, sizeof(buf));
  // The attribute holds the four raw bytes and not the printed text, so e3069283 appears with its
  // low byte first.
  EXPECT_EQ("839206e3", Hex(std::string(buf, n > 0 ? n : 0)));
}

TEST(ChecksumScan, BlockXsPathAndUnlink)
{
  TempDir dir;
  auto xs = Make(2);
  // The result tells whether removal failed or was not needed: false is returned when the file was
  // in fact deleted.
  EXPECT_TRUE(xs->UnlinkXSPath()); // nothing set: nothing to remove
  EXPECT_EQ(nullptr, xs->MakeBlockXSPath(nullptr));
  std::string data = dir.path + "/f";
  EXPECT_EQ(data + ".xsmap", xs->MakeBlockXSPath(data.c_str()));
  EXPECT_TRUE(xs->UnlinkXSPath()); // removal failed: file missing
  dir.File("f.xsmap", "x");
  EXPECT_FALSE(xs->UnlinkXSPath()); // removed
  EXPECT_FALSE(std::filesystem::exists(data + ".xsmap"));
}

// The scanner's road: the type from "user.kiv.checksumtype", the file read in
// buffer-sized pieces through the I/O object, the stored binary value read
// into a zeroed 32-byte buffer and compared; a differing value is printed
// through a second object loaded with SetBinChecksum.
TEST(ChecksumScan, StoredAttributesRoundTripForEveryType)
{
  TempDir dir;
  const std::string data = RandomBytes(700001, 13);
  const std::string path = dir.File("0000b3c1", data);
  for (unsigned long type : kAllTypes) {
    // Writer side: scan by descriptor and store the attributes.
    {
      int fd = open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      // Each type scans the same file and replaces the attributes of the type before, so the
      // reader below must find this type and no other.
      auto w = Make(type);
      unsigned long long size = 0;
      float ms = 0;
      ASSERT_TRUE(w->ScanFile(fd, size, ms, 0, true));
      close(fd);
    }
    kiv::fst::FsIo io(path);
    std::string name;
    ASSERT_EQ(0, io.attrGet("user.kiv.checksumtype", name));
    auto xs = Make(LayoutId::GetChecksumFromString(name));
    ASSERT_TRUE(xs) << "type attribute does not parse: " << name;
    // 32 bytes hold the longest binary form, that of sha256 and blake3. The zeros matter for
    // shorter types and for a missing attribute, where nothing would be filled in.
    char stored[32] = {};
    size_t stored_len = sizeof(stored);
    // stored_len carries the size of the buffer in and the size of the attribute out.
    ASSERT_EQ(0, io.attrGet("user.kiv.checksum", stored, stored_len));
    EXPECT_EQ(static_cast<size_t>(xs->GetCheckSumLen()), stored_len);

    ASSERT_EQ(0, io.fileOpen(0, 0, "", 0));
    std::vector<char> buf(256 * 1024);
    off_t off = 0;
    int64_t n = 0;
    xs->Reset();
    while ((n = io.fileRead(off, buf.data(), buf.size())) > 0) {
      // The offset passed on is the file position, which keeps the pieces in order for Add.
      ASSERT_TRUE(xs->Add(buf.data(), n, off));
      off += n;
      // A short read marks the end of the file and saves one more call. Here 700001 bytes arrive
      // as two full buffers of 262144 and a last piece of 175713.
      if (n < static_cast<int64_t>(buf.size())) {
        break;
      }
    }
    io.fileClose();
    xs->Finalize();
    EXPECT_TRUE(xs->Compare(stored)) << name;
    EXPECT_EQ(HexOne(type, data), xs->GetHexChecksum()) << name;

    // A missing checksum attribute compares as 32 zero bytes: an error.
    char zeros[32] = {};
    EXPECT_FALSE(xs->Compare(zeros)) << name;
    // A different stored value prints through SetBinChecksum.
    stored[0] ^= 0x10;
    // The flipped bit lies in the first stored byte, which is part of the binary form of every
    // type in the list, even those that keep just four bytes.
    EXPECT_FALSE(xs->Compare(stored));
    auto shown = Make(type);
    ASSERT_TRUE(shown->SetBinChecksum(stored, stored_len));
    // Loading the stored bytes into a second object leaves the computed value in the first one
    // untouched, so both can be printed side by side.
    EXPECT_NE(std::string(xs->GetHexChecksum()), shown->GetHexChecksum());
  }
}
