/*
 * Checks how tpc opens are classified, how origin strings are built and split, and when a read
 * that presents a key is let in. Registered keys live in a map of TpcInfo records that
 * AdmitTpcRead judges and, on success, spends; TpcReadStall keeps its own map of times for keys
 * still waited for and answers the seconds to wait, or 0 to refuse. Both maps belong to the
 * caller, and the current time is passed in as a plain number, so expiry and grace are tested
 * without sleeping.
 */
#include "fst/TpcKeys.hh"

#include <cerrno>
#include <gtest/gtest.h>

using namespace kiv::fst;

TEST(TpcKeys, RolesFromTheOpaqueKeys)
{
  // Once a key is given, a destination decides before a source (A and B together give 1), and the
  // origin counts only when both are empty.
  struct { const char* stage; const char* key; const char* src; const char* dst;
           const char* org; int role; } cases[] = {
    {"placement", "", "", "", "", 4},
    {"copy", "k", "", "B", "", 1},
    {"copy", "k", "A", "", "", 2},
    {"copy", "k", "A", "B", "", 1},
    {"", "k", "", "", "u@h.x", 3},
    {"copy", "k", "", "", "u@h.x", 3},
    {"copy", "k", "", "", "", 0},
    {"", "k", "", "", "", 0},
    {"", "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyTpc(c.stage, c.key, c.src, c.dst, c.org), c.role)
      << c.stage << "/" << c.key << "/" << c.src << "/" << c.dst << "/" << c.org;
  }
}

TEST(TpcKeys, OriginAndHost)
{
  EXPECT_EQ(TpcOrigin("user.1:22@host", "cli.example.org"), "user.1@cli.example.org");
  EXPECT_EQ(TpcOrigin("user.1:22@host", nullptr), "user.1@<sss-auth>");
  // The host is cut at its first dot, so "cli.example.org" becomes "cli", while names without a
  // dot stay whole.
  EXPECT_EQ(TpcHostFromTident("user.1@cli.example.org"), "cli");
  EXPECT_EQ(TpcHostFromTident("user.1@<sss-auth>"), "<sss-auth>");
  EXPECT_EQ(TpcHostFromTident("user.1@localhost"), "localhost");
  EXPECT_EQ(TpcHostFromTident("user.1@"), "");
  EXPECT_EQ(TpcHostFromTident("nohost"), "");
  EXPECT_EQ(TpcKeyFingerprint("secret-key").find("secret"), std::string::npos);
  EXPECT_EQ(TpcKeyFingerprint("a"), TpcKeyFingerprint("a"));
}

TEST(TpcKeys, ReadAdmissionRefusesUnknownExpiredForeignAndReplayed)
{
  std::unordered_map<std::string, TpcInfo> map;
  TpcInfo rec;
  rec.key = "k1";
  rec.org = "user.1@cli.example.org";
  rec.path = "/p";
  rec.expires = 1000;
  map["k1"] = rec;
  TpcInfo out;
  std::string msg;
  EXPECT_EQ(AdmitTpcRead(map, "nokey", "u@cli.x", false, 900, out, msg), EPERM);
  EXPECT_EQ(msg, "open - tpc key not valid");
  // The record expires at 1000, so 1001 is past it while the other calls use 900.
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@cli.x", false, 1001, out, msg), EPERM);
  EXPECT_EQ(msg, "open - tpc key expired");
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@other.x", false, 900, out, msg), EPERM);
  EXPECT_EQ(msg, "open - tpc origin mismatch");
  // An empty host part is reported as a parse error, apart from a host that merely differs.
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@", false, 900, out, msg), EPERM);
  EXPECT_EQ(msg, "open - tpc origin parse error");
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@<sss-auth>", false, 900, out, msg), EPERM);
  EXPECT_EQ(msg, "open - tpc origin mismatch");
  // The node's own sss connection skips the origin check.
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@other.x", true, 900, out, msg), 0);
  EXPECT_EQ(out.path, "/p");
  // A second read with the same key is refused.
  EXPECT_EQ(AdmitTpcRead(map, "k1", "u@cli.x", false, 900, out, msg), EPERM);
  // The time is still 900, before the expiry, so it is the admitted read above that spent the
  // record.
  EXPECT_EQ(msg, "open - tpc key expired");
}

TEST(TpcKeys, ReadOfAnUnregisteredKeyStallsWithinTheGraceThenGivesUp)
{
  std::unordered_map<std::string, time_t> pending;
  const time_t t0 = 1000000;
  // first ask and every ask within the grace: come back later
  EXPECT_EQ(TpcReadStall(pending, "k", t0), kTpcReadStallSec);
  EXPECT_EQ(TpcReadStall(pending, "k", t0 + 1), kTpcReadStallSec);
  EXPECT_EQ(TpcReadStall(pending, "k", t0 + kTpcReadGraceSec - 1),
            kTpcReadStallSec);
  // a second key has its own grace
  EXPECT_EQ(TpcReadStall(pending, "other", t0 + kTpcReadGraceSec - 1),
            kTpcReadStallSec);
  // past the grace: refused, and forgotten
  EXPECT_EQ(TpcReadStall(pending, "k", t0 + kTpcReadGraceSec), 0);
  // The grace is half open: t0 + grace - 1 still stalls, t0 + grace is refused and drops the
  // entry.
  EXPECT_EQ(pending.count("k"), 0u);
  // a clock that went back gives no endless grace
  EXPECT_EQ(TpcReadStall(pending, "other", t0 - 5), 0);
}

TEST(TpcKeys, PendingReadsAreBounded)
{
  std::unordered_map<std::string, time_t> pending;
  const time_t t0 = 2000000;

  for (size_t i = 0; i < kTpcReadPendingMax; ++i) {
    ASSERT_EQ(TpcReadStall(pending, "k" + std::to_string(i), t0),
              kTpcReadStallSec);
  }

  // full of keys within their grace: a new one is refused at once
  EXPECT_EQ(TpcReadStall(pending, "new", t0 + 1), 0);
  // The refused key was not stored, so the map stays at its limit.
  EXPECT_EQ(pending.size(), kTpcReadPendingMax);
  // once their grace is over they make room
  EXPECT_EQ(TpcReadStall(pending, "new", t0 + kTpcReadGraceSec),
            kTpcReadStallSec);
  // All the old keys started at t0 and run out together, which leaves just "new".
  EXPECT_EQ(pending.size(), 1u);
}
