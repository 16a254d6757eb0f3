// Value layout and LevelDB back end of the timestamped map.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/DbMap.hh"
#include "standin/libKivCommon/DbMapLevelDb.hh"
#include "tests/common/dbmap/DbMapTestUtil.hh"

using namespace kiv::common;
using namespace kiv::common::DbMapTypes;

namespace {

Tval Sample()
{
  return Tval("2024-01-31 13:05:09#000000003", 42, "dbmap0x1234",
              std::string("pay\0load", 8), "a comment");
}

} // namespace

TEST(DbMapCodec, LayoutIsTheDocumentedOne)
{
  Tval v("ts", 0x0102030405060708ull, "w", "val", "");
  std::string raw = EncodeTval(TvalSlice(v));
  std::string expect;
  expect += '\x01';
  expect += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  expect += std::string("\x02\x00\x00\x00", 4) + "ts";
  expect += std::string("\x01\x00\x00\x00", 4) + "w";
  expect += std::string("\x00\x00\x00\x00", 4);
  expect += std::string("\x03\x00\x00\x00", 4) + "val";
  EXPECT_EQ(raw, expect);
}

TEST(DbMapCodec, RoundTripKeepsEveryByte)
{
  for (const Tval& v : {Sample(), Tval(), Tval("", 0, "", "", "!DELETE")}) {
    std::string raw = EncodeTval(TvalSlice(v));
    Tval out;
    ASSERT_TRUE(DecodeTval(raw.data(), raw.size(), &out));
    EXPECT_EQ(out, v);
  }
}

TEST(DbMapCodec, RejectsEveryTruncationTrailingBytesAndUnknownTag)
{
  std::string raw = EncodeTval(TvalSlice(Sample()));
  Tval keep("untouched", 7, "", "", "");

  for (size_t n = 0; n < raw.size(); ++n) {
    Tval out = keep;
    EXPECT_FALSE(DecodeTval(raw.data(), n, &out)) << "prefix " << n;
    EXPECT_EQ(out, keep);
  }

  std::string longer = raw + "x";
  Tval out;
  EXPECT_FALSE(DecodeTval(longer.data(), longer.size(), &out));
  std::string badtag = raw;
  badtag[0] = '\x02';
  EXPECT_FALSE(DecodeTval(badtag.data(), badtag.size(), &out));
  // A length field pointing past the end
  std::string badlen = raw;
  badlen[9] = '\xff';
  EXPECT_FALSE(DecodeTval(badlen.data(), badlen.size(), &out));
}

TEST(DbMapCodec, LogEntryToTval)
{
  Tlogentry e = {"ts", "17", "w", "k", "v", "c"};
  Tval v;
  Tlogentry2Tval(e, v);
  EXPECT_EQ(v, Tval("ts", 17, "w", "v", "c"));
  e[kLogSeqId] = "12x";
  Tlogentry2Tval(e, v);
  EXPECT_EQ(v.seqid, 0u);
  Tlogentry shortentry = {"ts"};
  Tlogentry2Tval(shortentry, v);
  EXPECT_EQ(v, Tval("ts", 0, "", "", ""));
}

class LvDbBackEnd : public ::testing::Test {
protected:
  kiv::test::TempDir tmp;
  std::string db = tmp.sub("db");
};

TEST_F(LvDbBackEnd, SetGetRemoveAndRawLayout)
{
  {
    LvDbDbMapInterface be;
    ASSERT_TRUE(be.attachDb(db));
    EXPECT_EQ(be.getAttachedDbName(), db);
    Tval v = Sample();
    ASSERT_TRUE(be.setEntry("k1", TvalSlice(v)));
    ASSERT_TRUE(be.setEntry("k2", TvalSlice(v)));
    Tval out;
    ASSERT_TRUE(be.getEntry("k1", &out));
    EXPECT_EQ(out, v);
    EXPECT_EQ(be.size(), 2u);
    ASSERT_TRUE(be.removeEntry("k2", TvalSlice(Tval("", 0, "", "", "!DELETE"))));
    EXPECT_FALSE(be.getEntry("k2", &out));
    EXPECT_EQ(be.size(), 1u);
    ASSERT_TRUE(be.detachDb());
    EXPECT_EQ(be.getAttachedDbName(), "");
  }
  // The plain library sees one key with the documented value bytes.
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db, &raw).ok());
  std::unique_ptr<leveldb::DB> guard(raw);
  std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(leveldb::ReadOptions()));
  size_t n = 0;

  for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) {
    EXPECT_EQ(it->key().ToString(), "k1");
    EXPECT_EQ(it->value().ToString(), EncodeTval(TvalSlice(Sample())));
  }

  EXPECT_EQ(n, 1u);
}

