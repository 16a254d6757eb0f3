#include "fst/OpenOpaque.hh"
#include "fst/SecEntity.hh"

#include <XrdOuc/XrdOucEnv.hh>
#include <gtest/gtest.h>

#include <cerrno>

using namespace kiv::fst;

namespace {

// A capability with every required key; tests drop or change keys of it.
std::string Cap(const std::string& extra = "", const std::string& drop = "")
{
  const char* keys[] = {"mgm.fid=1a2b", "mgm.sec=krb5|alice|host1|vo|g|r|i|app1",
                        "mgm.lid=1048850", "mgm.cid=77", "mgm.manager=mgm.example.org:1094",
                        "mgm.ruid=1000", "mgm.rgid=1001", "mgm.uid=1002", "mgm.gid=1003",
                        "mgm.fsid=3"
                       };
  std::string out;

  for (const char* k : keys) {
    std::string kv = k;

    if (!drop.empty() && kv.rfind(drop + "=", 0) == 0) {
      continue;
    }

    out += (out.empty() ? "" : "&") + kv;
  }

  return extra.empty() ? out : out + "&" + extra;
}

struct Decoded {
  DecodeResult res;
  OpenDecodeState st;
  std::string manager = "mgm.example.org:1094";
  bool repair = false;
  kiv::common::VirtualIdentity vid;
  std::vector<std::pair<DecodeLogLevel, std::string>> log;
};

Decoded DecodeCap(const std::string& cap_text)
{
  Decoded d;
  OpaqueEnv cap(cap_text);
  d.res = ProcessCapOpaque(&cap, d.st, d.manager, d.repair, d.vid,
  [&](DecodeLogLevel l, const std::string & t) {
    d.log.emplace_back(l, t);
  });
  return d;
}

StoragePathLookup Registered()
{
  return [](uint32_t fsid) -> std::optional<std::string> {
    if (fsid == 3) {
      return std::string("/data/fs3");
    }

    if (fsid == 7) {
      return std::string("/data/fs7/");
    }

    return std::nullopt;
  };
}

} // namespace

TEST(OpaqueEnv, SplitsKeysAndKeepsFirstValue)
{
  OpaqueEnv env("a=1&b=&=x&novalue&a=2&c=x=y");
  ASSERT_NE(env.Get("a"), nullptr);
  EXPECT_EQ(*env.Get("a"), "1");
  ASSERT_NE(env.Get("b"), nullptr);
  EXPECT_EQ(*env.Get("b"), "");
  EXPECT_EQ(*env.Get("c"), "x=y");
  EXPECT_EQ(env.Get("novalue"), nullptr);
  EXPECT_EQ(env.Get(""), nullptr);
  EXPECT_EQ(env.Get("d"), nullptr);
  // the environment text of the server starts with "&"
  OpaqueEnv lead("&mgm.fid=1a&&mgm.lid=2&");
  ASSERT_NE(lead.Get("mgm.fid"), nullptr);
  EXPECT_EQ(*lead.Get("mgm.fid"), "1a");
  EXPECT_EQ(*lead.Get("mgm.lid"), "2");
  EXPECT_EQ(lead.Text(), "&mgm.fid=1a&&mgm.lid=2&");
}

// An opaque with thousands of keys, each given several times in an order
// unlike the sorted one: every key keeps its first value for Get and its
// last non-empty one for LastValue, as with a few keys
TEST(OpaqueEnv, ManyKeysKeepTheirFirstAndLastValues)
{
  constexpr int kKeys = 3000;
  std::string text;

  for (int round = 0; round < 3; ++round) {
    for (int k = kKeys - 1; k >= 0; --k) {
      // the last round gives every third key an empty value
      const bool empty = round == 2 && k % 3 == 0;
      text += "k" + std::to_string(k) + "=" +
              (empty ? "" : std::to_string(round)) + "&";
    }
  }

  const OpaqueEnv env(text);

  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    ASSERT_NE(env.Get(key), nullptr) << key;
    EXPECT_EQ(*env.Get(key), "0") << key;
    const auto last = env.LastValue(key);
    ASSERT_TRUE(last.has_value()) << key;
    EXPECT_EQ(*last, k % 3 == 0 ? "1" : "2") << key;
  }

  EXPECT_EQ(env.Get("k"), nullptr);
  EXPECT_EQ(env.Get("k" + std::to_string(kKeys)), nullptr);
}

