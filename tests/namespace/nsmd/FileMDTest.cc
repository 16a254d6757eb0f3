//------------------------------------------------------------------------------
// File record: payload bytes against the independent encoder, round trips,
// damaged payloads, events, text form
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/FileMD.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"

#include <gtest/gtest.h>

using namespace kiv;
using namespace kiv::test;

namespace {

// Holds one record in two forms: the JSON for the independent encoder and a function that sets the
// same fields through FileMD. The two must describe the same values, except for the id, which is 5
// in each spec and is passed to the constructor.
struct FileCase {
  const char* label;
  const char* spec; // gen_nsmd.py JSON
  void (*fill)(FileMD&);
};

void
fillPlain(FileMD& f)
{
  f.setCTime({10, 20});
  f.setMTime({30, 40});
  f.setSize(3);
  f.setContainerId(2);
  f.setName("a");
  f.setLayoutId(1);
}

// Uses values at the edges of the fields, such as negative seconds, the highest 32-bit group id
// and a zero byte inside the checksum.
void
fillFull(FileMD& f)
{
  f.setCTime({1700000000, 123456789});
  f.setMTime({-5, 999999999});
  // Only the low 48 bits of a size are kept, so this is stored as 5, the value in the matching
  // JSON.
  f.setSize((1ull << 48) + 5);
  f.setFlags(0xbeef);
  f.setContainerId(0x1122334455667788ull);
  f.setName("file name");
  f.setLink("target/x");
  f.addLocation(7);
  f.addLocation(65535);
  f.addLocation(3);
  // Unlinking moves 65535 to the other list and leaves 7 and 3 in the order they were added.
  f.unlinkLocation(65535);
  f.setCUid(1001);
  f.setCGid(4294967295u);
  f.setLayoutId(0x00100002);
  const unsigned char xs[] = {0x0a, 0xff, 0x00, 0x42};
  f.setChecksum(xs, 4);
  f.setAttribute("user.b", "2");
  f.setAttribute("user.a", "");
  f.setAttribute("sys.acl", "u:1:rwx");
}

void
fillOnlyAttrs(FileMD& f)
{
  f.setName("");
  f.setAttribute("k", "v");
}

// Two tests below take the "full" case by its index 1, so it has to stay in second place.
const FileCase kFileCases[] = {
  {"plain", R"({"id":5,"ctime":[10,20],"mtime":[30,40],"size":3,"cid":2,"name":"a","lid":1})", fillPlain},
  {"full", R"({"id":5,"ctime":[1700000000,123456789],"mtime":[-5,999999999],"size":5,"flags":48879,"cid":1234605616436508552,"name":"file name","link":"target/x","loc":[7,3],"unlinked":[65535],"uid":1001,"gid":4294967295,"lid":1048578,"checksum":"0aff0042","xattrs":{"user.b":"2","user.a":"","sys.acl":"u:1:rwx"}})", fillFull},
  {"attrs", R"({"id":5,"xattrs":{"k":"v"}})", fillOnlyAttrs},
};

} // namespace

TEST(FileMD, PayloadBytesMatchTheEncoder)
{
  std::vector<std::string> specs;

  for (const auto& c : kFileCases) {
    specs.push_back(std::string("f:") + c.spec);
  }

  std::vector<std::string> expected = encodePayloads(specs);
  FakeFileSvc svc;

  for (size_t i = 0; i < std::size(kFileCases); ++i) {
    SCOPED_TRACE(kFileCases[i].label);
    // The id is given here because the fill functions do not set it. The record that reads the
    // bytes back starts with id 0, so its 5 can only come from the payload.
    FileMD f(5, &svc);
    kFileCases[i].fill(f);
    Buffer out;
    f.serialize(out);
    EXPECT_EQ(toHex(expected[i]), toHex(out));
    // The other way round: the encoder's bytes read back to the same record
    FileMD g(0, &svc);
    Buffer in;
    in.putData(expected[i].data(), expected[i].size());
    g.deserialize(in);
    Buffer again;
    g.serialize(again);
    EXPECT_EQ(toHex(expected[i]), toHex(again));
  }
}