TEST_F(LvDbBackEnd, UndecodableValueIsSkippedNotFatal)
{
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, db, &raw).ok());
    raw->Put(leveldb::WriteOptions(), "bad", "garbage");
    raw->Put(leveldb::WriteOptions(), "good", EncodeTval(TvalSlice(Sample())));
    delete raw;
  }
  LvDbDbMapInterface be;
  ASSERT_TRUE(be.attachDb(db));
  Tval out;
  EXPECT_FALSE(be.getEntry("bad", &out));
  EXPECT_NE(be.getLastError().find("not a record"), std::string::npos);
  Tmap m;
  m.set_empty_key(kEmptyKey);
  m.set_deleted_key(kDeletedKey);
  EXPECT_TRUE(be.syncFromDb(&m));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.count("good"), 1u);
  TlogentryVec list;
  EXPECT_EQ(be.getAll(&list, 10, nullptr), 1u);
  EXPECT_EQ(list.at(0)[kLogKey], "good");
}

TEST_F(LvDbBackEnd, ChunkedListingResumesAfterLastEntry)
{
  LvDbDbMapInterface be;
  ASSERT_TRUE(be.attachDb(db));
  std::set<std::string> written;

  for (int i = 0; i < 10; ++i) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(be.setEntry(k, TvalSlice(Sample())));
    written.insert(k);
  }

  std::set<std::string> seen;
  TlogentryVec list;
  const Tlogentry* last = nullptr;
  Tlogentry lastCopy;
  size_t n;
  int chunks = 0;

  while ((n = be.getAll(&list, 3, last)) > 0) {
    EXPECT_LE(n, 3u);
    ++chunks;

    for (const auto& e : list) {
      ASSERT_EQ(e.size(), static_cast<size_t>(kLogFieldCount));
      EXPECT_TRUE(seen.insert(e[kLogKey]).second) << "listed twice: " << e[kLogKey];
      EXPECT_EQ(e[kLogSeqId], "42");
    }

    lastCopy = list.back();
    last = &lastCopy;
    list.clear();
  }

  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(seen, written);
}

TEST_F(LvDbBackEnd, BatchIsWrittenTogetherOrDropped)
{
  LvDbDbMapInterface be;
  ASSERT_TRUE(be.attachDb(db));
  ASSERT_TRUE(be.beginSetSequence());
  be.setEntry("a", TvalSlice(Sample()));
  be.setEntry("b", TvalSlice(Sample()));
  EXPECT_EQ(be.size(), 0u);
  ASSERT_TRUE(be.endSetSequence());
  EXPECT_EQ(be.size(), 2u);
  ASSERT_TRUE(be.beginSetSequence());
  be.removeEntry("a", TvalSlice(Tval()));
  be.abortSetSequence();
  EXPECT_EQ(be.size(), 2u);
  // Not stuck in batch mode after the abort
  ASSERT_TRUE(be.setEntry("c", TvalSlice(Sample())));
  EXPECT_EQ(be.size(), 3u);
}

TEST_F(LvDbBackEnd, NeverRepairsADatabaseHeldByAnother)
{
  LvDbDbMapInterface first;
  ASSERT_TRUE(first.attachDb(db));
  ASSERT_TRUE(first.setEntry("k", TvalSlice(Sample())));
  LvDbDbMapInterface second;
  EXPECT_FALSE(second.attachDb(db, true));
  EXPECT_NE(second.getLastError().find("lock"), std::string::npos);
  EXPECT_EQ(second.getAttachedDbName(), "");
  Tval out;
  EXPECT_TRUE(first.getEntry("k", &out));
  EXPECT_EQ(first.size(), 1u);
}

TEST_F(LvDbBackEnd, RepairsOnlyCorruptionAndOnlyWhenAsked)
{
  {
    LvDbDbMapInterface be;
    ASSERT_TRUE(be.attachDb(db));
    ASSERT_TRUE(be.setEntry("k", TvalSlice(Sample())));
    ASSERT_TRUE(be.trimDb()); // into a table file, so repair can find it
  }
  kiv::test::CorruptManifest(db);
  LvDbDbMapInterface noRepair;
  EXPECT_FALSE(noRepair.attachDb(db, false));
  EXPECT_NE(noRepair.getLastError().find("Corruption"), std::string::npos);
  LvDbDbMapInterface repair;
  ASSERT_TRUE(repair.attachDb(db, true));
  Tval out;
  ASSERT_TRUE(repair.getEntry("k", &out));
  EXPECT_EQ(out, Sample());
}

TEST_F(LvDbBackEnd, OptionsAreAccepted)
{
  LvDbDbMapInterface be;
  LvDbInterfaceBase::Option opt;
  opt.BloomFilterNbits = 10;
  opt.CacheSizeMb = 1;
  ASSERT_TRUE(be.attachDb(db, false, 0750, &opt));
  ASSERT_TRUE(be.setEntry("k", TvalSlice(Sample())));
  Tval out;
  EXPECT_TRUE(be.getEntry("k", &out));
  EXPECT_FALSE(be.attachDb(tmp.sub("other"))); // one database per object
  ASSERT_TRUE(be.detachDb());
  ASSERT_TRUE(be.attachDb(tmp.sub("other")));
}

