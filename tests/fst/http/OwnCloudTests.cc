// Table tests of the ownCloud upload helpers.
#include "fst/http/OwnCloud.hh"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using kiv::common::HeaderMap;
using kiv::common::HttpRequest;
using kiv::common::OwnCloud;

namespace {
HttpRequest MakeRequest(const HeaderMap& headers)
{
  return HttpRequest(headers, "PUT", "/kiv/f", "", "", nullptr, {}, false);
}
} // namespace

TEST(OwnCloud, ContentSize)
{
  auto absent = MakeRequest({{"content-length", "5"}});
  EXPECT_EQ(OwnCloud::getContentSize(&absent), nullptr);

  auto empty = MakeRequest({{"oc-total-length", ""}});
  ASSERT_NE(OwnCloud::getContentSize(&empty), nullptr);
  EXPECT_STREQ(OwnCloud::getContentSize(&empty), "");

  auto present = MakeRequest({{"oc-total-length", "2500"}});
  const char* v = OwnCloud::getContentSize(&present);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "2500");
  // Points into the request's own map.
  EXPECT_EQ(v, present.mRequestHeaders["oc-total-length"].c_str());
  EXPECT_EQ(OwnCloud::getContentSize(nullptr), nullptr);
}

TEST(OwnCloud, Checksum)
{
  struct Row {
    const char* value;  // nullptr: header absent
    const char* type;
    const char* cks;
  };
  const std::vector<Row> rows = {
      {nullptr, "", ""},
      {"ADLER32:0a1b2c3d", "adler", "0a1b2c3d"},
      {"adler32:0A1B2C3D", "adler", "0A1B2C3D"},
      {"md5", "md5", "md5"},
      {"MD5:AbCd", "md5", "AbCd"},
      {"SHA1:a:b", "sha1", "a:b"},
      {":abc", "", "abc"},
      {"crc32c:", "crc32c", ""},
      {"", "", ""},
      {"ADLER:1", "adler", "1"},
  };
  for (const auto& r : rows) {
    HeaderMap h;
    if (r.value) {
      h["oc-checksum"] = r.value;
    }
    auto req = MakeRequest(h);
    auto got = OwnCloud::GetChecksum(&req, "oc-checksum");
    EXPECT_EQ(got.first, r.type) << (r.value ? r.value : "(absent)");
    EXPECT_EQ(got.second, r.cks) << (r.value ? r.value : "(absent)");
  }
  // Only the named header counts.
  auto req = MakeRequest({{"oc-checksum", "md5:1"}});
  EXPECT_EQ(OwnCloud::GetChecksum(&req, "x-upload-checksum"),
            OwnCloud::checksum_t("", ""));
}

TEST(OwnCloud, ChunkInfo)
{
  struct Row {
    const char* opaque;
    bool ok;
    int n, m;
    const char* uuid;
  };
  // Chunk count and uuid start at 7 and "old" to show "left unchanged".
  const std::vector<Row> rows = {
      {"oc-chunk-n=2&oc-chunk-max=3&oc-chunk-uuid=u1", true, 2, 3, "u1"},
      {"oc-chunk-n=1&oc-chunk-max=3", true, 1, 3, "old"},
      {"oc-chunk-max=3", true, 0, 3, "old"},
      {"oc-chunk-n=1", true, 1, 7, "old"},
      {"", true, 0, 7, "old"},
      {"cap.sym=abc&oc-chunk-n=4&oc-chunk-max=10&x=y", true, 4, 10, "old"},
      {"oc-chunk-n=0&oc-chunk-max=0", true, 0, 0, "old"},
      // Hostile or malformed numbers: refused, both numbers 0.
      {"oc-chunk-n=-1&oc-chunk-max=3", false, 0, 0, "old"},
      {"oc-chunk-n=1&oc-chunk-max=-3", false, 0, 0, "old"},
      {"oc-chunk-n=abc&oc-chunk-max=3", false, 0, 0, "old"},
      {"oc-chunk-n=1x&oc-chunk-max=3", false, 0, 0, "old"},
      {"oc-chunk-n= 1&oc-chunk-max=3", false, 0, 0, "old"},
      {"oc-chunk-n=1&oc-chunk-max=99999999999999999999", false, 0, 0, "old"},
      {"oc-chunk-n=2147483648&oc-chunk-max=3", false, 0, 0, "old"},
      {"oc-chunk-n=2147483646&oc-chunk-max=2147483647", true, INT_MAX - 1,
       INT_MAX, "old"},
  };
  for (const auto& r : rows) {
    int n = 99;
    int m = 7;
    std::string uuid = "old";
    EXPECT_EQ(OwnCloud::GetChunkInfo(r.opaque, n, m, uuid), r.ok) << r.opaque;
    EXPECT_EQ(n, r.n) << r.opaque;
    EXPECT_EQ(m, r.m) << r.opaque;
    EXPECT_EQ(uuid, r.uuid) << r.opaque;
    // A refused numbering never passes a "number below count" test.
    if (!r.ok) {
      EXPECT_FALSE(n < m) << r.opaque;
    }
  }
  int n = 5, m = 5;
  std::string u;
  EXPECT_TRUE(OwnCloud::GetChunkInfo(nullptr, n, m, u));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m, 5);
}

