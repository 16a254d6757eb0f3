// Log identities and the identity record.
#include "common/LogId.hh"
#include "common/Logging.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kiv::common;

namespace {

// Token with validity and voucher fixed at construction, so a case can offer an invalid token that
// still carries a voucher and show that Valid() decides whether the voucher is used.
class FakeToken : public Token {
public:
  FakeToken(bool valid, std::string voucher) : mValid(valid), mVoucher(std::move(voucher)) {}
  bool Valid() const override { return mValid; }
  std::string Voucher() const override { return mVoucher; }

private:
  bool mValid;
  std::string mVoucher;
};

class Logger : public LogId {
public:
  std::string Emit()
  {
    std::string out;

    // The mask has one bit per priority, so NOTICE (5) is tested as 1 << 5 = 32. The direct log()
    // call is what hands the finished line back; with the bit off, out stays empty.
    if (gLogging.GetLogMask() & (1 << LOG_NOTICE)) {
      out = gLogging.log(__FUNCTION__, __FILE__, __LINE__, logId, vid, cident,
                         LOG_NOTICE, "msg=\"%s\"", "x");
    }

    kiv_notice("msg=\"macro\"");   // must compile inside a LogId class
    return out;
  }
};

} // namespace

TEST(VirtualIdentity, DefaultsCopyAndMove)
{
  VirtualIdentity v;
  EXPECT_EQ(v.uid, 99u);
  EXPECT_EQ(v.gid, 99u);
  EXPECT_TRUE(v.name.empty() && v.prot.empty() && v.geolocation.empty());
  EXPECT_FALSE(v.sudoer || v.gateway);
  EXPECT_FALSE(v.token);

  v.allowed_uids = {1, 2};
  v.allowed_gids = {3};
  v.name = "n";
  v.token = std::make_shared<FakeToken>(true, "v");
  VirtualIdentity c = v;
  EXPECT_EQ(c.token.get(), v.token.get());   // shared, not cloned
  EXPECT_EQ(c.allowed_uids, v.allowed_uids);

  VirtualIdentity m = std::move(v);
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.allowed_uids.size(), 2u);
  EXPECT_TRUE(m.token);
  // The source is looked at after the move on purpose: v must have given up its id lists and its
  // share of the token, not kept a second reference to it.
  EXPECT_TRUE(v.allowed_uids.empty());
  EXPECT_TRUE(v.allowed_gids.empty());
  EXPECT_FALSE(v.token);

  // "Zero" does not mean uid 0: the identity keeps the default uid 99 and is told apart by the
  // name "-".
  VirtualIdentity z = VirtualIdentity::Zero();
  EXPECT_EQ(z.name, "-");
  EXPECT_EQ(gLogging.gZeroVid.name, "-");
  EXPECT_EQ(gLogging.gZeroVid.uid, 99u);
}

TEST(LogId, FreshIdentity)
{
  LogId a, b;
  // A fatal check, because the loop below reads indexes 0 to 35 of this text.
  ASSERT_EQ(strlen(a.logId), 36u);

  for (int i = 0; i < 36; ++i) {
    // The hex groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a.logId[i], '-') << a.logId;
    } else {
      // The casts matter: the ctype functions are undefined for negative values other than EOF,
      // and plain char may be signed.
      EXPECT_TRUE(isxdigit((unsigned char)a.logId[i]) && !isupper((unsigned char)a.logId[i]))
          << a.logId;
    }
  }

  EXPECT_EQ(a.logId[14], '1') << "time-based UUID version";
  EXPECT_STRNE(a.logId, b.logId);
  EXPECT_STREQ(a.cident, "<service>");
  // A new LogId carries the ids of the running process, unlike a bare VirtualIdentity with its
  // 99/99.
  EXPECT_EQ(a.vid.uid, getuid());
  EXPECT_EQ(a.vid.gid, getgid());
  EXPECT_TRUE(a.vid.name.empty() && a.vid.tident.empty() && a.vid.prot.empty());
  EXPECT_EQ(strlen(kStaticLogId), 36u);
}

TEST(LogId, LongLineShowsServiceAndIds)
{
  // Without NOTICE in the mask Emit() would return an empty string. There is no fixture here, so
  // the test itself turns logging off again.
  gLogging.SetLogPriority(LOG_NOTICE);
  Logger l;
  std::string line = l.Emit();
  gLogging.SetLogPriority(-1);
  char want[128];
  // An empty protocol is padded to five blanks, and with the separator that makes the six blanks
  // after "sec=".
  snprintf(want, sizeof(want), "tident=<service> sec=      uid=%d gid=%d name= geo=\"\"",
           (int)getuid(), (int)getgid());
  EXPECT_NE(line.find(want), std::string::npos) << line;
  // The trailing blank makes the match cover the whole id, not just the start of a longer one.
  EXPECT_NE(line.find(std::string("logid=") + l.logId + " "), std::string::npos) << line;
}

