// Uploads through the HTTP gateway of a real node (xrootd with the node
// plug-in, test broker, scripted manager, LevelDB record store) that do not
// end as the client meant them: a client gone before the end of its body, a
// refused checksum, a cut-off last chunk, a second writer of a file being
// written. None of them is committed; an existing replica keeps its
// record, flagged when its bytes were changed, so that no read serves it; a
// new one is removed and dropped. Empty uploads are committed. One writer
// per file across roads: XRootD writers stay out while the gateway writes
// (and the reverse), the pieces of one chunked or ranged upload write at
// once, and a request that ends with its connection lets go of its file.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/http/UploadSafetyFixture.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <XrdCl/XrdClFile.hh>
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;

using kiv::test::AdlerHex;
using kiv::test::AttrsOf;
using kiv::test::Conn;
using kiv::test::Count;
using kiv::test::EncodeQuery;
using kiv::test::HttpUploadSafety;
using kiv::test::HttpUploadSafetyAttrStore;
using kiv::test::Served;
using kiv::test::kDoneClose;
using kiv::test::kFlagged;
using kiv::test::kStored;

} // namespace

TEST_F(HttpUploadSafety, OverwritesThatDidNotFinishCommitNothing)
{
  const std::string old(3000, 'a');
  const std::string other(3000, 'b');
  struct Case {
    const char* name;
    std::function<void(uint64_t fid)> run;
  };
  const std::vector<Case> cases = {
    {"client gone before the end of its body",
     [&](uint64_t fid) {
       CutOffPut(Target(fid, "update"), other.size(), other.substr(0, 2300));
     }},
    {"client checksum refused",
     [&](uint64_t fid) {
       EXPECT_EQ(CurlPut(Target(fid, "update"), other,
                         {"OC-Checksum: Adler32:deadbeef"}),
                 412);
     }},
  };
  uint64_t fid = 0x1101;
  size_t flagged = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201) << mEnv.mNode.Output();
    c.run(fid);
    // its close flagged the replica (one more flag line than before)
    ASSERT_TRUE(WaitForCount(kFlagged, flagged++)) << mEnv.mNode.Output();
    // the commit of the first upload is the only query about the file
    char key[32];
    snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
    const std::string q = mEnv.mMgm.Queries();
    EXPECT_EQ(Count(q, key), 1u) << q;
    // the replica does not read as the file on any road
    std::string out;
    EXPECT_NE(
      kiv::test::DataRoadNode::RunCmd(
        {"curl", "-sS", "-f", "-o", "/dev/null", HttpUrl(Target(fid, "read"))},
        &out),
      0)
      << out;
    // refused like a replica a scan flagged (LevelDB store: no usable record)
    EXPECT_GE(CurlStatus({"-I"}, Target(fid, "read")), 400);
    EXPECT_FALSE(XrdClReads(fid));
    ++fid;
  }

  EXPECT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=drop"), 0u);

  // the records keep the committed size and checksum
  mEnv.mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mEnv.mNode.Dir() + "/md", kFsid));

  for (uint64_t f = 0x1101; f < fid; ++f) {
    SCOPED_TRACE(f);
    auto rec = db.LocalRetrieveFmd(f, kFsid);
    ASSERT_TRUE(rec.first);
    EXPECT_EQ(rec.second.mProtoFmd.size(), old.size());
    EXPECT_EQ(rec.second.mProtoFmd.checksum(), AdlerHex(old));
    // flagged: its bytes are not those the record describes
    EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
  }
}

TEST_F(HttpUploadSafety, OverwriteCutOffByCurlIsFlaggedUntilAFinishedOne)
{
  const uint64_t fid = 0x1111;
  const std::string old(3000, 'a');
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201) << mEnv.mNode.Output();
  {
    // curl sends its body slowly and dies once the node stored a part
    const std::string local = mEnv.mScratch + "/slow";
    {
      std::ofstream o(local, std::ios::binary);
      o << std::string(300000, 'b');
    }
    std::string why;
    pid_t pid = testpeers::Spawn(
      {.args = {"curl", "-sS", "-o", "/dev/null", "--limit-rate", "1000",
                "-T", local, HttpUrl(Target(fid, "update"))}},
      &why);
    ASSERT_GT(pid, 0) << why;
    const bool got = WaitForReplicaStart(fid, 'b');
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(got) << mEnv.mNode.Output();
    // the close of the cut-off overwrite flagged the replica
    ASSERT_TRUE(WaitForCount(kFlagged, 0)) << mEnv.mNode.Output();
  }
  EXPECT_GE(CurlStatus({}, Target(fid, "read")), 400);
  EXPECT_GE(CurlStatus({"-I"}, Target(fid, "read")), 400);
  EXPECT_FALSE(XrdClReads(fid));
  EXPECT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=commit"), 1u);
  // a finished overwrite is served again
  const std::string fresh(1000, 'f');
  ASSERT_EQ(CurlPut(Target(fid, "update"), fresh), 201) << mEnv.mNode.Output();
  std::string out;
  EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"curl", "-sS", "-f", HttpUrl(Target(fid, "read"))}, &out),
            0);
  EXPECT_TRUE(out == fresh) << out.size();
  EXPECT_TRUE(XrdClReads(fid));
  auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
  EXPECT_EQ(rec.second.mProtoFmd.size(), fresh.size());
}

TEST_F(HttpUploadSafety, EmptyBodiesAreCommittedWithSizeZero)
{
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
    {"plain PUT", {}, 201},
    {"S3 PUT", {"Authorization: AWS a:b"}, 200},
  };
  uint64_t fid = 0x1701;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CurlPut(Target(fid, "create"), "old bytes"), 201);
    const size_t commits = Count(mEnv.mMgm.Queries(), "mgm.pcmd=commit");
    EXPECT_EQ(CurlPut(Target(fid, "update"), "", c.headers), c.status);
    const std::string q = mEnv.mMgm.Queries();
    ASSERT_EQ(Count(q, "mgm.pcmd=commit"), commits + 1) << q;
    const std::string last = q.substr(q.rfind("mgm.pcmd=commit"));
    EXPECT_NE(last.find("&mgm.size=0&"), std::string::npos) << last;
    EXPECT_NE(last.find("&mgm.checksum=" + AdlerHex("") + "&"),
              std::string::npos)
      << last;
    EXPECT_EQ(CurlStatus({"-f"}, Target(fid, "read")), 200);
    ++fid;
  }

  mEnv.mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mEnv.mNode.Dir() + "/md", kFsid));

  for (uint64_t f = 0x1701; f < fid; ++f) {
    auto rec = db.LocalRetrieveFmd(f, kFsid);
    ASSERT_TRUE(rec.first);
    EXPECT_EQ(rec.second.mProtoFmd.size(), 0u);
    EXPECT_EQ(rec.second.mProtoFmd.checksum(), AdlerHex(""));
  }
}

TEST_F(HttpUploadSafety, SecondWriterOfAFileBeingWrittenIsRefused)
{
  const uint64_t fid = 0x1801;
  ASSERT_EQ(CurlPut(Target(fid, "create"), std::string(3000, 'a')), 201);
  // the first overwrite is under way
  const std::string first(3000, 'x');
  Conn c(mPort);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.Send("PUT " + Target(fid, "update") +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000"
                     "\r\n\r\n" + first.substr(0, 2000)));
  ASSERT_TRUE(WaitForReplicaStart(fid, 'x')) << mEnv.mNode.Output();
  // every second writer is refused, whatever its road
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
    {"plain PUT", "", {}, 409},
    {"S3 PUT", "", {"Authorization: AWS a:b"}, 409},
    {"ownCloud chunk",
     "&oc-chunk-n=0&oc-chunk-max=2",
     {"OC-Chunked: 1", "OC-Total-Length: 2000"},
     409},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CurlPut(Target(fid, "update", k.extra), std::string(1000, 'y'),
                      k.headers),
              k.status);
  }

  // the first one ends as its client meant it, with its own bytes only
  ASSERT_TRUE(c.Send(first.substr(2000)));
  const std::string head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u) << head;
  c.Close();
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == first);
  const std::string q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  EXPECT_NE(q.find("&mgm.checksum=" + AdlerHex(first) + "&"), std::string::npos)
    << q;
}

//------------------------------------------------------------------------------
// One writer per file across the node's roads
//------------------------------------------------------------------------------

TEST_F(HttpUploadSafety, XrootdWritersAreRefusedWhileTheGatewayWrites)
{
  const uint64_t fid = 0x1811;
  ASSERT_EQ(CurlPut(Target(fid, "create"), std::string(3000, 'a')), 201);
  const std::string url = mEnv.Url(fid, mEnv.Cap(fid, "update"));
  // the gateway's overwrite is under way, its body half sent
  const std::string first(3000, 'x');
  Conn c(mPort);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.Send("PUT " + Target(fid, "update") +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000"
                     "\r\n\r\n" +
                     first.substr(0, 2000)));
  ASSERT_TRUE(WaitForReplicaStart(fid, 'x')) << mEnv.mNode.Output();
  struct Case {
    const char* name;
    // the client's error; empty when it was let in
    std::function<std::string()> run;
  };
  const std::vector<Case> cases = {
    {"xrdcp -f",
     [&] {
       std::string out;
       return mEnv.Upload(url, std::string(1000, 'y'), &out) == 0
                ? std::string()
                : "failed: " + out;
     }},
    {"XrdCl update open",
     [&] {
       XrdCl::File f;
       const XrdCl::XRootDStatus st = f.Open(url, XrdCl::OpenFlags::Update);
       if (!st.IsOK()) {
         return "failed: " + st.ToString() + ": " + st.GetErrorMessage();
       }
       const XrdCl::XRootDStatus wrote = f.Write(0, 4, "yyyy", 30);
       const XrdCl::XRootDStatus closed = f.Close(30);
       (void) wrote;
       (void) closed;
       return std::string();
     }},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string err = k.run();
    EXPECT_NE(err.find("file is being written by another client"),
              std::string::npos)
      << err;
  }

  EXPECT_NE(mEnv.mNode.Output().find("is being written through the HTTP "
                                     "gateway"),
            std::string::npos);
  // the gateway's upload ends as its client meant it, with its bytes only
  ASSERT_TRUE(c.Send(first.substr(2000)));
  const std::string head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u) << head;
  c.Close();
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == first);
  std::string q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  EXPECT_NE(q.find("&mgm.size=3000&mgm.checksum=" + AdlerHex(first) + "&"),
            std::string::npos)
    << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  // the gateway's hold ended with its upload: XRootD writes again
  const std::string next(500, 'z');
  std::string out;
  ASSERT_EQ(mEnv.Upload(url, next, &out), 0) << out;
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == next);
  q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 3u) << q;
  EXPECT_NE(q.find("&mgm.size=500&mgm.checksum=" + AdlerHex(next) + "&"),
            std::string::npos)
    << q;
}

