//------------------------------------------------------------------------------
// Converter record types: message contents, record values, ACL rewriting,
// child maps and their export
//------------------------------------------------------------------------------
#include "namespace/ns_telddb/persistency/RecordValue.hh"
#include "namespace/ns_telddb/tools/ConvertRecords.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

using namespace kiv;

// Follows a file from its change-log payload through deserialize and updateInternal into the
// protobuf message, then through serializeToStr into a stored value and back.
TEST(ConvertRecords, FileMessageAndValue)
{
  test::FakeFileSvc svc;
  ConvertFileMD f(0, &svc);
  Buffer payload;
  std::string p = test::encodePayload(
                    R"(f:{"id":42,"cid":7,"name":"n","size":99,"flags":3,"lid":5,"uid":1,"gid":2,)"
                    R"("loc":[4,5],"unlinked":[6],"checksum":"0102","ctime":[-1,2],"mtime":[3,4]})");
  payload.putData(p.data(), p.size());
  f.deserialize(payload);
  f.updateInternal();
  const auto& m = f.getProto();
  EXPECT_EQ(m.id(), 42u);
  EXPECT_EQ(m.cont_id(), 7u);
  EXPECT_EQ(m.size(), 99u);
  EXPECT_EQ(m.flags(), 3u);
  EXPECT_EQ(m.layout_id(), 5u);
  EXPECT_EQ(m.checksum(), std::string("\x01\x02", 2));
  // Times are stored as two 64-bit little-endian numbers, seconds then nanoseconds: -1 becomes
  // eight 0xff bytes, 2 becomes 02 and seven zeros.
  EXPECT_EQ(m.ctime(), std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x02\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(m.locations_size(), 2);
  EXPECT_EQ(m.unlink_locations(0), 6u);
  std::string value;
  f.serializeToStr(value);
  ns::FileMdProto back;
  // parse reports success as an empty string; any other text is the error.
  ASSERT_EQ(RecordValue::parse(value, back), "");
  // Comparing the serialized forms also covers the fields that are not checked one by one above.
  EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
}

TEST(ConvertRecords, DirectoryModeToggleAndTimes)
{
  test::FakeFileSvc files;
  test::FakeContSvc conts;
  ConvertContainerMD c(0, &files, &conts);
  Buffer payload;
  std::string p = test::encodePayload(
                    R"(c:{"id":9,"parent":3,"name":"d","mode":16877,"ctime":[5,6],"mtime":[7,8]})");
  payload.putData(p.data(), p.size());
  c.deserialize(payload);
  // This call fills the message and flips mode bit 0x400. It is not idempotent, so a record must
  // pass through it once: a second call restores the old mode.
  c.updateInternal();
  EXPECT_EQ(c.getFilesKey(), "9:map_files");
  EXPECT_EQ(c.getDirsKey(), "9:map_conts");
  // 16877 is 0x41ED, where bit 0x400 is clear; the result is 0x45ED = 17901.
  EXPECT_EQ(c.getProto().mode(), 16877u | 0x400u);
  EXPECT_EQ(c.getMode(), 16877u | 0x400u);
  std::string ct("\x05\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(c.getProto().ctime(), ct);
  EXPECT_EQ(c.getProto().mtime(), ct);
  // The logged mtime of [7,8] is not carried over: all three times hold the ctime [5,6].
  EXPECT_EQ(c.getProto().stime(), ct);
  // A second call flips the bit back
  c.updateInternal();
  EXPECT_EQ(c.getProto().mode(), 16877u);
}

TEST(ConvertRecords, AclToNumeric)
{
  struct Case {
    std::string in;
    std::string out;
  };
  // Digits pass as they are, while "12ab" counts as a name and its rule goes. Rules of other kinds
  // (egroup, "z") stay untouched, and so does the four-field "u:a:b:c". Empty rules between commas
  // vanish, so no stray comma is left behind.
  const Case cases[] = {
    {"", ""},
    {"u:1234:rwx", "u:1234:rwx"},
    {"u:root:rwx,egroup:team:rx,g:7:r", "u:0:rwx,egroup:team:rx,g:7:r"},
    {"g:root:rx", "g:0:rx"},
    // A name that cannot be mapped drops its rule: its rights go to nobody
    {"u:no-such-user-kiv:rwx,g:7:r", "g:7:r"},
    {"u:12ab:rwx", ""},
    {"u:root:r,g:no-such-group-kiv:rwx,u:5:x", "u:0:r,u:5:x"},
    {"g:7:r,g:no-such-group-kiv:w", "g:7:r"},
    {"u:a:b:c,,g:root:w,", "u:a:b:c,g:0:w"},
    {"z", "z"},
  };

  for (const auto& c : cases) {
    std::string v = c.in;
    ConvertContainerMD::convertAclToNumeric(v);
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(ConvertRecords, ChildMapsFirstHolderWins)
{
  test::FakeFileSvc files;
  test::FakeContSvc conts;
  ConvertContainerMD dir(4, &files, &conts);
  ConvertContainerMD sub(8, &files, &conts);
  sub.setName("s");
  sub.setParentId(77);
  // Adding a directory enters it by name but leaves its parent id alone; adding a file, below,
  // does set the container id.
  dir.addContainer(&sub);
  EXPECT_TRUE(dir.hasContainerName("s"));
  EXPECT_EQ(sub.getParentId(), 77u); // not touched
  auto a = files.createFile(20);
  auto b = files.createFile(21);
  a->setName("f");
  b->setName("f");
  dir.addFile(a.get());
  // The name "f" is taken, so the map keeps id 20. File 21 still gets container id 4 although no
  // listing leads to it.
  dir.addFile(b.get());
  EXPECT_EQ(dir.copyFileMap().find("f")->second, 20u);
  EXPECT_EQ(b->getContainerId(), 4u);
  EXPECT_TRUE(dir.hasFileName("f"));
  EXPECT_FALSE(dir.hasFileName("g"));
}

TEST(ConvertRecords, ListingsInHmsetsOf100Pairs)
{
  testpeers::RedisServer redis;
  ASSERT_TRUE(redis.start());
  tclient::TClient client("127.0.0.1", redis.port, tclient::Options());
  test::FakeFileSvc files;
  test::FakeContSvc conts;
  ConvertContainerMD big(30, &files, &conts);
  ConvertContainerMD exact(31, &files, &conts);

  // 250 files need three batches (100 + 100 + 50), and exactly 100 need one, with no empty batch
  // behind it.
  for (uint64_t i = 0; i < 250; ++i) {
    auto f = files.createFile(1000 + i);
    f->setName("n" + std::to_string(i));
    big.addFile(f.get());

    if (i < 100) {
      exact.addFile(f.get());
    }
  }

  big.updateInternal();
  exact.updateInternal();
  tclient::AsyncHandler ah;
  // Reads the server's running total of HMSET calls, hence 3 after the first commit and 3 + 1 = 4
  // after the second. The entry is absent until the first call; 20 is the length of the text
  // searched for.
  auto calls = [&] {
    auto r = client.exec("INFO", "commandstats").get();
    std::string text(r->str, r->len);
    auto pos = text.find("cmdstat_hmset:calls=");
    return pos == std::string::npos ? 0L : std::stol(text.substr(pos + 20));
  };
  big.commitFiles(ah, client);
  // The commits are asynchronous: without this wait the count could be read too early.
  ASSERT_TRUE(ah.Wait());
  EXPECT_EQ(calls(), 3);
  exact.commitFiles(ah, client);
  ASSERT_TRUE(ah.Wait());
  EXPECT_EQ(calls(), 4);
  auto r = client.exec("HLEN", "30:map_files").get();
  EXPECT_EQ(r->integer, 250);
  r = client.exec("HGET", "30:map_files", "n249").get();
  EXPECT_EQ(std::string(r->str, r->len), "1249");
  r = client.exec("HLEN", "31:map_files").get();
  EXPECT_EQ(r->integer, 100);
}
