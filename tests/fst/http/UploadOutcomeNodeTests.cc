// Every upload ends as its client was told, on a real node: an ownCloud
// upload whose chunk is empty, or whose last chunk is longer than the
// others, completes and commits exactly its chunks' bytes; a chunk that
// cannot take its place in its upload (a size other than the size the
// upload's chunks have, a last chunk that does not end the declared total,
// a chunk past it) is refused before the open and changes nothing; a chunk whose bytes end beyond the largest file the file
// system holds is refused before the file is marked; a chunk without an
// upload id after a completed upload starts a new upload; a creation whose
// commit the manager never answered (the node killed while the manager
// held it) is served after the restart only where the manager lists it
// with its bytes, and its client may send it again.
#include "tests/fst/http/AwsChunkedFrame.hh"
#include "tests/fst/http/UploadSafetyFixture.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdCl/XrdClFile.hh>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace upload_outcome {

using kiv::test::AdlerHex;
using kiv::test::AttrsOf;
using kiv::test::Conn;
using kiv::test::Served;

//! The headers of an ownCloud chunk declaring total ("" for none: the
//! exemption header instead)
std::vector<std::string> ChunkHeaders(const std::string& total)
{
  if (total.empty()) {
    return {"OC-Chunked: 1", "dulp-chunked-android-issue-900: 1"};
  }

  return {"OC-Chunked: 1", "OC-Total-Length: " + total};
}

//! The query keys of chunk n of m of upload uuid ("" for none)
std::string ChunkKeys(int n, int m, const std::string& uuid)
{
  return "&oc-chunk-n=" + std::to_string(n) +
         "&oc-chunk-max=" + std::to_string(m) +
         (uuid.empty() ? std::string() : "&oc-chunk-uuid=" + uuid);
}

class UploadOutcome : public kiv::test::HttpUploadSafety {
protected:
  //! The status line of the reply to a request's head alone (the body is
  //! never sent): a refusal made before the body
  std::string HeadOnlyReply(const std::string& target,
                            const std::vector<std::string>& headers,
                            size_t length)
  {
    Conn c(mPort);
    EXPECT_GE(c.fd, 0);
    std::string req = "PUT " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(length) + "\r\n";

    for (const auto& h : headers) {
      req += h + "\r\n";
    }

    EXPECT_TRUE(c.Send(req + "\r\n"));
    const std::string head = c.ReadHead();
    return head.substr(0, head.find("\r\n"));
  }

  //! Both roads serve fid as exactly data
  void ExpectServed(uint64_t fid, const std::string& data)
  {
    const Served s = ReadBothRoads(fid);
    EXPECT_TRUE(s.xrootd == std::optional<std::string>(data))
      << (s.xrootd ? std::to_string(s.xrootd->size()) : "refused");
    EXPECT_TRUE(s.http == std::optional<std::string>(data))
      << (s.http ? std::to_string(s.http->size()) : "refused");
  }

  //! No road serves fid
  void ExpectRefused(uint64_t fid)
  {
    const Served s = ReadBothRoads(fid);
    EXPECT_FALSE(s.xrootd.has_value()) << s.xrootd->size() << " bytes";
    EXPECT_FALSE(s.http.has_value()) << s.http->size() << " bytes";
  }

  //! One ownCloud upload of a test table: the sizes of its chunks (the last
  //! one is written at the total minus its length), the headers they send
  //! and the order they come in
  struct ChunkedUpload {
    const char* name;
    bool existing;             //!< over a committed file (longer than it)
    std::vector<size_t> sizes; //!< of chunks 0 .. count - 1
    std::string total;         //!< "OC-Total-Length", "" for the exemption
    std::vector<int> order;    //!< chunks sent one after the other
    bool atOnce = false;       //!< every chunk at once instead
    std::string uuid = "u";
  };