TEST(OwnCloud, ChecksumValuesCompareWithoutCaseAndLeadingZeros)
{
  struct Row {
    const char* client;
    const char* server;
    bool same;
  };
  const std::vector<Row> rows = {
      {"0a1b2c3d", "a1b2c3d", true},
      {"0A1B2C3D", "a1b2c3d", true},
      {"a1b2c3d", "0000a1b2c3d", true},
      {"A1B2C3D", "A1B2C3D", true},
      {"a1b2c3d", "a1b2c3e", false},
      {"a1b2c3d0", "a1b2c3d", false},
      {"", "", true},
      {"000", "", true},
      {"", "1", false},
      {"0", "00", true},
      {"10", "1", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(OwnCloud::SameChecksumValue(r.client, r.server), r.same)
        << r.client << " vs " << r.server;
    EXPECT_EQ(OwnCloud::SameChecksumValue(r.server, r.client), r.same)
        << r.server << " vs " << r.client;
  }
}

TEST(OwnCloud, FilterOcQueryKeepsOnlyOcPairsInKeyOrder)
{
  struct Row {
    const char* query;
    const char* filtered;
  };
  const std::vector<Row> rows = {
    {"oc-chunk-n=1&mgm.etag=x&oc-chunk-max=3", "&oc-chunk-max=3&oc-chunk-n=1"},
    {"cap.sym=abc&cap.msg=def&mgm.logid=l1", ""},
    {"", ""},
    {"oc-chunk-uuid=u1&oc-chunk-n=0&x-upload-range=bytes=0-9",
     "&oc-chunk-n=0&oc-chunk-uuid=u1"},
    // An empty value stays a pair; an item without "=" and a key that
    // only starts like one are left out.
    {"oc-total=&oc-flag&oc=1&xoc-a=2&OC-a=3", "&oc-total="},
    // A key given twice keeps its first value, as the open read it.
    {"oc-chunk-n=1&oc-chunk-n=2", "&oc-chunk-n=1"},
    {"&&oc-a=1&&", "&oc-a=1"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(OwnCloud::FilterOcQuery(r.query), r.filtered) << r.query;
  }
  EXPECT_EQ(OwnCloud::FilterOcQuery(nullptr), "");
}

TEST(OwnCloud, ChunkMarkRecordsStoredChunksUntilComplete)
{
  OwnCloud::ChunkMark m;
  m.count = 6;
  m.uuid = "u 1";
  EXPECT_EQ(m.Text(), "6 - u 1");
  struct Step {
    int chunk;
    const char* text;
    long long stored;
    bool complete;
  };
  const std::vector<Step> steps = {
    {2, "6 2 u 1", 1, false},     {0, "6 0,2 u 1", 2, false},
    {5, "6 0,2,5 u 1", 3, false}, {1, "6 0-2,5 u 1", 4, false},
    {1, "6 0-2,5 u 1", 4, false}, {6, "6 0-2,5 u 1", 4, false},
    {4, "6 0-2,4-5 u 1", 5, false}, {3, "6 0-5 u 1", 6, true},
  };
  for (const auto& s : steps) {
    m.Add(s.chunk);
    EXPECT_EQ(m.Text(), s.text) << s.chunk;
    EXPECT_EQ(m.Stored(), s.stored) << s.chunk;
    EXPECT_EQ(m.Complete(), s.complete) << s.chunk;
    OwnCloud::ChunkMark back;
    ASSERT_TRUE(OwnCloud::ChunkMark::Parse(m.Text(), back)) << m.Text();
    EXPECT_EQ(back.Text(), m.Text());
    EXPECT_TRUE(back.Same(6, "u 1"));
    EXPECT_FALSE(back.Same(6, "u 2"));
  }
  // what is not a mark
  for (const char* bad : {"", "6", "6 -", "0 - u", "x - u", "3 0-3 u",
                          "3 2,1 u", "3 0,1 u", "3 1-0 u", "3 a u"}) {
    OwnCloud::ChunkMark back;
    EXPECT_FALSE(OwnCloud::ChunkMark::Parse(bad, back)) << bad;
  }
  OwnCloud::ChunkMark empty;
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse("3 - ", empty));
  EXPECT_EQ(empty.uuid, "");
  EXPECT_EQ(empty.Stored(), 0);
  EXPECT_EQ(empty.end, -1);
}

// Once the last-numbered chunk is stored the mark knows where its bytes
// end: the length of an upload that declares none. A mark written without
// it still reads.
TEST(OwnCloud, ChunkMarkKeepsTheEndOfTheLastChunk)
{
  OwnCloud::ChunkMark m;
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse("3 0 u 1", m));
  EXPECT_EQ(m.end, -1);
  m.Add(2);
  m.end = 2500000;
  EXPECT_EQ(m.Text(), "3/2500000 0,2 u 1");
  OwnCloud::ChunkMark back;
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse(m.Text(), back));
  EXPECT_EQ(back.end, 2500000);
  EXPECT_EQ(back.Text(), m.Text());
  EXPECT_TRUE(back.Same(3, "u 1"));
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse("3/9223372036854775807 - u", back));
  EXPECT_EQ(back.end, 9223372036854775807LL);
  for (const char* bad : {"3/ - u", "3/x - u", "3/-1 - u", "3/1/2 - u",
                          "3/9223372036854775808 - u", "/5 - u"}) {
    EXPECT_FALSE(OwnCloud::ChunkMark::Parse(bad, back)) << bad;
  }
  // the last chunk taken back: its end with it; any other keeps it
  m.Remove(0);
  EXPECT_EQ(m.Text(), "3/2500000 2 u 1");
  m.Remove(2);
  EXPECT_EQ(m.Text(), "3 - u 1");
}

