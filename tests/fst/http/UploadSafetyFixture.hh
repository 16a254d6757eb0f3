// Fixture of the gateway upload tests that check what an upload leaves: a
// real node (xrootd with the node plug-in, test broker, scripted manager,
// LevelDB record store, or the attribute store), curl and raw-socket
// clients, reads of a file on both roads, the manager's commits, the
// stored record and the published consistency counter.
#pragma once

#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/fst/http/GatewayNodeTest.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <XrdCl/XrdClFile.hh>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::test {

//! A connected loopback socket, closed when the object ends
struct Conn {
  int fd = -1;
  explicit Conn(int port)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Conn() { Close(); }
  void Close()
  {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  bool Send(const std::string& s)
  {
    size_t done = 0;

    while (fd >= 0 && done < s.size()) {
      ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);

      if (n <= 0) {
        return false;
      }

      done += static_cast<size_t>(n);
    }

    return fd >= 0;
  }
  //! The status line and headers of the server's reply (bounded wait)
  std::string ReadHead()
  {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string head;
    char ch = 0;

    while (fd >= 0 && head.find("\r\n\r\n") == std::string::npos &&
           recv(fd, &ch, 1, 0) == 1) {
      head += ch;
    }

    return head;
  }
};

inline const std::string kDoneClose = "msg=\"done close\"";
inline const std::string kStored = "msg=\"stored requested bytes\"";
inline const std::string kFlagged = "msg=\"replica flagged";

//! What the clients read of a file on both roads
struct Served {
  std::optional<std::string> xrootd; // xrdcp download, nullopt refused
  std::optional<std::string> http;   // gateway GET, nullopt unless 200
};

class HttpUploadSafety : public kiv::test::GatewayNodeTest {
protected:
  //! curl PUT of data with more headers; the HTTP code curl saw
  int CurlPut(const std::string& target, const std::string& data,
              const std::vector<std::string>& headers = {})
  {
    const std::string local = mEnv.mScratch + "/up";
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    std::vector<std::string> args = {"curl", "-sS",          "-o", "/dev/null",
                                     "-w",   "%{http_code}", "-T", local};

    for (const auto& h : headers) {
      args.insert(args.end(), {"-H", h});
    }

    args.push_back(HttpUrl(target));
    std::string out;
    kiv::test::DataRoadNode::RunCmd(args, &out);
    return atoi(out.c_str());
  }

  //! A client that announces length bytes, sends part of them, waits until
  //! the node stored them, and goes away; returns once the node closed
  void CutOffPut(const std::string& target, size_t length,
                 const std::string& part,
                 const std::vector<std::string>& headers = {})
  {
    const size_t stored = Count(mEnv.mNode.Output(), kStored);
    const size_t closes = Count(mEnv.mNode.Output(), kDoneClose);
    Conn c(mPort);
    ASSERT_GE(c.fd, 0);
    std::string req = "PUT " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: " +
                      std::to_string(length) + "\r\n";

    for (const auto& h : headers) {
      req += h + "\r\n";
    }

    ASSERT_TRUE(c.Send(req + "\r\n" + part));
    ASSERT_TRUE(WaitForCount(kStored, stored)) << mEnv.mNode.Output();
    c.Close();
    ASSERT_TRUE(WaitForCount(kDoneClose, closes)) << mEnv.mNode.Output();
  }

