// Zero bytes without reading them: the arithmetic zero extension of the CRC
// and Adler types against feeding the zeros, continuing a stored value, and
// the checksum of sparse files over their data extents, for every type.

#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/ExtentChecksum.hh"
#include "fst/checksum/LayoutId.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using kiv::common::LayoutId;
using kiv::fst::CheckSum;
using kiv::fst::ChecksumPlugins;

namespace zero_ext_tests {

using XsPtr = std::unique_ptr<CheckSum>;

XsPtr MakeXs(unsigned long type)
{
  return XsPtr(ChecksumPlugins::GetXsObj(type));
}

std::string Random(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');

  for (auto& c : s) {
    c = static_cast<char>(gen() & 0xFF);
  }

  return s;
}

//! The value of the bytes fed in one piece
std::string FedHex(unsigned long type, const std::string& data)
{
  auto xs = MakeXs(type);
  EXPECT_TRUE(xs->Add(data.data(), data.size(), 0));
  xs->Finalize();
  return xs->GetHexChecksum();
}

//! What every type can do without the bytes: add zeros arithmetically,
//! continue from its stored hexadecimal value
struct TypeCase {
  unsigned long type;
  bool zeros;
  bool resumes;
};

const TypeCase kTypes[] = {
  {LayoutId::kAdler, true, true},    {LayoutId::kCRC32, true, true},
  {LayoutId::kMD5, false, false},    {LayoutId::kSHA1, false, false},
  {LayoutId::kCRC32C, true, true},   {LayoutId::kCRC64, true, true},
  {LayoutId::kSHA256, false, false}, {LayoutId::kXXHASH64, false, false},
  {LayoutId::kBLAKE3, false, false}, {LayoutId::kHWH64, false, false},
};

class TempFile {
public:
  TempFile()
  {
    char tmpl[] = "/var/tmp/kiv-zeroext-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
  }
  ~TempFile()
  {
    if (fd >= 0) {
      close(fd);
    }

    unlink(path.c_str());
  }
  //! Write data at offset (a sparse file grows holes before it)
  void Put(off_t offset, const std::string& data) const
  {
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset),
              static_cast<ssize_t>(data.size()));
  }
  std::string All() const
  {
    struct stat st {};
    fstat(fd, &st);
    std::string s(st.st_size, '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), st.st_size);
    return s;
  }
  kiv::fst::ExtentReader Reader() const
  {
    const int d = fd;
    return [d](off_t off, char* buf, size_t len) -> int64_t {
      return pread(d, buf, len, off);
    };
  }
  int fd = -1;
  std::string path;
};

} // namespace zero_ext_tests

using namespace zero_ext_tests;

TEST(ZeroExtension, ZerosAddedArithmeticallyEqualFedZeros)
{
  // Zeros after data, after nothing, after a finished value, and data after
  // zeros: the value is the one feeding the zeros gives; a type that cannot
  // declines and stays as it was
  const std::string head = Random(1001, 11);
  const std::string tail = Random(77, 12);
  const size_t lengths[] = {0,     1,     7,      65520,
                            65521, 65522, 300007, (1u << 24) + 5};

  for (const auto& c : kTypes) {
    for (size_t n : lengths) {
      for (bool finished_first : {false, true}) {
        SCOPED_TRACE(std::to_string(c.type) + " zeros " + std::to_string(n) +
                     (finished_first ? " after a finished value" : ""));
        auto xs = MakeXs(c.type);
        ASSERT_TRUE(xs->Add(head.data(), head.size(), 0));

        if (finished_first) {
          int len = 0;
          xs->GetBinChecksum(len);
        }

        if (!c.zeros) {
          EXPECT_FALSE(xs->AddZeros(n)) << xs->GetName();
          EXPECT_EQ(static_cast<off_t>(head.size()), xs->GetLastOffset());
          break;
        }

        const std::string whole = head + std::string(n, '\0') + tail;
        ASSERT_TRUE(xs->AddZeros(n)) << xs->GetName();
        EXPECT_EQ(static_cast<off_t>(head.size() + n), xs->GetLastOffset());
        ASSERT_TRUE(xs->Add(tail.data(), tail.size(), head.size() + n));
        xs->Finalize();
        EXPECT_EQ(FedHex(c.type, whole), xs->GetHexChecksum()) << xs->GetName();
        // zeros from the start
        auto z = MakeXs(c.type);
        ASSERT_TRUE(z->AddZeros(n));
        z->Finalize();
        EXPECT_EQ(FedHex(c.type, std::string(n, '\0')), z->GetHexChecksum())
          << z->GetName();
      }
    }
  }
}