TEST(FileMD, DeserializeFields)
{
  std::string p = encodePayload(std::string("f:") + kFileCases[1].spec);
  FakeFileSvc svc;
  FileMD f(0, &svc);
  Buffer b;
  b.putData(p.data(), p.size());
  f.deserialize(b);
  EXPECT_EQ(5u, f.getId());
  EXPECT_EQ(5u, f.getSize());
  EXPECT_EQ(0xbeef, f.getFlags());
  EXPECT_EQ("file name", f.getName());
  EXPECT_EQ("target/x", f.getLink());
  EXPECT_TRUE(f.isLink());
  EXPECT_EQ((IFileMD::LocationVector{7, 3}), f.getLocations());
  EXPECT_EQ((IFileMD::LocationVector{65535}), f.getUnlinkedLocations());
  timespec t;
  f.getMTime(t);
  EXPECT_EQ(-5, t.tv_sec);
  EXPECT_EQ(999999999, t.tv_nsec);
  EXPECT_EQ(4294967295u, f.getCGid());
  EXPECT_EQ("0aff0042", toHex(f.getChecksum()));
  EXPECT_EQ(3u, f.numAttributes());
  EXPECT_EQ("u:1:rwx", f.getAttribute("sys.acl"));
}

// The link target has no field of its own. It is written behind the name after "//", and reading
// splits the two again. The field begins at byte 56 of the payload with a length of two bytes, low
// byte first, which counts the closing NUL.
TEST(FileMD, LinkNameField)
{
  FakeFileSvc svc;
  FileMD f(1, &svc);
  f.setName("n");
  f.setLink("t");
  Buffer b;
  f.serialize(b);
  // L = 5: "n//t" and the NUL
  EXPECT_EQ("05006e2f2f7400", toHex(std::string(b.getDataPtr() + 56, 7)));
  FileMD g(0, &svc);
  g.deserialize(b);
  EXPECT_EQ("n", g.getName());
  EXPECT_EQ("t", g.getLink());
}

TEST(FileMD, TruncatedPayloadsFailCleanly)
{
  std::string p = encodePayload(std::string("f:") + kFileCases[1].spec);
  // Every cut before the end of the checksum bytes fails with code 22
  std::string noAttrs = encodePayload(
                          R"(f:{"id":9,"name":"x","loc":[1,2],"unlinked":[3],"checksum":"01020304"})");

  for (const std::string& payload : {
         p, noAttrs
       }) {
    // The payload without attributes ends with its checksum. For the other one, 0 asks for a
    // search: the length byte 4 and the four checksum bytes are found together, and adding 5 steps
    // behind them.
    size_t checksumEnd = payload == noAttrs ? payload.size() : 0;

    if (!checksumEnd) {
      // the full case: the attribute section starts behind the checksum
      checksumEnd = payload.find(std::string("\x04\x0a\xff\x00\x42", 5)) + 5;
    }

    // The loop stops short of a cut right behind the checksum, because the attribute section is
    // optional and such a payload is a complete record.
    for (size_t cut = 0; cut < checksumEnd; ++cut) {
      FakeFileSvc svc;
      FileMD f(0, &svc);
      Buffer b;
      b.putData(payload.data(), cut);

      try {
        f.deserialize(b);
        // Unlike FAIL(), this does not leave the test, so a single run reports each length that
        // was wrongly accepted.
        ADD_FAILURE() << "cut at " << cut << " accepted";
      } catch (MDException& e) {
        EXPECT_EQ(EINVAL, e.getErrno());
        EXPECT_STREQ("Not enough data to fulfil the request", e.what());
      }
    }
  }

  // A cut inside the attribute section fails as well
  FakeFileSvc svc;
  FileMD f(0, &svc);
  Buffer b;
  b.putData(p.data(), p.size() - 1);
  EXPECT_THROW(f.deserialize(b), MDException);
}

