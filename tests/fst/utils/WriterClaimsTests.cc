// Claims of the writers and readers of a replica by road: which open may go
// on while others hold the replica, what a piece learns of the others at
// its close, and when a claim ends.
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
  std::string path = "/kiv/f";
};

TEST(WriterClaims, WhoMayWriteBesideWhom)
{
  const Writer xrootd{Road::kXrootd, ""};
  const Writer whole{Road::kGateway, ""};
  const Writer pieceA{Road::kGateway, "uuid:a"};
  const Writer pieceB{Road::kGateway, "uuid:b"};
  const Writer xrootdPieceA{Road::kXrootd, "uuid:a"};
  const Writer renamedPieceA{Road::kGateway, "uuid:a", "/kiv/renamed"};
  const Writer renamedXrootdPieceA{Road::kXrootd, "uuid:a", "/kiv/renamed"};
  const Writer reader{Road::kRead, ""};
  struct Row {
    const char* name;
    std::vector<Writer> holding;
    Writer next;
    bool allowed;
  };
  const std::vector<Row> rows = {
    {"first XRootD writer", {}, xrootd, true},
    {"first gateway writer", {}, whole, true},
    // one writer per replica: the XRootD server's own rule is per path,
    // and two paths may name one replica
    {"XRootD beside XRootD", {xrootd}, xrootd, false},
    {"XRootD piece beside a whole XRootD write", {xrootd}, xrootdPieceA,
     false},
    {"XRootD piece of the same upload", {xrootdPieceA}, xrootdPieceA, true},
    {"gateway piece beside XRootD pieces of its upload", {xrootdPieceA},
     pieceA, false},
    {"XRootD piece beside gateway pieces of its upload", {pieceA},
     xrootdPieceA, false},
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
    // pieces of one upload share a replica under one path only
    {"piece of the same upload under another path", {pieceA}, renamedPieceA,
     false},
    {"XRootD piece of the same upload under another path", {xrootdPieceA},
     renamedXrootdPieceA, false},
    // readers and writers never meet, whatever the road
    {"reader beside a reader", {reader}, reader, true},
    {"reader while XRootD writes", {xrootd}, reader, false},
    {"reader while pieces write", {pieceA}, reader, false},
    {"XRootD writer while a reader reads", {reader}, xrootd, false},
    {"gateway piece while a reader reads", {reader}, pieceA, false},
    {"XRootD piece while readers read", {reader, reader}, xrootdPieceA,
     false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WriterClaims claims;
    std::vector<WriterClaims::Hold> held;

    for (const auto& w : r.holding) {
      held.push_back(claims.Claim(7, 0x10, w.road, w.upload, w.path));
      ASSERT_TRUE(held.back().Held());
    }

    Road holder = r.next.road == Road::kXrootd ? Road::kGateway : Road::kXrootd;
    auto next = claims.Claim(7, 0x10, r.next.road, r.next.upload, r.next.path,
                             &holder);
    EXPECT_EQ(next.Held(), r.allowed);
    // a joined claim is one beside pieces of its own upload
    EXPECT_EQ(next.Joined(),
              r.allowed && !r.holding.empty() && r.next.road != Road::kRead);

    if (!r.allowed) {
      // the refusal names the road of the writes in the way
      EXPECT_EQ(holder, r.holding.front().road);
    }

    // another replica is never in the way
    EXPECT_TRUE(
      claims.Claim(7, 0x11, r.next.road, r.next.upload, r.next.path).Held());
    EXPECT_TRUE(
      claims.Claim(8, 0x10, r.next.road, r.next.upload, r.next.path).Held());
  }
}

TEST(WriterClaims, AClaimEndsOnceWithItsHold)
{
  WriterClaims claims;
  {
    auto a = claims.Claim(7, 0x20, Road::kGateway, "uuid:a", "/f");
    auto b = claims.Claim(7, 0x20, Road::kGateway, "uuid:a", "/f");
    ASSERT_TRUE(a.Held() && b.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 2u);
    a.Release();
    a.Release();
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 1u);
    // the upload's last piece still keeps other writers out
    EXPECT_FALSE(claims.Claim(7, 0x20, Road::kXrootd, "", "/f").Held());
    WriterClaims::Hold moved = std::move(b);
    EXPECT_FALSE(b.Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(claims.Count(7, 0x20, Road::kGateway), 1u);
  }
  // all holds ended: nothing is left of the replica, anyone may write
  EXPECT_EQ(claims.Size(), 0u);
  auto x = claims.Claim(7, 0x20, Road::kXrootd, "", "/f");
  EXPECT_TRUE(x.Held());
  // a refused claim leaves nothing behind
  WriterClaims other;
  auto w = other.Claim(1, 1, Road::kGateway, "", "/f");
  EXPECT_FALSE(other.Claim(1, 1, Road::kGateway, "", "/f").Held());
  w.Release();
  EXPECT_EQ(other.Size(), 0u);
  // a new upload may take the replica once the writers before are gone
  EXPECT_FALSE(claims.Claim(7, 0x20, Road::kGateway, "uuid:b", "/f").Held());
  x.Release();
  EXPECT_TRUE(claims.Claim(7, 0x20, Road::kGateway, "uuid:b", "/f").Held());
}

// What the pieces of one upload learn of each other at their close: whether
// another piece shared the replica, and whether a commit now completes the
// upload (no other piece writes, none was abandoned)
TEST(WriterClaims, PiecesKnowWhetherTheirCommitCompletesTheUpload)
{
  WriterClaims claims;
  auto first = claims.Claim(7, 0x30, Road::kXrootd, "uuid:c", "/f");
  ASSERT_TRUE(first.Held());
  EXPECT_FALSE(first.Shared());
  EXPECT_TRUE(first.Completes());
  auto second = claims.Claim(7, 0x30, Road::kXrootd, "uuid:c", "/f");
  ASSERT_TRUE(second.Held());
  // both know of the other, also the one that came first
  EXPECT_TRUE(first.Shared());
  EXPECT_TRUE(second.Shared());
  EXPECT_FALSE(first.Completes());
  EXPECT_FALSE(second.Completes());
  // the mark lock is the replica's, one for all its pieces
  std::mutex* firstMark = first.MarkLock().mutex();
  std::mutex* secondMark = second.MarkLock().mutex();
  EXPECT_NE(firstMark, nullptr);
  EXPECT_EQ(firstMark, secondMark);
  // the first one is abandoned: the other's commit does not complete the
  // upload although it writes alone now
  first.Abandon();
  first.Release();
  EXPECT_TRUE(second.Shared());
  EXPECT_FALSE(second.Completes());
  second.Release();
  // a new claim starts afresh
  auto resent = claims.Claim(7, 0x30, Road::kXrootd, "uuid:c", "/f");
  EXPECT_FALSE(resent.Shared());
  EXPECT_TRUE(resent.Completes());
  // a hold that holds nothing knows nothing
  WriterClaims::Hold none;
  EXPECT_FALSE(none.Shared());
  EXPECT_FALSE(none.Completes());
  EXPECT_FALSE(none.MarkLock().owns_lock());
}

// A piece that knows its upload complete commits it while the others only
// finish their closes; a piece still writing its bytes (a chunk sent again
// at once with the completing one) keeps the mark its own, also when its
// hold ends without a word (its client went away)
TEST(WriterClaims, PiecesStillWritingKeepTheMarkFromACompletingCommit)
{
  WriterClaims claims;
  auto completing = claims.Claim(7, 0x31, Road::kGateway, "uuid:d", "/f");
  auto other = claims.Claim(7, 0x31, Road::kGateway, "uuid:d", "/f");
  ASSERT_TRUE(completing.Held() && other.Held());
  completing.Writing(true);
  other.Writing(true);
  completing.Writing(false);
  EXPECT_FALSE(completing.Completes(false));
  // said twice, counted once
  other.Writing(true);
  other.Writing(false);
  EXPECT_TRUE(completing.Completes(false));
  EXPECT_FALSE(completing.Completes());
  other.Writing(true);
  EXPECT_FALSE(completing.Completes(false));
  other.Release();
  EXPECT_TRUE(completing.Completes(false));
  // a moved hold keeps its count
  auto third = claims.Claim(7, 0x31, Road::kGateway, "uuid:d", "/f");
  third.Writing(true);
  WriterClaims::Hold moved(std::move(third));
  EXPECT_FALSE(completing.Completes(false));
  moved.Release();
  EXPECT_TRUE(completing.Completes(false));
}

} // namespace