TEST_F(HttpUploadSafety, XrootdWriterKeepsOtherWritersOut)
{
  const uint64_t fid = 0x1821;
  const std::string old(2000, 'a');
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201);
  const std::string url = mEnv.Url(fid, mEnv.Cap(fid, "update"));
  XrdCl::File writer;
  ASSERT_TRUE(writer.Open(url, XrdCl::OpenFlags::Update).IsOK());
  // a second XRootD writer: the XRootD server keeps it out itself
  std::string out;
  EXPECT_NE(mEnv.Upload(url, std::string(100, 'y'), &out), 0) << out;
  // and the gateway's
  EXPECT_EQ(CurlPut(Target(fid, "update"), std::string(100, 'g')), 409);
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == old);
  ASSERT_TRUE(writer.Close(30).IsOK());
  EXPECT_EQ(CurlPut(Target(fid, "update"), std::string(100, 'g')), 201);
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == std::string(100, 'g'));
}

TEST_F(HttpUploadSafety, PiecesOfOneUploadWriteInParallel)
{
  struct Case {
    const char* name;
    // query keys and headers of the first and of the last piece
    std::string firstExtra, lastExtra;
    std::vector<std::string> firstHeaders, lastHeaders;
    // a piece of another upload of the same file
    std::string otherExtra;
    std::vector<std::string> otherHeaders;
  };
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 2000"};
  const std::vector<Case> cases = {
    {"ownCloud chunks", "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=u1",
     "&oc-chunk-n=1&oc-chunk-max=2&oc-chunk-uuid=u1", oc, oc,
     "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=u2", oc},
    {"ranged pieces",
     "",
     "",
     {"X-Upload-Range: bytes=0-999", "X-Upload-Totalsize: 2000"},
     {"X-Upload-Range: bytes=1000-1999", "X-Upload-Totalsize: 2000"},
     "",
     {"X-Upload-Range: bytes=0-999", "X-Upload-Totalsize: 3000"}},
  };
  uint64_t fid = 0x1831;

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string whole;

    for (size_t i = 0; i < 2000; ++i) {
      whole += static_cast<char>('a' + (i * 7 + fid) % 26);
    }

    const std::string firstPart = whole.substr(0, 1000);
    const std::string lastPart = whole.substr(1000);
    // the last piece is under way, its body half sent
    const size_t stored = Count(mEnv.mNode.Output(), kStored);
    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    std::string req = "PUT " + Target(fid, "create", k.lastExtra) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000"
                      "\r\n";

    for (const auto& h : k.lastHeaders) {
      req += h + "\r\n";
    }

    ASSERT_TRUE(c.Send(req + "\r\n" + lastPart.substr(0, 600)));
    ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
    // a whole upload and a piece of another upload stay out
    EXPECT_EQ(CurlPut(Target(fid, "update"), std::string(10, 'w')), 409);
    EXPECT_EQ(CurlPut(Target(fid, "create", k.otherExtra),
                      std::string(1000, 'o'), k.otherHeaders),
              409);
    // a piece of the same upload goes in at once
    EXPECT_EQ(
      CurlPut(Target(fid, "create", k.firstExtra), firstPart, k.firstHeaders),
      201)
      << mEnv.mNode.Output();
    ASSERT_TRUE(c.Send(lastPart.substr(600)));
    const std::string head = c.ReadHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u) << head;
    c.Close();
    // the file is whole, committed with the size and checksum of all of it
    EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == whole);
    char key[32];
    snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
    const std::string q = mEnv.mMgm.Queries();
    std::vector<std::string> commits;
    std::istringstream lines(q);

    for (std::string line; std::getline(lines, line);) {
      if (line.find("mgm.pcmd=commit") != std::string::npos &&
          line.find(key) != std::string::npos) {
        commits.push_back(line);
      }
    }

    ASSERT_EQ(commits.size(), 2u) << q;
    EXPECT_NE(commits.back().find(
                "&mgm.size=2000&mgm.checksum=" + AdlerHex(whole) + "&"),
              std::string::npos)
      << commits.back();
    EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
    std::string out;
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", HttpUrl(Target(fid, "read"))}, &out),
              0);
    EXPECT_TRUE(out == whole) << out.size();
    ++fid;
  }
}

// Many ownCloud uploads whose chunks are sent at once, each over its own
// connection (as desktop clients send them), their bodies in turns so
// that a chunk closes while another chunk of its upload still grows the
// file: every chunk, whose bytes were stored, is answered 201 (never 500
// for a replica "changed on the disk"), and every file reads back exactly
// as sent. Four clients run at once; the plan comes from a fixed seed,
// printed.
TEST_F(HttpUploadSafety, ParallelChunksOfManyUploadsAreAllStoredAndAnswered)
{
  constexpr uint64_t kSeed = 71002;
  constexpr int kUploads = 320;
  constexpr int kClients = 4;
  std::cout << "seed " << kSeed << std::endl;
  std::mt19937_64 rng(kSeed);
  struct Upload {
    uint64_t fid = 0;
    std::string data;
    std::vector<size_t> sizes;       //!< of each chunk
    std::vector<std::string> heads;  //!< the request head of each chunk
    std::vector<int> lastPieceOrder; //!< which chunk ends first, ...
    std::string read;                //!< the GET target
  };
  std::vector<Upload> uploads(kUploads);

  for (int k = 0; k < kUploads; ++k) {
    Upload& u = uploads[k];
    u.fid = 0x2a000 + static_cast<uint64_t>(k);
    const int m = 2 + static_cast<int>(rng() % 3);
    const size_t c = 1000 + rng() % 40000;
    u.sizes.assign(m, c);
    u.sizes.back() = 1 + rng() % c;
    const size_t total = c * (m - 1) + u.sizes.back();
    u.data = kiv::test::Bytes(total, static_cast<int>(rng() % 1000));

    for (int n = 0; n < m; ++n) {
      u.heads.push_back(
        "PUT " +
        Target(u.fid, "create",
               "&oc-chunk-n=" + std::to_string(n) + "&oc-chunk-max=" +
                 std::to_string(m) + "&oc-chunk-uuid=race" +
                 std::to_string(k)) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nOC-Chunked: 1\r\n"
        "OC-Total-Length: " + std::to_string(total) +
        "\r\nContent-Length: " + std::to_string(u.sizes[n]) + "\r\n\r\n");
      u.lastPieceOrder.push_back(n);
    }

    std::shuffle(u.lastPieceOrder.begin(), u.lastPieceOrder.end(), rng);
    u.read = Target(u.fid, "read");
  }

  std::mutex failuresMutex;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(what);
  };
  const auto client = [&](int who) {
    constexpr size_t kPiece = 4096;

    for (int k = who; k < kUploads; k += kClients) {
      const Upload& u = uploads[k];
      const int m = static_cast<int>(u.sizes.size());
      std::vector<std::unique_ptr<Conn>> conns;

      for (int n = 0; n < m; ++n) {
        conns.push_back(std::make_unique<Conn>(mPort));

        if (!conns.back()->Send(u.heads[n])) {
          fail("upload " + std::to_string(k) + " chunk " + std::to_string(n) +
               ": head not sent");
        }
      }

      // Every piece but the last one of each chunk in turns; of the last
      // chunk, which grows the file, all but its last bytes
      const auto offset = [&](int n) { return u.sizes[0] * size_t(n); };
      const int grower = m - 1;
      const size_t trickle = std::min<size_t>(u.sizes[grower], 8192);
      std::vector<size_t> sent(m, 0);
      const auto upTo = [&](int n, size_t end) {
        if (end > sent[n]) {
          conns[n]->Send(u.data.substr(offset(n) + sent[n], end - sent[n]));
          sent[n] = end;
        }
      };

      for (size_t at = 0; at < u.sizes[0]; at += kPiece) {
        for (int n = 0; n < m; ++n) {
          const size_t keep = n == grower ? trickle : 1;
          upTo(n, std::min(at + kPiece, u.sizes[n] - keep));
        }
      }

      // then the other chunks end, one after the other, while the last
      // chunk's bytes come in small pieces
      for (int n : u.lastPieceOrder) {
        if (n == grower) {
          continue;
        }

        upTo(n, u.sizes[n]);

        for (int i = 0; i < 16 && sent[grower] < u.sizes[grower]; ++i) {
          upTo(grower, std::min(sent[grower] + 64, u.sizes[grower]));
        }
      }

      upTo(grower, u.sizes[grower]);

      for (int n = 0; n < m; ++n) {
        const std::string head = conns[n]->ReadHead();

        if (head.rfind("HTTP/1.1 201", 0) != 0) {
          fail("upload " + std::to_string(k) + " chunk " + std::to_string(n) +
               " of " + std::to_string(m) + ": " +
               head.substr(0, head.find('\r')));
        }
      }
    }
  };
  std::vector<std::thread> clients;

  for (int who = 0; who < kClients; ++who) {
    clients.emplace_back(client, who);
  }

  for (auto& t : clients) {
    t.join();
  }

  EXPECT_TRUE(failures.empty())
    << failures.size() << " chunks not answered 201, the first: "
    << failures.front();

  // every file reads back exactly through the gateway
  size_t wrong = 0;
  std::string first;

  for (int k = 0; k < kUploads; ++k) {
    const Upload& u = uploads[k];
    Conn c(mPort);
    c.Send("GET " + u.read +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply;
    char buf[65536];

    for (ssize_t n; (n = recv(c.fd, buf, sizeof(buf), 0)) > 0;) {
      reply.append(buf, static_cast<size_t>(n));
    }

    const size_t body = reply.find("\r\n\r\n");

    if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos ||
        reply.compare(body + 4, std::string::npos, u.data) != 0) {
      if (wrong++ == 0) {
        first = "upload " + std::to_string(k) + ": " +
                reply.substr(0, reply.find('\r'));
      }
    }
  }

  EXPECT_EQ(wrong, 0u) << first;
}

