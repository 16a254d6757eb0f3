// The scrubber probe on an ext4 root under the build tree, with direct I/O:
// files and their patterns and sizes, the pair count, write-once files kept,
// damaged files found, the no-scrub marker and links never followed.
#include "fst/storage/Scrubber.hh"
#include "tests/fst/monitors/MonitorTestUtil.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

using kiv::fst::kScrubSize;
using kiv::fst::Scrubber;
using kiv::fst::test::ScratchDir;

namespace {

// A file that cannot be opened gives an empty vector, which PatternOf then reports as -1 because
// of its size. Reading through stream buffer iterators keeps whitespace bytes, which formatted
// reading would skip.
std::vector<unsigned char> ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const void* data, size_t len)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), len);
}

//! 0 or 1 when the file holds exactly one whole pattern, else -1
int PatternOf(const Scrubber& s, const std::string& path)
{
  const auto data = ReadAll(path);

  if (data.size() != kScrubSize) {
    return -1;
  }

  for (int p = 0; p < 2; ++p) {
    if (!memcmp(data.data(), s.Pattern(p), kScrubSize)) {
      return p;
    }
  }

  return -1;
}

// Replaces the scrubber's pause with one that returns at once, so a probe in these tests does not
// spend time waiting.
void Quiet(Scrubber& s)
{
  s.SetPause([](std::chrono::milliseconds) {});
}

} // namespace

// The expected counts equal ten minus the full tenths that are free: 35 of 100 has three full
// tenths free and gives 7, 95 gives 1 and 9 gives 10. A total of 0 gives no pairs, whatever the
// free count. The last case has values beyond 32 bits.
TEST(Scrubber, PairCount)
{
  const struct {
    uint64_t free, total;
    int pairs;
  } cases[] = {
    {100, 100, 0}, {95, 100, 1}, {35, 100, 7}, {9, 100, 10}, {0, 100, 10},
    {0, 0, 0}, {5, 0, 0}, {1ull << 40, 1ull << 41, 5},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(kiv::fst::ScrubPairCount(c.free, c.total), c.pairs)
        << c.free << "/" << c.total;
  }
}

TEST(Scrubber, Patterns)
{
  Scrubber s;
  const unsigned char unit0[16] = {0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA,
                                   0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55};

  // Both patterns repeat every 16 bytes, and pattern 1 is pattern 0 with the two 8-byte halves
  // swapped. As the halves are bitwise complements, the two patterns differ in every bit at every
  // position.
  for (size_t off = 0; off < kScrubSize; off += 16) {
    ASSERT_EQ(memcmp(s.Pattern(0) + off, unit0, 16), 0) << off;
    ASSERT_EQ(memcmp(s.Pattern(1) + off, unit0 + 8, 8), 0) << off;
    ASSERT_EQ(memcmp(s.Pattern(1) + off + 8, unit0, 8), 0) << off;
  }

  EXPECT_EQ(s.CountBlockErrors(s.Pattern(0)), 0);
  EXPECT_EQ(s.CountBlockErrors(s.Pattern(1)), 0);
  std::vector<unsigned char> buf(kScrubSize, 0);
  // Zeros match neither pattern anywhere, so 128 is the count for a buffer that is wrong
  // throughout. Errors are counted by block, not by byte.
  EXPECT_EQ(s.CountBlockErrors(buf.data()), 128);
  // one damaged compared word of a pattern 1 file: one block error
  memcpy(buf.data(), s.Pattern(1), kScrubSize);
  // The offset is 40968, which is 8 bytes into a 16-byte unit. The second half of that unit is
  // zeroed and its first half stays whole.
  memset(buf.data() + 5 * 8192 + 8, 0, 8);
  EXPECT_EQ(s.CountBlockErrors(buf.data()), 1);
}

