//------------------------------------------------------------------------------
// Quota and file-system views: collection, size factors, and their export
// to a loopback redis-server
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_in_memory/FileMD.hh"
#include "namespace/ns_telddb/tools/ConvertViews.hh"
#include "namespace/ns_telddb/tools/ConverterContext.hh"
#include "tclient/TClient.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace kiv;

namespace {

// Packs a layout id: type from bit 4, stripes minus one from bit 8, excess from bit 24 and
// redundancy from bit 28. For example, lid(1, 2) is 0x110 and lid(4, 6, 0, 2) is 0x20000540.
// Stripes must be at least 1, as 0 would wrap around and set all the bits above. An excess over 15
// would run into the redundancy.
uint32_t
lid(uint32_t type, uint32_t stripes, uint32_t excess = 0, uint32_t redundancy = 0)
{
  return (type << 4) | ((stripes - 1) << 8) | (excess << 24) | (redundancy << 28);
}

class ViewsTest : public ::testing::Test {
protected:
  // Registers the directory in the fake service, where a lookup by id can find it. The parent is
  // not checked, so a test can build a directory whose parent is 0 or absent.
  std::shared_ptr<ContainerMD> addDir(uint64_t id, uint64_t parent, uint16_t flags = 0)
  {
    auto c = std::make_shared<ContainerMD>(id, &files, &conts);
    c->setParentId(parent);
    c->setFlags(flags);
    conts.conts[id] = c;
    return c;
  }

  // The file is not registered anywhere. The returned pointer is its owner, so the caller has to
  // hold it for as long as the file is used.
  std::shared_ptr<FileMD> addFile(uint64_t id, uint64_t cid, uint64_t size, uint32_t layout,
                                  uint32_t uid, uint32_t gid)
  {
    auto f = std::make_shared<FileMD>(id, &files);
    f->setContainerId(cid);
    f->setSize(size);
    f->setLayoutId(layout);
    f->setCUid(uid);
    f->setCGid(gid);
    return f;
  }

  // The root is its own parent, so a walk upwards has to recognise it as the end instead of
  // waiting for a missing parent.
  void SetUp() override { addDir(1, 1); }

  // Directories and files keep pointers to these services. As fixture members they outlive
  // everything local to a test body.
  test::FakeFileSvc files;
  test::FakeContSvc conts;
};

//! A client of the test's own to read back what a view wrote
std::unique_ptr<tclient::TClient>
reader(int port)
{
  return std::make_unique<tclient::TClient>("127.0.0.1", port, tclient::Options());
}

// Returns a set because Redis gives members in no particular order. A missing key is an empty
// array and gives an empty set, as does a null reply or one of another type.
std::set<std::string>
smembers(tclient::TClient& c, const std::string& key)
{
  auto r = c.exec("SMEMBERS", key).get();
  std::set<std::string> out;

  if (r && r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) {
      out.emplace(r->element[i]->str, r->element[i]->len);
    }
  }

  return out;
}

std::map<std::string, std::string>
hgetall(tclient::TClient& c, const std::string& key)
{
  auto r = c.exec("HGETALL", key).get();
  std::map<std::string, std::string> out;

  if (r && r->type == REDIS_REPLY_ARRAY) {
    // The reply is a flat array of field, value, field, value, hence the step of 2. The i + 1
    // bound keeps a lone last field from being read as a pair.
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
      out[std::string(r->element[i]->str, r->element[i]->len)] =
        std::string(r->element[i + 1]->str, r->element[i + 1]->len);
    }
  }

  return out;
}

//! Calls of one command so far, from INFO commandstats
long
commandCalls(tclient::TClient& c, const std::string& cmd)
{
  auto r = c.exec("INFO", "commandstats").get();
  std::string text(r->str, r->len);
  auto pos = text.find("cmdstat_" + cmd + ":calls=");

  // Redis lists a command only once it has been called, so a missing entry counts as 0.
  if (pos == std::string::npos) {
    return 0;
  }

  // The 15 is the length of "cmdstat_" (8) plus ":calls=" (7). For "sadd" that skips 19 characters
  // to the first digit, and stol stops at the comma after the number.
  return std::stol(text.substr(pos + cmd.size() + 15));
}

} // namespace