TEST(LogId, SetLogIdCutsAndKeepsIdentity)
{
  LogId l;
  l.vid.name = "keep";
  l.vid.host = "h";
  l.vid.prot = "p";
  std::string fifty(50, 'z');
  // The distinct first character shows which end is cut: keeping the first 39 of 50 characters
  // gives "A" and 38 times "z", keeping the last 39 would give no "A".
  fifty[0] = 'A';
  l.SetLogId(fifty.c_str());
  EXPECT_EQ(std::string(l.logId), fifty.substr(0, 39));
  l.SetLogId(l.logId);   // own storage: unchanged
  EXPECT_EQ(std::string(l.logId), fifty.substr(0, 39));
  l.SetLogId(nullptr);
  EXPECT_EQ(std::string(l.logId), fifty.substr(0, 39));

  // The cast picks the entity overload, which a bare nullptr would not name clearly. A null entity
  // changes the log id and cident only; the name, host and protocol set above stay.
  l.SetLogId("id2", static_cast<const XrdSecEntity*>(nullptr), "td-text");
  EXPECT_STREQ(l.logId, "id2");
  EXPECT_STREQ(l.cident, "td-text");
  EXPECT_EQ(l.vid.name, "keep");
  EXPECT_EQ(l.vid.host, "h");
  EXPECT_EQ(l.vid.prot, "p");

  std::string longtd(300, 't');
  l.SetLogId("id3", static_cast<const XrdSecEntity*>(nullptr), longtd.c_str());
  EXPECT_EQ(std::string(l.cident), longtd.substr(0, 255));
}

TEST(LogId, SetLogIdFromSecurityEntity)
{
  LogId l;
  XrdSecEntity ent("krb5");
  char name[] = "alice";
  ent.name = name;
  ent.host = nullptr;
  // The old host makes the null one in the entity visible: it must clear the field, not leave the
  // previous value behind.
  l.vid.host = "old";
  l.SetLogId("obj", &ent, "alice.1:2@host");
  EXPECT_STREQ(l.logId, "obj");
  EXPECT_STREQ(l.cident, "alice.1:2@host");
  EXPECT_EQ(l.vid.name, "alice");
  EXPECT_EQ(l.vid.host, "");
  EXPECT_EQ(l.vid.prot, "krb5");
  ent.name = nullptr;   // not owned by the entity
}

TEST(LogId, SetLogIdFromIdentityAndToken)
{
  // The voucher replaces the own id only when a token is present and valid. The last voucher has
  // 43 characters and is cut to 39, the same limit as for a plain id.
  struct Case {
    bool hasToken;
    bool valid;
    const char* voucher;
    std::string wantId;
  } cases[] = {
    {false, false, "", "own"},
    {true, false, "v-invalid", "own"},
    {true, true, "voucher-1", "voucher-1"},
    {true, true, "0123456789012345678901234567890123456789XYZ",
     "012345678901234567890123456789012345678"},
  };

  for (const auto& c : cases) {
    LogId l;
    l.SetLogId("own");
    VirtualIdentity id;
    id.name = "bob";
    id.uid = 1000;

    if (c.hasToken) {
      id.token = std::make_shared<FakeToken>(c.valid, c.voucher);
    }

    // The id passed in is the object's own buffer, so the cases without a usable token also check
    // that "own" survives being copied onto itself.
    l.SetLogId(l.logId, id, "bob.2:3@x");
    EXPECT_EQ(std::string(l.logId), c.wantId);
    EXPECT_STREQ(l.cident, "bob.2:3@x");
    EXPECT_EQ(l.vid.name, "bob");
    EXPECT_EQ(l.vid.uid, 1000u);
  }
}

TEST(LogId, TimeBasedIdsUniqueAcrossThreadsAndOrderedWithinOne)
{
  // Ticks of the UUID calendar from the time fields of the text form.
  auto ticks = [](const std::string& id) {
    // The text stores the low 32 bits first, then the middle 16, then the version digit at index
    // 14 and the top 12 bits. For example "00000002-0001-1000-..." gives (1 << 32) | 2 =
    // 4294967298.
    uint64_t low = std::stoull(id.substr(0, 8), nullptr, 16);
    uint64_t mid = std::stoull(id.substr(9, 4), nullptr, 16);
    uint64_t hi = std::stoull(id.substr(15, 3), nullptr, 16);
    return (hi << 48) | (mid << 32) | low;
  };
  const int kThreads = 8, kIds = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> th;

  for (int t = 0; t < kThreads; ++t) {
    // ids already has its final size, so each thread fills its own element without moving the
    // others; t is captured by value because the loop goes on changing it.
    th.emplace_back([&ids, t] {
      ids[t].reserve(kIds);

      for (int i = 0; i < kIds; ++i) {
        // Constructor and static function take turns, so the order check below spans both ways of
        // making an id.
        if (i % 2) {
          LogId l;
          ids[t].push_back(l.logId);
        } else {
          char text[37];
          LogId::NewTimeBasedId(text);
          ids[t].push_back(text);
        }
      }
    });
  }

  for (auto& x : th) {
    x.join();
  }

  std::set<std::string> all;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Seconds become 100 ns ticks and are shifted from the Unix epoch to the UUID one. The
  // microseconds are left out, an error below one second.
  const uint64_t nowTicks =
    (uint64_t)now.tv_sec * 10000000ULL + 0x01B21DD213814000ULL;

  for (const auto& v : ids) {
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string& id = v[i];
      ASSERT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '1') << id;                          // version 1
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant

      if (i > 0) {
        EXPECT_LT(ticks(v[i - 1]), ticks(id)) << v[i - 1] << " " << id;
      }

      all.insert(id);
    }

    // The time fields hold the real time (within a minute, the test's own run).
    EXPECT_LT(ticks(v.back()), nowTicks + 600000000ULL);
    EXPECT_GT(ticks(v.front()), nowTicks - 600000000ULL);
  }

  // The set drops duplicates, so 8 * 20000 = 160000 entries mean that no two threads made the same
  // id.
  EXPECT_EQ(all.size(), (size_t)kThreads * kIds);
}
