// Converters of the manager's record text and of the namespace record into
// replica records, the location filter and the manager address check.
#include "fst/filemd/FmdMgmHandler.hh"
#include "proto/FileMdProto.pb.h"

#include <XrdOuc/XrdOucEnv.hh>

#include <gtest/gtest.h>

#include <cstring>

using kiv::common::FmdHelper;
using kiv::fst::FmdMgmHandler;

namespace {
// No two values are alike, so a converter that swapped two fields would fail the test. The
// checksum has 16 digits, more than adler keeps, and location 4 carries the "!" of an unlinked
// replica.
const std::string kFull =
  "id=255&cid=17&ctime=1700000001&ctime_ns=11&mtime=1700000002&mtime_ns=22"
  "&size=4096&checksum=0a0b0c0d0e0f1011&lid=1048850&uid=1001&gid=1002"
  "&location=3,!4,5";
}

TEST(ResyncMgmConvert, FullRecordText)
{
  XrdOucEnv env(kFull.c_str());
  FmdHelper fmd(0, 0);
  ASSERT_TRUE(FmdMgmHandler::EnvMgmToFmd(env, fmd));
  const auto& f = fmd.mProtoFmd;
  EXPECT_EQ(f.fid(), 255u);
  EXPECT_EQ(f.cid(), 17u);
  EXPECT_EQ(f.ctime(), 1700000001u);
  EXPECT_EQ(f.ctime_ns(), 11u);
  EXPECT_EQ(f.mtime(), 1700000002u);
  EXPECT_EQ(f.mtime_ns(), 22u);
  EXPECT_EQ(f.mgmsize(), 4096u);
  EXPECT_EQ(f.lid(), 1048850u); // 0x100112: adler, replica layout
  EXPECT_EQ(f.mgmchecksum(), "0a0b0c0d");  // cut to the 8 characters of adler
  EXPECT_EQ(f.uid(), 1001u);
  EXPECT_EQ(f.gid(), 1002u);
  // Of "3,!4,5" the unlinked entry goes, and each kept one is written with a comma after it, the
  // last included.
  EXPECT_EQ(f.locations(), "3,5,");
  // fields the manager does not give stay as they were
  EXPECT_EQ(f.size(), FmdHelper::UNDEF);
  EXPECT_EQ(f.disksize(), FmdHelper::UNDEF);
  EXPECT_EQ(f.fsid(), 0u);
}