TEST_F(HttpUploadSafety, ChunksClosedOutOfOrderCommitTheWholeFile)
{
  // Three chunks of 1000 bytes; the last-numbered one closes before an
  // earlier one: sent one after the other as 0, 2, 1, or chunk 1 first and
  // then chunks 0 and 2 at once, chunk 2 ending first
  struct Case {
    const char* name;
    std::vector<int> order; //!< chunks sent whole, one after the other
    bool parallelEnd;       //!< then chunk 0 begun, chunk 2 sent, 0 ended
  };
  const std::vector<Case> cases = {{"sent as 0, 2, 1", {0, 2, 1}, false},
                                   {"0 and 2 in parallel, 2 ending first",
                                    {1},
                                    true}};
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 3000"};
  uint64_t fid = 0x1861;

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string whole;

    for (size_t i = 0; i < 3000; ++i) {
      whole += static_cast<char>('a' + (i * 11 + fid) % 26);
    }

    const auto chunk = [&](int n) {
      return "&oc-chunk-n=" + std::to_string(n) +
             "&oc-chunk-max=3&oc-chunk-uuid=u" + std::to_string(fid);
    };

    for (int n : k.order) {
      EXPECT_EQ(CurlPut(Target(fid, "create", chunk(n)),
                        whole.substr(n * 1000, 1000), oc),
                201)
        << mEnv.mNode.Output();
    }

    if (k.parallelEnd) {
      const size_t stored = Count(mEnv.mNode.Output(), kStored);
      Conn c(mPort);
      ASSERT_GE(c.fd, 0);
      std::string req = "PUT " + Target(fid, "create", chunk(0)) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: 1000\r\n";

      for (const auto& h : oc) {
        req += h + "\r\n";
      }

      ASSERT_TRUE(c.Send(req + "\r\n" + whole.substr(0, 600)));
      ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
      EXPECT_EQ(CurlPut(Target(fid, "create", chunk(2)), whole.substr(2000),
                        oc),
                201)
        << mEnv.mNode.Output();
      ASSERT_TRUE(c.Send(whole.substr(600, 400)));
      const std::string head = c.ReadHead();
      EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u) << head;
    }

    // the whole file is served, and it is what the manager was told
    std::string out;
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", HttpUrl(Target(fid, "read"))}, &out),
              0)
      << out.substr(0, 200);
    EXPECT_TRUE(out == whole) << out.size();
    const std::string local = mEnv.mScratch + "/whole";
    {
      std::ofstream o(local, std::ios::binary);
      o << whole;
    }
    std::string sum;
    ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"python3", "-c",
                 "import sys, zlib\n"
                 "print('%08x' % zlib.adler32(open(sys.argv[1], 'rb').read()))",
                 local},
                &sum),
              0)
      << sum;
    sum = sum.substr(0, 8);
    char key[32];
    snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
    const std::string q = mEnv.mMgm.Queries();
    std::vector<std::string> commits;
    std::istringstream lines(q);

    for (std::string line; std::getline(lines, line);) {
      if (line.find("mgm.pcmd=commit") != std::string::npos &&
          line.find(key) != std::string::npos) {
        commits.push_back(line);
      }
    }

    // one commit per chunk; only the one that completed the file carries a
    // checksum, that of all its bytes
    ASSERT_EQ(commits.size(), 3u) << q;
    EXPECT_NE(commits.back().find("&mgm.size=3000&mgm.checksum=" + sum + "&"),
              std::string::npos)
      << commits.back();

    for (size_t i = 0; i + 1 < commits.size(); ++i) {
      EXPECT_EQ(commits[i].find("mgm.checksum="), std::string::npos)
        << commits[i];
    }

    // the replica is neither flagged nor marked as an unfinished upload
    const std::string path = mEnv.ReplicaPath(fid);
    char buf[64];
    const ssize_t n =
      getxattr(path.c_str(), "user.kiv.filecxerror", buf, sizeof(buf));
    EXPECT_NE(n > 0 ? std::string(buf, n) : std::string(), "1");
    EXPECT_LT(getxattr(path.c_str(), "user.kiv.chunkupload", buf, sizeof(buf)),
              0);
    EXPECT_EQ(mEnv.mNode.Output().find("wrong file checksum"),
              std::string::npos);
    EXPECT_EQ(Count(mEnv.mNode.Output(), kFlagged), 0u);
    // and an XRootD client reads it
    EXPECT_TRUE(XrdClReads(fid));
    ++fid;
  }
}

TEST_F(HttpUploadSafety, UploadsCutWithTheirFirstBytesLetGoOfTheFile)
{
  const uint64_t fid = 0x1841;
  ASSERT_EQ(CurlPut(Target(fid, "create"), std::string(3000, 'a')), 201);
  const std::string head =
    "PUT " + Target(fid, "update") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Form {
    const char* name;
    std::string request; // sent at once, then the connection is closed
  };
  const std::string bytes =
    head + "Content-Length: 3000\r\n\r\n" + std::string(1000, 'c');
  const std::vector<Form> forms = {
    {"head and first body bytes", bytes},
    {"again", bytes},
    {"and again", bytes},
    {"head alone", head + "Content-Length: 3000\r\n\r\n"},
    {"part of a chunked body", head +
                                 "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                                 std::string(500, 'k')},
  };

  // Clients that send what they have and close the connection at once:
  // each request ends with its connection, and its close lets go of the
  // file
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const size_t closes = Count(mEnv.mNode.Output(), kDoneClose);
    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.Send(f.request));
    c.Close();
    ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mEnv.mNode.Output();
  }

  // none of them was committed
  std::string q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 1u) << q;
  // the next upload gets the file at once, and the file reads as it
  const std::string fresh(1500, 'f');
  EXPECT_EQ(CurlPut(Target(fid, "update"), fresh), 201) << mEnv.mNode.Output();
  std::string out;
  EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"curl", "-sS", "-f", HttpUrl(Target(fid, "read"))}, &out),
            0);
  EXPECT_TRUE(out == fresh) << out.size();
  q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  EXPECT_NE(q.find("&mgm.size=1500&mgm.checksum=" + AdlerHex(fresh) + "&"),
            std::string::npos)
    << q;
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
}

TEST_F(HttpUploadSafety, CutOffLastChunkCommitsNothing)
{
  const uint64_t fid = 0x1201;
  const std::string chunk(1000, 'c');
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 3000"};

  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(
      CurlPut(Target(fid, "create",
                     "&oc-chunk-n=" + std::to_string(n) + "&oc-chunk-max=3"),
              chunk, oc),
      201)
      << mEnv.mNode.Output();
  }

  ASSERT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=commit"), 2u);
  CutOffPut(Target(fid, "create", "&oc-chunk-n=2&oc-chunk-max=3"), 1000,
            chunk.substr(0, 300), oc);
  const std::string q = mEnv.mMgm.Queries();
  EXPECT_EQ(Count(q, "mgm.pcmd=commit"), 2u) << q;
  EXPECT_EQ(q.find("mgm.size=2300"), std::string::npos) << q;
  // the chunks stored before stay
  EXPECT_EQ(Count(q, "mgm.pcmd=drop"), 0u) << q;
  auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), 2000u);
}

TEST_F(HttpUploadSafety, NewFileCutOffIsRemovedAndDropped)
{
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
    {"whole upload", "", {}},
    {"first chunk",
     "&oc-chunk-n=0&oc-chunk-max=3",
     {"OC-Chunked: 1", "OC-Total-Length: 3000"}},
  };
  uint64_t fid = 0x1301;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutOffPut(Target(fid, "create", c.extra), 1000, std::string(400, 'n'),
              c.headers);
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
    const std::string q = mEnv.mMgm.Queries();
    char drop[96];
    snprintf(drop, sizeof(drop),
             "mgm.pcmd=drop&mgm.fsid=7&mgm.fid=%08llx"
             "&mgm.dropall=1",
             (unsigned long long) fid);
    EXPECT_NE(q.find(drop), std::string::npos) << q;
    ++fid;
  }

  EXPECT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=commit"), 0u);
}

TEST_F(HttpUploadSafety, AbnormalEndsAreCleanedUpInTheServer)
{
  const std::string kCleanup = "msg=\"clean-up interrupted PUT/GET request\"";
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 3000"};
  const uint64_t read = 0x1401;
  const std::string big(8 * 1024 * 1024, 'r');
  ASSERT_EQ(CurlPut(Target(read, "create"), big), 201) << mEnv.mNode.Output();
  struct Case {
    const char* name;
    uint64_t fid;
    std::function<void(uint64_t fid)> run;
    bool kept; // the replica stays
  };
  const std::vector<Case> cases = {
    {"upload cut off", 0x1402,
     [&](uint64_t fid) {
       CutOffPut(Target(fid, "create"), 1000, std::string(400, 'u'));
     },
     false},
    {"ownCloud chunk cut off", 0x1403,
     [&](uint64_t fid) {
       CutOffPut(Target(fid, "create", "&oc-chunk-n=0&oc-chunk-max=3"), 1000,
                 std::string(400, 'c'), oc);
     },
     false},
    {"download cut off", read,
     [&](uint64_t fid) {
       const size_t closes = Count(mEnv.mNode.Output(), kDoneClose);
       Conn c(mPort);
       ASSERT_GE(c.fd, 0);
       ASSERT_TRUE(c.Send("GET " + Target(fid, "read") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
       char buf[4096];
       ASSERT_GT(recv(c.fd, buf, sizeof(buf), 0), 0);
       c.Close();
       ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mEnv.mNode.Output();
     },
     true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(mEnv.mNode.Output(), kCleanup);
    c.run(c.fid);
    // the server's completion callback ran the clean-up of the request and
    // names its file (by the namespace or the replica path)
    ASSERT_TRUE(WaitForCount(kCleanup, before)) << mEnv.mNode.Output();
    const std::string log = mEnv.mNode.Output();
    const size_t at = log.rfind(kCleanup);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.find("path=\"/kiv/test/f" + std::to_string(c.fid) +
                          "\"") != std::string::npos ||
                line.find("path=\"" + mEnv.ReplicaPath(c.fid) + "\"") !=
                  std::string::npos)
      << line;
    EXPECT_EQ(std::filesystem::exists(mEnv.ReplicaPath(c.fid)), c.kept);
  }

  EXPECT_TRUE(std::filesystem::file_size(mEnv.ReplicaPath(read)) == big.size());
  // the download's replica is neither dropped nor committed again
  char key[32];
  snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) read);
  EXPECT_EQ(Count(mEnv.mMgm.Queries(), key), 1u) << mEnv.mMgm.Queries();
}

TEST_F(HttpUploadSafety, PostWithoutS3AuthorizationIsRefusedBeforeItsBody)
{
  const uint64_t fid = 0x1501;
  const std::string refused = "msg=No matching protocol for request";
  const size_t before = Count(mEnv.mNode.Output(), refused);
  Conn c(mPort);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.Send("POST " + Target(fid, "create") +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Length: 5\r\n\r\nhello"));
  // answered "not implemented" before the body is read, then the
  // connection ends
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = recv(c.fd, buf, sizeof(buf), 0)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 501", 0), 0u) << reply;
  EXPECT_TRUE(WaitForCount(refused, before)) << mEnv.mNode.Output();
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  EXPECT_EQ(mEnv.mMgm.Queries().find("/kiv/test/f" + std::to_string(fid)),
            std::string::npos);
}

TEST_F(HttpUploadSafety, GatewayReadOfAFileBeingWrittenIsRefused)
{
  const uint64_t fid = 0x1601;
  ASSERT_EQ(CurlPut(Target(fid, "create"), "synchronised bytes"), 201);
  XrdCl::File writer;
  ASSERT_TRUE(
    writer
      .Open(mEnv.Url(fid, mEnv.Cap(fid, "update")), XrdCl::OpenFlags::Update)
      .IsOK());
  std::string out;
  EXPECT_NE(kiv::test::DataRoadNode::RunCmd({"curl", "-sS", "-f", "-o",
                                             "/dev/null", "-w", "%{http_code}",
                                             HttpUrl(Target(fid, "read"))},
                                            &out),
            0)
    << out;
  EXPECT_TRUE(mEnv.mNode.WaitForText("forbid replica open for synchronization",
                                     std::chrono::seconds(30)));
  ASSERT_TRUE(writer.Close(30).IsOK());
  // once the writer is gone the gateway reads the file
  EXPECT_EQ(
    kiv::test::DataRoadNode::RunCmd(
      {"curl", "-sS", "-f", "-o", "/dev/null", HttpUrl(Target(fid, "read"))},
      &out),
    0)
    << out;
}

// And the other way: XRootD readers are refused while the gateway writes a
// file, a new one (nothing of it committed yet) or an existing one
TEST_F(HttpUploadSafety, XrootdReadOfAFileTheGatewayWritesIsRefused)
{
  struct Row {
    const char* name;
    uint64_t fid;
    bool exists; // a committed replica before the gateway's upload
  };
  const std::vector<Row> rows = {{"creation", 0x1611, false},
                                 {"overwrite", 0x1612, true}};
  const size_t total = 4 * 1024 * 1024;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string before = "the bytes committed before";

    if (r.exists) {
      ASSERT_EQ(CurlPut(Target(r.fid, "create"), before), 201);
    }

    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    const std::string body(total, 'u');
    const size_t stored = Count(mEnv.mNode.Output(), kStored);
    ASSERT_TRUE(c.Send("PUT " + Target(r.fid, r.exists ? "update" : "create") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(total) + "\r\n\r\n" +
                       body.substr(0, total / 4)));
    ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
    // xrdcp as a user runs it, and an XrdCl read of the whole file
    std::string out;
    EXPECT_NE(kiv::test::DataRoadNode::RunCmd(
                {"xrdcp", "-f", "-s", mEnv.Url(r.fid, mEnv.Cap(r.fid, "read")),
                 mEnv.mScratch + "/copy"},
                &out),
              0)
      << out;
    EXPECT_FALSE(XrdClReads(r.fid)) << "a reader got the gateway's upload";
    // the upload ends as its client meant it; then the file reads
    ASSERT_TRUE(c.Send(body.substr(total / 4)));
    const std::string head = c.ReadHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u) << head;
    c.Close();
    ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"xrdcp", "-f", "-s", mEnv.Url(r.fid, mEnv.Cap(r.fid, "read")),
                 mEnv.mScratch + "/copy"},
                &out),
              0)
      << out;
    EXPECT_TRUE(kiv::test::Slurp(mEnv.mScratch + "/copy") == body);
  }
}

// The chunks of an ownCloud upload over an existing file: the replica is
// flagged from the first chunk's first byte until the last chunk committed.
// A chunk of that upload may be sent again; a chunk of another upload is
// refused meanwhile, as a read is.
TEST_F(HttpUploadSafety, ChunkedOverwriteKeepsTheFlagUntilItsLastChunk)
{
  const uint64_t fid = 0x1701;
  const std::string old(2000, 'o');
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201) << mEnv.mNode.Output();
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 2000"};
  auto chunk = [&](int n, const std::string& uuid, char c) {
    return CurlPut(Target(fid, "update",
                          "&oc-chunk-n=" + std::to_string(n) +
                          "&oc-chunk-max=2&oc-chunk-uuid=" + uuid),
                   std::string(1000, c), oc);
  };
  ASSERT_EQ(chunk(0, "upload-one", 'n'), 201) << mEnv.mNode.Output();
  // half new, half old: not the file
  EXPECT_FALSE(XrdClReads(fid));
  EXPECT_NE(chunk(0, "upload-two", 'm'), 201);
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) ==
              std::string(1000, 'n') + std::string(1000, 'o'));
  // the first chunk sent again, then the last one
  EXPECT_EQ(chunk(0, "upload-one", 'n'), 201) << mEnv.mNode.Output();
  ASSERT_EQ(chunk(1, "upload-one", 'n'), 201) << mEnv.mNode.Output();
  EXPECT_TRUE(XrdClReads(fid));
  EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == std::string(2000, 'n'));
  auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0u);
  EXPECT_EQ(rec.second.mProtoFmd.size(), 2000u);
}

// An ownCloud upload of a new file: between its chunks no XRootD read is
// served (the gateway answers 409); a first chunk whose client goes while
// another chunk was stored beside it leaves that chunk in place, the file
// flagged to the upload (neither removed nor dropped), and the chunk sent
// again completes the upload: the file reads exactly on both roads

TEST_F(HttpUploadSafety, NewChunkedUploadCompletesWhenItsCutOffFirstChunkIsSentAgain)
{
  CutOffFirstChunkSentAgain(0x1801);
}

TEST_F(HttpUploadSafetyAttrStore,
       NewChunkedUploadCompletesWhenItsCutOffFirstChunkIsSentAgain)
{
  CutOffFirstChunkSentAgain(0x1802);
}

void HttpUploadSafety::CutOffFirstChunkSentAgain(uint64_t fid)
{
  const std::string c0(1000, 'a'), c1(1000, 'b'), c2(500, 'c');
  const std::vector<std::string> oc = {"OC-Chunked: 1",
                                       "OC-Total-Length: 2500"};
  auto target = [&](int n) {
    return Target(fid, "create",
                  "&oc-chunk-n=" + std::to_string(n) +
                  "&oc-chunk-max=3&oc-chunk-uuid=k9");
  };
  auto xrdcp = [&]() {
    std::string out;
    const int rc = kiv::test::DataRoadNode::RunCmd(
      {"xrdcp", "-f", "-s", mEnv.Url(fid, mEnv.Cap(fid, "read")),
       mEnv.mScratch + "/copy"}, &out);
    return rc == 0 ? std::optional<std::string>(
             kiv::test::Slurp(mEnv.mScratch + "/copy")) : std::nullopt;
  };
  // the first chunk's client sends a part, the second chunk is stored
  // meanwhile, then the first one's client goes
  const size_t stored = Count(mEnv.mNode.Output(), kStored);
  const size_t closes = Count(mEnv.mNode.Output(), kDoneClose);
  {
    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    std::string req = "PUT " + target(0) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n";

    for (const auto& h : oc) {
      req += h + "\r\n";
    }

    ASSERT_TRUE(c.Send(req + "\r\n" + c0.substr(0, 400)));
    ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
    ASSERT_EQ(CurlPut(target(1), c1, oc), 201) << mEnv.mNode.Output();
    // a part of the file: no XRootD read of it
    EXPECT_EQ(xrdcp(), std::nullopt);
    c.Close();
  }
  ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mEnv.mNode.Output();
  EXPECT_TRUE(std::filesystem::exists(mEnv.ReplicaPath(fid)));
  EXPECT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=drop"), 0u)
    << mEnv.mMgm.Queries();
  EXPECT_FALSE(XrdClReads(fid));
  EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
  // the first chunk again: one is still missing
  ASSERT_EQ(CurlPut(target(0), c0, oc), 201) << mEnv.mNode.Output();
  EXPECT_EQ(xrdcp(), std::nullopt);
  EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
  // the last one completes the file
  ASSERT_EQ(CurlPut(target(2), c2, oc), 201) << mEnv.mNode.Output();
  const std::string whole = c0 + c1 + c2;
  EXPECT_TRUE(xrdcp() == std::optional<std::string>(whole));
  std::string code;
  kiv::test::DataRoadNode::RunCmd({"curl", "-sS", "-o", mEnv.mScratch + "/get",
                                   "-w", "%{http_code}",
                                   HttpUrl(Target(fid, "read"))},
                                  &code);
  EXPECT_EQ(code, "200");
  EXPECT_TRUE(kiv::test::Slurp(mEnv.mScratch + "/get") == whole);
  const std::string q = mEnv.mMgm.Queries();
  EXPECT_NE(q.find("&mgm.size=2500&mgm.checksum=" + AdlerHex(whole)),
            std::string::npos) << q;
}

