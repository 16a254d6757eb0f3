// Block-checksum side file "<data file>.xsmap": written through AddBlockSum,
// checked through CheckBlockSum, with the attributes the scanner reads.

#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using kiv::fst::CheckSum;
using kiv::fst::ChecksumPlugins;

namespace {

using XsPtr = std::unique_ptr<CheckSum>;

// Block size of 65536 bytes, used for the maps that WriteMap and CheckMap open.
constexpr size_t kBlock = 64 * 1024;

std::string BlockMapRandomBytes(size_t n, unsigned seed)
{
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return s;
}

std::string XAttr(const std::string& path, const char* name)
{
  char buf[256];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  // A failed read turns into a visible word, so a comparison reports a missing attribute instead
  // of using -1 as a length.
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

// Gives each test its own directory and removes it afterwards. The data path is just a name that
// the map path is derived from; a test that needs the data file itself has to create it.
class BlockMap : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/kiv-xsmap-test-XXXXXX";
    dir = mkdtemp(tmpl);
    data = dir + "/0000abcd";
    map = data + ".xsmap";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes content's block map with AddBlockSum in pieces of `piece` bytes.
  void WriteMap(unsigned long type, const std::string& content, size_t piece)
  {
    XsPtr xs(ChecksumPlugins::GetXsObj(type));
    ASSERT_TRUE(xs->OpenMap(map.c_str(), content.size(), kBlock, true));
    for (size_t off = 0; off < content.size(); off += piece) {
      size_t n = std::min(piece, content.size() - off);
      // Pieces need not end on block borders, but they must follow each other without gaps: the
      // sum of a block is carried over from one call to the next until the block is full.
      ASSERT_TRUE(xs->AddBlockSum(off, content.data() + off, n));
    }
    ASSERT_TRUE(xs->CloseMap());
  }

  // Checks content against the map in pieces; answers the overall verdict.
  bool CheckMap(unsigned long type, const std::string& content, size_t piece,
                unsigned long long* checked = nullptr)
  {
    // The EXPECT forms are used in this method because the ASSERT forms return without a value and
    // so do not compile in a function that returns bool.
    XsPtr xs(ChecksumPlugins::GetXsObj(type));
    EXPECT_TRUE(xs->OpenMap(map.c_str(), std::filesystem::file_size(map),
                            kBlock, false));
    bool ok = true;
    // The loop goes on after a bad piece, so the whole content is run through the check and not
    // just the part up to the first difference.
    for (size_t off = 0; off < content.size(); off += piece) {
      size_t n = std::min(piece, content.size() - off);
      if (!xs->CheckBlockSum(off, content.data() + off, n)) {
        ok = false;
      }
    }
    if (checked) {
      *checked = xs->GetXSBlocksChecked();
    }
    EXPECT_TRUE(xs->CloseMap());
    return ok;
  }

  std::string dir, data, map;
};

} // namespace

TEST_F(BlockMap, RoundTripForEveryBlockChecksumType)
{
  // 17 * 65536 + 1000 is 1115112 bytes, which makes 18 map entries, the last for a block of 1000
  // bytes.
  const std::string content = BlockMapRandomBytes(17 * kBlock + 1000, 1);
  // The scanner's block checksum names: adler, crc32, crc32c, md5, sha1.
  const std::pair<unsigned long, const char*> types[] = {
    {2, "adler"}, {3, "crc32"}, {6, "crc32c"}, {4, "md5"}, {5, "sha1"}};
  for (const auto& [type, name] : types) {
    // 12345 does not divide the block size, so pieces straddle block borders while writing. The
    // reads below cover four blocks per piece (256 KiB) and then parts of a block (7777).
    WriteMap(type, content, 12345);
    EXPECT_EQ(name, XAttr(map, "user.kiv.blockchecksum"));
    EXPECT_EQ(std::to_string(kBlock), XAttr(map, "user.kiv.blocksize"));
    // The stored name must parse back to the type that wrote it, since the name is all a reader of
    // the attribute has to choose a checksum by.
    EXPECT_EQ(kiv::common::LayoutId::GetChecksumFromString(
                XAttr(map, "user.kiv.blockchecksum")) == static_cast<int>(type),
              true);
    unsigned long long checked = 0;
    EXPECT_TRUE(CheckMap(type, content, 256 * 1024, &checked)) << name;
    EXPECT_EQ(18u, checked) << name; // 17 full blocks and the short last one
    // Reading with another piece size gives the same verdict.
    EXPECT_TRUE(CheckMap(type, content, 7777)) << name;
    // The next type starts without a map of another type in its place.
    std::filesystem::remove(map);
  }
}