TEST(ZeroExtension, StoredValueIsContinued)
{
  // A value computed earlier, given as its hexadecimal text, continues with
  // more bytes and zeros to the value of all of them
  const std::string head = Random(4099, 21);
  const std::string more = Random(517, 22);
  const size_t zeros = 1000003;
  const std::string whole = head + more + std::string(zeros, '\0');

  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.type);
    const std::string stored = FedHex(c.type, head);
    auto xs = MakeXs(c.type);

    if (!c.resumes) {
      EXPECT_FALSE(xs->ResumeFromHex(head.size(), stored)) << xs->GetName();
      EXPECT_EQ(0, xs->GetLastOffset());
      continue;
    }

    ASSERT_TRUE(xs->ResumeFromHex(head.size(), stored)) << xs->GetName();
    EXPECT_EQ(static_cast<off_t>(head.size()), xs->GetLastOffset());
    EXPECT_FALSE(xs->NeedsRecalculation());
    // its binary form is the one the full computation stores
    auto full = MakeXs(c.type);
    ASSERT_TRUE(full->Add(head.data(), head.size(), 0));
    full->Finalize();
    int a = 0, b = 0;
    const char* pa = xs->GetBinChecksum(a);
    const std::string bin_resumed(pa, a);
    const char* pb = full->GetBinChecksum(b);
    EXPECT_EQ(std::string(pb, b), bin_resumed) << xs->GetName();
    ASSERT_TRUE(xs->Add(more.data(), more.size(), head.size()));
    ASSERT_TRUE(xs->AddZeros(zeros));
    xs->Finalize();
    EXPECT_EQ(FedHex(c.type, whole), xs->GetHexChecksum()) << xs->GetName();
  }
}

TEST(ZeroExtension, TextsThatAreNoValueOfTheTypeAreNotContinued)
{
  struct Bad {
    unsigned long type;
    std::string hex;
  };
  const Bad cases[] = {
    {LayoutId::kAdler, ""},
    {LayoutId::kAdler, "none"},
    {LayoutId::kAdler, "0000001"},   // too short
    {LayoutId::kAdler, "000000001"}, // too long
    {LayoutId::kAdler, "0000000g"},
    {LayoutId::kAdler, "fff10001"}, // second sum beyond the modulus
    {LayoutId::kAdler, "0001fff1"}, // first sum beyond the modulus
    {LayoutId::kCRC32, "d41d8cd98f00b204e9800998ecf8427e"}, // an MD5 text
    {LayoutId::kCRC32C, "cbf4392"},
    {LayoutId::kCRC64, "cbf43926"}, // a 32-bit text
    {LayoutId::kCRC64, "6c40df5f0b497347 "},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " \"" + c.hex + "\"");
    auto xs = MakeXs(c.type);
    ASSERT_TRUE(xs->Add("ab", 2, 0));
    EXPECT_FALSE(xs->ResumeFromHex(100, c.hex));
    EXPECT_EQ(2, xs->GetLastOffset());
  }
}