// A new file sent in two chunks at once, cut by a crash of the node after
// the second chunk flagged the record and before it flagged the replica
// (the record goes first): the record is that of a creation that never
// committed. No read makes the chunks' bytes the file nor takes the flag
// back: every read is refused on both roads, the record stays that of an
// uncommitted creation, flagged and counted.
TEST_F(HttpUploadSafety, ChunksCutByACrashStayUncommittedThroughReads)
{
  const uint64_t fid = 0x1901;
  ChunksCutByACrash(fid, false);

  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    EXPECT_FALSE(XrdClReads(fid));
    EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
  }

  EXPECT_EQ(CountedAfterNow(), "1") << mEnv.mNode.Output();
  EXPECT_EQ(Count(mEnv.mMgm.Queries(), "mgm.pcmd=commit"), 0u)
    << mEnv.mMgm.Queries();
  const auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.size(), kiv::common::FmdHelper::UNDEF);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
}

// The same chunks cut with the replica flagged too, then the file sent
// again whole (a new file as the client sees it): the upload starts from an
// empty replica, and its commit clears the flag the chunks left, also when
// it writes no byte. The file reads as sent on both roads, counted nowhere.
TEST_F(HttpUploadSafety, WholeUploadOverChunksCutByACrashReadsAsSent)
{
  const std::vector<std::pair<uint64_t, std::string>> rows = {
    {0x1902, ""}, {0x1903, "sent whole again"}};

  for (const auto& [fid, body] : rows) {
    SCOPED_TRACE(body.size());
    ChunksCutByACrash(fid, true);
    ASSERT_EQ(CurlPut(Target(fid, "create"), body), 201)
      << mEnv.mNode.Output();
    EXPECT_EQ(kiv::test::Slurp(mEnv.ReplicaPath(fid)), body);
    XrdCl::File f;
    ASSERT_TRUE(f.Open(mEnv.Url(fid, mEnv.Cap(fid, "read")),
                       XrdCl::OpenFlags::Read).IsOK());
    std::vector<char> buf(64);
    uint32_t got = 0;
    EXPECT_TRUE(f.Read(0, buf.size(), buf.data(), got).IsOK());
    EXPECT_EQ(std::string(buf.data(), got), body);
    EXPECT_TRUE(f.Close().IsOK());
    const std::string get = mEnv.mScratch + "/get";
    std::string code;
    kiv::test::DataRoadNode::RunCmd(
      {"curl", "-sS", "-o", get, "-w", "%{http_code}",
       HttpUrl(Target(fid, "read"))}, &code);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(kiv::test::Slurp(get), body);
    EXPECT_NE(mEnv.mMgm.Queries().find(
                "&mgm.size=" + std::to_string(body.size()) +
                "&mgm.checksum=" + AdlerHex(body)), std::string::npos)
      << mEnv.mMgm.Queries();
  }

  EXPECT_EQ(CountedAfterNow(), "0") << mEnv.mNode.Output();
}

void HttpUploadSafety::ChunksCutByACrash(uint64_t fid, bool markReachedFile)
{
  ASSERT_TRUE(mEnv.mNode.Broker().hset(
    "/config/testinst/node/" + mEnv.mHostPort, "publish.interval", "2"));
  const std::string path = mEnv.ReplicaPath(fid);
  auto request = [&](int n) {
    return "PUT " +
           Target(fid, "create",
                  "&oc-chunk-n=" + std::to_string(n) +
                  "&oc-chunk-max=2&oc-chunk-uuid=cut") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
           "OC-Chunked: 1\r\nOC-Total-Length: 2000\r\n\r\n" +
           std::string(400, n ? 'b' : 'a');
  };
  Conn first(mPort), second(mPort);
  size_t stored = Count(mEnv.mNode.Output(), kStored);
  ASSERT_TRUE(first.Send(request(0)));
  ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
  stored = Count(mEnv.mNode.Output(), kStored);
  ASSERT_TRUE(second.Send(request(1)));
  ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
  // the second chunk marked the file before its bytes
  char flag[4] = {0};
  ASSERT_EQ(getxattr(path.c_str(), "user.kiv.filecxerror", flag, 1), 1);
  ASSERT_EQ(flag[0], '1');
  ASSERT_EQ(mEnv.CrashAndRestart([&] {
    if (!markReachedFile) {
      // as a node that died between the record's flag and the file's
      ASSERT_EQ(removexattr(path.c_str(), "user.kiv.filecxerror"), 0);
      removexattr(path.c_str(), "user.kiv.uploadid");
    }
  }), "") << mEnv.mNode.Output();
}

namespace {

class PiecesOverALongerFile : public HttpUploadSafety {
protected:
  //! Over a committed file of 3000000 bytes, an upload in pieces of fewer
  //! bytes with an update capability (an ownCloud upload of two chunks, a
  //! ranged upload of one piece): the file is exactly the new bytes on the
  //! disk, on both roads, in its commit and in its record
  void ShorterUploadsInPieces(uint64_t fid_base, bool attr_store)
  {
    struct Row {
      const char* name;
      uint64_t fid;
      std::string data;
      //! the pieces: query keys, headers, first byte and length
      struct Piece {
        std::string keys;
        std::vector<std::string> headers;
        size_t at;
        size_t len;
      };
      std::vector<Piece> pieces;
    };
    const std::string chunks = kiv::test::Bytes(2000000, 11);
    const std::string ranged = kiv::test::Bytes(12288, 12);
    const std::vector<Row> rows = {
      {"ownCloud upload of two chunks", fid_base + 1, chunks,
       {{"&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=short",
         {"OC-Chunked: 1", "OC-Total-Length: 2000000"}, 0, 1000000},
        {"&oc-chunk-n=1&oc-chunk-max=2&oc-chunk-uuid=short",
         {"OC-Chunked: 1", "OC-Total-Length: 2000000"}, 1000000, 1000000}}},
      {"ranged upload of one piece", fid_base + 2, ranged,
       {{"",
         {"X-Upload-Range: bytes=0-12287", "X-Upload-Totalsize: 12288"}, 0,
         12288}}},
    };
    const std::string old = kiv::test::Bytes(3000000, 10);

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ASSERT_EQ(CurlPut(Target(r.fid, "create"), old), 201)
        << mEnv.mNode.Output();

      for (const auto& p : r.pieces) {
        ASSERT_EQ(CurlPut(Target(r.fid, "update", p.keys),
                          r.data.substr(p.at, p.len), p.headers),
                  201)
          << mEnv.mNode.Output();
      }

      const std::string disk = kiv::test::Slurp(mEnv.ReplicaPath(r.fid));
      EXPECT_EQ(disk.size(), r.data.size()) << "the old tail stayed";
      EXPECT_TRUE(disk == r.data);
      ExpectServedAsCommitted(r.fid, r.data);
    }