  //! Wait (bounded) until the replica of fid begins with byte c: an
  //! overwrite in place has begun to store its bytes
  bool WaitForReplicaStart(uint64_t fid, char c)
  {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(mEnv.ReplicaPath(fid), std::ios::binary);
      char first = 0;

      if (in.get(first) && first == c) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  bool WaitForCount(const std::string& needle, size_t before)
  {
    for (int i = 0; i < 600; ++i) {
      if (Count(mEnv.mNode.Output(), needle) > before) {
        return true;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return false;
  }

  //! How many commits of fid the manager received, once they are n (or
  //! the wait ended)
  size_t WaitForCommits(uint64_t fid, size_t n)
  {
    for (int i = 0; i < 600 && CommitsOf(fid).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    return CommitsOf(fid).size();
  }

  //! curl's HTTP code for a request of the file without a body
  int CurlStatus(const std::vector<std::string>& extra,
                 const std::string& target)
  {
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-w",
                                     "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(HttpUrl(target));
    std::string out;
    kiv::test::DataRoadNode::RunCmd(args, &out);
    return atoi(out.c_str());
  }

  //! Whether an XrdCl client can open and read fid
  bool XrdClReads(uint64_t fid)
  {
    XrdCl::File f;

    if (!f.Open(mEnv.Url(fid, mEnv.Cap(fid, "read")), XrdCl::OpenFlags::Read)
           .IsOK()) {
      return false;
    }

    char buf[64];
    uint32_t got = 0;
    const bool ok = f.Read(0, sizeof(buf), buf, got).IsOK();
    const auto closed = f.Close();
    (void) closed;
    return ok;
  }

  //! An ownCloud upload of the new file fid whose first chunk is cut off
  //! while another one is stored, then sent again: it completes
  void CutOffFirstChunkSentAgain(uint64_t fid);

  //! Two chunks of the new file fid sent at once, the node killed once the
  //! second one marked the file and started again; without markReachedFile
  //! the replica's flag is taken off while the node is down (as a node
  //! that died between the record's flag and the file's leaves it)
  void ChunksCutByACrash(uint64_t fid, bool markReachedFile);

  //! The published "d_cx_diff" counter as counted from now on
  std::string CountedAfterNow()
  {
    // the second publication after a reset: the first may have been counted
    // before it
    auto& broker = mEnv.mNode.Broker();
    std::string counted;

    for (int round = 0; round < 2; ++round) {
      if (!broker.hset(mEnv.mFsQueue, "stat.fsck.d_cx_diff", "")) {
        return "broker refused a reset";
      }

      counted.clear();

      for (int i = 0; i < 600 && counted.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        broker.hget(mEnv.mFsQueue, "stat.fsck.d_cx_diff", counted);
      }
    }

    return counted;
  }

  //! The whole file as an xrdcp download and a gateway GET read it
  Served ReadBothRoads(uint64_t fid)
  {
    Served s;
    std::string out;
    const std::string copy = mEnv.mScratch + "/copy";
    std::filesystem::remove(copy);

    if (kiv::test::DataRoadNode::RunCmd(
          {"xrdcp", "-f", "-s", mEnv.Url(fid, mEnv.Cap(fid, "read")), copy},
          &out) == 0) {
      s.xrootd = kiv::test::Slurp(copy);
    }

    const std::string get = mEnv.mScratch + "/get";
    std::filesystem::remove(get);
    std::string code;
    kiv::test::DataRoadNode::RunCmd({"curl", "-sS", "-o", get, "-w",
                                     "%{http_code}",
                                     HttpUrl(Target(fid, "read"))},
                                    &code);

    if (code == "200") {
      s.http = kiv::test::Slurp(get);
    }

    return s;
  }

  //! fid is served whole as data on both roads, the manager's last commit
  //! has its size and checksum, and no upload in chunks is under way
  void ExpectServedAsCommitted(uint64_t fid, const std::string& data)
  {
    const Served s = ReadBothRoads(fid);
    EXPECT_TRUE(s.xrootd == std::optional<std::string>(data))
      << (s.xrootd ? std::to_string(s.xrootd->size()) : "refused") << "\n"
      << mEnv.mNode.Output();
    EXPECT_TRUE(s.http == std::optional<std::string>(data))
      << (s.http ? std::to_string(s.http->size()) : "refused");
    const auto commits = CommitsOf(fid);
    ASSERT_FALSE(commits.empty());
    EXPECT_NE(commits.back().find("&mgm.size=" + std::to_string(data.size()) +
                                  "&mgm.checksum=" + AdlerHex(data) + "&"),
              std::string::npos)
      << commits.back();
    char buf[256];
    EXPECT_LT(getxattr(mEnv.ReplicaPath(fid).c_str(), "user.kiv.chunkupload",
                       buf, sizeof(buf)),
              0);
  }

  //! The stored record of fid as the stopped node left it: in its LevelDB
  //! store, or (attr_store) on the replica file
  kiv::common::FmdHelper RecordOf(uint64_t fid, bool attr_store)
  {
    kiv::common::FmdHelper rec(0, 0);

    if (attr_store) {
      std::vector<char> v(65536);
      const ssize_t n = getxattr(mEnv.ReplicaPath(fid).c_str(),
                                 "user.kiv.fmd", v.data(), v.size());
      EXPECT_GT(n, 0);
      EXPECT_TRUE(n > 0 &&
                  rec.mProtoFmd.ParseFromArray(v.data(), static_cast<int>(n)));
    } else {
      kiv::fst::FmdDbMapHandler db;
      EXPECT_TRUE(db.SetDBFile(mEnv.mNode.Dir() + "/md", DataRoadNode::kFsid));
      auto got = db.LocalRetrieveFmd(fid, DataRoadNode::kFsid);
      EXPECT_TRUE(got.first);
      rec = got.second;
    }

    return rec;
  }

  //! The stored record of fid (the node stopped) describes data, unflagged
  void ExpectRecordOf(uint64_t fid, const std::string& data, bool attr_store)
  {
    const kiv::common::FmdHelper rec = RecordOf(fid, attr_store);
    EXPECT_EQ(rec.mProtoFmd.size(), data.size());
    EXPECT_EQ(rec.mProtoFmd.checksum(), AdlerHex(data));
    EXPECT_EQ(rec.mProtoFmd.filecxerror(), 0u);
  }

  std::pair<bool, kiv::common::FmdHelper> StoredRecord(uint64_t fid)
  {
    mEnv.mNode.Stop(SIGTERM);
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mEnv.mNode.Dir() + "/md", DataRoadNode::kFsid));
    return db.LocalRetrieveFmd(fid, DataRoadNode::kFsid);
  }
};

//! The same node with the records kept as attributes of the replicas
class HttpUploadSafetyAttrStore : public HttpUploadSafety {
protected:
  void SetUp() override
  {
    mEnv.mNode.AddConfigLine("fstofs.filemd_handler attr");
    StartNode();
  }
};

} // namespace kiv::test
