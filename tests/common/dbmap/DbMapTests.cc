// Timestamped key-value map: stamps, versions, set sequences, modes and
// iteration, in memory and out of core.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "common/DbMap.hh"
#include "tests/common/dbmap/DbMapTestUtil.hh"

using namespace kiv::common;
using Tval = DbMapT::Tval;
using Tkey = DbMapT::Tkey;

namespace {

//! Every (key, value) of an iteration
std::map<Tkey, Tval> IterateAll(DbMapT& m, bool lockit)
{
  std::map<Tkey, Tval> out;
  const Tkey* k = nullptr;
  const Tval* v = nullptr;
  // Both calls have to get the same lockit. With true the thread holds the map's lock from here
  // until the iteration ends.
  m.beginIter(lockit);

  while (m.iterate(&k, &v, lockit)) {
    EXPECT_TRUE(out.emplace(*k, *v).second) << "key handed out twice";
  }

  // Running until iterate() returns false closes the iteration, so no explicit end call is needed.
  // isIterating() is static and has to answer for the calling thread alone:
  // TwoThreadsIterateOneMapAtOnce runs this check in one thread while another may still be
  // iterating.
  EXPECT_FALSE(DbMapT::isIterating());
  return out;
}

} // namespace

//------------------------------------------------------------------------------
// Stamps, names
//------------------------------------------------------------------------------
TEST(DbMapStamp, FormatAndOrderWithinOneSecond)
{
  // 19 characters of date and time, the '#' and nine digits make the 29 characters checked below.
  std::regex re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d#\\d{9}$");

  // Three stamps in a row usually share one second; retry across a second
  // boundary, where the order restarts at 0.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string a = DbMapT::makeTimeStamp();
    std::string b = DbMapT::makeTimeStamp();
    std::string c = DbMapT::makeTimeStamp();
    ASSERT_TRUE(std::regex_match(a, re)) << a;
    ASSERT_EQ(a.size(), 29u);

    // The first 20 characters end with the '#', so equal prefixes mean the same second. If a and c
    // differ, b may lie on either side, and the first stamp of the new second is b or c
    // accordingly.
    if (a.substr(0, 20) != c.substr(0, 20)) {
      // crossed a second: the first stamp of the new second ends in 0
      const std::string& first_new = (b.substr(0, 20) != a.substr(0, 20)) ? b : c;
      EXPECT_EQ(first_new.substr(20), "000000000");
      continue;
    }

    // stoul() reads base 10, so the leading zeros do no harm: "#000000004" gives 4, and b and c
    // must then give 5 and 6.
    unsigned long oa = std::stoul(a.substr(20));
    EXPECT_EQ(std::stoul(b.substr(20)), oa + 1);
    EXPECT_EQ(std::stoul(c.substr(20)), oa + 2);
    return;
  }

  FAIL() << "never got three stamps in one second";
}

TEST(DbMapNames, RegistryFollowsLifetime)
{
  // Declared outside the block because the name is looked up again after the map is destroyed.
  std::string name;
  {
    DbMapT m;
    name = m.getName();
    EXPECT_EQ(name.rfind("dbmap0x", 0), 0u) << name;
    EXPECT_EQ(DbMapT::getNames().count(name), 1u);
  }
  EXPECT_EQ(DbMapT::getNames().count(name), 0u);
}

//------------------------------------------------------------------------------
// Behaviour common to both modes
//------------------------------------------------------------------------------
class DbMapModes : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    // The order matters: a map without a database refuses to go out of core, see
    // ModeSwitchAnswers. A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(map.attachDb(db));
    ASSERT_TRUE(map.outOfCore(GetParam()));
    EXPECT_EQ(map.isOutOfCore(), GetParam());
  }

  // The member order matters. db is built from tmp, and map comes last so that it is destroyed
  // first, before tmp deletes the directory the database lives in.
  kiv::test::TempDir tmp;
  std::string db = tmp.sub("db");
  DbMapT map;
};