TEST(Scrubber, ProbeWritesPairsWithDirectIo)
{
  ScratchDir dir;
  Scrubber s;
  Quiet(s);
  // 35 % free: 7 pairs
  EXPECT_FALSE(s.ScrubFs(dir.path.c_str(), 35, 100, 7, true));

  for (int n = 1; n <= 7; ++n) {
    for (const char* kind : {"/scrub.write-once.", "/scrub.re-write."}) {
      const std::string f = dir.path + kind + std::to_string(n);
      // No pattern choice is set here, so either pattern is accepted as long as the file holds it
      // completely.
      EXPECT_NE(PatternOf(s, f), -1) << f;
      struct stat buf;
      ASSERT_EQ(stat(f.c_str(), &buf), 0);
      EXPECT_EQ(buf.st_mode & 0777, 0700u) << f;
    }
  }

  // Seven pairs are expected, so an eighth file of either kind would mean that the count was
  // exceeded.
  EXPECT_NE(access((dir.path + "/scrub.write-once.8").c_str(), F_OK), 0);
  EXPECT_NE(access((dir.path + "/scrub.re-write.8").c_str(), F_OK), 0);
  // a file system with no blocks or all free is not probed
  ScratchDir empty;
  EXPECT_FALSE(s.ScrubFs(empty.path.c_str(), 0, 0, 8, true));
  EXPECT_FALSE(s.ScrubFs(empty.path.c_str(), 100, 100, 8, true));
  EXPECT_EQ(access((empty.path + "/scrub.write-once.1").c_str(), F_OK), -1);
}

TEST(Scrubber, WriteOnceFilesAreKeptAndRewrittenBySize)
{
  ScratchDir dir;
  Scrubber s;
  Quiet(s);
  // New content is always pattern 0 here, while the whole files prepared below hold pattern 1. A
  // file that still shows pattern 1 afterwards was therefore kept, and one that shows pattern 0
  // was written by the probe.
  s.SetPatternChoice([] { return 0; });
  // number 1: whole and in pattern 1, only verified; number 2: wrong size,
  // rewritten; re-write files are always rewritten
  WriteBytes(dir.path + "/scrub.write-once.1", s.Pattern(1), kScrubSize);
  WriteBytes(dir.path + "/scrub.write-once.2", "short", 5);
  WriteBytes(dir.path + "/scrub.re-write.1", s.Pattern(1), kScrubSize);
  // With 80 of 100 free there are two pairs, so both prepared write-once files are visited. The
  // second re-write file does not exist yet and is created.
  EXPECT_FALSE(s.ScrubFs(dir.path.c_str(), 80, 100, 3, true));
  EXPECT_EQ(PatternOf(s, dir.path + "/scrub.write-once.1"), 1);
  EXPECT_EQ(PatternOf(s, dir.path + "/scrub.write-once.2"), 0);
  EXPECT_EQ(PatternOf(s, dir.path + "/scrub.re-write.1"), 0);
  EXPECT_EQ(PatternOf(s, dir.path + "/scrub.re-write.2"), 0);
}

TEST(Scrubber, DamagedAndUnwritableFilesAreErrors)
{
  ScratchDir dir;
  Scrubber s;
  Quiet(s);
  // a whole-size write-once file with damaged content is an error, and it is
  // left as it is
  std::vector<unsigned char> bad(kScrubSize, 0x11);
  WriteBytes(dir.path + "/scrub.write-once.1", bad.data(), kScrubSize);
  // A true result means that errors were found. With 90 of 100 free only pair 1 is probed, which
  // is the one holding the damaged file.
  EXPECT_TRUE(s.ScrubFs(dir.path.c_str(), 90, 100, 4, true));
  EXPECT_EQ(ReadAll(dir.path + "/scrub.write-once.1"), bad);
  // The error in the write-once file does not end the probe: the re-write file of the same pair is
  // still written in full.
  EXPECT_NE(PatternOf(s, dir.path + "/scrub.re-write.1"), -1);
  // a root that does not exist
  EXPECT_TRUE(s.ScrubFs((dir.path + "/missing").c_str(), 50, 100, 4, true));
  // without direct I/O (the ZFS road) the probe works the same
  ScratchDir cached;
  EXPECT_FALSE(s.ScrubFs(cached.path.c_str(), 90, 100, 5, false));
  EXPECT_TRUE(kiv::fst::ScrubUsesDirectIo(0xEF53));
  EXPECT_FALSE(kiv::fst::ScrubUsesDirectIo(0x2FC12FC1));
}

