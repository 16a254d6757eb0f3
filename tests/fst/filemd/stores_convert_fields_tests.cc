// A record copied from the LevelDB store into the attribute store (the
// converter's ConvertFrom call) keeps every field of FmdBase, except the
// modification and access times that the commit into the target restamps.
// Fields are enumerated through message reflection, so a field added to the
// message later is checked without changing this test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/filemd/XattrDir.hh"
#include "tests/fst/filemd/stores_convert_testutil.hh"

using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;
using kiv::common::FmdHelper;
using kiv::common::RWMutexReadLock;
using kiv::fst::FmdAttrHandler;
using kiv::fst::FmdBase;
using kiv::fst::FmdDbMapHandler;
using kiv::fst::FsWriteLock;
using kiv::test::FillKind;
namespace fs = std::filesystem;

namespace {

struct Row {
  const char* name;
  uint64_t fid;
  uint32_t fsid;
  bool sparse; //!< only fid and fsid set: absent fields must stay absent
  FillKind kind;
};

const Row kRows[] = {
  {"distinct", 0x1e240, 5, false, FillKind::kDistinct},
  {"extremes", 0xfedcba9876543210ull, 0xfffffff0u, false, FillKind::kExtremes},
  {"sparse", 0x42, 3, true, FillKind::kDistinct},
};

class StoresConvertFields : public ::testing::TestWithParam<Row> {
protected:
  void SetUp() override
  {
    mBase = kiv::test::MakeXattrDir("kivconvfields");

    if (mBase.empty()) {
      GTEST_SKIP() << "no file system with user extended attributes";
    }

    fs::create_directories(mBase + "/md");
    mAttr = std::make_unique<FmdAttrHandler>(
              std::make_unique<kiv::test::PerFsPathHandler>(mBase));
  }

  void TearDown() override
  {
    if (!mBase.empty()) {
      mDb.Shutdown();
      fs::remove_all(mBase);
    }
  }

  //! Store the record in the LevelDB store exactly as given (no restamp):
  //! the plain write under the locks that the store's own writers take.
  void PutExact(const FmdBase& rec)
  {
    RWMutexReadLock lock(mDb.MapMutex(), __FUNCTION__, __FILE__, __LINE__);
    FsWriteLock fs_lock(&mDb, rec.fsid());
    ASSERT_TRUE(mDb.LocalPutFmd(rec.fid(), rec.fsid(), FmdHelper(rec)));
  }