// The node's later steps read the client's opaque and the capability
// under the rule of the server's own environment objects: the text and
// every lookup must be what such an object of the same text gives.
TEST(OpaqueEnv, LastValuesAndTextAsTheServersEnvironment)
{
  const char* texts[] = {"a=1&a=2", "a=&b=1", "a=1&a=&b=", "&&a=1&&b=2",
                         "a&b=2", "=x&c=3", "a=1=2&b", "a=1?b=2", "x=1&a",
                         "a=1&", "&&&", "", "b=3&a=1&b=&b=4&c=5&a=6&x=1"
                        };
  const char* keys[] = {"a", "b", "c", "x", "", "a=1"};

  for (const char* t : texts) {
    XrdOucEnv server(t);
    const OpaqueEnv env(OpaqueEnv::EnvForm(t));
    int len = 0;
    const char* text = server.Env(len);
    EXPECT_EQ(env.Text(), text ? std::string(text, len) : "") << t;
    // the form made in the text's own buffer is the same text
    EXPECT_EQ(OpaqueEnv::EnvFormIn(std::string(t)), OpaqueEnv::EnvForm(t))
      << t;

    for (const char* k : keys) {
      const char* v = server.Get(k);
      const auto last = env.LastValue(k);
      ASSERT_EQ(last.has_value(), v != nullptr) << t << " key " << k;

      if (v) {
        EXPECT_EQ(*last, v) << t << " key " << k;
      }
    }
  }
}

TEST(OpaqueEnv, MaskHidesValuesOnly)
{
  EXPECT_EQ(MaskOpaque("a=1&cap.msg=secret&b=2&authz=tok"),
            "a=1&cap.msg=<masked:6>&b=2&authz=<masked:3>");
  EXPECT_EQ(MaskOpaque("x=1"), "x=1");
  EXPECT_EQ(MaskOpaque(""), "");
  EXPECT_EQ(MaskOpaque("a=1?Authz =2"), "a=<masked:10>");
}

TEST(OpenOpaque, ClientOpaqueMasksEverySecret)
{
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
    {"cap.sym=abc&cap.msg=12345&mgm.fid=2a",
     "cap.sym=<masked:3>&cap.msg=<masked:5>&mgm.fid=2a"},
    {"fst.pcmd=drop&authz=tok&tpc.key=k1",
     "fst.pcmd=drop&authz=<masked:3>&tpc.key=<masked:2>"},
    {"mgm.obfuscate.key=o&mgm.encryption.key=e&x=1",
     "mgm.obfuscate.key=<masked:1>&mgm.encryption.key=<masked:1>&x=1"},
    {"xcap.sym=keep&fst.pcmd=rtlog", "xcap.sym=keep&fst.pcmd=rtlog"},
    // credentials of signed URLs and tokens, by name or name ending
    {"access_token=t1&X-Amz-Signature=s2&Signature=s3&mgm.fid=2a",
     "access_token=<masked:2>&X-Amz-Signature=<masked:2>&"
     "Signature=<masked:2>&mgm.fid=2a"},
    {"X-Amz-Security-Token=tok&X-Amz-Credential=c/1&api_KEY=k&my-secret=s",
     "X-Amz-Security-Token=<masked:3>&X-Amz-Credential=<masked:3>&"
     "api_KEY=<masked:1>&my-secret=<masked:1>"},
    {"token=1&tokens=2&keyring=3", "token=<masked:1>&tokens=2&keyring=3"},
    // a value holding a secret key after a "?" (the node splits the opaque
    // there) or an escaped "&" is masked whole, keys trimmed and decoded
    {"xrd.wantprot=sss?cap.sym=abc&cap.msg=12",
     "xrd.wantprot=<masked:15>&cap.msg=<masked:2>"},
    {"a=1?authz=tok?b=2", "a=<masked:15>"},
    {"tok=ab%26access_token=SECRET&authz=HEAD?TAIL",
     "tok=<masked:24>&authz=<masked:9>"},
    {"access_token =t1&access_token+=t2&access_token%20=t3&\tTOKEN=t4",
     "access_token =<masked:2>&access_token+=<masked:2>&"
     "access_token%20=<masked:2>&\tTOKEN=<masked:2>"},
    {"sig=s1&password=p1&passwd=p2&x-password=p3&signature=s2&sign=1",
     "sig=<masked:2>&password=<masked:2>&passwd=<masked:2>&"
     "x-password=<masked:2>&signature=<masked:2>&sign=1"},
    {"", ""},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(MaskOpaque(c.in), c.out) << c.in;
  }
}