  //! Every upload of rows completes: each chunk is answered 201, the file
  //! is exactly the chunks' bytes on the replica, on both roads, in the
  //! manager's last commit and in its record (the node stopped), and no
  //! mark of an upload under way is left
  void UploadsComplete(uint64_t fid_base, bool attr_store,
                       const std::vector<ChunkedUpload>& rows)
  {
    const std::string old = kiv::test::Bytes(1500000, 42);
    std::vector<std::pair<uint64_t, std::string>> done;
    uint64_t fid = fid_base;

    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ++fid;
      size_t length = 0;

      for (size_t size : r.sizes) {
        length += size;
      }

      const std::string data = kiv::test::Bytes(length, int(fid % 251));
      const int chunks = static_cast<int>(r.sizes.size());

      if (r.existing) {
        ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201)
          << mEnv.mNode.Output();
      }

      const std::string access = r.existing ? "update" : "create";
      const auto body = [&](int n) {
        size_t from = 0;

        for (int k = 0; k < n; ++k) {
          from += r.sizes[k];
        }

        return data.substr(from, r.sizes[n]);
      };

      for (int n : r.order) {
        EXPECT_EQ(CurlPut(Target(fid, access, ChunkKeys(n, chunks, r.uuid)),
                          body(n), ChunkHeaders(r.total)),
                  201)
          << "chunk " << n << "\n" << mEnv.mNode.Output();
      }

      if (r.atOnce) {
        std::vector<std::unique_ptr<Conn>> conns;

        for (int n = 0; n < chunks; ++n) {
          conns.push_back(std::make_unique<Conn>(mPort));
          std::string req =
            "PUT " + Target(fid, access, ChunkKeys(n, chunks, r.uuid)) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(body(n).size()) + "\r\n";

          for (const auto& h : ChunkHeaders(r.total)) {
            req += h + "\r\n";
          }

          // the heads first, then the bodies: every request is open
          ASSERT_TRUE(conns.back()->Send(req + "\r\n"));
        }

        for (int n = 0; n < chunks; ++n) {
          ASSERT_TRUE(conns[n]->Send(body(n)));
        }

        for (int n = 0; n < chunks; ++n) {
          const std::string head = conns[n]->ReadHead();
          EXPECT_EQ(head.rfind("HTTP/1.1 201", 0), 0u)
            << "chunk " << n << ": " << head;
        }
      }

      EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == data)
        << "the replica holds "
        << std::filesystem::file_size(mEnv.ReplicaPath(fid)) << " bytes";
      ExpectServedAsCommitted(fid, data);
      done.emplace_back(fid, data);
    }

    mEnv.mNode.Stop(SIGTERM);

    for (const auto& [f, data] : done) {
      SCOPED_TRACE(f);
      ExpectRecordOf(f, data, attr_store);
    }
  }

  //! An ownCloud upload of 1024000 bytes in two chunks whose last one is
  //! empty, or of an empty file in one empty chunk, in every order, with
  //! and without a declared total, over a committed file and as a new one,
  //! the empty chunk sent again after completion
  void EmptyChunks(uint64_t fid_base, bool attr_store)
  {
    const std::vector<size_t> two = {1024000, 0};
    const std::vector<size_t> one = {0};
    UploadsComplete(
      fid_base, attr_store,
      {
        {"with a total, new file", false, two, "1024000", {0, 1}},
        {"with a total, committed file", true, two, "1024000", {0, 1}},
        {"without a total, new file", false, two, "", {0, 1}},
        {"without a total, committed file", true, two, "", {0, 1}},
        {"the empty chunk first, with a total", true, two, "1024000", {1, 0}},
        {"the empty chunk first, without a total, new file", false, two, "",
         {1, 0}},
        {"at once, with a total", true, two, "1024000", {}, true},
        {"the empty chunk sent again after completion", true, two, "1024000",
         {0, 1, 1}},
        {"without an upload id", true, two, "1024000", {0, 1}, false, ""},
        {"one empty chunk over a committed file", true, one, "", {0}},
        {"one empty chunk, a total of 0", true, one, "0", {0}},
        {"one empty chunk, new file", false, one, "", {0}},
      });
  }

  //! Uploads whose last chunk is longer than the chunks before it (the
  //! remainder folded into it), or whose chunks before the last are empty:
  //! in order, the last first, all at once, over a committed file, the last
  //! chunk sent again after completion
  void LongerLastChunks(uint64_t fid_base, bool attr_store)
  {
    const std::vector<size_t> thirds = {1000, 1000, 3000};
    const std::vector<size_t> pair = {65536, 1048576};
    const std::vector<size_t> empty = {0, 2500};
    UploadsComplete(
      fid_base, attr_store,
      {
        {"1000, 1000, 3000 in order, new file", false, thirds, "5000",
         {0, 1, 2}},
        {"1000, 1000, 3000 the last first, committed file", true, thirds,
         "5000", {2, 0, 1}},
        {"1000, 1000, 3000 at once, committed file", true, thirds, "5000", {},
         true},
        {"1000, 1000, 3000 the last sent again after completion", true,
         thirds, "5000", {0, 1, 2, 2}},
        {"1000, 1000, 3000 the first sent again after completion", false,
         thirds, "5000", {1, 2, 0, 0}},
        {"65536, 1048576 in order, committed file", true, pair, "1114112",
         {0, 1}},
        {"65536, 1048576 the last first, new file", false, pair, "1114112",
         {1, 0}},
        {"65536, 1048576 at once, new file", false, pair, "1114112", {},
         true},
        {"an empty chunk, then 2500, new file", false, empty, "2500", {0, 1}},
        {"an empty chunk, then 2500, the last first, committed file", true,
         empty, "2500", {1, 0}},
        {"an empty chunk, then 2500, at once", true, empty, "2500", {}, true},
      });
  }

  //! What a refusal must leave of fid: its replica's bytes and attributes
  //! (the mark of its upload among them), and the manager's queries about
  //! it
  struct Untouched {
    std::string bytes;
    std::map<std::string, std::string> attrs;
    std::vector<std::string> queries;
  };

  Untouched Snapshot(uint64_t fid)
  {
    return {kiv::test::Slurp(mEnv.ReplicaPath(fid)),
            AttrsOf(mEnv.ReplicaPath(fid)), QueriesAbout(fid)};
  }

  void ExpectUntouched(uint64_t fid, const Untouched& before)
  {
    // (a file grown to the largest size is not read whole)
    const auto size = std::filesystem::file_size(mEnv.ReplicaPath(fid));
    EXPECT_EQ(size, before.bytes.size());
    EXPECT_TRUE(size != before.bytes.size() ||
                kiv::test::Slurp(mEnv.ReplicaPath(fid)) == before.bytes);
    EXPECT_EQ(AttrsOf(mEnv.ReplicaPath(fid)), before.attrs);
    EXPECT_EQ(QueriesAbout(fid), before.queries);
  }
};

class UploadOutcomeAttrStore : public UploadOutcome {
protected:
  void SetUp() override
  {
    mEnv.mNode.AddConfigLine("fstofs.filemd_handler attr");
    StartNode();
  }
};

//! How a creation reaches the node
enum class CreationRoad { kXrdcp, kGatewayPut, kXrdCl };

const char* CreationRoadName(CreationRoad r)
{
  switch (r) {
  case CreationRoad::kXrdcp: return "xrdcp";
  case CreationRoad::kGatewayPut: return "gateway PUT";
  case CreationRoad::kXrdCl: return "XrdCl";
  }

  return "?";
}

//! A creation whose client runs in the background: a program (xrdcp,
//! curl) or an XrdCl file in a thread. Its outcome once it ended: whether
//! the client saw success, and what it said.
class BackgroundCreation {
public:
  BackgroundCreation(CreationRoad road, const std::string& url,
                     const std::string& local, const std::string& data)
    : mRoad(road)
  {
    if (road == CreationRoad::kXrdCl) {
      mThread = std::thread([this, url, data] {
        XrdCl::File f;
        XrdCl::XRootDStatus st =
          f.Open(url, XrdCl::OpenFlags::New | XrdCl::OpenFlags::Write);

        if (st.IsOK()) {
          st = f.Write(0, static_cast<uint32_t>(data.size()), data.data());
        }

        if (st.IsOK()) {
          st = f.Close(120);
        }

        mOk = st.IsOK();
        mSaid = st.ToStr();
      });
      return;
    }

    std::vector<std::string> args =
      road == CreationRoad::kXrdcp
        ? std::vector<std::string>{"xrdcp", "-s", local, url}
        : std::vector<std::string>{"curl", "-sS", "-o", "/dev/null", "-w",
                                   "%{http_code}", "-T", local, url};
    mThread = std::thread([this, args] {
      std::string out;
      const int rc = kiv::test::DataRoadNode::RunCmd(args, &out);
      mSaid = out;
      mOk = mRoad == CreationRoad::kXrdcp ? rc == 0
                                          : out.find("201") == 0;
    });
  }

  ~BackgroundCreation() { Wait(); }

  void Wait()
  {
    if (mThread.joinable()) {
      mThread.join();
    }
  }

  bool Ok() const { return mOk; }
  const std::string& Said() const { return mSaid; }

private:
  CreationRoad mRoad;
  std::thread mThread;
  bool mOk = false;
  std::string mSaid;
};

class HeldCreation : public UploadOutcome {
protected:
  void SetUp() override
  {
    // each commit on a connection of its own, as a busy node sends them:
    // the manager holds them all at once
    mEnv.mNode.SetEnv("KIV_FST_CALL_MANAGER_XRD_POOL", "1");
    StartNode();
  }

  static void SetUpTestSuite()
  {
    // a client of the killed node fails at once, as its user's would, and
    // does not wait for it to come back
    auto* env = XrdCl::DefaultEnv::GetEnv();
    env->PutInt("ConnectionRetry", 1);
    env->PutInt("StreamErrorWindow", 0);
  }

  //! For each road of a creation, files whose commit the manager holds
  //! when the node is killed: after the restart the manager does not list
  //! one (refused on both roads as having no record, every time, nothing
  //! flagged or dropped; the client's retry as a new file, xrdcp without
  //! -f, commits its own bytes), lists another with exactly its bytes
  //! (served on both roads, its record no longer pending), or lists a
  //! third with other bytes (refused)
  void KilledWhileTheManagerHoldsTheCommit(uint64_t fid_base, bool attr_store)
  {
    enum class Listed { kNot, kSame, kOther };
    struct Row {
      CreationRoad road;
      Listed listed;
    };
    std::vector<Row> rows;

    for (CreationRoad road : {CreationRoad::kXrdcp, CreationRoad::kGatewayPut,
                              CreationRoad::kXrdCl}) {
      for (Listed l : {Listed::kNot, Listed::kSame, Listed::kOther}) {
        rows.push_back({road, l});
      }
    }

    std::string rules;

    for (size_t i = 0; i < rows.size(); ++i) {
      char key[48];
      snprintf(key, sizeof(key), "mgm.fid=%llx&",
               (unsigned long long) (fid_base + i));
      rules += std::string("commit ") + key + " hold commit.release empty\n";
    }

    mEnv.mMgm.Rules(rules);
    std::vector<std::string> data;
    std::vector<std::unique_ptr<BackgroundCreation>> clients;
    // the held queries are answered at the latest when the test ends, so
    // that every client ends (before the clients are waited for)
    struct Release {
      kiv::test::MgmPeer& mgm;
      ~Release() { mgm.PutFile("commit.release", ""); }
    } release{mEnv.mMgm};

    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t fid = fid_base + i;
      data.push_back(kiv::test::Bytes(5000 + i * 700, int(i) + 60));
      const std::string local = mEnv.mScratch + "/new" + std::to_string(i);
      std::ofstream(local, std::ios::binary) << data.back();
      std::string url = rows[i].road == CreationRoad::kGatewayPut
                          ? HttpUrl(Target(fid, "create"))
                          : mEnv.Url(fid, mEnv.Cap(fid, "create"));

      // the server answers the requests of one connection in turn: each
      // XrdCl file goes on a connection of its own (a user name of its own)
      if (rows[i].road == CreationRoad::kXrdCl) {
        url.insert(strlen("root://"), "u" + std::to_string(i) + "@");
      }
      clients.push_back(std::make_unique<BackgroundCreation>(
        rows[i].road, url, local, data.back()));
      // it stored its record and waits for its commit's answer before the
      // next one starts: a gateway thread that waits for the manager keeps
      // the connections it took meanwhile waiting as well
      ASSERT_EQ(WaitForCommits(fid, 1), 1u)
        << CreationRoadName(rows[i].road) << "\n" << mEnv.mMgm.Queries()
        << mEnv.mNode.Output();
    }