TEST(ResyncMgmConvert, RecordTextVariants)
{
  // The columns after ok are compared only for accepted texts; in refused rows they are fillers. A
  // missing location is accepted, while a missing id or gid or an empty checksum gets the whole
  // text refused.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    uint64_t fid;
    uint64_t size;
    // The length follows the checksum type in lid: with lid=2 (adler) "abcdef0123" becomes
    // "abcdef01", with lid=1 (none) it becomes empty, and the shorter "x" stays as it is.
    std::string xs;
    std::string loc;
    // The text 4294967297 is 2^32 + 1, so only its low 32 bits, the value 1, are left in this
    // field.
    uint32_t uid;
  } cases[] = {
    {"no location", "id=1&cid=2&ctime=3&ctime_ns=4&mtime=5&mtime_ns=6&size=7"
     "&checksum=abcdef0123&lid=2&uid=8&gid=9", true, 1, 7, "abcdef01", "", 8},
    {"checksum type none gives empty checksum", "id=1&cid=2&ctime=3"
     "&ctime_ns=4&mtime=5&mtime_ns=6&size=7&checksum=abcdef0123&lid=1&uid=8"
     "&gid=9", true, 1, 7, "", "", 8},
    {"numbers read up to the first non-digit, garbage gives 0",
     "id=12abc&cid=x&ctime=3&ctime_ns=4&mtime=5&mtime_ns=6&size=-7"
     "&checksum=x&lid=2&uid=4294967297&gid=9&location=!1,5", true, 12, 0, "x",
     "5,", 1},
    {"number beyond 64 bits gives 0", "id=99999999999999999999&cid=2&ctime=3"
     "&ctime_ns=4&mtime=5&mtime_ns=6&size=7&checksum=0&lid=2&uid=8&gid=9",
     true, 0, 7, "0", "", 8},
    {"empty value counts as absent", "id=1&cid=2&ctime=3&ctime_ns=4&mtime=5"
     "&mtime_ns=6&size=7&checksum=&lid=2&uid=8&gid=9", false, 0, 0, "", "", 0},
    {"missing gid", "id=1&cid=2&ctime=3&ctime_ns=4&mtime=5&mtime_ns=6&size=7"
     "&checksum=ab&lid=2&uid=8", false, 0, 0, "", "", 0},
    {"missing id", "cid=2&ctime=3&ctime_ns=4&mtime=5&mtime_ns=6&size=7"
     "&checksum=ab&lid=2&uid=8&gid=9", false, 0, 0, "", "", 0},
    {"empty text", "", false, 0, 0, "", "", 0},
    {"not a record", "getfmd: retc=2", false, 0, 0, "", "", 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XrdOucEnv env(c.text.c_str());
    FmdHelper fmd(0, 0);
    std::string before;
    // The partial form serializes even when required fields are unset, so an unfilled record can
    // be compared byte for byte.
    fmd.mProtoFmd.SerializePartialToString(&before);
    ASSERT_EQ(FmdMgmHandler::EnvMgmToFmd(env, fmd), c.ok);

    if (!c.ok) {
      std::string after;
      fmd.mProtoFmd.SerializePartialToString(&after);
      EXPECT_EQ(after, before) << "a refused text changes nothing";
      continue;
    }

    EXPECT_EQ(fmd.mProtoFmd.fid(), c.fid);
    EXPECT_EQ(fmd.mProtoFmd.mgmsize(), c.size);
    EXPECT_EQ(fmd.mProtoFmd.mgmchecksum(), c.xs);
    EXPECT_EQ(fmd.mProtoFmd.locations(), c.loc);
    EXPECT_EQ(fmd.mProtoFmd.uid(), c.uid);
  }
}

TEST(ResyncMgmConvert, ExcludeUnlinkedLocations)
{
  // Left is the input, right the expected list. Empty entries vanish as unlinked ones do, and a
  // non-empty result ends in a comma, so "7" and "7," both give "7,".
  const std::pair<std::string, std::string> cases[] = {
    {"", ""},
    {"1,!2,3", "1,3,"},
    {",,4,5", "4,5,"},
    {"!1,5", "5,"},
    {"!1,!2", ""},
    {"7", "7,"},
    {"7,", "7,"},
  };

  for (const auto& [in, out] : cases) {
    EXPECT_EQ(FmdMgmHandler::ExcludeUnlinkedLoc(in), out) << "in=" << in;
  }
}

namespace {
// Builds the 16-byte time value of a namespace record: seconds in bytes 0 to 7, nanoseconds in
// bytes 8 to 15, both in the byte order of the host.
std::string NsTime(uint64_t sec, uint64_t nsec)
{
  std::string v(16, '\0');
  memcpy(v.data(), &sec, 8);
  memcpy(v.data() + 8, &nsec, 8);
  return v;
}
}