    // the records hold the new sizes and checksums, unflagged
    mEnv.mNode.Stop(SIGTERM);

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ExpectRecordOf(r.fid, r.data, attr_store);
    }
  }

  //! Over a committed file of 6000000 bytes, an ownCloud upload of three
  //! chunks (1024000, 1024000 and 452000 bytes) that declares no total
  //! length, as the exemption header lets a client do: sent in order, in
  //! reverse order, and all three at once. Each chunk is answered 201 and
  //! the file is exactly the 2500000 bytes sent: on the disk, on both
  //! roads, in the manager's last commit and in its record.
  void ChunksWithoutATotal(uint64_t fid_base, bool attr_store)
  {
    const std::string old = kiv::test::Bytes(6000000, 20);
    const size_t sizes[3] = {1024000, 1024000, 452000};
    struct Row {
      const char* name;
      std::vector<int> order; //!< chunks sent whole one after the other
      bool atOnce;            //!< all three requests open, bodies in turns
    };
    const std::vector<Row> rows = {{"in order", {0, 1, 2}, false},
                                   {"last first", {2, 1, 0}, false},
                                   {"at once", {}, true}};
    std::vector<std::pair<uint64_t, std::string>> done;
    uint64_t fid = fid_base;

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ++fid;
      const std::string data = kiv::test::Bytes(2500000, 21 + int(fid % 7));
      ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201)
        << mEnv.mNode.Output();
      const auto keys = [&](int n) {
        return "&oc-chunk-n=" + std::to_string(n) +
               "&oc-chunk-max=3&oc-chunk-uuid=nototal" + std::to_string(fid);
      };
      const auto part = [&](int n) {
        return data.substr(size_t(n) * 1024000, sizes[n]);
      };
      const std::vector<std::string> headers = {
        "OC-Chunked: 1", "dulp-chunked-android-issue-900: 1"};

      for (int n : r.order) {
        EXPECT_EQ(CurlPut(Target(fid, "update", keys(n)), part(n), headers),
                  201)
          << "chunk " << n << "\n" << mEnv.mNode.Output();
      }

      if (r.atOnce) {
        std::vector<std::unique_ptr<Conn>> conns;

        for (int n = 0; n < 3; ++n) {
          conns.push_back(std::make_unique<Conn>(mPort));
          ASSERT_GE(conns.back()->fd, 0);
          std::string req = "PUT " + Target(fid, "update", keys(n)) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: " +
                            std::to_string(sizes[n]) + "\r\n";

          for (const auto& h : headers) {
            req += h + "\r\n";
          }

          ASSERT_TRUE(conns.back()->Send(req + "\r\n"));
        }

        constexpr size_t kPiece = 65536;

        for (size_t at = 0; at < sizes[0]; at += kPiece) {
          for (int n = 0; n < 3; ++n) {
            if (at < sizes[n]) {
              ASSERT_TRUE(conns[n]->Send(
                part(n).substr(at, std::min(kPiece, sizes[n] - at))));
            }
          }
        }

        for (int n = 0; n < 3; ++n) {
          const std::string head = conns[n]->ReadHead();
          EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u)
            << "chunk " << n << ": " << head;
        }
      }

      const std::string disk = kiv::test::Slurp(mEnv.ReplicaPath(fid));
      EXPECT_EQ(disk.size(), data.size()) << "the old tail stayed";
      EXPECT_TRUE(disk == data);
      ExpectServedAsCommitted(fid, data);
      done.emplace_back(fid, data);
    }

    mEnv.mNode.Stop(SIGTERM);

    for (const auto& [f, data] : done) {
      SCOPED_TRACE(f);
      ExpectRecordOf(f, data, attr_store);
    }
  }
  //! Over a committed file of 6000000 bytes, ownCloud uploads of three
  //! chunks (1024000, 1024000 and 452000 bytes), with and without a
  //! declared total, one of whose chunks is sent again once the upload is
  //! complete (a client that did not see its reply): after it, after a
  //! second one, sent at once with the chunk that completes the upload, or
  //! with other bytes. Every chunk is answered 201 and the file stays
  //! readable as exactly the bytes its last commit describes, on both
  //! roads; no mark of an upload under way is left. A whole write over the
  //! file forgets the completed upload: a chunk of it sent after that is a
  //! new upload, which leaves the file refused until all its chunks are in.
  void ChunksSentAgainAfterCompletion(uint64_t fid_base, bool attr_store)
  {
    const std::string old = kiv::test::Bytes(6000000, 30);
    const size_t sizes[3] = {1024000, 1024000, 452000};
    //! one request: a chunk number and the pattern seed of its bytes
    struct Send {
      int n;
      int seed;
    };
    struct Row {
      const char* name;
      std::vector<std::vector<Send>> steps; //!< each step's requests at once
      int finalSeed[3];                     //!< the seed each chunk ends with
      bool wholeWriteThenChunk;             //!< a whole write, then chunk 0
      bool newFile = false; //!< the upload creates the file (create access)
    };
    const std::vector<Row> rows = {
      {"last chunk, then the first, sent again",
       {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{2, 1}}, {{0, 1}}}, {1, 1, 1}, false},
      {"last chunk sent again at once with itself completing the upload",
       {{{0, 1}}, {{1, 1}}, {{2, 1}, {2, 1}}}, {1, 1, 1}, false},
      {"first chunk sent again at once with the completing chunk",
       {{{0, 1}}, {{1, 1}}, {{2, 1}, {0, 1}}}, {1, 1, 1}, false},
      {"middle chunk sent again with other bytes",
       {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{1, 2}}}, {1, 2, 1}, false},
      {"chunk sent again after a whole write",
       {{{0, 1}}, {{1, 1}}, {{2, 1}}}, {1, 1, 1}, true},
      {"new file's upload, its first chunk sent again",
       {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{0, 1}}}, {1, 1, 1}, false, true},
    };
    std::vector<std::pair<uint64_t, std::string>> done;
    uint64_t fid = fid_base;

    for (const bool total : {true, false}) {
      for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) +
                     (total ? ", with a total" : ", without a total"));
        ++fid;
        const auto bytes = [&](int n, int seed) {
          return kiv::test::Bytes(2500000, 40 + seed * 7 + int(fid % 5))
            .substr(size_t(n) * 1024000, sizes[n]);
        };
        const auto keys = [&](int n) {
          return "&oc-chunk-n=" + std::to_string(n) +
                 "&oc-chunk-max=3&oc-chunk-uuid=again" + std::to_string(fid);
        };
        const std::vector<std::string> headers = {
          "OC-Chunked: 1", total ? "OC-Total-Length: 2500000"
                                 : "dulp-chunked-android-issue-900: 1"};
        const std::string access = r.newFile ? "create" : "update";

        if (!r.newFile) {
          ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201)
            << mEnv.mNode.Output();
        }

        for (const auto& step : r.steps) {
          if (step.size() == 1) {
            EXPECT_EQ(CurlPut(Target(fid, access, keys(step[0].n)),
                              bytes(step[0].n, step[0].seed), headers),
                      201)
              << "chunk " << step[0].n << "\n" << mEnv.mNode.Output();
            continue;
          }

          // the requests open together, their bodies sent in turns
          std::vector<std::unique_ptr<Conn>> conns;

          for (const auto& q : step) {
            conns.push_back(std::make_unique<Conn>(mPort));
            ASSERT_GE(conns.back()->fd, 0);
            std::string req = "PUT " + Target(fid, access, keys(q.n)) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: " +
                              std::to_string(sizes[q.n]) + "\r\n";

            for (const auto& h : headers) {
              req += h + "\r\n";
            }

            ASSERT_TRUE(conns.back()->Send(req + "\r\n"));
          }

          constexpr size_t kPiece = 65536;

          for (size_t at = 0; at < sizes[0]; at += kPiece) {
            for (size_t i = 0; i < step.size(); ++i) {
              const size_t len = sizes[step[i].n];

              if (at < len) {
                ASSERT_TRUE(conns[i]->Send(
                  bytes(step[i].n, step[i].seed)
                    .substr(at, std::min(kPiece, len - at))));
              }
            }
          }

          for (size_t i = 0; i < step.size(); ++i) {
            const std::string head = conns[i]->ReadHead();
            EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u)
              << "chunk " << step[i].n << ": " << head << "\n"
              << mEnv.mNode.Output();
          }
        }

        std::string data;

        for (int n = 0; n < 3; ++n) {
          data += bytes(n, r.finalSeed[n]);
        }

        if (r.wholeWriteThenChunk) {
          data = kiv::test::Bytes(3000000, 31);
          ASSERT_EQ(CurlPut(Target(fid, "update"), data), 201)
            << mEnv.mNode.Output();
          // a new upload under the old id: the file is refused until all
          // its chunks are in
          EXPECT_EQ(CurlPut(Target(fid, "update", keys(0)), bytes(0, 3),
                            headers),
                    201)
            << mEnv.mNode.Output();
          EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
          EXPECT_FALSE(XrdClReads(fid));
          continue;
        }

        const std::string disk = kiv::test::Slurp(mEnv.ReplicaPath(fid));
        EXPECT_EQ(disk.size(), data.size());
        EXPECT_TRUE(disk == data);
        ExpectServedAsCommitted(fid, data);
        done.emplace_back(fid, data);
      }
    }

    mEnv.mNode.Stop(SIGTERM);

    for (const auto& [f, data] : done) {
      SCOPED_TRACE(f);
      ExpectRecordOf(f, data, attr_store);
    }
  }

  //! ownCloud chunks without a total whose length is not 1024000 and that
  //! are not the last one: over a committed file of 6000000 bytes each is
  //! refused (400) as soon as its head is in, and the file stays as it was
  //! (its bytes, its attributes, no upload mark, no query to the manager,
  //! served whole on both roads, its record unflagged). Then, within an
  //! upload whose first chunk is stored, a second chunk of 3334 bytes is
  //! refused and changes nothing of the upload, which completes with its
  //! chunks sent as they should be.
  void ChunksWithoutATotalThatDoNotFit(uint64_t fid_base)
  {
    const std::string old = kiv::test::Bytes(6000000, 30);
    const uint64_t fid = fid_base + 1;
    ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201) << mEnv.mNode.Output();
    const std::string path = mEnv.ReplicaPath(fid);
    const auto attrs = AttrsOf(path);
    const std::string exempt = "dulp-chunked-android-issue-900: 1\r\n";

    //! Send the head of a chunk and read the reply's head; the body is
    //! never sent
    const auto refused = [&](uint64_t f, const std::string& keys,
                             const std::string& head) {
      Conn c(mPort);
      EXPECT_GE(c.fd, 0);
      EXPECT_TRUE(c.Send("PUT " + Target(f, "update", keys) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nOC-Chunked: 1\r\n" +
                         head + "\r\n"));
      return c.ReadHead();
    };
    struct Row {
      const char* what;
      std::string keys;
      std::string head;
    };
    const std::string uuid = "&oc-chunk-max=3&oc-chunk-uuid=unfit";
    const std::vector<Row> rows = {
      {"first chunk of 800000 bytes", "&oc-chunk-n=0" + uuid,
       exempt + "Content-Length: 800000\r\n"},
      {"second chunk of 800000 bytes", "&oc-chunk-n=1" + uuid,
       exempt + "Content-Length: 800000\r\n"},
      {"first chunk of 800000 bytes, a total of 0", "&oc-chunk-n=0" + uuid,
       "OC-Total-Length: 0\r\nContent-Length: 800000\r\n"},
      {"first chunk of 800000 bytes, an empty total", "&oc-chunk-n=0" + uuid,
       "OC-Total-Length:\r\nContent-Length: 800000\r\n"},
      {"first chunk without a length", "&oc-chunk-n=0" + uuid,
       exempt + "Transfer-Encoding: chunked\r\n"},
    };

    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      const auto queries = QueriesAbout(fid);
      const std::string head = refused(fid, r.keys, r.head);
      EXPECT_EQ(head.rfind("HTTP/1.1 400", 0), 0u) << head;
      EXPECT_EQ(QueriesAbout(fid), queries);
      EXPECT_TRUE(kiv::test::Slurp(path) == old);
      EXPECT_EQ(AttrsOf(path), attrs);
      EXPECT_EQ(AttrsOf(path).count("user.kiv.chunkupload"), 0u);
    }

    EXPECT_EQ(CommitsOf(fid).size(), 1u) << mEnv.mMgm.Queries();
    const Served s = ReadBothRoads(fid);
    EXPECT_TRUE(s.xrootd == std::optional<std::string>(old))
      << (s.xrootd ? std::to_string(s.xrootd->size()) : "refused");
    EXPECT_TRUE(s.http == std::optional<std::string>(old))
      << (s.http ? std::to_string(s.http->size()) : "refused");

    // an upload under way: its first chunk is stored
    const uint64_t up = fid_base + 2;
    ASSERT_EQ(CurlPut(Target(up, "create"), old), 201) << mEnv.mNode.Output();
    const std::string data = kiv::test::Bytes(2500000, 31);
    const auto keys = [&](int n) {
      return "&oc-chunk-n=" + std::to_string(n) +
             "&oc-chunk-max=3&oc-chunk-uuid=underway";
    };
    const std::vector<std::string> headers = {
      "OC-Chunked: 1", "dulp-chunked-android-issue-900: 1"};
    ASSERT_EQ(
      CurlPut(Target(up, "update", keys(0)), data.substr(0, 1024000), headers),
      201)
      << mEnv.mNode.Output();
    const std::string upPath = mEnv.ReplicaPath(up);
    const std::string bytes = kiv::test::Slurp(upPath);
    const auto upAttrs = AttrsOf(upPath);
    ASSERT_EQ(upAttrs.count("user.kiv.chunkupload"), 1u);
    const size_t commits = CommitsOf(up).size();
    const auto queries = QueriesAbout(up);
    const std::string head =
      refused(up, keys(1), exempt + "Content-Length: 3334\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 400", 0), 0u) << head;
    EXPECT_EQ(QueriesAbout(up), queries);
    EXPECT_TRUE(kiv::test::Slurp(upPath) == bytes);
    EXPECT_EQ(AttrsOf(upPath), upAttrs);
    EXPECT_EQ(CommitsOf(up).size(), commits);

    // the upload goes on from where it stood
    EXPECT_EQ(CurlPut(Target(up, "update", keys(1)),
                      data.substr(1024000, 1024000), headers),
              201);
    EXPECT_EQ(
      CurlPut(Target(up, "update", keys(2)), data.substr(2048000), headers),
      201);
    EXPECT_TRUE(kiv::test::Slurp(upPath) == data);
    const Served done = ReadBothRoads(up);
    EXPECT_TRUE(done.http == std::optional<std::string>(data))
      << (done.http ? std::to_string(done.http->size()) : "refused");
    const auto last = CommitsOf(up);
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find(
                "&mgm.size=2500000&mgm.checksum=" + AdlerHex(data) + "&"),
              std::string::npos)
      << last.back();

    mEnv.mNode.Stop(SIGTERM);
    ExpectRecordOf(fid, old, false);
    ExpectRecordOf(up, data, false);
  }
};