TEST(LayoutSizeFactor, Table)
{
  struct Case {
    uint32_t lid;
    double factor;
  };
  // Replicas cost stripes plus excess, 3 + 1 = 4. RAID-6 costs all stripes over data stripes, 6 /
  // (6 - 2) = 1.5, and type 3 follows the same ratio with 4 / 3. The archive adds its one excess
  // to 10 / (10 - 2). Types 5 and 6 give 1.0 despite their redundancy, and so does a type that is
  // not known.
  const Case cases[] = {
    {lid(0, 1), 1.0},          // plain
    {lid(1, 2), 2.0},          // replica, 2 stripes
    {lid(1, 3, 1), 4.0},       // replica, 3 stripes + 1 excess
    {lid(4, 6, 0, 2), 1.5},    // RAID-6, 6 stripes, 2 redundancy
    {lid(2, 10, 1, 2), 2.25},  // archive: 1 + 10/8
    {lid(3, 4, 0, 1), 4.0 / 3.0},
    {lid(5, 6, 0, 2), 1.0},    // qrain
    {lid(6, 6, 0, 1), 1.0},    // raid5
    {lid(9, 4), 1.0},          // unknown type
  };

  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(LayoutSizeFactor(c.lid), c.factor) << std::hex << c.lid;
  }
}

TEST_F(ViewsTest, QuotaCollection)
{
  addDir(2, 1, QUOTA_NODE_FLAG); // /a, a quota node
  addDir(3, 2);                  // /a/b
  addDir(4, 1);                  // /c, no quota node above
  addDir(5, 0);                  // parent 0
  ConvertQuotaView qv(&conts);
  // Directory 3 has no flag, so this file is charged to its parent, node 2. The next one lies in
  // the node itself, which counts too.
  auto f1 = addFile(10, 3, 1000, lid(1, 2), 100, 200);
  auto f2 = addFile(11, 2, 1001, lid(4, 6, 0, 2), 100, 201);
  auto f3 = addFile(12, 4, 5, lid(1, 2), 100, 200);
  auto f4 = addFile(13, 77, 5, lid(1, 2), 100, 200); // unknown directory
  auto f5 = addFile(14, 5, 5, lid(1, 2), 100, 200);
  qv.addQuotaInfo(f1.get());
  qv.addQuotaInfo(f2.get());
  qv.addQuotaInfo(f3.get());
  // Only the two files with a broken parent chain are captured. The messages are matched
  // literally, so their wording and spelling are part of what is checked.
  testing::internal::CaptureStderr();
  qv.addQuotaInfo(f4.get());
  qv.addQuotaInfo(f5.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("addQuotaInfoContainer #77 not found\n"), std::string::npos) << err;
  EXPECT_NE(err.find("addQuotaInfoCotainer id:5 has a 0 parent id - skip"), std::string::npos)
    << err;

  // Keyed by the quota node's id as a decimal string. Each entry pairs the per-user totals with
  // the per-group totals.
  auto map = qv.getQuotaMap();
  // Just node 2: the file under /c and the two skipped ones must not leave even an empty entry
  // behind.
  ASSERT_EQ(map.size(), 1u);
  const auto& users = map["2"].first;
  const auto& groups = map["2"].second;
  ASSERT_EQ(users.size(), 1u);
  // 1000 + 1001. Both files belong to user 100 but to different groups, so the group totals below
  // stay apart.
  EXPECT_EQ(users.at("100").space, 2001u);
  EXPECT_EQ(users.at("100").physicalSpace, 2000u + 1501u); // 1001 * 1.5 truncated
  EXPECT_EQ(users.at("100").files, 2u);
  EXPECT_EQ(groups.at("200").physicalSpace, 2000u);
  EXPECT_EQ(groups.at("201").space, 1001u);

  // A root carrying the flag is a quota node like any other
  conts.conts[1]->setFlags(QUOTA_NODE_FLAG);
  // The same file that found no node before is now counted under "1". The count of 1 also shows
  // that the first attempt left nothing behind.
  qv.addQuotaInfo(f3.get());
  EXPECT_EQ(qv.getQuotaMap()["1"].first.at("100").files, 1u);
}