TEST(ResyncMgmConvert, NamespaceRecord)
{
  struct Case {
    const char* name;
    uint32_t lid;
    // Raw bytes, not hex digits: the bytes 0, 0, 0, 1 become "00000001". The rows give the length
    // 4 because a C string would end at the first zero byte. For md5, 16 of the 20 bytes are used,
    // which makes 32 digits.
    std::string xs_bytes;
    std::vector<uint32_t> locations;
    std::string xs;
    // Here the list is joined without a trailing comma, "3,7", unlike the "3,5," made from record
    // text.
    std::string loc;
  } cases[] = {
    {"adler", 0x2, std::string("\0\0\0\1", 4), {3, 7}, "00000001", "3,7"},
    {"checksum type none", 0x1, std::string("\0\0\0\1", 4), {}, "", ""},
    {"md5 with longer bytes is cut", 0x4, std::string(20, '\xff'), {9},
     std::string(32, 'f'), "9"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::ns::FileMdProto p;
    p.set_id(0x1234);
    p.set_cont_id(77);
    p.set_ctime(NsTime(1700000000, 123));
    p.set_mtime(NsTime(1700000100, 456));
    p.set_size(1ull << 40);
    p.set_layout_id(c.lid);
    p.set_uid(500);
    p.set_gid(600);
    p.set_checksum(c.xs_bytes);

    for (auto l : c.locations) {
      p.add_locations(l);
    }

    FmdHelper fmd(0, 0);
    ASSERT_TRUE(FmdMgmHandler::NsFileProtoToFmd(std::move(p), fmd));
    const auto& f = fmd.mProtoFmd;
    EXPECT_EQ(f.fid(), 0x1234u);
    EXPECT_EQ(f.cid(), 77u);
    EXPECT_EQ(f.ctime(), 1700000000u);
    EXPECT_EQ(f.ctime_ns(), 123u);
    EXPECT_EQ(f.mtime(), 1700000100u);
    EXPECT_EQ(f.mtime_ns(), 456u);
    EXPECT_EQ(f.mgmsize(), 1ull << 40);
    EXPECT_EQ(f.lid(), c.lid);
    EXPECT_EQ(f.uid(), 500u);
    EXPECT_EQ(f.gid(), 600u);
    EXPECT_EQ(f.mgmchecksum(), c.xs);
    EXPECT_EQ(f.locations(), c.loc);
  }
}

TEST(ResyncMgmConvert, NamespaceRecordShortTimes)
{
  kiv::ns::FileMdProto p;
  p.set_id(5);
  p.set_ctime(std::string(8, '\0'));   // seconds only
  p.set_mtime("abc");                  // too short for anything
  FmdHelper fmd(0, 0);
  // Times shorter than 16 bytes do not fail the conversion: ctime with 8 and mtime with 3 are both
  // accepted, and all four parts come out as 0.
  ASSERT_TRUE(FmdMgmHandler::NsFileProtoToFmd(std::move(p), fmd));
  EXPECT_EQ(fmd.mProtoFmd.ctime(), 0u);
  EXPECT_EQ(fmd.mProtoFmd.ctime_ns(), 0u);
  EXPECT_EQ(fmd.mProtoFmd.mtime(), 0u);
  EXPECT_EQ(fmd.mProtoFmd.mtime_ns(), 0u);
}

TEST(ResyncMgmConvert, ManagerAddressCheck)
{
  // The port is optional, but after a colon it must be a whole number from 1 to 65535, so 0,
  // 65536, an empty port and "12a" are refused. A bracketed IPv6 address needs its closing
  // bracket, with nothing but a port after it.
  const std::pair<const char*, bool> cases[] = {
    {"mgm.example.org", true},
    {"mgm.example.org:1094", true},
    {"localhost:1", true},
    {"127.0.0.1:65535", true},
    {"[::1]:1094", true},
    {"[fe80::1]", true},
    {"my_host-01", true},
    {"", false},
    {"host:0", false},
    {"host:65536", false},
    {"host:", false},
    {"host:12a", false},
    {"-host", false},
    {"a..b", false},
    {"host/path", false},
    {"host//x?y=1", false},
    {"host\"; rm -rf /tmp/x; \"", false},
    {"host`id`", false},
    {"host$(id)", false},
    {"host name", false},
    {"host:1094:1095", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[zz::1]:1", false},
    {"user@host", false},
  };

  for (const auto& [addr, ok] : cases) {
    EXPECT_EQ(FmdMgmHandler::IsValidManagerAddress(addr), ok) << addr;
  }
}