class PiecesOverALongerFileAttrStore : public PiecesOverALongerFile {
protected:
  void SetUp() override
  {
    mEnv.mNode.AddConfigLine("fstofs.filemd_handler attr");
    StartNode();
  }
};

} // namespace

TEST_F(PiecesOverALongerFile, CommitExactlyTheDeclaredLength)
{
  ShorterUploadsInPieces(0x1b00, false);
}

TEST_F(PiecesOverALongerFileAttrStore, CommitExactlyTheDeclaredLength)
{
  ShorterUploadsInPieces(0x1b10, true);
}

TEST_F(PiecesOverALongerFile, ChunksWithoutATotalCommitExactlyTheirBytes)
{
  ChunksWithoutATotal(0x1b20, false);
}

TEST_F(PiecesOverALongerFileAttrStore,
       ChunksWithoutATotalCommitExactlyTheirBytes)
{
  ChunksWithoutATotal(0x1b30, true);
}

// A new file's upload in chunks cut by a crash of the node leaves its mark
// on the replica file, the creation never committed; a ranged upload that
// then sends the file, in one piece or in two, is committed and read as its
// own bytes on both roads: its commit takes the other upload's mark away
TEST_F(HttpUploadSafety, RangedUploadOverChunksCutByACrashIsServed)
{
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, size_t>> pieces; //!< first byte, length
  };
  const std::vector<Row> rows = {{"one piece", {{0, 12288}}},
                                 {"two pieces", {{0, 8192}, {8192, 4096}}}};
  uint64_t fid = 0x1b80;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ++fid;
    const std::string data = kiv::test::Bytes(12288, 51 + int(fid % 5));
    {
      Conn c(mPort);
      ASSERT_GE(c.fd, 0);
      const size_t stored = Count(mEnv.mNode.Output(), kStored);
      ASSERT_TRUE(c.Send(
        "PUT " +
        Target(fid, "create",
               "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=cut") +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
        "OC-Chunked: 1\r\nOC-Total-Length: 2000\r\n\r\n" +
        std::string(400, 'a')));
      ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
      ASSERT_EQ(mEnv.CrashAndRestart([] {}), "") << mEnv.mNode.Output();
    }
    char buf[256];
    ASSERT_GT(getxattr(mEnv.ReplicaPath(fid).c_str(), "user.kiv.chunkupload",
                       buf, sizeof(buf)),
              0);

    for (const auto& [at, len] : r.pieces) {
      const std::string range = "X-Upload-Range: bytes=" + std::to_string(at) +
                                "-" + std::to_string(at + len - 1);
      EXPECT_EQ(CurlPut(Target(fid, "create"), data.substr(at, len),
                        {range, "X-Upload-Totalsize: 12288"}),
                201)
        << mEnv.mNode.Output();
    }

    ExpectServedAsCommitted(fid, data);
  }
}

TEST_F(PiecesOverALongerFile, ChunksSentAgainAfterCompletionKeepTheFile)
{
  ChunksSentAgainAfterCompletion(0x1b40, false);
}

TEST_F(PiecesOverALongerFileAttrStore,
       ChunksSentAgainAfterCompletionKeepTheFile)
{
  ChunksSentAgainAfterCompletion(0x1b60, true);
}

TEST_F(PiecesOverALongerFile, ChunksWithoutATotalThatDoNotFitAreRefused)
{
  ChunksWithoutATotalThatDoNotFit(0x1b40);
}

// A new file's creation cut by a crash of the node after its replica file
// was made and before its record was stored on it (the attribute store
// keeps the record on the replica file; the node stores it right after the
// file is made): the bytes are no file and the manager does not know it.
// Every read is refused on both roads, every time (no record is made from
// the disk alone), and the client's retry as a new file (xrdcp without -f)
// commits exactly its own bytes.
TEST_F(HttpUploadSafetyAttrStore, CreationCutBeforeItsRecordIsNeverServed)
{
  const uint64_t fid = 0x1c01;
  const std::string path = mEnv.ReplicaPath(fid);
  {
    // the first piece of a ranged upload of a new file, cut by the crash
    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    const size_t stored = Count(mEnv.mNode.Output(), kStored);
    ASSERT_TRUE(c.Send("PUT " + Target(fid, "create") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: 1000\r\n"
                       "X-Upload-Range: bytes=0-999\r\n"
                       "X-Upload-Totalsize: 3000\r\n\r\n" +
                       std::string(400, 'a')));
    ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
    ASSERT_EQ(mEnv.CrashAndRestart([&] {
      // as a node that died before it stored the record on the new file
      ASSERT_EQ(removexattr(path.c_str(), "user.kiv.fmd"), 0);
    }), "") << mEnv.mNode.Output();
  }
  ASSERT_TRUE(std::filesystem::exists(path));

  for (int read = 1; read <= 3; ++read) {
    SCOPED_TRACE(read);
    EXPECT_FALSE(XrdClReads(fid));
    const Served s = ReadBothRoads(fid);
    EXPECT_FALSE(s.xrootd.has_value());
    EXPECT_FALSE(s.http.has_value());
    // no record made from the disk
    char v[8];
    EXPECT_LT(getxattr(path.c_str(), "user.kiv.fmd", v, sizeof(v)), 0);
  }

  // the client's retry, as xrdcp sends a new file
  const std::string retry = kiv::test::Bytes(100, 7);
  const std::string local = mEnv.mScratch + "/retry";
  std::ofstream(local, std::ios::binary) << retry;
  std::string out;
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"xrdcp", "-s", local, mEnv.Url(fid, mEnv.Cap(fid, "create"))},
              &out), 0) << out << mEnv.mNode.Output();
  EXPECT_TRUE(kiv::test::Slurp(path) == retry);
  const Served s = ReadBothRoads(fid);
  EXPECT_TRUE(s.xrootd == std::optional<std::string>(retry));
  EXPECT_TRUE(s.http == std::optional<std::string>(retry));
  ExpectCommittedOnce(fid, retry);
}