TEST(Scrubber, LinksInPlaceOfTestFilesAreNotFollowed)
{
  ScratchDir dir;
  ScratchDir outside;
  // The target lies outside the probed root and is 7 bytes long. If the write-once link were
  // followed, the file would have the wrong size and be rewritten, so its unchanged text shows
  // that neither link was used.
  const std::string victim = outside.Write("victim", "keep me");
  ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/scrub.write-once.1").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/scrub.re-write.2").c_str()), 0);
  Scrubber s;
  Quiet(s);
  // Two pairs are probed at 80 of 100 free, so the link in place of the second re-write file is
  // reached too. A link found where a test file belongs counts as an error.
  EXPECT_TRUE(s.ScrubFs(dir.path.c_str(), 80, 100, 6, true));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
}

TEST(Scrubber, MarkerAndEligibility)
{
  ScratchDir dir;
  EXPECT_FALSE(kiv::fst::ScrubDisabled(dir.path));
  dir.Write(".kivnoscrub", "");
  EXPECT_TRUE(kiv::fst::ScrubDisabled(dir.path));
  // The marker is looked up on each call, so removing it enables scrubbing again with the next
  // question.
  unlink((dir.path + "/.kivnoscrub").c_str());
  EXPECT_FALSE(kiv::fst::ScrubDisabled(dir.path));
  EXPECT_TRUE(kiv::fst::ScrubEligible("/data01", true, true));
  EXPECT_FALSE(kiv::fst::ScrubEligible("/data01", false, true));
  EXPECT_FALSE(kiv::fst::ScrubEligible("/data01", true, false));
  EXPECT_FALSE(kiv::fst::ScrubEligible("root://host//data", true, true));
  EXPECT_FALSE(kiv::fst::ScrubEligible("", true, true));
}

TEST(Scrubber, CycleProbesEligibleFileSystemsAndReportsFailures)
{
  ScratchDir ok, marked, ro, broken, nostat;
  marked.Write(".kivnoscrub", "");
  std::vector<unsigned char> bad(kScrubSize, 0x11);
  WriteBytes(broken.path + "/scrub.write-once.1", bad.data(), kScrubSize);
  auto target = [](const std::string& path, bool writable) {
    kiv::fst::ScrubTarget t;
    t.path = path;
    t.has_statfs = true;
    t.free_blocks = 90;
    t.total_blocks = 100;
    t.f_type = 0xEF53;
    t.booted = true;
    t.config_writable = writable;
    return t;
  };
  std::map<unsigned long, kiv::fst::ScrubTarget> fs = {
    {1, target(ok.path, true)}, {2, target(marked.path, true)},
    {3, target(ro.path, false)}, {4, target(broken.path, true)},
    {5, target(nostat.path, true)},
  };
  // Without statfs data the block counts cannot be relied on, so this file system must be skipped
  // although the rest of its record would qualify.
  fs[5].has_statfs = false;
  std::vector<unsigned long> broadcasts;
  Scrubber s;
  Quiet(s);
  const auto failed = s.RunCycle({1, 2, 3, 4, 5, 6},
  [&](unsigned long id) -> std::optional<kiv::fst::ScrubTarget> {
    auto it = fs.find(id);
    // Identifier 6 is in the list but not in the map, as if the file system had gone since the
    // list was made. The empty result is passed over and is not a failure.
    return it == fs.end() ? std::nullopt : std::optional(it->second);
  },
  [&](unsigned long id) {
    broadcasts.push_back(id);
    return true;
  });
  // Only the file system with the damaged file is reported and broadcast. The ones that were
  // skipped are not failures, and the check below on the first one shows that a probe really ran
  // there.
  EXPECT_EQ(failed, (std::vector<unsigned long>{4}));
  EXPECT_EQ(broadcasts, (std::vector<unsigned long>{4}));
  EXPECT_EQ(access((ok.path + "/scrub.re-write.1").c_str(), F_OK), 0);

  for (const auto* d : {&marked, &ro, &nostat}) {
    EXPECT_NE(access((d->path + "/scrub.write-once.1").c_str(), F_OK), 0) << d->path;
  }

  // The pause is what remains of 300 seconds after the time already spent: 120 spent leaves 180.
  // From 300 on it is 0, so the unsigned result does not wrap at 450.
  EXPECT_EQ(kiv::fst::ScrubPauseSeconds(0), 300u);
  EXPECT_EQ(kiv::fst::ScrubPauseSeconds(120), 180u);
  EXPECT_EQ(kiv::fst::ScrubPauseSeconds(300), 0u);
  EXPECT_EQ(kiv::fst::ScrubPauseSeconds(450), 0u);
}