    ASSERT_EQ(mEnv.CrashAndRestart(), "") << mEnv.mNode.Output();
    // the held queries are answered into the connections of the killed node
    mEnv.mMgm.PutFile("commit.release", "");

    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(CreationRoadName(rows[i].road));
      clients[i]->Wait();
      EXPECT_FALSE(clients[i]->Ok()) << clients[i]->Said();
      const uint64_t fid = fid_base + i;

      if (rows[i].listed == Listed::kSame) {
        mEnv.mMgm.Reply(fid, kiv::test::CommittedFileReply(fid, data[i]));
      } else if (rows[i].listed == Listed::kOther) {
        mEnv.mMgm.Reply(fid, kiv::test::CommittedFileReply(
                               fid, data[i].substr(1)));
      }
    }

    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t fid = fid_base + i;
      SCOPED_TRACE(std::string(CreationRoadName(rows[i].road)) +
                   (rows[i].listed == Listed::kNot    ? ", not listed" :
                    rows[i].listed == Listed::kSame   ? ", listed" :
                                                        ", listed otherwise"));

      if (rows[i].listed == Listed::kSame) {
        ExpectServed(fid, data[i]);
        continue;
      }

      for (int read = 1; read <= 2; ++read) {
        SCOPED_TRACE(read);
        ExpectRefused(fid);
        EXPECT_FALSE(XrdClReads(fid));
      }

      std::string body;
      kiv::test::DataRoadNode::RunCmd(
        {"curl", "-sS", HttpUrl(Target(fid, "read"))}, &body);
      EXPECT_NE(body.find("no FMD record found"), std::string::npos) << body;
      // the replica stays as its creation left it, unflagged
      EXPECT_TRUE(kiv::test::Slurp(mEnv.ReplicaPath(fid)) == data[i]);
      EXPECT_NE(AttrsOf(mEnv.ReplicaPath(fid))["user.kiv.filecxerror"], "1");
    }

    const std::string q = mEnv.mMgm.Queries();
    EXPECT_EQ(kiv::test::Count(q, "mgm.pcmd=drop"), 0u) << q;

    // the clients send the files they saw fail again, as new files
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].listed != Listed::kNot) {
        continue;
      }

      SCOPED_TRACE(CreationRoadName(rows[i].road));
      const uint64_t fid = fid_base + i;
      const std::string retry = kiv::test::Bytes(3000 + i, int(i) + 80);
      const std::string local = mEnv.mScratch + "/retry";
      std::ofstream(local, std::ios::binary) << retry;
      std::string out;
      EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(
                  {"xrdcp", "-s", local, mEnv.Url(fid, mEnv.Cap(fid, "create"))},
                  &out),
                0)
        << out << mEnv.mNode.Output();
      ExpectServedAsCommitted(fid, retry);
    }

    mEnv.mNode.Stop(SIGTERM);

    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].listed != Listed::kSame) {
        continue;
      }

      SCOPED_TRACE(CreationRoadName(rows[i].road));
      ExpectRecordOf(fid_base + i, data[i], attr_store);
      // the manager's listing told that it took the commit
      const kiv::common::FmdHelper rec = RecordOf(fid_base + i, attr_store);
      EXPECT_FALSE(rec.mProtoFmd.commitpending());
    }
  }
};

class HeldCreationAttrStore : public HeldCreation {
protected:
  void SetUp() override
  {
    mEnv.mNode.AddConfigLine("fstofs.filemd_handler attr");
    HeldCreation::SetUp();
  }
};

} // namespace upload_outcome

using upload_outcome::ChunkHeaders;
using upload_outcome::ChunkKeys;
using upload_outcome::HeldCreation;
using upload_outcome::HeldCreationAttrStore;
using upload_outcome::UploadOutcome;
using upload_outcome::UploadOutcomeAttrStore;