INSTANTIATE_TEST_SUITE_P(InMemoryAndOutOfCore, DbMapModes, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "OutOfCore" : "InMemory";
                         });

TEST_P(DbMapModes, WriteStampsVersionsAndRemoval)
{
  // A return of 0 means the back end did not store the write, so a plain set outside a sequence is
  // checked against 0.
  EXPECT_NE(map.set("k", "v1", ""), 0u);
  Tval v;
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v.seqid, 1u);
  EXPECT_EQ(v.value, "v1");
  EXPECT_EQ(v.writer, map.getName());
  EXPECT_EQ(v.comment, "");
  EXPECT_EQ(v.timestampstr.size(), 29u);
  EXPECT_NE(map.set("k", "v2", "note"), 0u);
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v.seqid, 2u);
  EXPECT_EQ(v.value, "v2");
  EXPECT_EQ(v.comment, "note");
  EXPECT_EQ(map.size(), 1u);
  // Removal drops the version count together with the value, which is why the next write of "k"
  // gets 1 and not 3.
  map.remove("k");
  EXPECT_FALSE(map.get("k", &v));
  EXPECT_EQ(map.size(), 0u);
  // A new write after a removal starts again at version 1
  map.set("k", "v3", "");
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v.seqid, 1u);
}

TEST_P(DbMapModes, GivenTimeStampIsKeptAndVersionCounts)
{
  // With four arguments the first is the stamp. It is stored as given, while the version still
  // counts 1, 2 and the writer is still the map's own name. The second write also replaces the
  // comment "c" with an empty one.
  EXPECT_EQ(map.set("2001-02-03 04:05:06#000000009", "k", "v", "c"), 1);
  EXPECT_EQ(map.set("2001-02-03 04:05:07#000000000", "k", "w", ""), 1);
  Tval v;
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v, Tval("2001-02-03 04:05:07#000000000", 2, map.getName(), "w", ""));
}

TEST_P(DbMapModes, KeysWithNulBytesAndGivenRecords)
{
  // The length must be passed: built from the bare literal, the string would end at its first NUL
  // byte and be empty. The same holds for the three-byte value below.
  std::string key("\x00\x01\x02\x00\x00\x00\x00\x07", 8);
  Tval given("2000-01-01 00:00:00#000000005", 77, "someone", std::string("a\0b", 3), "c");
  // A TvalSlice is stored as a whole record: version 77 and writer "someone" stay, where a plain
  // first write would put 1 and the map's name.
  EXPECT_EQ(map.set(key, DbMapT::TvalSlice(given)), 1);
  Tval v;
  ASSERT_TRUE(map.get(key, &v));
  EXPECT_EQ(v, given);
  // The one-byte marker keys cannot be stored
  EXPECT_EQ(map.set("\x01", "x", ""), 0u);
  EXPECT_EQ(map.set(std::string(1, '\x02'), "x", ""), 0u);
  EXPECT_FALSE(map.get("\x01", &v));
  EXPECT_EQ(map.size(), 1u);
}

TEST_P(DbMapModes, WritesPersistAcrossDetach)
{
  map.set("a", "1", "");
  map.set("a", "2", "");
  map.set("b", "3", "");
  map.remove("b");
  // Keeps the full record, stamp included, so that the comparisons after reopening cover more than
  // the value.
  Tval a;
  ASSERT_TRUE(map.get("a", &a));
  ASSERT_TRUE(map.detachDb());
  EXPECT_TRUE(map.detachDb()); // nothing attached: true at once
  // LevelDB lets a database be open only once at a time, so the second map can attach only after
  // the first has detached. It starts in memory mode, and the switch below repeats the read out of
  // core.
  DbMapT again;
  ASSERT_TRUE(again.attachDb(db));
  Tval v;
  ASSERT_TRUE(again.get("a", &v));
  EXPECT_EQ(v, a);
  EXPECT_FALSE(again.get("b", &v));
  ASSERT_TRUE(again.outOfCore(true));
  ASSERT_TRUE(again.get("a", &v));
  EXPECT_EQ(v, a);
}