TEST(OwnCloud, ChunkMarkTakesBackAChunkWhoseCloseFailed)
{
  struct Case {
    const char* before;
    int chunk;
    const char* after;
  };
  const std::vector<Case> cases = {
    {"6 0-5 u", 3, "6 0-2,4-5 u"}, {"6 0-5 u", 0, "6 1-5 u"},
    {"6 0-5 u", 5, "6 0-4 u"},     {"6 0,2 u", 2, "6 0 u"},
    {"6 2 u", 2, "6 - u"},         {"6 0,2 u", 1, "6 0,2 u"},
    {"6 0,2 u", 7, "6 0,2 u"},
  };
  for (const auto& c : cases) {
    OwnCloud::ChunkMark m;
    ASSERT_TRUE(OwnCloud::ChunkMark::Parse(c.before, m)) << c.before;
    m.Remove(c.chunk);
    EXPECT_EQ(m.Text(), c.after) << c.before << " - " << c.chunk;
    OwnCloud::ChunkMark back;
    EXPECT_TRUE(OwnCloud::ChunkMark::Parse(m.Text(), back)) << m.Text();
    EXPECT_FALSE(m.Complete());
  }
}

// The first chunk of an upload fixes its shape (the size of the chunks
// before the last and the declared total); the mark keeps it, and a chunk
// of another shape does not fit. A mark written without a shape takes any.
TEST(OwnCloud, ChunkMarkKeepsTheUploadsShape)
{
  OwnCloud::ChunkMark m;
  m.count = 2;
  m.uuid = "u";
  m.shaped = true;
  m.size = 1024000;
  m.total = 1029000;
  m.Add(0);
  EXPECT_EQ(m.Text(), "2:1024000:1029000 0 u");
  m.Add(1);
  m.end = 1029000;
  EXPECT_EQ(m.Text(), "2/1029000:1024000:1029000 0-1 u");
  OwnCloud::ChunkMark back;
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse(m.Text(), back));
  EXPECT_EQ(back.Text(), m.Text());
  EXPECT_TRUE(back.shaped);
  EXPECT_EQ(back.size, 1024000);
  EXPECT_EQ(back.total, 1029000);
  EXPECT_EQ(back.end, 1029000);

  // one chunk, no total
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse("1:-:- - x y", back));
  EXPECT_EQ(back.size, -1);
  EXPECT_EQ(back.total, -1);
  EXPECT_EQ(back.uuid, "x y");
  EXPECT_EQ(back.Text(), "1:-:- - x y");
  for (const char* bad : {"2: - u", "2:5 - u", "2:5:6:7 - u", "2:x:6 - u",
                          "2:5:-2 - u", "2/:5:6 - u"}) {
    EXPECT_FALSE(OwnCloud::ChunkMark::Parse(bad, back)) << bad;
  }

  struct Row {
    long long size, total;
    bool fits;
  };
  for (const Row& r : {Row{1024000, 1029000, true}, Row{829000, 1029000, false},
                       Row{1024000, 2048000, false}, Row{1024000, -1, false}}) {
    EXPECT_EQ(m.Misfit(r.size, r.total).empty(), r.fits)
      << r.size << " " << r.total << ": " << m.Misfit(r.size, r.total);
  }
  OwnCloud::ChunkMark old;
  ASSERT_TRUE(OwnCloud::ChunkMark::Parse("2 0 u", old));
  EXPECT_FALSE(old.shaped);
  EXPECT_EQ(old.Misfit(5, 7), "");
}