TEST_F(UploadOutcome, EmptyChunksCompleteTheirUpload)
{
  EmptyChunks(0x2100, false);
}

TEST_F(UploadOutcomeAttrStore, EmptyChunksCompleteTheirUpload)
{
  EmptyChunks(0x2120, true);
}

TEST_F(UploadOutcome, LastChunksLongerThanTheOthersCompleteTheirUpload)
{
  LongerLastChunks(0x2140, false);
}

TEST_F(UploadOutcomeAttrStore, LastChunksLongerThanTheOthersCompleteTheirUpload)
{
  LongerLastChunks(0x2160, true);
}

// Chunks whose sizes cannot fit their upload's declared total are refused
// with 400 before the open, whether their own numbers show it or the
// upload's earlier chunks do: the stored chunks, the upload's mark and the
// committed file stay as they were, the manager hears nothing. The chunks
// that fit go on, and the upload completes with exactly its bytes.
TEST_F(UploadOutcome, ChunksThatDoNotFitTheirTotalAreRefused)
{
  const std::string old = kiv::test::Bytes(4000, 43);
  struct Refusal {
    const char* what;
    int n;
    size_t length;
    std::string total;
  };
  const auto refuse = [&](uint64_t fid, int m, const std::string& uuid,
                          const Refusal& r) {
    SCOPED_TRACE(r.what);
    const Untouched before = Snapshot(fid);
    const std::string status =
      HeadOnlyReply(Target(fid, "update", ChunkKeys(r.n, m, uuid)),
                    ChunkHeaders(r.total), r.length);
    EXPECT_EQ(status, "HTTP/1.1 400 Bad Request") << mEnv.mNode.Output();
    ExpectUntouched(fid, before);
  };

  // an upload of 3000 bytes in three chunks of 1000 over a committed file:
  // its first chunk fixed their size
  const uint64_t fid = 0x2201;
  const std::string data = kiv::test::Bytes(3000, 44);
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201);
  ASSERT_EQ(CurlPut(Target(fid, "update", ChunkKeys(0, 3, "fit")),
                    data.substr(0, 1000), ChunkHeaders("3000")),
            201);

  for (const Refusal& r : {
         Refusal{"a chunk of 500 bytes, another size", 1, 500, "3000"},
         Refusal{"a chunk of 2000 bytes passes the total", 1, 2000, "3000"},
         Refusal{"a chunk of 1200 bytes, another size", 1, 1200, "3000"},
         Refusal{"a last chunk of 200 bytes, chunks of 1400", 2, 200, "3000"},
         Refusal{"a last chunk of 1000 bytes, another total", 2, 1000, "3100"},
         Refusal{"a chunk declaring another total", 1, 1000, "2500"},
         Refusal{"a chunk declaring no total", 1, 1024000, ""},
       }) {
    refuse(fid, 3, "fit", r);
  }

  EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
  ASSERT_EQ(CurlPut(Target(fid, "update", ChunkKeys(2, 3, "fit")),
                    data.substr(2000), ChunkHeaders("3000")),
            201);
  ASSERT_EQ(CurlPut(Target(fid, "update", ChunkKeys(1, 3, "fit")),
                    data.substr(1000, 1000), ChunkHeaders("3000")),
            201);
  ExpectServedAsCommitted(fid, data);

  // a chunk of the completed upload sent again must have its shape too
  const size_t commits = CommitsOf(fid).size();
  refuse(fid, 3, "fit", {"sent again, 900 bytes", 2, 900, "3000"});
  EXPECT_EQ(CommitsOf(fid).size(), commits);
  ExpectServed(fid, data);

  // 1024000 bytes, then a last chunk of 200000 declaring 1029000: the last
  // chunk would have gone over the first one's last 195000 bytes
  const uint64_t over = 0x2202;
  const std::string big = kiv::test::Bytes(1029000, 45);
  ASSERT_EQ(CurlPut(Target(over, "create"), old), 201);
  ASSERT_EQ(CurlPut(Target(over, "update", ChunkKeys(0, 2, "")),
                    big.substr(0, 1024000), ChunkHeaders("1029000")),
            201);
  refuse(over, 2, "", {"a last chunk of 200000 bytes", 1, 200000, "1029000"});
  ASSERT_EQ(CurlPut(Target(over, "update", ChunkKeys(1, 2, "")),
                    big.substr(1024000), ChunkHeaders("1029000")),
            201);
  ExpectServedAsCommitted(over, big);

  // chunks of 1000, 500 and 1000 bytes declaring 3000, a new file: the one
  // of 500 is refused, the file is served once a chunk of 1000 replaces it
  const uint64_t fresh = 0x2203;
  const std::string three = kiv::test::Bytes(3000, 46);
  ASSERT_EQ(CurlPut(Target(fresh, "create", ChunkKeys(0, 3, "new")),
                    three.substr(0, 1000), ChunkHeaders("3000")),
            201);
  EXPECT_EQ(CurlPut(Target(fresh, "create", ChunkKeys(1, 3, "new")),
                    three.substr(1000, 500), ChunkHeaders("3000")),
            400);
  EXPECT_EQ(CurlPut(Target(fresh, "create", ChunkKeys(2, 3, "new")),
                    three.substr(2000), ChunkHeaders("3000")),
            201);
  ExpectRefused(fresh);
  EXPECT_EQ(CurlPut(Target(fresh, "create", ChunkKeys(1, 3, "new")),
                    three.substr(1000, 1000), ChunkHeaders("3000")),
            201);
  ExpectServedAsCommitted(fresh, three);

  // a last chunk sent first fixes the size of the chunks before it: 1001
  // bytes of 2500 leave no equal sizes for two chunks, over a committed
  // file and as a new one; a last chunk of 1000 leaves two of 750
  const uint64_t whole = 0x2204;
  const std::string quarter = kiv::test::Bytes(2500, 49);
  ASSERT_EQ(CurlPut(Target(whole, "create"), old), 201);
  refuse(whole, 3, "whole", {"a last chunk of 1001 bytes first", 2, 1001,
                             "2500"});
  const uint64_t none = 0x2205;
  EXPECT_EQ(HeadOnlyReply(Target(none, "create", ChunkKeys(2, 3, "whole")),
                          ChunkHeaders("2500"), 1001),
            "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(none)));
  EXPECT_TRUE(QueriesAbout(none).empty());
  for (int n : {2, 0, 1}) {
    ASSERT_EQ(CurlPut(Target(whole, "update", ChunkKeys(n, 3, "whole")),
                      n == 2 ? quarter.substr(1500)
                             : quarter.substr(size_t(n) * 750, 750),
                      ChunkHeaders("2500")),
              201)
      << "chunk " << n;
  }
  ExpectServedAsCommitted(whole, quarter);

  mEnv.mNode.Stop(SIGTERM);
  ExpectRecordOf(fid, data, false);
  ExpectRecordOf(over, big, false);
  ExpectRecordOf(fresh, three, false);
  ExpectRecordOf(whole, quarter, false);
}