TEST_F(BlockMap, CorruptedBlockIsDetected)
{
  const std::string content = BlockMapRandomBytes(5 * kBlock + 10, 2);
  WriteMap(2, content, kBlock);
  // The first byte, a byte inside block 3, and the very last byte: with 5 * kBlock + 10 bytes of
  // content, 5 * kBlock + 9 is the last index and lies in the short final block.
  for (size_t where : {size_t(0), 3 * kBlock + 17, 5 * kBlock + 9}) {
    std::string bad = content;
    bad[where] ^= 0x40;
    EXPECT_FALSE(CheckMap(2, bad, 256 * 1024)) << where;
  }
  EXPECT_TRUE(CheckMap(2, content, 256 * 1024));
}

TEST_F(BlockMap, OpenRefusesMismatchedOrBrokenMaps)
{
  const std::string content = BlockMapRandomBytes(2 * kBlock, 3);
  WriteMap(3, content, kBlock);
  XsPtr crc(ChecksumPlugins::GetXsObj(3));
  EXPECT_FALSE(crc->OpenMap(map.c_str(), 0, 2 * kBlock, false)); // block size
  XsPtr md5(ChecksumPlugins::GetXsObj(4));
  EXPECT_FALSE(md5->OpenMap(map.c_str(), 0, kBlock, false)); // type
  EXPECT_FALSE(md5->GetMapError().empty());
  XsPtr adler(ChecksumPlugins::GetXsObj(2));
  // Adler and crc32 are both four bytes long, so comparing lengths would not tell them apart and
  // the name has to be compared too.
  EXPECT_FALSE(adler->OpenMap(map.c_str(), 0, kBlock, false)); // same length, other name
  EXPECT_FALSE(crc->OpenMap((dir + "/missing.xsmap").c_str(), 0, kBlock, false));
  EXPECT_FALSE(crc->OpenMap(map.c_str(), 0, 0, false));
  std::ofstream(dir + "/garbage.xsmap") << "not a block map at all, just text";
  EXPECT_FALSE(crc->OpenMap((dir + "/garbage.xsmap").c_str(), 0, kBlock, false));
  std::ofstream(dir + "/short.xsmap") << "KIVXSMAP";
  EXPECT_FALSE(crc->OpenMap((dir + "/short.xsmap").c_str(), 0, kBlock, false));
  // The same object has refused several maps by now, and a refused open must leave it able to open
  // a good one.
  EXPECT_TRUE(crc->OpenMap(map.c_str(), 0, kBlock, false));
  EXPECT_TRUE(crc->CloseMap());
  // Writes and the RW-only calls are refused on a read-only map.
  EXPECT_TRUE(crc->OpenMap(map.c_str(), 0, kBlock, false));
  EXPECT_FALSE(crc->AddBlockSum(0, content.data(), kBlock));
  EXPECT_FALSE(crc->ChangeMap(kBlock, true));
  EXPECT_TRUE(crc->CloseMap());
  // No map open: checks report false.
  EXPECT_FALSE(crc->CheckBlockSum(0, content.data(), kBlock));
}

TEST_F(BlockMap, RewrittenBlocksAreForgottenNotFlagged)
{
  std::string content = BlockMapRandomBytes(4 * kBlock, 4);
  WriteMap(6, content, kBlock);
  // Rewrite the middle of block 1 out of order: its entry becomes unknown.
  {
    XsPtr xs(ChecksumPlugins::GetXsObj(6));
    ASSERT_TRUE(xs->OpenMap(map.c_str(), content.size(), kBlock, true));
    std::string patch(100, 'z');
    content.replace(kBlock + 50, patch.size(), patch);
    // These 100 bytes start at 65586, inside block 1 (65536 to 131071). They are too few to
    // compute its sum from, so the entry can only be dropped. The content string got the same
    // patch, so a stale entry would make the check below fail.
    xs->AddBlockSum(kBlock + 50, patch.data(), patch.size());
    ASSERT_TRUE(xs->CloseMap());
    EXPECT_FALSE(xs->VerifyXSMap(content.size()));
  }
  unsigned long long checked = 0;
  EXPECT_TRUE(CheckMap(6, content, 256 * 1024, &checked));
  // The unknown block is passed over without an error, and only this count tells that 3 of the 4
  // blocks were really compared.
  EXPECT_EQ(3u, checked);
  // Rewriting the whole block in order records it again.
  {
    XsPtr xs(ChecksumPlugins::GetXsObj(6));
    ASSERT_TRUE(xs->OpenMap(map.c_str(), content.size(), kBlock, true));
    // The piece starts at the block's first byte and covers all of it, so the sum can be computed
    // and stored again.
    ASSERT_TRUE(xs->AddBlockSum(kBlock, content.data() + kBlock, kBlock));
    EXPECT_TRUE(xs->VerifyXSMap(content.size()));
    ASSERT_TRUE(xs->CloseMap());
  }
  EXPECT_TRUE(CheckMap(6, content, 256 * 1024, &checked));
  EXPECT_EQ(4u, checked);
}