TEST_P(DbMapModes, NestedSequencesApplyOnceInCallOrder)
{
  map.set("stored", "old", "");
  map.set("gone", "old", "");
  map.beginSetSequence();
  EXPECT_EQ(map.set("k", "a", ""), 0u);
  // Sequences nest by depth: this one adds to the same queue, and only the outermost end applies
  // it.
  map.beginSetSequence();
  map.remove("k");
  EXPECT_EQ(map.set("k", "b", ""), 0u);
  map.set("stored", "new", "");
  map.remove("gone");
  map.set("dropped", "x", "");
  map.remove("dropped");
  Tval v;
  // Reads see queued writes, not queued removals
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v.value, "b");
  ASSERT_TRUE(map.get("stored", &v));
  EXPECT_EQ(v.value, "new");
  // The queued write already shows its future version: 1 is stored, so the pending one reads as 2.
  EXPECT_EQ(v.seqid, 2u);
  ASSERT_TRUE(map.get("gone", &v));
  EXPECT_EQ(v.value, "old");
  EXPECT_EQ(map.endSetSequence(), 0u); // inner end applies nothing
  EXPECT_EQ(map.size(), 2u);           // the database still has the two old keys
  // The removal cancelled the queued write for reads, and nothing was stored under this key
  // before.
  EXPECT_FALSE(map.get("dropped", &v));
  // Operations are counted, not keys: three on "k", one on "stored", one on "gone" and two on
  // "dropped" make 7.
  EXPECT_EQ(map.endSetSequence(), 7u);
  EXPECT_EQ(map.endSetSequence(), 0u); // no open sequence
  ASSERT_TRUE(map.get("k", &v));
  EXPECT_EQ(v.value, "b");
  ASSERT_TRUE(map.get("stored", &v));
  EXPECT_EQ(v.value, "new");
  EXPECT_FALSE(map.get("gone", &v));
  EXPECT_FALSE(map.get("dropped", &v));
  EXPECT_EQ(map.size(), 2u);
  // The same outcome from the database itself
  ASSERT_TRUE(map.detachDb());
  DbMapT again;
  ASSERT_TRUE(again.attachDb(db));
  ASSERT_TRUE(again.get("k", &v));
  EXPECT_EQ(v.value, "b");
  EXPECT_FALSE(again.get("gone", &v));
  EXPECT_EQ(again.size(), 2u);
}

TEST_P(DbMapModes, IterationHandsOutEveryEntryOnce)
{
  // The chunk size is static and so shared by every map, hence the reset to 10000 at the end.
  DbMapT::setDbIterationChunkSize(3);

  // With chunks of 3 these sizes give an empty map, exactly one full chunk, and two full chunks
  // with a rest of one, the places where an entry could be lost or repeated.
  for (size_t n : {0u, 3u, 7u}) {
    ASSERT_TRUE(map.clear());
    std::map<Tkey, Tval> expect;

    for (size_t i = 0; i < n; ++i) {
      std::string k = "key" + std::to_string(i);
      map.set(k, "v" + std::to_string(i), "");
      // The expected record is read back from the map because its stamp is not known beforehand.
      ASSERT_TRUE(map.get(k, &expect[k]));
    }

    for (bool lockit : {false, true}) {
      EXPECT_EQ(IterateAll(map, lockit), expect) << "n=" << n << " lockit=" << lockit;
    }
  }

  DbMapT::setDbIterationChunkSize(10000);
}