TEST_F(ViewsTest, FsViewCollection)
{
  ConvertFsView fv;
  auto f1 = addFile(21, 1, 0, 0, 0, 0);
  f1->addLocation(3);
  f1->addLocation(17);
  // Moves file system 3 from the live to the unlinked locations. Adding 17 a second time must not
  // list the file twice.
  f1->unlinkLocation(3);
  f1->addLocation(17);
  auto f2 = addFile(22, 1, 0, 0, 0, 0);
  auto f3 = addFile(23, 1, 0, 0, 0, 0);
  f3->addLocation(3);
  fv.addFileInfo(f1.get());
  fv.addFileInfo(f2.get());
  fv.addFileInfo(f3.get());
  auto map = fv.getFsView();
  ASSERT_EQ(map.size(), 2u);
  // The first list of a pair holds files with a live replica, the second those unlinked but still
  // recorded. File 23 is live on 3 while 21 is only unlinked there.
  EXPECT_EQ(map["3"].first, (std::list<std::string>{"23"}));
  EXPECT_EQ(map["3"].second, (std::list<std::string>{"21"}));
  EXPECT_EQ(map["17"].first, (std::list<std::string>{"21"}));
  EXPECT_EQ(fv.getNoReplica(), (std::list<std::string>{"22"}));
}

TEST_F(ViewsTest, ExportToRedis)
{
  testpeers::RedisServer redis;
  ASSERT_TRUE(redis.start());
  tclient::TClient shared("127.0.0.1", redis.port, ConverterContext::workerOptions());
  // The commits work through these statics, so they must be set before either commit runs.
  ConverterContext::sTcli = &shared;
  ConverterContext::sBkndHost = "127.0.0.1";
  ConverterContext::sBkndPort = redis.port;
  ConverterContext::sThreads = 3;

  // Quota: one node, one user, two groups
  addDir(2, 1, QUOTA_NODE_FLAG);
  ConvertQuotaView qv(&conts);
  // Expected for user 7: physical 1000 * 2 + 10 * 1 = 2010, logical 1010. The groups differ, so
  // each gets its own three fields.
  auto a = addFile(10, 2, 1000, lid(1, 2), 7, 8);
  auto b = addFile(11, 2, 10, lid(0, 1), 7, 9);
  qv.addQuotaInfo(a.get());
  qv.addQuotaInfo(b.get());
  testing::internal::CaptureStdout();
  qv.commitToBackend();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Quota view successfully committed\n");

  // File systems: 2500 live replicas on fs 5, a few elsewhere
  ConvertFsView fv;
  std::vector<std::shared_ptr<FileMD>> keep;

  for (uint64_t id = 1000; id < 3500; ++id) {
    auto f = addFile(id, 2, 0, 0, 0, 0);
    f->addLocation(5);

    // The first two files leave file system 5 for the highest 32-bit id, so 2500 - 2 = 2498 stay
    // live on 5.
    if (id < 1002) {
      f->addLocation(4294967295u);
      f->unlinkLocation(5);
    }

    fv.addFileInfo(f.get());
    keep.push_back(f);
  }

  auto none = addFile(9, 2, 0, 0, 0, 0);
  fv.addFileInfo(none.get());
  auto rd = reader(redis.port);
  // Read after the quota commit and just before the next one. The counter covers the whole server,
  // so only the difference belongs to the file system view.
  long saddBefore = commandCalls(*rd, "sadd");
  fv.commitToBackend();

  EXPECT_EQ(hgetall(*rd, "quota:2:map_uid"),
            (std::map<std::string, std::string>{{"7:physical_size", "2010"},
              {"7:logical_size", "1010"}, {"7:files", "2"}}));
  EXPECT_EQ(hgetall(*rd, "quota:2:map_gid"),
            (std::map<std::string, std::string>{{"8:physical_size", "2000"},
              {"8:logical_size", "1000"}, {"8:files", "1"},
              {"9:physical_size", "10"}, {"9:logical_size", "10"}, {"9:files", "1"}}));
  EXPECT_EQ(smembers(*rd, "fsview:5:files").size(), 2498u);
  EXPECT_EQ(smembers(*rd, "fsview:5:unlinked"), (std::set<std::string>{"1000", "1001"}));
  EXPECT_EQ(smembers(*rd, "fsview:4294967295:files"), (std::set<std::string>{"1000", "1001"}));
  // A list without members leaves no key. The SADD count below confirms that no command was sent
  // for it.
  EXPECT_TRUE(smembers(*rd, "fsview:4294967295:unlinked").empty());
  EXPECT_EQ(smembers(*rd, "fsview_noreplicas"), (std::set<std::string>{"9"}));
  // 2498 members: SADDs of 1000, 1000 and 498; one each for the rest
  EXPECT_EQ(commandCalls(*rd, "sadd") - saddBefore, 3 + 1 + 1 + 1);
  // The client is local to this test, so the static must not keep pointing at it after the return.
  ConverterContext::sTcli = nullptr;
}

