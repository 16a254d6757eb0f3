/*
 * Checks the small shared helpers one by one, each test standing on its own with local objects and
 * no state carried over to the next. File and text helpers are given stale output first, to show
 * that a call replaces what was there. The key tests build on each other's coding: texts are
 * checked against fixed Base64 pairs, then the store takes keys in that form. Time is steered
 * through a fake clock, so the rate limiter's delays can be compared as exact microsecond counts
 * without sleeping.
 */
#include "standin/libKivCommon/RateLimitDelay.hh"
#include "standin/libKivCommon/SteadyClock.hh"
#include "standin/libKivCommon/StringConversion.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kiv::common;

namespace {
// mkdtemp writes the final name over the X characters inside tmpl, so tmpl is what gets returned
// and d serves only for the check. The caller has to remove the directory.
std::filesystem::path MakeTempDir()
{
  std::string tmpl = (std::filesystem::temp_directory_path() /
                      "kivcommon_test_XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return std::filesystem::path(tmpl);
}
}

TEST(StringConversion, LoadFileIntoString)
{
  auto dir = MakeTempDir();
  auto file = dir / "f";
  // The explicit length keeps the bytes after the embedded NUL; built from the bare literal the
  // string would end after "a".
  std::string binary("a\0b\nc", 5);
  {
    // The stream lives in its own block so that it is flushed and closed before the file is read
    // back.
    std::ofstream o(file, std::ios::binary);
    o << binary;
  }
  std::string out = "stale";
  EXPECT_NE(StringConversion::LoadFileIntoString(file.c_str(), out), nullptr);
  EXPECT_EQ(out, binary);
  // missing file and directory leave the text empty
  out = "stale";
  EXPECT_EQ(StringConversion::LoadFileIntoString((dir / "missing").c_str(), out),
            nullptr);
  EXPECT_TRUE(out.empty());
  out = "stale";
  EXPECT_EQ(StringConversion::LoadFileIntoString(dir.c_str(), out), nullptr);
  EXPECT_TRUE(out.empty());
  std::filesystem::remove_all(dir);
}

TEST(StringConversion, Tokenize)
{
  struct Case {
    std::string in;
    std::string delim;
    std::vector<std::string> out;
  } cases[] = {
    {"a b c", " ", {"a", "b", "c"}},
    {"  a   b ", " ", {"a", "b"}},
    {"", " ", {}},
    {"1,2,,3,", ",", {"1", "2", "3"}},
    {"x=1&y=2", "&=", {"x", "1", "y", "2"}},
  };

  for (const auto& c : cases) {
    // The stale token must vanish, also for the empty input, where the expected list is empty.
    std::vector<std::string> tokens {"stale"};
    StringConversion::Tokenize(c.in, tokens, c.delim);
    EXPECT_EQ(tokens, c.out) << c.in;
  }
}

TEST(SymKey, Base64RoundTrip)
{
  const std::pair<std::string, std::string> vectors[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\0\xff\xfe", 3), "AP/+"},
  };

  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(SymKey::Base64Encode(plain), enc);
    std::string dec;
    EXPECT_TRUE(SymKey::Base64Decode(enc, dec));
    EXPECT_EQ(dec, plain);
  }

  std::string dec;
  // "Zm9" is one character short of a group of four, and "Zm9*" has the right length but a
  // character outside the alphabet.
  EXPECT_FALSE(SymKey::Base64Decode("Zm9", dec));
  EXPECT_FALSE(SymKey::Base64Decode("Zm9*", dec));
}

TEST(SymKey, ProtobufBase64Encode)
{
  google::protobuf::StringValue msg;
  msg.set_value("abc");
  std::string b64;
  ASSERT_TRUE(SymKey::ProtobufBase64Encode(&msg, b64));
  std::string bytes;
  ASSERT_TRUE(SymKey::Base64Decode(b64, bytes));
  google::protobuf::StringValue back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.value(), "abc");
  // b64 still holds the earlier encoding here, so the empty result shows that a failed call clears
  // it.
  EXPECT_FALSE(SymKey::ProtobufBase64Encode(nullptr, b64));
  EXPECT_TRUE(b64.empty());
}