// A read tells an absent key from a value that does not decode; values left
// out of a chunked iteration are counted once each; attaching out of core
// copies nothing into memory (the undecodable value is not even met).
TEST_F(LvDbBackEnd, UndecodableValuesAreToldApartAndCountedOnce)
{
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, db, &raw).ok());

    for (const char* k : {"a", "c", "e"}) {
      raw->Put(leveldb::WriteOptions(), k, EncodeTval(TvalSlice(Sample())));
    }

    for (const char* k : {"b", "d", "f", "g"}) {
      raw->Put(leveldb::WriteOptions(), k, "garbage");
    }

    delete raw;
  }
  DbMapT map;
  ASSERT_TRUE(map.attachDbOutOfCore(db));
  EXPECT_EQ(map.skippedValues(), 0u);
  Tval out;
  EXPECT_EQ(map.getStatus("a", &out), DbMapT::GetStatus::kFound);
  EXPECT_EQ(map.getStatus("b", &out), DbMapT::GetStatus::kUndecodable);
  EXPECT_EQ(map.getStatus("z", &out), DbMapT::GetStatus::kAbsent);
  EXPECT_FALSE(map.get("b", &out));
  const size_t chunk = DbMapT::getDbIterationChunkSize();
  DbMapT::setDbIterationChunkSize(1);
  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  size_t n = 0;
  map.beginIter(false);

  while (map.iterate(&k, &v, false)) {
    ++n;
  }

  DbMapT::setDbIterationChunkSize(chunk);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(map.skippedValues(), 4u);
  ASSERT_TRUE(map.detachDb());
  // the usual attach loads the memory copy, leaving the same values out
  DbMapT loaded;
  ASSERT_TRUE(loaded.attachDb(db));
  EXPECT_EQ(loaded.skippedValues(), 4u);
  EXPECT_EQ(loaded.getStatus("d", &out), DbMapT::GetStatus::kUndecodable);
  ASSERT_TRUE(loaded.detachDb());
}

// Table files are read into the block cache, not mapped: a pass over every
// record must not leave the database's pages resident in the process (its
// memory would grow with the database), and a damaged table is a read
// failure, never an absent key.
namespace {

//! Lines of /proc/self/maps that name a file under dir.
std::vector<std::string> MappingsUnder(const std::string& dir)
{
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;

  while (std::getline(maps, line)) {
    if (line.find(dir + "/") != std::string::npos) {
      found.push_back(line);
    }
  }

  return found;
}

//! A record of about 250 bytes that does not compress.
Tval Numbered(int i)
{
  std::string value = "record " + std::to_string(i) + " ";
  uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);

  while (value.size() < 250) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    value.push_back(static_cast<char>(x));
  }

  return Tval("2024-01-31 13:05:09#000000003", static_cast<uint64_t>(i),
              "dbmap0x1234", value, "");
}

std::vector<std::filesystem::path> TableFiles(const std::string& dir)
{
  std::vector<std::filesystem::path> tables;

  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".ldb") {
      tables.push_back(e.path());
    }
  }

  return tables;
}

} // namespace

TEST_F(LvDbBackEnd, ReadsOfEveryRecordLeaveNoTableMapped)
{
  constexpr int kRecords = 20000; // about 6 MB: several table files
  {
    LvDbDbMapInterface be;
    ASSERT_TRUE(be.attachDb(db));

    for (int i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(be.setEntry("k" + std::to_string(i), TvalSlice(Numbered(i))));
    }

    ASSERT_TRUE(be.trimDb());
  }
  ASSERT_GE(TableFiles(db).size(), 2u);
  LvDbDbMapInterface be;
  ASSERT_TRUE(be.attachDb(db));

  for (int i = kRecords - 1; i >= 0; --i) {
    Tval out;
    ASSERT_EQ(be.getEntryStatus("k" + std::to_string(i), &out), 1) << i;
    ASSERT_EQ(out, Numbered(i));
  }

  EXPECT_EQ(be.size(), static_cast<size_t>(kRecords));
  const auto mapped = MappingsUnder(db);
  EXPECT_TRUE(mapped.empty()) << mapped.size() << " mappings, first: "
                              << mapped.front();
}

TEST_F(LvDbBackEnd, TruncatedTableIsAReadFailureNotAnAbsentKey)
{
  {
    LvDbDbMapInterface be;
    ASSERT_TRUE(be.attachDb(db));

    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(be.setEntry("k" + std::to_string(i), TvalSlice(Numbered(i))));
    }

    ASSERT_TRUE(be.trimDb());
  }
  const auto tables = TableFiles(db);
  ASSERT_EQ(tables.size(), 1u);
  std::filesystem::resize_file(tables[0], std::filesystem::file_size(tables[0]) / 2);
  LvDbDbMapInterface be;
  ASSERT_TRUE(be.attachDb(db));
  Tval out;
  EXPECT_EQ(be.getEntryStatus("k1999", &out), -2);
  EXPECT_EQ(be.getEntryStatus("k0", &out), -2);
}