TEST_P(DbMapModes, RewriteDuringIterationInOneSequence)
{
  for (int i = 0; i < 10; ++i) {
    map.set("key" + std::to_string(i), "v", "");
  }

  DbMapT::setDbIterationChunkSize(4);
  // The sequence holds the rewrites back until the loop is over, so the iteration walks over the
  // old records, here in chunks of 4, 4 and 2.
  map.beginSetSequence();
  map.beginIter(false);
  const Tkey* k;
  const Tval* v;
  size_t visited = 0;

  while (map.iterate(&k, &v, false)) {
    ++visited;
    // A given record is not counted up by the map, so the next version is set by hand: 1 + 1 = 2.
    Tval nv("", v->seqid + 1, "", v->value + "!", "");
    map.set(*k, DbMapT::TvalSlice(nv));
  }

  EXPECT_EQ(map.endSetSequence(), visited);
  EXPECT_EQ(visited, 10u);

  for (const auto& [key, val] : IterateAll(map, true)) {
    // A single "!" and version 2 show that no entry was visited again after its rewrite; a second
    // visit would leave "v!!" and 3.
    EXPECT_EQ(val.value, "v!") << key;
    EXPECT_EQ(val.seqid, 2u);
  }

  DbMapT::setDbIterationChunkSize(10000);
}

TEST_P(DbMapModes, ChangesInsideALockedIterationDoNotDeadlock)
{
  map.set("a", "1", "");
  map.beginIter(true);
  const Tkey* k;
  const Tval* v;
  ASSERT_TRUE(map.iterate(&k, &v, true));
  map.set("b", "2", ""); // the thread already holds the lock
  Tval out;
  EXPECT_TRUE(map.get("b", &out));
  // The map holds two entries and one was already handed out, so three more calls cannot all
  // succeed. Whether "b" turns up is left open. The && stops at the first false, which also ends
  // the iteration and releases the lock.
  EXPECT_FALSE(map.iterate(&k, &v, true) && map.iterate(&k, &v, true) &&
               map.iterate(&k, &v, true));
  EXPECT_FALSE(DbMapT::isIterating());
  // The lock is free again: another thread can write
  std::thread t([this] { map.set("c", "3", ""); });
  t.join();
  EXPECT_TRUE(map.get("c", &out));
}

TEST_P(DbMapModes, TwoThreadsIterateOneMapAtOnce)
{
  for (int i = 0; i < 50; ++i) {
    map.set("key" + std::to_string(i), std::to_string(i), "");
  }

  DbMapT::setDbIterationChunkSize(7);
  // The reference comes from a single thread before the others start. 50 entries in chunks of 7
  // make seven full chunks and one entry more.
  std::map<Tkey, Tval> expect = IterateAll(map, false);
  ASSERT_EQ(expect.size(), 50u);
  // One result map per thread, read only after both joins, so the test itself needs no lock.
  std::map<Tkey, Tval> r1, r2;
  std::thread t1([&] { r1 = IterateAll(map, false); });
  std::thread t2([&] { r2 = IterateAll(map, false); });
  t1.join();
  t2.join();
  EXPECT_EQ(r1, expect);
  EXPECT_EQ(r2, expect);
  DbMapT::setDbIterationChunkSize(10000);
}

TEST_P(DbMapModes, SwitchingModesKeepsContentAndEndsOpenWork)
{
  map.set("a", "1", "");
  map.beginSetSequence();
  map.set("b", "2", "");
  // Leaves the thread holding the lock with the iteration unfinished, on top of the open sequence.
  map.beginIter(true);
  // switching applies the open sequence and ends the thread's iteration
  ASSERT_TRUE(map.outOfCore(!GetParam()));
  EXPECT_FALSE(DbMapT::isIterating());
  // The switch has already closed the sequence, so there is nothing left to end; "b" must be
  // readable all the same.
  EXPECT_EQ(map.endSetSequence(), 0u);
  Tval v;
  EXPECT_TRUE(map.get("a", &v));
  EXPECT_TRUE(map.get("b", &v));
  EXPECT_EQ(map.size(), 2u);
  // If the switch had kept the lock, this thread would block and the join would never return.
  std::thread t([this] { map.set("c", "3", ""); }); // lock released
  t.join();
  EXPECT_EQ(IterateAll(map, true).size(), 3u);
}