TEST(FileMD, TrailingBytesDecideTheAttributeSection)
{
  std::string p = encodePayload(R"(f:{"id":9,"name":"x"})");
  FakeFileSvc svc;
  {
    FileMD f(0, &svc);
    Buffer b;
    b.putData(p.data(), p.size());
    // Three or four zero bytes behind the record both give no attributes and no error.
    b.putData("\0\0\0", 3);
    f.deserialize(b);
    EXPECT_EQ(0u, f.numAttributes());
  }
  {
    FileMD f(0, &svc);
    Buffer b;
    b.putData(p.data(), p.size());
    b.putData("\0\0\0\0", 4);
    f.deserialize(b);
    EXPECT_EQ(0u, f.numAttributes());
  }
  {
    // A key met twice keeps its first value; texts end at the first NUL
    std::string attrs = std::string("\x02\x00", 2) +
                        std::string("\x02\x00k\0\x04\x00v1\0z\x02\x00k\0\x03\x00v2\0",
                                    19);
    // The section says it has 2 entries, each a key and a value with a two-byte length in front.
    // The first value is four bytes, "v1", NUL and "z", of which "v1" is kept. The second "k" is
    // read but dropped, so one attribute remains.
    FileMD f(0, &svc);
    Buffer b;
    b.putData(p.data(), p.size());
    b.putData(attrs.data(), attrs.size());
    f.deserialize(b);
    EXPECT_EQ(1u, f.numAttributes());
    EXPECT_EQ("v1", f.getAttribute("k"));
  }
}

TEST(FileMD, CopiesAreReadOnly)
{
  FakeFileSvc svc;
  FileMD f(4, &svc);
  f.setName("n");
  f.addLocation(1);
  // The caller owns the clone. It has no service, and this is what serialize() takes as the mark
  // of a read-only copy; it throws before writing, so the buffer stays empty.
  std::unique_ptr<FileMD> c(f.clone());
  EXPECT_EQ(nullptr, c->getFileMDSvc());
  EXPECT_EQ("n", c->getName());
  EXPECT_EQ(4u, c->getId());
  Buffer b;

  try {
    c->serialize(b);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(ENOTSUP, e.getErrno());
    EXPECT_STREQ("This was supposed to be a read only copy!", e.what());
  }

  EXPECT_EQ(0u, b.getSize());
  // A view is read only
  char mem[8];
  Buffer view;
  view.setDataPtr(mem, sizeof(mem));

  try {
    f.serialize(view);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(EINVAL, e.getErrno());
    EXPECT_STREQ("Read only structure", e.what());
  }

  // A copy raises no events (it has nobody to tell)
  c->setSize(10);
  EXPECT_EQ(10u, c->getSize());
}

TEST(FileMD, EventsInOrder)
{
  FakeFileSvc svc;
  FileEventRecorder rec;
  svc.addChangeListener(&rec);
  FileMD f(7, &svc);
  f.setSize(100);
  // The event carries the difference between the stored sizes. The new size is cut to 48 bits,
  // which gives 5, and 5 - 100 is -95.
  f.setSize((1ull << 48) + 5);
  f.addLocation(1);
  // Adding a location that is already attached changes nothing and raises no event.
  f.addLocation(1);
  f.addLocation(2);
  f.addLocation(3);
  f.unlinkLocation(2);
  f.addLocation(2);
  f.removeLocation(1); // attached, not unlinked: nothing
  // Goes from the last location to the first. The list is 1, 3, 2 by now, since 2 was taken out
  // and added again at the end, so the events come as 2, 3, 1. removeAllLocations() also works
  // from the back.
  f.unlinkAllLocations();
  EXPECT_EQ((IFileMD::LocationVector{2, 3, 1}), f.getUnlinkedLocations());
  EXPECT_EQ(0u, f.getNumLocation());
  f.removeLocation(3);
  f.removeAllLocations();
  EXPECT_EQ((std::vector<std::string> {
    "SizeChange 7 100", "SizeChange 7 -95", "LocationAdded 7 1",
    "LocationAdded 7 2", "LocationAdded 7 3", "LocationUnlinked 7 2",
    "LocationAdded 7 2", "LocationUnlinked 7 2", "LocationUnlinked 7 3",
    "LocationUnlinked 7 1", "LocationRemoved 7 3", "LocationRemoved 7 1",
    "LocationRemoved 7 2"
  }), rec.take());
  // Silent operations
  f.addLocation(4);
  // Throws away the event for location 4, so that the check below sees only what the silent calls
  // raise.
  rec.take();
  f.clearLocations();
  f.clearUnlinkedLocations();
  FileMD g(0, &svc);
  Buffer b;
  f.serialize(b);
  g.deserialize(b);
  g = f;
  EXPECT_TRUE(rec.take().empty());
}