// Where a chunk goes and the size of the chunks before the last it
// implies; the offsets of chunks that fit never overlap and end the total
TEST(OwnCloud, ShapeOfAChunk)
{
  struct Row {
    int n, m;
    long long length, total;
    bool fits;
    long long offset, size;
  };
  const std::vector<Row> rows = {
    {0, 3, 1000, 2500, true, 0, 1000},
    {1, 3, 1000, 2500, true, 1000, 1000},
    {2, 3, 500, 2500, true, 2000, 1000},
    {2, 3, 0, 2000, true, 2000, 1000},
    // a last chunk longer than the chunks before it ends the total too
    {2, 3, 1000, 2500, true, 1500, 750},
    {2, 3, 3000, 5000, true, 2000, 1000},
    {1, 2, 1048576, 1114112, true, 65536, 65536},
    {1, 3, 500, 3000, true, 500, 500},
    // chunks before the last may be empty
    {0, 2, 0, 2500, true, 0, 0},
    {1, 2, 2500, 2500, true, 0, 0},
    // no equal sizes before the last, or past the total
    {2, 3, 1001, 2500, false, 0, 0},
    {2, 3, 2501, 2500, false, 0, 0},
    {1, 3, 2000, 3000, false, 0, 0},
    {0, 1, 0, -1, true, 0, -1},
    {0, 1, 5, 5, true, 0, -1},
    {0, 1, 4, 5, false, 0, 0},
    {3, 4, 7, -1, true, 3 * 1024000, 1024000},
    {2, 4, 7, -1, false, 0, 0},
    {0, 2, -1, 10, false, 0, 0},
  };
  for (const auto& r : rows) {
    const auto s = OwnCloud::ShapeChunk(r.n, r.m, r.length, r.total);
    EXPECT_EQ(s.misfit.empty(), r.fits)
      << r.n << "/" << r.m << " " << r.length << " " << r.total << ": "
      << s.misfit;
    if (r.fits) {
      EXPECT_EQ(s.offset, r.offset) << r.n << "/" << r.m;
      EXPECT_EQ(s.size, r.size) << r.n << "/" << r.m;
      EXPECT_EQ(s.last, r.n + 1 == r.m);
    }
  }
  // 64-bit sizes are compared without wrapping
  EXPECT_FALSE(
    OwnCloud::ShapeChunk(1, 4, 4611686018427387904LL, 100).misfit.empty());
  EXPECT_TRUE(OwnCloud::ShapeChunk(2147483646, 2147483647, 2000, -1)
                .misfit.empty());
}