TEST(SymKeyStore, CurrentKeyIsTheLastValidOneSet)
{
  SymKeyStore store;
  EXPECT_EQ(store.GetCurrentKey(), nullptr);
  const SymKey* k = store.SetKey64("c2VjcmV0", 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->GetKey(), "secret");
  EXPECT_EQ(k->GetKey64(), "c2VjcmV0");
  EXPECT_EQ(store.GetCurrentKey(), k);
  // invalid texts change nothing
  for (const char* bad : {"c2Vj*mV0", "", "Zm9"}) {
    EXPECT_EQ(store.SetKey64(bad, 0), nullptr) << bad;
    EXPECT_EQ(store.GetCurrentKey(), k);
  }
  EXPECT_EQ(store.SetKey64(nullptr, 0), nullptr);
  // an expired key is no current key; the earlier pointer stays usable
  ASSERT_NE(store.SetKey64("b3RoZXI=", 1), nullptr);
  // The store does not fall back to the earlier key, although that one was set without an expiry
  // in the past.
  EXPECT_EQ(store.GetCurrentKey(), nullptr);
  EXPECT_EQ(k->GetKey(), "secret");
}

TEST(SteadyClock, FakeModeMovesOnlyWhenSet)
{
  SteadyClock fake(true);
  EXPECT_TRUE(fake.IsFake());
  auto t0 = fake.getTime();
  EXPECT_EQ(fake.getTime(), t0);
  fake.advance(std::chrono::seconds(5));
  EXPECT_EQ(SteadyClock::elapsed<std::chrono::milliseconds>(t0, fake.getTime()),
            5000);
  SteadyClock::time_point tp {std::chrono::hours(1)};
  fake.setTime(tp);
  EXPECT_EQ(SteadyClock::now(&fake), tp);
  SteadyClock real;
  EXPECT_FALSE(real.IsFake());
  auto r0 = real.getTime();
  EXPECT_GE(SteadyClock::now(nullptr), r0);
}

TEST(RateLimitDelay, SlotsAreIntervalApart)
{
  SteadyClock clock(true);
  clock.setTime(SteadyClock::time_point {std::chrono::seconds(10)});
  std::mutex mtx;
  std::set<uint64_t> stamps;
  std::atomic<uint64_t> last {0};
  const uint64_t interval = 20000; // 50 per second
  // First request goes at once, the next ones queue behind it.
  EXPECT_LE(RateLimitGetDelay(mtx, stamps, interval, last, clock), 0);
  // The clock has not moved, so the slots lie at 10.00, 10.02 and 10.04 s and the delays grow by
  // one interval per call.
  EXPECT_EQ(RateLimitGetDelay(mtx, stamps, interval, last, clock), 20000);
  EXPECT_EQ(RateLimitGetDelay(mtx, stamps, interval, last, clock), 40000);
  // Time passes beyond the booked slots: next request goes at once.
  clock.advance(std::chrono::seconds(1));
  EXPECT_LE(RateLimitGetDelay(mtx, stamps, interval, last, clock), 0);
  // Part of an interval passed: wait for the rest.
  clock.advance(std::chrono::microseconds(5000));
  // The last slot is at 11.000 s, so the next is at 11.020 s; at 11.005 s that leaves 15000
  // microseconds.
  EXPECT_EQ(RateLimitGetDelay(mtx, stamps, interval, last, clock), 15000);
  // Bookkeeping keeps only the slots of the last second.
  EXPECT_EQ(stamps.size(), 4u);
  // Of five slots booked, the one at 10.00 s was already over a second old at 11.005 s, which left
  // four. At 14.005 s those are outdated too, and only the new one stays.
  clock.advance(std::chrono::seconds(3));
  EXPECT_LE(RateLimitGetDelay(mtx, stamps, interval, last, clock), 0);
  EXPECT_EQ(stamps.size(), 1u);
}