TEST(FileMD, UnlinkTwiceKeepsDuplicates)
{
  FakeFileSvc svc;
  FileMD f(7, &svc);
  f.addLocation(5);
  f.unlinkLocation(5);
  f.addLocation(5);
  f.unlinkLocation(5);
  EXPECT_EQ((IFileMD::LocationVector{5, 5}), f.getUnlinkedLocations());
  // An index past the end gives 0 instead of an exception, so 0 cannot be told apart from a
  // location with that number.
  EXPECT_EQ(0u, f.getLocation(0));
  f.addLocation(9);
  EXPECT_EQ(9u, f.getLocation(0));
  EXPECT_EQ(0u, f.getLocation(1));
}

TEST(FileMD, ChecksumFlagsAttributes)
{
  FakeFileSvc svc;
  FileMD f(1, &svc);
  f.clearChecksum(20);
  EXPECT_EQ(std::string(40, '0'), toHex(f.getChecksum()));
  const unsigned char xs[] = {1, 2, 3, 4};
  f.setChecksum(xs, 4);
  // With a checksum already set, the call does not wipe it but adds that many zero bytes behind
  // it: four bytes become eight.
  f.clearChecksum(4);
  EXPECT_EQ("0102030400000000", toHex(f.getChecksum()));
  Buffer other;
  other.putData("\xab", 1);
  f.setChecksum(other);
  EXPECT_EQ("ab", toHex(f.getChecksum()));
  f.setFlag(3, true);
  f.setFlag(15, true);
  // Flags are kept in 16 bits, so bit 20 is lost without an error. Bits 3 and 15 give 0x0008 +
  // 0x8000 = 0x8008.
  f.setFlag(20, true);
  EXPECT_EQ(0x8008, f.getFlags());
  EXPECT_TRUE(f.getFlag(3));
  EXPECT_FALSE(f.getFlag(20));
  EXPECT_TRUE(f.getFlag(35)); // modulo 32: bit 3
  f.setFlag(3, false);
  EXPECT_EQ(0x8000, f.getFlags());

  try {
    f.getAttribute("nope");
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(ENOENT, e.getErrno());
    EXPECT_STREQ("Attribute: nope not found", e.what());
  }

  f.setContainerId(1);
  f.setName("a");
  // The hint is the container id in eight bytes, high byte first, then a colon and the name. The
  // length 10 is given because the text starts with NUL bytes.
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x01:a", 10), f.getLocalityHint());
  timespec t{};
  f.setMTime({77, 8});
  // No sync time was set on this record, and the modification time is returned in its place.
  f.getSyncTime(t);
  EXPECT_EQ(77, t.tv_sec);
  EXPECT_EQ(0u, f.getCloneId());
  EXPECT_FALSE(f.isDeleted());
  f.setDeleted();
  EXPECT_TRUE(f.isDeleted());
}

TEST(FileMD, EnvText)
{
  FakeFileSvc svc;
  FileMD f(5, &svc);
  f.setName("a");
  f.setCTime({10, 0});
  f.setMTime({10, 0});
  f.setSize(3);
  f.setContainerId(2);
  f.setLayoutId(1);
  f.addLocation(7);
  const unsigned char xs[] = {0x0a, 0xff};
  f.setChecksum(xs, 2);
  // The old text shows that getEnv() replaces what the string holds and does not append to it.
  std::string env = "old";
  f.getEnv(env);
  EXPECT_EQ("name=a&id=5&ctime=10&ctime_ns=0&mtime=10&mtime_ns=0&size=3&cid=2"
            "&uid=0&gid=0&lid=1&location=7,&checksum=0aff", env);
  FileMD g(6, &svc);
  g.setName("x&y");
  g.addLocation(9);
  g.unlinkLocation(9);
  // The second argument turns on escaping, so "&" in the name becomes "%26" and cannot be taken
  // for a separator. An unlinked location is written with "!" in front.
  g.getEnv(env, true);
  EXPECT_NE(std::string::npos, env.find("&location=!9,&checksum="));
  EXPECT_EQ(0u, env.find("name=x%26y&id=6"));
}
