// Claims of the writers of a replica by road: which write may go on while
// others hold the replica, and when a claim ends.
#include "fst/utils/WriterClaims.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kiv::fst::WriterClaims;
using Road = WriterClaims::Road;

struct Writer {
  Road road;
  std::string upload;
};

TEST(WriterClaims, WhoMayWriteBesideWhom)
{
  const Writer xrootd{Road::kXrootd, ""};
  const Writer whole{Road::kGateway, ""};
  const Writer pieceA{Road::kGateway, "uuid:a"};
  const Writer pieceB{Road::kGateway, "uuid:b"};
  struct Row {
    const char* name;
    std::vector<Writer> holding;
    Writer next;
    bool allowed;
  };
  const std::vector<Row> rows = {
    {"first XRootD writer", {}, xrootd, true},
    {"first gateway writer", {}, whole, true},
    // the XRootD server itself keeps one writer per path; replications and
    // copies onto a replica are not refused here
    {"XRootD beside XRootD", {xrootd}, xrootd, true},
    {"XRootD while the gateway uploads", {whole}, xrootd, false},
    {"XRootD while pieces upload", {pieceA, pieceA}, xrootd, false},
    {"gateway while XRootD writes", {xrootd}, whole, false},
    {"piece while XRootD writes", {xrootd}, pieceA, false},
    {"second whole upload", {whole}, whole, false},
    {"piece while a whole upload writes", {whole}, pieceA, false},
    {"whole upload while pieces write", {pieceA}, whole, false},
    {"piece of the same upload", {pieceA}, pieceA, true},
    {"third piece of the same upload", {pieceA, pieceA}, pieceA, true},
    {"piece of another upload", {pieceA}, pieceB, false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WriterClaims claims;
    std::vector<WriterClaims::Hold> held;

    for (const auto& w : r.holding) {
      held.push_back(claims.Claim(7, 0x10, w.road, w.upload));
      ASSERT_TRUE(held.back().Held());
    }

    auto next = claims.Claim(7, 0x10, r.next.road, r.next.upload);
    EXPECT_EQ(next.Held(), r.allowed);
    // another replica is never in the way
    EXPECT_TRUE(claims.Claim(7, 0x11, r.next.road, r.next.upload).Held());
    EXPECT_TRUE(claims.Claim(8, 0x10, r.next.road, r.next.upload).Held());
  }
}

TEST(WriterClaims, AClaimEndsOnceWithItsHold)
{
  WriterClaims claims;
  {
    auto a = claims.Claim(7, 0x20, Road::kGateway, "uuid:a");
    auto b = claims.Claim(7, 0x20, Road::kGateway, "uuid:a");
    ASSERT_TRUE(a.Held() && b.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 2u);
    a.Release();
    a.Release();
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 1u);
    // the upload's last piece still keeps other writers out
    EXPECT_FALSE(claims.Claim(7, 0x20, Road::kXrootd, "").Held());
    WriterClaims::Hold moved = std::move(b);
    EXPECT_FALSE(b.Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 1u);
  }
  // all holds ended: nothing is left of the replica, anyone may write
  EXPECT_EQ(claims.Size(), 0u);
  auto x = claims.Claim(7, 0x20, Road::kXrootd, "");
  EXPECT_TRUE(x.Held());
  // a refused claim leaves nothing behind
  WriterClaims other;
  auto w = other.Claim(1, 1, Road::kGateway, "");
  EXPECT_FALSE(other.Claim(1, 1, Road::kGateway, "").Held());
  w.Release();
  EXPECT_EQ(other.Size(), 0u);
  // a new upload may take the replica once the writers before are gone
  EXPECT_FALSE(claims.Claim(7, 0x20, Road::kGateway, "uuid:b").Held());
  x.Release();
  EXPECT_TRUE(claims.Claim(7, 0x20, Road::kGateway, "uuid:b").Held());
}

} // namespace