//------------------------------------------------------------------------------
// Mode-specific edges
//------------------------------------------------------------------------------
TEST(DbMapEdges, ModeSwitchAnswers)
{
  kiv::test::TempDir tmp;
  DbMapT unattached;
  EXPECT_TRUE(unattached.outOfCore(false)); // already in memory
  EXPECT_FALSE(unattached.outOfCore(true)); // no database
  EXPECT_FALSE(unattached.isOutOfCore());
  DbMapT m;
  ASSERT_TRUE(m.attachDb(tmp.sub("db")));
  ASSERT_TRUE(m.outOfCore(true));
  // Asking for the mode already in use succeeds and changes nothing.
  EXPECT_TRUE(m.outOfCore(true));
  m.set("x", "1", "");
  // Must come before the detach: the switch loads the database into memory, and the read below is
  // answered from there.
  ASSERT_TRUE(m.outOfCore(false));
  ASSERT_TRUE(m.detachDb());
  // the memory copy answers once loaded
  Tval v;
  EXPECT_TRUE(m.get("x", &v));
}

TEST(DbMapEdges, UnattachedMapKeepsMemoryCopy)
{
  DbMapT m;
  // The return value reports the back end alone, so 0 does not mean that the value is absent from
  // memory.
  EXPECT_EQ(m.set("a", "1", ""), 0u); // the back end refuses
  Tval v;
  EXPECT_TRUE(m.get("a", &v));        // the memory copy keeps it
  EXPECT_EQ(m.size(), 1u);
  EXPECT_FALSE(m.clear());             // back end refuses: memory untouched
  EXPECT_EQ(m.size(), 1u);
  EXPECT_FALSE(m.trimDb());
}

TEST(DbMapEdges, FailedSequenceLeavesTheBackEndUsable)
{
  kiv::test::TempDir tmp;
  DbMapT m;
  m.beginSetSequence();
  m.set("a", "1", "");
  m.set("b", "2", "");
  // The failure has its own return value, which keeps it apart from the 0 of an empty or inner
  // end.
  EXPECT_EQ(m.endSetSequence(), DbMapT::kSeqFailed); // nothing attached
  ASSERT_TRUE(m.attachDb(tmp.sub("db")));
  // The failed sequence must not stay open in the back end, or this write would only be queued.
  // Reading "c" through a second map proves that it reached the database.
  EXPECT_NE(m.set("c", "3", ""), 0u);                // stored, not batched
  ASSERT_TRUE(m.detachDb());
  DbMapT again;
  ASSERT_TRUE(again.attachDb(tmp.sub("db")));
  Tval v;
  EXPECT_TRUE(again.get("c", &v));
}

TEST(DbMapEdges, OutOfCoreWritesReachTheMemoryCopyOnSwitch)
{
  kiv::test::TempDir tmp;
  std::string db = tmp.sub("db");
  {
    // Creates an empty database with plain LevelDB. Deleting the handle closes it, which has to
    // happen before the map can open the same directory.
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, db, &raw).ok());
    delete raw;
  }
  DbMapT m;
  ASSERT_TRUE(m.attachDb(db));
  Tval v;
  EXPECT_FALSE(m.get("late", &v));
  // Written out of core, loaded again by the switch back to memory
  ASSERT_TRUE(m.outOfCore(true));
  m.set("late", "val", "");
  ASSERT_TRUE(m.outOfCore(false));
  EXPECT_TRUE(m.get("late", &v));
  EXPECT_EQ(m.size(), 1u);
}

TEST(DbMapEdges, MemoryCopyMirrorsTheNewlyAttachedDatabase)
{
  kiv::test::TempDir tmp;
  DbMapT m;
  ASSERT_TRUE(m.attachDb(tmp.sub("a")));
  m.set("only-in-a", "1", "");
  ASSERT_TRUE(m.detachDb());
  ASSERT_TRUE(m.attachDb(tmp.sub("b")));
  Tval v;
  // Attaching replaces the memory copy with the content of the new database; entries left from the
  // former one must neither show up nor be counted.
  EXPECT_FALSE(m.get("only-in-a", &v));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(IterateAll(m, true).empty());
}