TEST(OpenOpaque, NoOpaqueIsNotAFailure)
{
  OpenDecodeState st;
  std::string seen;
  auto r = ProcessOpenOpaque(nullptr, st, 100, [&](DecodeLogLevel,
  const std::string & t) {
    seen = t;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(seen, "msg=\"no open opaque info to process\"");
  EXPECT_EQ(st.forcedMtime, 1u);
}

TEST(OpenOpaque, ForcedMtime)
{
  struct Case {
    const char* opaque;
    uint64_t mtime;
  } cases[] = {
    {"x=1", 1},                      // none forced
    {"mgm.mtime=0", 0},
    {"mgm.mtime=abc", 0},            // not a number forces 0
    {"mgm.mtime=1700000000", 1700000000},
    {"mgm.mtime=99999999999999999999999", 0},   // does not fit
    {"mgm.mtime=9223372036854775807", 9223372036854775807ULL},
    {"mgm.mtime=9223372036854775808", 0},       // no signed time holds it
    {"mgm.mtime=-5", 0},
  };

  for (const auto& c : cases) {
    OpenDecodeState st;
    st.forcedMtimeMs = 5;
    OpaqueEnv env(c.opaque);
    ASSERT_TRUE(ProcessOpenOpaque(&env, st, 0).ok()) << c.opaque;
    EXPECT_EQ(st.forcedMtime, c.mtime) << c.opaque;
    EXPECT_EQ(st.forcedMtimeMs, std::string(c.opaque) == "x=1" ? 5u : 0u);
  }
}

TEST(OpenOpaque, Validity)
{
  struct Case {
    const char* opaque;
    bool ok;
  } cases[] = {
    {"fst.valid=999", false},        // one second in the past
    {"fst.valid=1000", true},        // the current second
    {"fst.valid=1001", true},
    {"fst.valid=abc", true},         // not a number: ignored
    {"fst.valid=99999999999999999999999", true},  // does not fit: ignored
    {"fst.valid=", true},
    {"fst.valid=0", false},
  };

  for (const auto& c : cases) {
    OpenDecodeState st;
    OpaqueEnv env(c.opaque);
    auto r = ProcessOpenOpaque(&env, st, 1000);
    EXPECT_EQ(r.ok(), c.ok) << c.opaque;

    if (!c.ok) {
      EXPECT_EQ(r.rc, EINVAL);
      EXPECT_EQ(r.text, "open - fst validity expired");
    }
  }
}

TEST(OpenOpaque, EventsAndFlags)
{
  {
    OpenDecodeState st;
    OpaqueEnv env("mgm.event=closew&mgm.workflow=wf&mgm.instance=inst&"
                  "mgm.requestor=bob&mgm.requestorgroup=grp&mgm.attributes=a1&"
                  "mgm.etag=\"e1\"&mgm.tarvex=1&kiv.injection=1&oc-chunk-n=3");
    ASSERT_TRUE(ProcessOpenOpaque(&env, st, 0).ok());
    EXPECT_TRUE(st.eventOnClose);
    EXPECT_FALSE(st.syncEventOnClose);
    EXPECT_TRUE(st.eventRequested);
    EXPECT_EQ(st.eventOwnerUid, 99u);
    EXPECT_EQ(st.eventOwnerGid, 99u);
    EXPECT_EQ(st.eventWorkflow, "wf");
    EXPECT_EQ(st.eventInstance, "inst");
    EXPECT_EQ(st.eventRequestor, "bob");
    EXPECT_EQ(st.eventRequestorGroup, "grp");
    EXPECT_EQ(st.eventAttributes, "a1");
    EXPECT_EQ(st.etag, "\"e1\"");
    EXPECT_TRUE(st.tarvex);
    EXPECT_TRUE(st.isInjection);
    EXPECT_TRUE(st.isOCchunk);
  }
  {
    OpenDecodeState st;
    OpaqueEnv env("mgm.event=sync::closew&mgm.owner_uid=5&mgm.owner_gid=root&"
                  "x-upload-range=0-9");
    ASSERT_TRUE(ProcessOpenOpaque(&env, st, 0).ok());
    EXPECT_FALSE(st.eventOnClose);
    EXPECT_TRUE(st.syncEventOnClose);
    EXPECT_EQ(st.eventOwnerUid, 5u);
    EXPECT_EQ(st.eventOwnerGid, 99u);   // not a number: nobody, never 0
    EXPECT_TRUE(st.isOCchunk);
  }
  {
    // Without an event the owner members are not touched and parameters
    // are not read.
    OpenDecodeState st;
    st.eventOwnerUid = 42;
    OpaqueEnv env("mgm.workflow=wf&mgm.owner_uid=5");
    ASSERT_TRUE(ProcessOpenOpaque(&env, st, 0).ok());
    EXPECT_FALSE(st.eventRequested);
    EXPECT_EQ(st.eventOwnerUid, 42u);
    EXPECT_EQ(st.eventWorkflow, "");
  }
}

TEST(CapOpaque, FullCapability)
{
  auto d = DecodeCap(Cap("tapeenabled=1&mgm.minsize=10&mgm.maxsize=2000&"
                         "mgm.repairread=1&mgm.schedule=1"));
  ASSERT_TRUE(d.res.ok()) << d.res.text;
  EXPECT_TRUE(d.st.tapeEnabled);
  EXPECT_EQ(d.st.fileId, 0x1a2bu);
  EXPECT_EQ(d.st.secString, "krb5|alice|host1|vo|g|r|i|app1");
  EXPECT_EQ(d.st.secApp, "app1");
  EXPECT_EQ(d.st.minSize, 10);
  EXPECT_EQ(d.st.maxSize, 2000);
  EXPECT_TRUE(d.repair);
  EXPECT_EQ(d.st.lid, 1048850u);
  EXPECT_EQ(d.st.cid, 77u);
  EXPECT_EQ(d.st.appRR, "app1");
  EXPECT_EQ(d.vid.uid, 1000u);
  EXPECT_EQ(d.vid.gid, 1001u);
  EXPECT_EQ(d.vid.allowed_uids, std::set<uint32_t>({1002}));
  EXPECT_EQ(d.vid.allowed_gids, std::set<uint32_t>({1003}));
  EXPECT_EQ(d.manager, "mgm.example.org:1094");
  EXPECT_TRUE(d.st.hmac.key.empty());
}

TEST(CapOpaque, MissingOrMalformedRequiredKeys)
{
  struct Case {
    std::string cap;
    const char* text;
  } cases[] = {
    {Cap("", "mgm.fid"), "open - no file id in capability"},
    {Cap("", "mgm.sec"), "open - no security information in capability"},
    {Cap("", "mgm.lid"), "open - no layout id in capability"},
    {Cap("", "mgm.cid"), "open - no container id in capability"},
    {Cap("", "mgm.manager"), "open - no manager name in capability"},
    {Cap("", "mgm.ruid"), "open - sec ruid missing"},
    {Cap("", "mgm.rgid"), "open - sec rgid missing"},
    {Cap("", "mgm.uid"), "open - sec uid missing"},
    {Cap("", "mgm.gid"), "open - sec gid missing"},
    // malformed values are refused, never read as 0
    {"mgm.fid=../../etc&" + Cap("", "mgm.fid"), "open - no file id in capability"},
    {"mgm.fid=1ffffffffffffffff&" + Cap("", "mgm.fid"), "open - no file id in capability"},
    {"mgm.lid=abc&" + Cap("", "mgm.lid"), "open - no layout id in capability"},
    {"mgm.cid=-1&" + Cap("", "mgm.cid"), "open - no container id in capability"},
    {"mgm.manager=evil;rm -rf /&" + Cap("", "mgm.manager"), "open - no manager name in capability"},
    {"mgm.manager=host:99999&" + Cap("", "mgm.manager"), "open - no manager name in capability"},
    {"mgm.ruid=root&" + Cap("", "mgm.ruid"), "open - sec ruid missing"},
    {"mgm.rgid=&" + Cap("", "mgm.rgid"), "open - sec rgid missing"},
    {"mgm.uid=4294967296&" + Cap("", "mgm.uid"), "open - sec uid missing"},
    {"mgm.gid= 5&" + Cap("", "mgm.gid"), "open - sec gid missing"},
  };

  for (const auto& c : cases) {
    auto d = DecodeCap(c.cap);
    EXPECT_EQ(d.res.rc, EINVAL) << c.cap;
    EXPECT_EQ(d.res.text, c.text) << c.cap;
    // The node's manager setting only follows a complete capability.
    EXPECT_EQ(d.manager, "mgm.example.org:1094") << c.cap;
    EXPECT_EQ(d.vid.uid, 99u) << c.cap;
  }
}

TEST(CapOpaque, FirstMissingKeyStopsReading)
{
  auto d = DecodeCap(Cap("", "mgm.fid"));
  EXPECT_EQ(d.res.text, "open - no file id in capability");
  EXPECT_TRUE(d.st.secString.empty());
  auto d2 = DecodeCap(Cap("", "mgm.cid"));
  EXPECT_EQ(d2.res.text, "open - no container id in capability");
  EXPECT_EQ(d2.st.fileId, 0x1a2bu);    // read before the missing key
  EXPECT_EQ(d2.st.lid, 1048850u);
  EXPECT_TRUE(d2.st.redirectManager.empty());
}

TEST(CapOpaque, NumberForms)
{
  struct Case {
    std::string extra;
    uint64_t fid;
    uint64_t lid;
    int64_t minsize;
    int64_t maxsize;
  } cases[] = {
    {"mgm.fid=&" + Cap("", "mgm.fid"), 0, 1048850, 0, 0},
    {"mgm.fid=FFFFFFFFFFFFFFFF&" + Cap("", "mgm.fid"), UINT64_MAX, 1048850, 0, 0},
    {"mgm.lid=-2&" + Cap("", "mgm.lid"), 0x1a2b, UINT64_MAX - 1, 0, 0},
    // truncated to 32 bits, widened with its sign
    {"mgm.lid=4294967295&" + Cap("", "mgm.lid"), 0x1a2b, UINT64_MAX, 0, 0},
    {"mgm.lid=4294967296&" + Cap("", "mgm.lid"), 0x1a2b, 0, 0, 0},
    {Cap("mgm.maxsize=99999999999999999999"), 0x1a2b, 1048850, 0, 1},
    {Cap("mgm.minsize=abc&mgm.maxsize=-3"), 0x1a2b, 1048850, 1, 1},
    {Cap("mgm.minsize=9223372036854775808"), 0x1a2b, 1048850, 1, 0},
    {Cap("mgm.minsize=9223372036854775807"), 0x1a2b, 1048850, INT64_MAX, 0},
  };

  for (const auto& c : cases) {
    auto d = DecodeCap(c.extra);
    ASSERT_TRUE(d.res.ok()) << c.extra << " " << d.res.text;
    EXPECT_EQ(d.st.fileId, c.fid) << c.extra;
    EXPECT_EQ(d.st.lid, c.lid) << c.extra;
    EXPECT_EQ(d.st.minSize, c.minsize) << c.extra;
    EXPECT_EQ(d.st.maxSize, c.maxsize) << c.extra;
  }

  auto d = DecodeCap(Cap("mgm.maxsize=xyz"));
  bool logged = false;

  for (const auto& l : d.log) {
    logged |= (l.first == DecodeLogLevel::kError && l.second ==
               "illegal maximum file size specified <xyz>- restricting to 1 byte");
  }

  EXPECT_TRUE(logged);
}

TEST(CapOpaque, ManagerNameForms)
{
  struct Case {
    const char* manager;
    bool ok;
  } cases[] = {
    {"mgm1", true},
    {"mgm-1.example.org", true},
    {"mgm.example.org:1094", true},
    {"[::1]:1094", true},
    {"[2001:db8::5]", true},
    {"", false},
    {"-x", false},
    {"host:", false},
    {"host:0", false},
    {"host:1094:1", false},
    {"host/path", false},
    {"$(id)", false},
    {"host 1", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[zz::1]:1094", false},
  };

  for (const auto& c : cases) {
    auto d = DecodeCap(std::string("mgm.manager=") + c.manager + "&" +
                       Cap("", "mgm.manager"));
    EXPECT_EQ(d.res.ok(), c.ok) << c.manager;
    EXPECT_EQ(d.manager, c.ok ? c.manager : "mgm.example.org:1094") << c.manager;
  }
}

TEST(CapOpaque, ManagerFollowsCapability)
{
  Decoded d;
  d.manager = "old.example.org:1094";
  OpaqueEnv cap(Cap());
  d.res = ProcessCapOpaque(&cap, d.st, d.manager, d.repair, d.vid,
  [&](DecodeLogLevel l, const std::string & t) {
    d.log.emplace_back(l, t);
  });
  ASSERT_TRUE(d.res.ok());
  EXPECT_EQ(d.manager, "mgm.example.org:1094");
  bool warned = false;

  for (const auto& l : d.log) {
    warned |= l.second == "msg=\"MGM master seems to have changed - adjusting "
              "global config\" old-manager=\"old.example.org:1094\" "
              "new-manager=\"mgm.example.org:1094\"";
  }

  EXPECT_TRUE(warned);
}

TEST(CapOpaque, KeyMaterialAndMaskedLog)
{
  auto plain = DecodeCap(Cap("mgm.encryption.key=ENCKEY123"));
  ASSERT_TRUE(plain.res.ok());
  EXPECT_EQ(plain.st.hmac.key, "ENCKEY123");
  EXPECT_TRUE(plain.st.hmac.hmac.empty());
  auto obf = DecodeCap(Cap("mgm.obfuscate.key=OBFKEY456&"
                           "mgm.encryption.key=ENCKEY123"));
  ASSERT_TRUE(obf.res.ok());
  EXPECT_EQ(obf.st.hmac.key.size(), 32u);
  EXPECT_EQ(obf.st.hmac.key, obf.st.hmac.hmac);
  EXPECT_EQ(obf.st.hmac.key, HmacSha256("OBFKEY456", "ENCKEY123"));

  for (const auto& l : obf.log) {
    EXPECT_EQ(l.second.find("OBFKEY456"), std::string::npos) << l.second;
    EXPECT_EQ(l.second.find("ENCKEY123"), std::string::npos) << l.second;
  }

  ASSERT_FALSE(obf.log.empty());
  EXPECT_EQ(obf.log[0].second.rfind("capability=mgm.fid=1a2b&", 0), 0u);
}

TEST(Hmac, KnownAnswer)
{
  // RFC 4231 test case 2
  const std::string mac = HmacSha256("Jefe", "what do ya want for nothing?");
  static const char hex[] = "0123456789abcdef";
  std::string h;

  for (unsigned char c : mac) {
    h += hex[c >> 4];
    h += hex[c & 0xf];
  }

  EXPECT_EQ(h, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(OpenOpaque, ScheduleUsesIdentityApp)
{
  auto d = DecodeCap(Cap());
  OpaqueEnv env("kiv.schedule=1");
  ApplyScheduleKey(&env, d.st);
  EXPECT_EQ(d.st.appRR, "app1");
}

TEST(MixedOpaque, FileSystemAndPath)
{
  struct Case {
    std::string open;
    std::string cap;
    bool ok;
    uint64_t fsid;
    const char* path;
  } cases[] = {
    {"x=1", "mgm.fsid=3", true, 3, "/data/fs3/00000000/00001a2b"},
    {"x=1", "mgm.fsid=7", true, 7, "/data/fs7/00000000/00001a2b"},
    {"mgm.replicaindex=2", "mgm.fsid=3&mgm.fsid2=7", true, 7, "/data/fs7/00000000/00001a2b"},
    {"mgm.replicaindex=2", "mgm.fsid=3", true, 3, "/data/fs3/00000000/00001a2b"},
    {"mgm.replicaindex=x", "mgm.fsid=3&mgm.fsidx=7", true, 3, "/data/fs3/00000000/00001a2b"},
    // a prefix equal to the registered storage path is accepted
    {"mgm.fsprefix=/data/fs3", "mgm.fsid=3", true, 3, "/data/fs3/00000000/00001a2b"},
    {"mgm.fsprefix=/data//fs3/", "mgm.fsid=3", true, 3, "/data/fs3/00000000/00001a2b"},
    // anything else is refused
    {"mgm.fsprefix=/data/fs7", "mgm.fsid=3", false, 0, nullptr},
    {"mgm.fsprefix=/data/fs3/../fs7", "mgm.fsid=3", false, 0, nullptr},
    {"mgm.fsprefix=/etc", "mgm.fsid=3", false, 0, nullptr},
    {"mgm.fsprefix=root#COL#//host#COL#1094//data/fs3", "mgm.fsid=3", false, 0, nullptr},
    {"mgm.fsprefix=data/fs3", "mgm.fsid=3", false, 0, nullptr},
    {"mgm.fsprefix=/data/fs3", "mgm.fsid=9", false, 0, nullptr},
    {"x=1", "mgm.fsid=9", false, 0, nullptr},
    {"x=1", "mgm.fsid=0", false, 0, nullptr},
    {"x=1", "mgm.fsid=3abc", false, 0, nullptr},
    {"x=1", "mgm.fsid=4294967299", false, 0, nullptr},
    {"x=1", "mgm.fsid=", false, 0, nullptr},
  };

  for (const auto& c : cases) {
    OpenDecodeState st;
    st.fileId = 0x1a2b;
    OpaqueEnv open(c.open), cap(c.cap);
    auto r = ProcessMixedOpaque(&open, &cap, st, Registered());
    EXPECT_EQ(r.ok(), c.ok) << c.open << " " << c.cap;

    if (c.ok) {
      EXPECT_EQ(st.fsId, c.fsid) << c.open << " " << c.cap;
      EXPECT_EQ(st.fstPath, c.path) << c.open << " " << c.cap;
    } else {
      EXPECT_EQ(r.rc, EINVAL);
      EXPECT_EQ(r.text, "open - cannot determine the prefix path to use for "
                "the given filesystem id");
      EXPECT_TRUE(st.fstPath.empty());
      EXPECT_TRUE(st.localPrefix.empty());
    }
  }
}

TEST(MixedOpaque, ChecksumAndMissingFsid)
{
  OpenDecodeState st;
  OpaqueEnv open("mgm.checksum=ignore"), cap("mgm.fsid=3");
  ASSERT_TRUE(ProcessMixedOpaque(&open, &cap, st, Registered()).ok());
  EXPECT_FALSE(st.wantChecksum);
  OpenDecodeState st2;
  OpaqueEnv open2("mgm.checksum=adler"), nofs("mgm.fid=1");
  auto r = ProcessMixedOpaque(&open2, &nofs, st2, Registered());
  EXPECT_EQ(r.text, "open - no file system id in capability");
  EXPECT_TRUE(st2.wantChecksum);
  OpenDecodeState st3;
  EXPECT_TRUE(ProcessMixedOpaque(nullptr, &cap, st3, Registered()).ok());
  EXPECT_TRUE(st3.fstPath.empty());
  EXPECT_FALSE(st3.wantChecksum);
}

TEST(MixedOpaque, LargeFileIdBucket)
{
  OpenDecodeState st;
  st.fileId = 123456789;   // 0x75bcd15, bucket 12345 = 0x3039
  OpaqueEnv open("x=1"), cap("mgm.fsid=3");
  ASSERT_TRUE(ProcessMixedOpaque(&open, &cap, st, Registered()).ok());
  EXPECT_EQ(st.fstPath, "/data/fs3/00003039/075bcd15");
}

TEST(SecEntity, KeyToMap)
{
  auto m = kiv::common::SecEntity::KeyToMap("unix|bob||vo");
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(m.at("prot"), "unix");
  EXPECT_EQ(m.at("name"), "bob");
  EXPECT_EQ(m.at("host"), "");
  EXPECT_EQ(m.at("vorg"), "vo");
  EXPECT_EQ(m.at("app"), "");

  // Field gives what the map holds, for every key, and "" for others
  for (const char* text : {"unix|bob||vo", "krb5|alice|host1|vo|g|r|i|app1",
                           "a|b|c|d|e|f|g|h|extra", ""}) {
    const auto all = kiv::common::SecEntity::KeyToMap(text);

    for (const auto& [key, value] : all) {
      EXPECT_EQ(kiv::common::SecEntity::Field(text, key), value) << text << " " << key;
    }

    EXPECT_EQ(kiv::common::SecEntity::Field(text, "other"), "") << text;
  }
}

TEST(OpenOpaque, NormalisationTable)
{
  struct {
    std::string in;
    std::string out;
  } cases[] = {
    {"", ""},
    {"a=1", "a=1"},
    {"?a=1", "&a=1"},
    {"a=1??b=2", "a=1&b=2"},
    {"a=1&?&?b=2", "a=1&b=2"},
    {"&&&&", "&"},
    {"a=1&&&", "a=1&"},
    {"??a=1?&?b=2??", "&a=1&b=2&"},
    {"x=%3F&y=??", "x=%3F&y=&"},
  };

  for (auto& c : cases) {
    std::string s = c.in;
    NormaliseOpaque(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// Long runs of separators from a hostile client: one pass over the text
// (bench/open compares its cost with that of a plain text of the same size)
TEST(OpenOpaque, NormalisationOfLongSeparatorRuns)
{
  std::string questions(256 * 1024, '?');
  NormaliseOpaque(questions);
  EXPECT_EQ(questions, "&");
  std::string mixed;

  for (int i = 0; i < 64 * 1024; ++i) {
    mixed += "&?";
    mixed += (i % 2) ? "a=1" : "";
  }

  NormaliseOpaque(mixed);
  std::string want;

  for (int i = 0; i < 64 * 1024; ++i) {
    want += (i % 2) ? "&a=1" : "";
  }

  EXPECT_EQ(mixed, want);
}
