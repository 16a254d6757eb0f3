// Concurrent copies from the LevelDB store into the attribute store, the way
// the storage service's boot converts several file systems at once on one
// shared executor: many threads call ConvertFrom for files of different file
// systems, each file system read from its own LevelDB database. No record may
// be lost, land on another file system or change on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/XattrDir.hh"
#include "tests/fst/filemd/stores_convert_testutil.hh"

using google::protobuf::util::MessageDifferencer;
using kiv::common::FmdHelper;
using kiv::fst::FmdAttrHandler;
using kiv::fst::FmdBase;
using kiv::fst::FmdDbMapHandler;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFsids[] = {11, 12, 13};
constexpr int kNumFs = 3;
constexpr uint64_t kWithRecord = 500;  // files per file system with a record
constexpr uint64_t kWithout = 10;      // files per file system without one
constexpr int kThreads = 8;

//! The same file ids on every file system (a mix-up of file systems would
//! then go unnoticed by the file id alone), spread over several prefix
//! directories.
uint64_t FidOf(uint64_t i)
{
  return 1 + i * 37;
}

//! A record whose content depends on the file system as well as the file.
FmdHelper SourceRecord(uint64_t fid, uint32_t fsid)
{
  FmdHelper f(fid, static_cast<int32_t>(fsid));
  auto& p = f.mProtoFmd;
  p.set_cid(fid / 3 + fsid);
  p.set_size(fid * 10 + fsid);
  p.set_disksize(fid * 10 + fsid);
  p.set_mgmsize(fid * 10 + fsid);
  p.set_checksum("c" + std::to_string(fid) + "." + std::to_string(fsid));
  p.set_lid(0x100002);
  p.set_uid(fsid);
  p.set_gid(fid % 7);
  p.set_locations(std::to_string(fsid) + ",");
  return f;
}

//! The record with the times that a commit restamps cleared.
FmdBase WithoutCommitTimes(FmdBase b)
{
  const auto* d = b.GetDescriptor();

  for (int i = 0; i < d->field_count(); ++i) {
    if (kiv::test::IsCommitTime(d->field(i)->name())) {
      b.GetReflection()->ClearField(&b, d->field(i));
    }
  }

  return b;
}

} // namespace

TEST(StoresConvertConcurrency, SeveralFileSystemsAtOnceLoseNoRecord)
{
  const std::string base = kiv::test::MakeXattrDir("kivconvconc");

  if (base.empty()) {
    GTEST_SKIP() << "no file system with user extended attributes";
  }

  const std::string meta = base + "/md";
  fs::create_directories(meta);
  FmdDbMapHandler db;
  FmdAttrHandler attr(std::make_unique<kiv::test::PerFsPathHandler>(base));

  struct Item {
    uint32_t fsid;
    uint64_t fid;
    bool has_record;
    size_t slot;
  };
  std::vector<Item> items;

  for (uint32_t fsid : kFsids) {
    ASSERT_TRUE(db.SetDBFile(meta.c_str(), fsid));

    for (uint64_t i = 0; i < kWithRecord + kWithout; ++i) {
      const uint64_t fid = FidOf(i);
      const std::string path = attr.GetPathHandler()->GetPath(fid, fsid);
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << fid;
      const bool has_record = i < kWithRecord;

      if (has_record) {
        FmdHelper f = SourceRecord(fid, fsid);
        ASSERT_TRUE(db.Commit(&f));
      }

      items.push_back({fsid, fid, has_record, items.size()});
    }
  }

  // Every file twice, in a shuffled order: file systems interleave, and a
  // file is often copied by two threads at once (one of them may find the
  // record already there).
  std::vector<Item> work = items;
  work.insert(work.end(), items.begin(), items.end());
  std::shuffle(work.begin(), work.end(), std::mt19937(20240611));
  std::vector<std::atomic<int>> succeeded(items.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&]() {
      for (size_t k = next++; k < work.size(); k = next++) {
        const Item& it = work[k];

        if (attr.ConvertFrom(it.fid, it.fsid, &db, true)) {
          ++succeeded[it.slot];
        }
      }
    });
  }

  for (auto& th : threads) {
    th.join();
  }

  for (const Item& it : items) {
    SCOPED_TRACE("fsid=" + std::to_string(it.fsid) + " fid=" + std::to_string(it.fid));
    const std::string path = attr.GetPathHandler()->GetPath(it.fid, it.fsid);
    FmdBase got;

    if (!it.has_record) {
      EXPECT_EQ(succeeded[it.slot].load(), 0);
      EXPECT_FALSE(kiv::test::RawAttrRecord(path, got));
      continue;
    }

    EXPECT_EQ(succeeded[it.slot].load(), 2);
    ASSERT_TRUE(kiv::test::RawAttrRecord(path, got));
    auto [found, src] = db.LocalRetrieveFmd(it.fid, it.fsid);
    ASSERT_TRUE(found);
    EXPECT_EQ(got.fid(), it.fid);
    EXPECT_EQ(got.fsid(), it.fsid);
    EXPECT_TRUE(MessageDifferencer::Equals(WithoutCommitTimes(got),
                                           WithoutCommitTimes(src.mProtoFmd)))
        << got.ShortDebugString() << "\nvs\n" << src.mProtoFmd.ShortDebugString();
  }

  // Nothing was written outside the data files: each root holds exactly its
  // files, of which those with a source record carry an attribute.
  for (uint32_t fsid : kFsids) {
    uint64_t files = 0, with_attr = 0;

    for (const auto& e : fs::recursive_directory_iterator(attr.GetPathHandler()->GetFSPath(fsid))) {
      if (e.is_regular_file()) {
        ++files;
        FmdBase got;
        with_attr += kiv::test::RawAttrRecord(e.path().string(), got);
      }
    }

    EXPECT_EQ(files, kWithRecord + kWithout) << fsid;
    EXPECT_EQ(with_attr, kWithRecord) << fsid;
    EXPECT_EQ(db.GetNumFiles(fsid), static_cast<long long>(kWithRecord)) << fsid;
  }

  EXPECT_EQ(static_cast<int>(db.GetNumFileSystems()), kNumFs);
  db.Shutdown();
  fs::remove_all(base);
}