// An ownCloud chunk whose body is aws-chunked is answered 501 before its
// place is looked at: its Content-Length counts the framing, so a chunk
// whose data fits its upload would be measured as one that does not (and
// one whose data does not would be refused for the wrong reason). Nothing
// of the file changes.
TEST_F(UploadOutcome, AnAwsChunkedChunkIsNotImplemented)
{
  const uint64_t fid = 0x2601;
  const std::string old = kiv::test::Bytes(3000, 52);
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201);
  const std::string data = kiv::test::Bytes(5000, 53);
  const std::string framed = kiv::test::AwsChunked(data, 1000, false, "");
  ASSERT_GT(framed.size(), data.size());
  struct Row {
    const char* what;
    int n, m;
    std::string total;
  };
  for (const Row& r : {
         Row{"the only chunk, 5000 bytes of 5000", 0, 1, "5000"},
         Row{"chunk 0 of 2, 5000 bytes of 5000", 0, 2, "5000"},
         Row{"the last of 3 chunks, 5000 bytes of 10000", 2, 3, "10000"},
         Row{"the last of 3 chunks, 5000 bytes of 10001", 2, 3, "10001"},
         Row{"without a total", 0, 2, ""},
       }) {
    SCOPED_TRACE(r.what);
    const Untouched before = Snapshot(fid);
    std::vector<std::string> headers = ChunkHeaders(r.total);
    headers.insert(headers.end(),
                   {"Content-Encoding: aws-chunked",
                    "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                    "x-amz-decoded-content-length: " +
                      std::to_string(data.size())});
    const std::string status = HeadOnlyReply(
      Target(fid, "update", ChunkKeys(r.n, r.m, "aws")), headers,
      framed.size());
    EXPECT_EQ(status.rfind("HTTP/1.1 501", 0), 0u) << status;
    ExpectUntouched(fid, before);
  }
  ExpectServed(fid, old);
}