TEST_F(BlockMap, HolesAndShrinking)
{
  // A sparse file: block 0 written, blocks 1..3 a hole.
  const std::string head = BlockMapRandomBytes(kBlock, 5);
  {
    int fd = open(data.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(kBlock), pwrite(fd, head.data(), kBlock, 0));
    // Growing the file this way writes no data, so blocks 1 to 3 read as zeros. AddBlockSumHoles
    // takes the descriptor and has to record sums for them, counted apart from the written block.
    ASSERT_EQ(0, ftruncate(fd, 4 * kBlock));
    XsPtr xs(ChecksumPlugins::GetXsObj(3));
    ASSERT_TRUE(xs->OpenMap(map.c_str(), 4 * kBlock, kBlock, true));
    ASSERT_TRUE(xs->AddBlockSum(0, head.data(), kBlock));
    ASSERT_TRUE(xs->AddBlockSumHoles(fd));
    EXPECT_EQ(1u, xs->GetXSBlocksWritten());
    EXPECT_EQ(3u, xs->GetXSBlocksWrittenHoles());
    EXPECT_TRUE(xs->VerifyXSMap(4 * kBlock));
    ASSERT_TRUE(xs->CloseMap());
    close(fd);
  }
  std::string content = head + std::string(3 * kBlock, '\0');
  unsigned long long checked = 0;
  EXPECT_TRUE(CheckMap(3, content, 100000, &checked));
  EXPECT_EQ(4u, checked);
  std::string dirty = content;
  // Lies in block 2, a former hole. It is caught only because the hole has an entry for a block of
  // zeros.
  dirty[2 * kBlock + 5] = 1;
  EXPECT_FALSE(CheckMap(3, dirty, 100000));

  // Shrink the map to 1.5 blocks: the cut block's entry is forgotten.
  {
    XsPtr xs(ChecksumPlugins::GetXsObj(3));
    ASSERT_TRUE(xs->OpenMap(map.c_str(), 0, kBlock, true));
    // The new size is 98304 bytes. Block 0 stays whole, but the sum of block 1 was taken over
    // 65536 bytes and says nothing about the 32768 that remain, so one block is checked
    // afterwards.
    ASSERT_TRUE(xs->ChangeMap(kBlock + kBlock / 2, true));
    ASSERT_TRUE(xs->CloseMap());
  }
  EXPECT_TRUE(CheckMap(3, content.substr(0, kBlock + kBlock / 2), 100000,
                       &checked));
  EXPECT_EQ(1u, checked);
}

TEST_F(BlockMap, AlignHelpers)
{
  XsPtr xs(ChecksumPlugins::GetXsObj(2));
  // Opening the map gives the helpers their block size, here 4096.
  ASSERT_TRUE(xs->OpenMap(map.c_str(), 0, 4096, true));
  off_t off = 0;
  size_t len = 0;
  // Bytes 5000 to 5099 lie within the block from 4096 to 8191, so expanding gives just that block.
  xs->AlignBlockExpand(5000, 100, off, len);
  EXPECT_EQ(4096, off);
  EXPECT_EQ(4096u, len);
  // Bytes 4000 to 4199 cross the border at 4096, so expanding takes in both blocks, 0 to 8191.
  xs->AlignBlockExpand(4000, 200, off, len);
  EXPECT_EQ(0, off);
  EXPECT_EQ(8192u, len);
  // Bytes 100 to 10099 hold one whole block, 4096 to 8191: the block before starts too early and
  // the one after ends at 12287.
  xs->AlignBlockShrink(100, 10000, off, len);
  EXPECT_EQ(4096, off);
  EXPECT_EQ(4096u, len);
  // No whole block fits into 100 to 299, which is told by a length of 0; the offset is then not
  // checked.
  xs->AlignBlockShrink(100, 200, off, len);
  EXPECT_EQ(0u, len);
  EXPECT_TRUE(xs->CloseMap());
}