TEST(ConverterContext, ChunksAndWorkerOptions)
{
  struct Case {
    uint64_t total;
    int32_t n;
    uint64_t chunk, last;
  };
  // The chunk is total / n and the last worker also takes the remainder: 10 over 4 gives 2, 2, 2
  // and 4. With fewer items than workers the chunk is 0 and the last one takes all. A count of 0
  // acts like 1 instead of dividing by zero.
  const Case cases[] = {
    {10, 4, 2, 4}, {3, 8, 0, 3}, {0, 2, 0, 0}, {8, 1, 8, 8}, {7, 0, 7, 7},
  };

  for (const auto& c : cases) {
    // Starting at 99 shows that both outputs are really written, even where the result is 0.
    uint64_t chunk = 99, last = 99;
    ConverterContext::chunkSizes(c.total, c.n, chunk, last);
    EXPECT_EQ(chunk, c.chunk) << c.total << "/" << c.n;
    EXPECT_EQ(last, c.last) << c.total << "/" << c.n;
  }

  tclient::Options o = ConverterContext::workerOptions();
  EXPECT_TRUE(o.transparentRedirects);
  EXPECT_EQ(o.retryStrategy.getMode(), tclient::RetryStrategy::Mode::kNoRetries);
  EXPECT_TRUE(o.backpressureStrategy.active());
  EXPECT_EQ(o.backpressureStrategy.getRequestLimit(), 262144u);
  EXPECT_FALSE(o.tlsconfig.active);
  EXPECT_TRUE(o.tlsconfig.verify);
  EXPECT_EQ(o.handshake, nullptr);
  EXPECT_TRUE(o.ensureConnectionIsPrimed);
  EXPECT_EQ(o.tcpTimeout, std::chrono::seconds(2));
  EXPECT_TRUE(o.exclusivePubsub);
}

TEST_F(ViewsTest, QuotaWalkStopsAfter255Levels)
{
  // Quota node 2 below the root, then a chain 2 <- 3 <- ... <- 301: the
  // walk from a directory visits at most 255 directories, itself included
  addDir(2, 1, QUOTA_NODE_FLAG);

  // Each directory hangs below the one numbered just before it, so from directory N the walk needs
  // N - 1 directories to reach node 2, counting both ends.
  for (uint64_t id = 3; id <= 301; ++id) {
    addDir(id, id - 1);
  }

  ConvertQuotaView qv(&conts);
  // The file lives only until the end of this statement, so the view has to take what it needs
  // during the call.
  qv.addQuotaInfo(addFile(10, 256, 7, lid(0, 1), 5, 6).get()); // 255 directories
  qv.addQuotaInfo(addFile(11, 257, 9, lid(0, 1), 5, 6).get()); // 256: not counted
  qv.addQuotaInfo(addFile(12, 301, 9, lid(0, 1), 5, 6).get()); // 300: not counted
  auto map = qv.getQuotaMap();
  ASSERT_EQ(map.size(), 1u);
  const auto& users = map.at("2").first;
  ASSERT_EQ(users.count("5"), 1u);
  EXPECT_EQ(users.at("5").files, 1u);
  // 7 is the size of the file in directory 256. Either of the others would have added 9.
  EXPECT_EQ(users.at("5").space, 7u);
}