// A chunk, or a ranged piece, whose bytes end beyond the largest file the
// file system holds (ext4: 16 TiB) is answered 413 and refused before the
// committed file is marked: nothing is written, the file keeps its size,
// bytes and attributes, no query about it reaches the manager, and both
// roads serve it as before
TEST_F(UploadOutcome, PiecesPastTheLargestFileLeaveTheFileServed)
{
  const std::string old = kiv::test::Bytes(3000, 47);
  const std::string piece = kiv::test::Bytes(1024000, 48);
  struct Row {
    const char* what;
    std::string keys;
    std::vector<std::string> headers;
  };
  const std::vector<Row> rows = {
    {"a last chunk beginning below the largest file",
     ChunkKeys(17179869, 17179870, "far"), ChunkHeaders("")},
    {"a last chunk beginning beyond it", ChunkKeys(17179870, 17179871, "far"),
     ChunkHeaders("")},
    {"a ranged piece beginning below it",
     "",
     {"X-Upload-Range: bytes=17592185856000-17592186879999",
      "X-Upload-Totalsize: 17592186880000"}},
  };
  uint64_t fid = 0x2301;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ++fid;
    ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201);
    const Untouched before = Snapshot(fid);
    EXPECT_EQ(CurlPut(Target(fid, "update", r.keys), piece, r.headers), 413)
      << mEnv.mNode.Output();
    ExpectUntouched(fid, before);
    ExpectServed(fid, old);
  }
}

// Without an upload id ("oc-chunk-uuid") an upload is known by its chunk
// count only: a chunk after a completed upload of that count starts a new
// upload, refused to readers until its other chunk is in, never the old
// upload sent again beside the old chunk
TEST_F(UploadOutcome, ChunkWithoutAnUploadIdAfterACompletedUploadStartsAnew)
{
  const std::string first = kiv::test::Bytes(2000, 50);
  const std::string second = kiv::test::Bytes(2000, 51);
  uint64_t fid = 0x2401;

  for (int n : {0, 1}) {
    SCOPED_TRACE("the new upload's chunk " + std::to_string(n) + " first");
    ++fid;
    const auto put = [&](int chunk, const std::string& bytes) {
      return CurlPut(Target(fid, "create", ChunkKeys(chunk, 2, "")),
                     bytes.substr(size_t(chunk) * 1000, 1000),
                     ChunkHeaders("2000"));
    };
    ASSERT_EQ(put(0, first), 201);
    ASSERT_EQ(put(1, first), 201);
    ExpectServedAsCommitted(fid, first);
    EXPECT_EQ(put(n, second), 201);
    ExpectRefused(fid);
    EXPECT_EQ(CurlStatus({}, Target(fid, "read")), 409);
    EXPECT_EQ(put(1 - n, second), 201);
    ExpectServedAsCommitted(fid, second);
  }
}

TEST_F(HeldCreation, KilledWhileTheManagerHoldsTheCommit)
{
  KilledWhileTheManagerHoldsTheCommit(0x2501, false);
}

TEST_F(HeldCreationAttrStore, KilledWhileTheManagerHoldsTheCommit)
{
  KilledWhileTheManagerHoldsTheCommit(0x2521, true);
}