TEST(ZeroExtension, SparseFilesOverTheirExtentsEqualFeedingEveryByte)
{
  // Data and holes in every order; the holes are at least 1 MiB so that a
  // file system with 4 KiB blocks keeps them as holes
  const uint64_t MiB = 1u << 20;
  struct Piece {
    uint64_t offset;
    size_t length;
  };
  struct Layout {
    const char* name;
    uint64_t size;
    std::vector<Piece> data;
  };
  const Layout layouts[] = {
    {"empty", 0, {}},
    {"data only", 3 * MiB + 5, {{0, 3 * MiB + 5}}},
    {"hole only", 2 * MiB + 3, {}},
    {"data then hole", 4 * MiB, {{0, 1000}}},
    {"hole then data", 4 * MiB + 17, {{4 * MiB, 17}}},
    {"data hole data hole", 9 * MiB, {{0, 5000}, {3 * MiB + 11, 70001}}},
  };

  for (const auto& l : layouts) {
    TempFile f;
    ASSERT_GE(f.fd, 0);

    for (const auto& p : l.data) {
      f.Put(p.offset, Random(p.length, p.offset + 1));
    }

    ASSERT_EQ(ftruncate(f.fd, l.size), 0);
    const std::string bytes = f.All();
    ASSERT_EQ(bytes.size(), l.size);

    for (const auto& c : kTypes) {
      SCOPED_TRACE(std::string(l.name) + " type " + std::to_string(c.type));
      auto xs = MakeXs(c.type);
      // a value fed before is replaced
      ASSERT_TRUE(xs->Add("x", 1, 0));
      kiv::fst::ExtentChecksumStats stats;
      std::string why;
      ASSERT_TRUE(kiv::fst::ChecksumOverExtents(*xs, f.fd, l.size, f.Reader(),
                                                why, &stats))
        << why;
      EXPECT_EQ(static_cast<off_t>(l.size), xs->GetLastOffset());
      xs->Finalize();
      EXPECT_EQ(FedHex(c.type, bytes), xs->GetHexChecksum());
      EXPECT_EQ(l.size, stats.dataBytes + stats.holeBytes);

      if (std::string(l.name).find("hole") != std::string::npos) {
        // most of the file is a hole that was not read
        EXPECT_GE(stats.holeBytes, l.size / 2) << stats.dataBytes;
        EXPECT_EQ(!c.zeros, stats.zerosFed);
      }

      // without extent information every byte is read
      auto all = MakeXs(c.type);
      kiv::fst::ExtentChecksumStats read_all;
      ASSERT_TRUE(kiv::fst::ChecksumOverExtents(*all, -1, l.size, f.Reader(),
                                                why, &read_all))
        << why;
      all->Finalize();
      EXPECT_EQ(FedHex(c.type, bytes), all->GetHexChecksum());
      EXPECT_EQ(l.size, read_all.dataBytes);
      EXPECT_EQ(0u, read_all.holeBytes);
    }
  }
}

TEST(ZeroExtension, FailedReadsAndShortFilesGiveNoValue)
{
  TempFile f;
  ASSERT_GE(f.fd, 0);
  f.Put(0, Random(10000, 5));
  ASSERT_EQ(ftruncate(f.fd, 3 << 20), 0);
  std::string why;
  auto xs = MakeXs(LayoutId::kAdler);
  // a read that fails
  const kiv::fst::ExtentReader failing = [](off_t, char*, size_t) -> int64_t {
    return -1;
  };
  EXPECT_FALSE(kiv::fst::ChecksumOverExtents(*xs, f.fd, 3 << 20, failing, why));
  EXPECT_NE(why.find("read failed at offset 0"), std::string::npos) << why;
  // a file shorter than the size asked for, with and without its extents
  for (int fd : {f.fd, -1}) {
    why.clear();
    EXPECT_FALSE(
      kiv::fst::ChecksumOverExtents(*xs, fd, (3 << 20) + 1, f.Reader(), why))
      << fd;
    EXPECT_FALSE(why.empty());
  }
}
