// The common-library pieces the archive queueing at close relies on: the
// attribute text split into name/value pairs, and the entity tag.
#include "standin/libKivCommon/Etag.hh"
#include "standin/libKivCommon/StringConversion.hh"

#include <gtest/gtest.h>

using kiv::common::StringConversion;

TEST(KeyValueMap, SplitsPairsAtTheSeparators)
{
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    bool ok;
    Map map;
  } cases[] = {
    {"", true, {}},
    {"a=1", true, {{"a", "1"}}},
    {"a=1;;;b=2", true, {{"a", "1"}, {"b", "2"}}},
    // the value keeps every later "=" and single ";"
    {"sys.acl=u:1=rw;x;;;y=", true, {{"sys.acl", "u:1=rw;x"}, {"y", ""}}},
    // empty pieces are skipped
    {";;;a=1;;;;;;", true, {{"a", "1"}}},
    // a piece without "=" is left out and reported
    {"a=1;;;broken;;;b=2", false, {{"a", "1"}, {"b", "2"}}},
    // a later pair of the same name wins
    {"a=1;;;a=2", true, {{"a", "2"}}},
  };

  for (const auto& c : cases) {
    Map m{{"stale", "x"}};
    EXPECT_EQ(StringConversion::GetKeyValueMap(c.text, m, "=", ";;;"), c.ok)
        << c.text;
    EXPECT_EQ(m, c.map) << c.text;
  }
}

TEST(Etag, FromChecksumOrModificationTime)
{
  struct Case {
    const char* name;
    bool has_xs;
    unsigned lid;
    std::string checksum;
    uint32_t mtime, mtime_ns;
    std::string etag;
  } cases[] = {
    {"md5 layout gives the plain md5", true, 0x4, "d41d8cd98f00b204e9800998ecf8427e",
     1, 2, "\"d41d8cd98f00b204e9800998ecf8427e\""},
    {"adler layout gives id and checksum", true, 0x2, "1a2b3c4d", 1, 2,
     "\"4660:1a2b3c4d\""},
    {"no checksum object gives id and time", false, 0x2, "1a2b3c4d",
     1700000000, 7000000, "\"4660:1700000000.007\""},
    {"empty checksum gives id and time", true, 0x4, "", 5, 999999999,
     "\"4660:5.999\""},
  };

  for (const auto& c : cases) {
    kiv::fst::FmdBase fmd;
    fmd.set_fid(0x1234);
    fmd.set_lid(c.lid);
    fmd.set_checksum(c.checksum);
    fmd.set_mtime(c.mtime);
    fmd.set_mtime_ns(c.mtime_ns);
    std::string etag = "\"forced\"";
    kiv::common::calculateEtag(c.has_xs, fmd, etag);
    EXPECT_EQ(etag, c.etag) << c.name;
  }
}
