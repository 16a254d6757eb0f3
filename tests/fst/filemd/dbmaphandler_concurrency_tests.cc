// LevelDB record store under concurrent writers, readers and walks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/dbmaphandler_testutil.hh"

using namespace kiv::fst;
using kiv::common::FmdHelper;
using FsId = kiv::fst::fsid_t;

namespace {

constexpr int kWriters = 6;
constexpr int kPerWriter = 150;

// Runs on its own thread, where a failed ASSERT only leaves this function; the test goes on and
// later finds the missing records.
void Writer(FmdDbMapHandler& h, FsId fsid, int w)
{
  for (int i = 0; i < kPerWriter; ++i) {
    // Gives each writer its own range: w = 2 starts at 200001 and ends at 200150. The + 1 avoids
    // fid 0, which the store refuses.
    const fileid_t fid = static_cast<fileid_t>(w) * 100000 + i + 1;
    auto fmd = h.LocalGetFmd(fid, fsid, false, true, 1, 1, 0x12);
    ASSERT_NE(fmd, nullptr);
    ASSERT_TRUE(h.UpdateWithDiskInfo(fsid, fid, fid, "", 0, false, false, false));
    // Read again so that the commit below keeps the disk size just stored; committing the earlier
    // object would write back the state from before it.
    fmd = h.LocalGetFmd(fid, fsid, true);
    ASSERT_NE(fmd, nullptr);
    fmd->mProtoFmd.set_checksum("cafe");
    ASSERT_TRUE(h.Commit(fmd.get()));
  }
}

} // namespace

TEST(DbStoreConcurrency, WritersOnDifferentFidsLoseNoRecord)
{
  for (bool cached : {false, true}) {
    kiv::test::TempDir dir;
    FmdDbMapHandler h;

    if (cached) {
      // Set only around the two attach calls, so that the setting does not carry over to later
      // tests.
      setenv("KIV_FST_CACHE_LEVELDB", "1", 1);
    }

    ASSERT_TRUE(h.SetDBFile(dir.c_str(), 7));
    ASSERT_TRUE(h.SetDBFile(dir.c_str(), 8));
    unsetenv("KIV_FST_CACHE_LEVELDB");
    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;

    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back(Writer, std::ref(h), 7, w);
    }

    threads.emplace_back(Writer, std::ref(h), 8, 99); // other file system
    // Readers and walks while the writers run
    std::thread walker([&] {
      // Runs until all writers are joined, so walks and reads overlap with the writes throughout.
      while (!stop) {
        FmdHandler::StatMap stats;
        FmdHandler::FidSetMap fids;
        EXPECT_TRUE(h.GetInconsistencyStatistics(7, stats, fids));
        EXPECT_GE(h.GetNumFiles(7), 0);
        (void) h.LocalGetFmd(1, 7, true);
      }
    });

    for (auto& t : threads) {
      t.join();
    }

    stop = true;
    walker.join();
    // Six writers with 150 records each make 900; file system 8 had a single writer and must hold
    // just its 150.
    EXPECT_EQ(h.GetNumFiles(7), kWriters * kPerWriter) << "cached=" << cached;
    EXPECT_EQ(h.GetNumFiles(8), kPerWriter);

    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kPerWriter; ++i) {
        const fileid_t fid = static_cast<fileid_t>(w) * 100000 + i + 1;
        auto fmd = h.LocalGetFmd(fid, 7, true);
        ASSERT_NE(fmd, nullptr) << fid;
        EXPECT_EQ(fmd->mProtoFmd.disksize(), fid);
        EXPECT_EQ(fmd->mProtoFmd.checksum(), "cafe");
      }
    }

    // LevelDB allows a database to be open only once, so the handler must let go before the raw
    // dump opens it.
    h.Shutdown();
    EXPECT_EQ(kiv::test::RawDump(FmdDbMapHandler::DbFileName(dir.c_str(), 7)).size(),
              static_cast<size_t>(kWriters * kPerWriter));
  }
}

TEST(DbStoreConcurrency, ReattachAndTrimWhileOthersWork)
{
  kiv::test::TempDir dir;
  FmdDbMapHandler h;
  ASSERT_TRUE(h.SetDBFile(dir.c_str(), 7));
  std::atomic<bool> stop {false};
  std::thread writer([&] {
    fileid_t fid = 1;

    while (!stop) {
      // May find no database for a moment while it is re-attached
      (void) h.LocalGetFmd(fid++, 7, false, true);
    }
  });

  // Each round replaces the database under the running writer and then trims it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(h.SetDBFile(dir.c_str(), 7));
    ASSERT_TRUE(h.TrimDB());
  }

  stop = true;
  writer.join();
  // How many records get in depends on timing, so only their presence is checked.
  EXPECT_GT(h.GetNumFiles(7), 0);
}