// A new file in two chunks: while the commit of the chunk that completes
// it waits for the manager, its first chunk is sent again with other bytes
// (a client that did not see its reply). The open of that chunk read the
// replica flagged to the upload; the completing commit clears the flag
// meanwhile. The chunk is the upload sent again: answered 201, and the file
// is served as the bytes of its last commit.
TEST_F(HttpUploadSafety, ChunkSentAgainWhileTheCompletingCommitWaitsIsStored)
{
  const uint64_t fid = 0x1d02;
  char key[40];
  snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
  // the first chunk's commit is answered, the completing commit is held
  // until the file "commit.release" appears
  mEnv.mMgm.Rules(std::string("commit ") + key + " once empty\n" +
                  "commit " + key + " hold commit.release empty\n");
  auto request = [&](int n, char c) {
    return "PUT " +
           Target(fid, "create",
                  "&oc-chunk-n=" + std::to_string(n) +
                  "&oc-chunk-max=2&oc-chunk-uuid=again") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
           "OC-Chunked: 1\r\nOC-Total-Length: 2000\r\n\r\n" +
           std::string(1000, c);
  };
  Conn first(mPort), completing(mPort);
  ASSERT_TRUE(first.Send(request(0, 'a')));
  const std::string firstHead = first.ReadHead();
  ASSERT_EQ(firstHead.rfind("HTTP/1.1 201", 0), 0u) << firstHead;
  ASSERT_TRUE(completing.Send(request(1, 'b')));

  ASSERT_EQ(WaitForCommits(fid, 2), 2u)
    << mEnv.mMgm.Queries() << mEnv.mNode.Output();
  // the chunk sent again opens while the completing commit waits; its
  // connection is made now, so that a gateway thread that is not the one
  // waiting for the manager takes it
  const std::string opening = "func=OpenSteps";
  const size_t opens = Count(mEnv.mNode.Output(), opening);
  Conn again(mPort);
  ASSERT_TRUE(again.Send(request(0, 'c')));
  ASSERT_TRUE(WaitForCount(opening, opens)) << mEnv.mNode.Output();
  mEnv.mMgm.PutFile("commit.release", "");
  const std::string completed = completing.ReadHead();
  EXPECT_EQ(completed.rfind("HTTP/1.1 201", 0), 0u) << completed;
  const std::string sentAgain = again.ReadHead();
  EXPECT_EQ(sentAgain.rfind("HTTP/1.1 201", 0), 0u)
    << sentAgain << mEnv.mNode.Output();
  ExpectServedAsCommitted(fid, std::string(1000, 'c') + std::string(1000, 'b'));
}

// Chunks of a completed upload sent again at once: one reads the bytes for
// its checksum, then another one changes them, and both commits wait for a
// third one's commit, held by the manager. Whichever of the two commits goes
// first, each of them describes the bytes the replica holds at its commit
// (a commit made from the bytes read before the other chunk's change, sent
// after that chunk's commit, left a record whose checksum no byte matched:
// the replica was flagged and refused).
TEST_F(HttpUploadSafety, ChunksSentAgainAtOnceCommitTheBytesTheReplicaHolds)
{
  const uint64_t fid = 0x1d10;
  char key[40];
  snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
  // the upload's two commits are answered, the next one is held
  mEnv.mMgm.Rules(std::string("commit ") + key + " once empty first\n" +
                  "commit " + key + " once empty second\n" +
                  "commit " + key + " hold commit.release empty\n");
  const std::string scanned =
    "msg=\"rescanned checksum over the data extents\"";
  const std::string marked = "msg=\"replica marked before its bytes change\"";
  auto head = [&](int n) {
    return "PUT " +
           Target(fid, "create",
                  "&oc-chunk-n=" + std::to_string(n) +
                  "&oc-chunk-max=2&oc-chunk-uuid=atonce") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
           "OC-Chunked: 1\r\nOC-Total-Length: 2000\r\n\r\n";
  };

  for (const auto& [n, c] : {std::pair{0, 'a'}, std::pair{1, 'b'}}) {
    Conn conn(mPort);
    ASSERT_TRUE(conn.Send(head(n) + std::string(1000, c)));
    const std::string reply = conn.ReadHead();
    ASSERT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  }

  ASSERT_EQ(WaitForCommits(fid, 2), 2u) << mEnv.mMgm.Queries();
  // A gateway thread serves the connections it took: the one whose commit
  // is held keeps its thread, and the one waiting for the mark lock too.
  // Each chunk goes on a connection of its own thread, known by the open
  // of a HEAD sent on it first.
  const std::string path = "path=/kiv/test/f" + std::to_string(fid) + " ";
  auto lastOpenThread = [&] {
    std::istringstream lines(mEnv.mNode.Output());
    std::string tid;

    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(" tid=");

      if (line.find("func=OpenSteps") != std::string::npos &&
          line.find(path) != std::string::npos && at != std::string::npos) {
        tid = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
      }
    }

    return tid;
  };
  std::vector<std::unique_ptr<Conn>> pool;
  std::vector<Conn*> apart;
  std::set<std::string> threads;

  for (int i = 0; i < 32; ++i) {
    pool.push_back(std::make_unique<Conn>(mPort));
  }

  for (auto& conn : pool) {
    const size_t opens = Count(mEnv.mNode.Output(), "func=OpenSteps");
    ASSERT_TRUE(conn->Send("HEAD " + Target(fid, "read") +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string reply = conn->ReadHead();
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    ASSERT_TRUE(WaitForCount("func=OpenSteps", opens));

    if (threads.insert(lastOpenThread()).second) {
      apart.push_back(conn.get());
    }

    if (apart.size() == 3) {
      break;
    }
  }

  ASSERT_EQ(apart.size(), 3u) << "threads of 32 connections: " << threads.size();
  Conn& y = *apart[0];
  Conn& z = *apart[1];
  Conn& w = *apart[2];
  // two chunks sent again begin: half of their bytes each, the replica
  // marked by each
  size_t marks = Count(mEnv.mNode.Output(), marked);
  ASSERT_TRUE(y.Send(head(0) + std::string(500, 'y')));
  ASSERT_TRUE(WaitForCount(marked, marks)) << mEnv.mNode.Output();
  marks = Count(mEnv.mNode.Output(), marked);
  ASSERT_TRUE(z.Send(head(1) + std::string(500, 'z')));
  ASSERT_TRUE(WaitForCount(marked, marks)) << mEnv.mNode.Output();
  // a third one, whole: its commit waits for the manager, under the
  // replica's mark lock
  ASSERT_TRUE(w.Send(head(0) + std::string(1000, 'w')));
  ASSERT_EQ(WaitForCommits(fid, 3), 3u)
    << mEnv.mMgm.Queries() << mEnv.mNode.Output();
  // the first reads the bytes for its checksum and waits for the lock;
  // then the second changes them and waits as well
  size_t scans = Count(mEnv.mNode.Output(), scanned);
  ASSERT_TRUE(y.Send(std::string(500, 'y')));
  ASSERT_TRUE(WaitForCount(scanned, scans + 1)) << mEnv.mNode.Output();
  scans = Count(mEnv.mNode.Output(), scanned);
  ASSERT_TRUE(z.Send(std::string(500, 'z')));
  ASSERT_TRUE(WaitForCount(scanned, scans + 1)) << mEnv.mNode.Output();
  mEnv.mMgm.PutFile("commit.release", "");

  for (Conn* conn : {&w, &y, &z}) {
    const std::string reply = conn->ReadHead();
    EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u)
      << reply << mEnv.mNode.Output();
  }

  pool.clear();
  // the first chunk sent again wrote its first half before the whole one,
  // its second half after it
  const std::string now = std::string(500, 'w') + std::string(500, 'y') +
                          std::string(1000, 'z');
  const auto all = CommitsOf(fid);
  ASSERT_EQ(all.size(), 5u) << mEnv.mMgm.Queries();

  for (size_t i = 3; i < all.size(); ++i) {
    EXPECT_NE(all[i].find("&mgm.size=2000&mgm.checksum=" + AdlerHex(now) +
                          "&"),
              std::string::npos)
      << "commit " << i << ": " << all[i] << "\n" << mEnv.mNode.Output();
  }

  ExpectServedAsCommitted(fid, now);
}

// Two chunks of a new file at once: the second marks the file, the first
// completes it. A node killed while the manager has not yet answered the
// completing commit leaves the replica refused to readers and counted as
// damaged (its record flagged like its file), never refused and uncounted.
TEST_F(HttpUploadSafety, CompletingChunkCutBeforeTheManagerAnsweredStaysCounted)
{
  const uint64_t fid = 0x1d01;
  char key[40];
  snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) fid);
  // the part the marking chunk commits is answered, the completing commit
  // is held until the file "commit.release" appears
  mEnv.mMgm.Rules(std::string("commit ") + key + " once empty\n" +
                  "commit " + key + " hold commit.release empty\n");
  ASSERT_TRUE(mEnv.mNode.Broker().hset(
    "/config/testinst/node/" + mEnv.mHostPort, "publish.interval", "2"));
  auto head = [&](int n) {
    return "PUT " +
           Target(fid, "create",
                  "&oc-chunk-n=" + std::to_string(n) +
                  "&oc-chunk-max=2&oc-chunk-uuid=held") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
           "OC-Chunked: 1\r\nOC-Total-Length: 2000\r\n\r\n";
  };
  Conn first(mPort), second(mPort);
  const size_t stored = Count(mEnv.mNode.Output(), kStored);
  ASSERT_TRUE(first.Send(head(0) + std::string(400, 'a')));
  ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
  // the second chunk, whole: it marks the file, commits its part, is done
  ASSERT_TRUE(second.Send(head(1) + std::string(1000, 'b')));
  const std::string done = second.ReadHead();
  ASSERT_EQ(done.rfind("HTTP/1.1 201", 0), 0u) << done << mEnv.mNode.Output();
  ASSERT_EQ(CommitsOf(fid).size(), 1u) << mEnv.mMgm.Queries();
  // the rest of the first chunk completes the file; its commit is held
  ASSERT_TRUE(first.Send(std::string(600, 'a')));

  ASSERT_EQ(WaitForCommits(fid, 2), 2u)
    << mEnv.mMgm.Queries() << mEnv.mNode.Output();
  ASSERT_EQ(mEnv.CrashAndRestart(), "") << mEnv.mNode.Output();
  mEnv.mMgm.PutFile("commit.release", "");

  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    const Served s = ReadBothRoads(fid);
    EXPECT_FALSE(s.xrootd.has_value());
    EXPECT_FALSE(s.http.has_value());
  }

  EXPECT_EQ(CountedAfterNow(), "1") << mEnv.mNode.Output();
  const auto rec = StoredRecord(fid);
  ASSERT_TRUE(rec.first);
  EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1u);
}