  std::string mBase;
  FmdDbMapHandler mDb;
  std::unique_ptr<FmdAttrHandler> mAttr;
};

timeval Now()
{
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

bool NotAfter(uint64_t s1, uint64_t ns1, uint64_t s2, uint64_t ns2)
{
  return s1 < s2 || (s1 == s2 && ns1 <= ns2);
}

} // namespace

TEST_P(StoresConvertFields, EveryFieldButTheCommitTimesIsCopiedUnchanged)
{
  const Row& row = GetParam();
  const auto* desc = FmdBase::descriptor();
  const auto* refl = FmdBase::GetReflection();

  // The restamped fields exist under these names: a rename fails here instead
  // of silently widening the exemption.
  for (const char* name : {"mtime", "mtime_ns", "atime", "atime_ns", "fid", "fsid"}) {
    ASSERT_NE(desc->FindFieldByName(name), nullptr) << name;
  }

  FmdBase src;

  if (!row.sparse) {
    kiv::test::FillEveryField(src, row.kind);

    for (int i = 0; i < desc->field_count(); ++i) {
      const FieldDescriptor* fd = desc->field(i);
      ASSERT_TRUE(fd->is_repeated() ? refl->FieldSize(src, fd) > 0
                  : refl->HasField(src, fd))
          << "filler missed " << fd->name();
    }
  }

  src.set_fid(row.fid);
  src.set_fsid(row.fsid);

  // The replica's data file exists (the converter walks data files); its
  // content must survive the copy.
  const std::string path = mAttr->GetPathHandler()->GetPath(row.fid, row.fsid);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "replica-bytes";

  ASSERT_TRUE(mDb.SetDBFile((mBase + "/md").c_str(), row.fsid));
  PutExact(src);
  {
    auto [found, stored] = mDb.LocalRetrieveFmd(row.fid, row.fsid);
    ASSERT_TRUE(found);
    ASSERT_TRUE(MessageDifferencer::Equals(stored.mProtoFmd, src))
        << "the source store changed the record: " << stored.mProtoFmd.DebugString();
  }

  const timeval before = Now();
  ASSERT_TRUE(mAttr->ConvertFrom(row.fid, row.fsid, &mDb, true));
  const timeval after = Now();

  auto [found, copy] = mAttr->LocalRetrieveFmd(row.fid, row.fsid);
  ASSERT_TRUE(found);
  const FmdBase& dst = copy.mProtoFmd;

  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* fd = desc->field(i);

    if (kiv::test::IsCommitTime(fd->name())) {
      EXPECT_TRUE(refl->HasField(dst, fd)) << fd->name();
      continue;
    }

    if (fd->is_repeated()) {
      EXPECT_EQ(refl->FieldSize(dst, fd), refl->FieldSize(src, fd)) << fd->name();
    } else {
      EXPECT_EQ(refl->HasField(dst, fd), refl->HasField(src, fd)) << fd->name();
    }

    MessageDifferencer diff;
    std::string report;
    diff.ReportDifferencesToString(&report);
    EXPECT_TRUE(diff.CompareWithFields(src, dst, {fd}, {fd}))
        << "field " << fd->name() << " changed by the copy: " << report;
  }

  // The four times come from one clock reading taken during the copy, in
  // microseconds times 1000.
  EXPECT_TRUE(NotAfter(before.tv_sec, before.tv_usec * 1000ull, dst.mtime(),
                       dst.mtime_ns()))
      << dst.mtime() << "." << dst.mtime_ns();
  EXPECT_TRUE(NotAfter(dst.mtime(), dst.mtime_ns(), after.tv_sec,
                       after.tv_usec * 1000ull))
      << dst.mtime() << "." << dst.mtime_ns();
  EXPECT_EQ(dst.mtime_ns() % 1000, 0u);
  EXPECT_LT(dst.mtime_ns(), 1000000000u);
  EXPECT_EQ(dst.atime(), dst.mtime());
  EXPECT_EQ(dst.atime_ns(), dst.mtime_ns());

  // Read past the store: the attribute bytes hold the same record, and with
  // the source's times put back they are byte for byte the source's
  // serialisation (the stored form is the same in both stores).
  FmdBase raw;
  ASSERT_TRUE(kiv::test::RawAttrRecord(path, raw));
  EXPECT_TRUE(MessageDifferencer::Equals(raw, dst));

  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* fd = desc->field(i);

    if (kiv::test::IsCommitTime(fd->name())) {
      if (refl->HasField(src, fd)) {
        refl->SetUInt32(&raw, fd, refl->GetUInt32(src, fd));
      } else {
        refl->ClearField(&raw, fd);
      }
    }
  }

  std::string raw_bytes, src_bytes;
  ASSERT_TRUE(raw.SerializePartialToString(&raw_bytes));
  ASSERT_TRUE(src.SerializePartialToString(&src_bytes));
  EXPECT_EQ(raw_bytes, src_bytes);

  // The source keeps its record as it was, and the data stays untouched.
  auto [still, kept] = mDb.LocalRetrieveFmd(row.fid, row.fsid);
  ASSERT_TRUE(still);
  EXPECT_TRUE(MessageDifferencer::Equals(kept.mProtoFmd, src));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "replica-bytes");
}

INSTANTIATE_TEST_SUITE_P(Records, StoresConvertFields, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });
