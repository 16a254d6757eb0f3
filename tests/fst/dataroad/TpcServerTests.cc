// Copies between two storage nodes, each a real xrootd loading the node
// plug-in with its own test broker, scripted manager, file system and node
// key: xrdcp's third-party copy, the same copy driven with the XRootD client
// (opens with the copy keys, then sync at the destination), and the
// refusals of a source read.
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

namespace {

using kiv::test::Slurp;

std::string Data(size_t n, int seed)
{
  std::string d;
  d.reserve(n);

  for (size_t i = 0; i < n; ++i) {
    d += static_cast<char>((i * 13 + seed) % 251);
  }

  return d;
}

class TpcServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (auto* n : {&mA, &mB}) {
      // "1" is raised to the node's minimum of 60 seconds
      n->mNode.SetEnv("KIV_FST_TPC_KEY_VALIDITY_SEC", "1");
      // xrdcp asks the destination whether it offers third-party copy
      // ("query config tpc"); the packaged xrootd answers with its
      // environment's XRDTPC ("1"), which either the node's environment or
      // XRootD's own "ofs.tpc" directive sets; without either it echoes
      // "tpc" and xrdcp --tpc only gives up. B uses the directive with a
      // program that always fails: the copy still works because the copy
      // keys never reach XRootD's own open (it gets only the storage keys),
      // so XRootD's copy handling stays unused.
      if (n == &mA) {
        n->mNode.SetEnv("XRDTPC", "1");
      } else {
        n->mNode.AddConfigLine("ofs.tpc pgm /bin/false");
      }
      const std::string err = n->Start();

      if (err == "exited") {
        FAIL() << "node refused to start:\n" << n->mNode.Output();
      }

      if (!err.empty()) {
        KIV_SERVER_DID_NOT_START(err << "\n" << n->mNode.Output());
      }
    }
  }

  //! Path of fid at both nodes (the same name space)
  static std::string Path(uint64_t fid)
  {
    return "/kiv/test/f" + std::to_string(fid);
  }

  //! Upload data to node n as fid
  void Upload(kiv::test::DataRoadNode& n, uint64_t fid, const std::string& data)
  {
    const std::string local = n.mScratch + "/up";
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    std::string out;
    ASSERT_EQ(kiv::test::DataRoadNode::RunCmd({"xrdcp", "-f", "-s", local,
              n.Url(fid, n.Cap(fid, "create"))}, &out), 0)
        << out << n.mNode.Output();
  }

  //! Report lines the node sent to its broker that contain needle
  static std::vector<std::string> Reports(kiv::test::DataRoadNode& n,
                                          const std::string& needle)
  {
    std::vector<std::string> out;

    for (int i = 0; i < 200 && out.empty(); ++i) {
      for (const auto& m : n.mNode.Broker().sent()) {
        for (const auto& f : m) {
          if (f.find(needle) != std::string::npos) {
            out.push_back(f);
          }
        }
      }

      if (out.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }

    return out;
  }

  //! Open url with the client; "" or the error text
  static std::string OpenError(XrdCl::File& f, const std::string& url,
                               XrdCl::OpenFlags::Flags flags)
  {
    XrdCl::XRootDStatus st = f.Open(url, flags, XrdCl::Access::UR |
                                    XrdCl::Access::UW, 60);
    return st.IsOK() ? "" : st.ToStr();
  }

  //! Source registration of key for fid at A (the client keeps it open)
  std::string RegisterSource(XrdCl::File& f, uint64_t fid,
                             const std::string& key)
  {
    return OpenError(f, mA.Url(fid, mA.Cap(fid, "read"),
                               "&tpc.stage=copy&tpc.key=" + key + "&tpc.dst=" +
                               mB.mNode.HostPort()), XrdCl::OpenFlags::Read);
  }

  //! Destination registration of key for fid at B, reading fid at A
  std::string RegisterDestination(XrdCl::File& f, uint64_t fid,
                                  const std::string& key)
  {
    return OpenError(f, mB.Url(fid, mB.Cap(fid, "create"),
                               "&tpc.stage=copy&tpc.key=" + key + "&tpc.src=" +
                               mA.mNode.HostPort() + "&tpc.lfn=" + Path(fid)),
                     static_cast<XrdCl::OpenFlags::Flags>(
                       XrdCl::OpenFlags::Delete | XrdCl::OpenFlags::Update));
  }

  //! The origin A recorded for the last of its n source registrations. The
  //! log writer prints a line a moment after the open returned: this waits
  //! until the log holds all n lines whole.
  std::string RecordedOrigin(size_t n)
  {
    const std::string tag = "msg=\"tpc src session\"";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string out;
    size_t last = std::string::npos;

    while (true) {
      out = mA.mNode.Output();
      size_t count = 0;

      for (size_t at = out.find(tag); at != std::string::npos;
           at = out.find(tag, at + 1)) {
        if (out.find('\n', at) != std::string::npos) {
          ++count;
          last = at;
        }
      }

      if (count >= n || std::chrono::steady_clock::now() >= end) {
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    if (last == std::string::npos) {
      return "";
    }

    const size_t org = out.find("org=", last);
    return out.substr(org + 4, out.find(',', org) - org - 4);
  }

  //! Every "tpc.key=" or "key=" of a copy line is masked or a fingerprint
  static void ExpectNoKeyInLog(kiv::test::DataRoadNode& n,
                               const std::vector<std::string>& keys)
  {
    const std::string out = n.mNode.Output();

    for (const auto& k : keys) {
      EXPECT_EQ(out.find(k), std::string::npos) << k;
    }

    const std::regex bare("tpc[^\n]*[ &?.]key=(?!<masked|sha256:)");
    std::smatch m;

    if (std::regex_search(out, m, bare)) {
      ADD_FAILURE() << "a key in the log: "
                    << out.substr(std::max<long>(0, m.position(0) - 200), 300);
    }
  }

  kiv::test::DataRoadNode mA;
  kiv::test::DataRoadNode mB;
};

} // namespace

TEST_F(TpcServer, XrdcpThirdPartyCopyMovesTheBytesBetweenNodes)
{
  // Both nodes answer "yes" to the client's question
  for (auto* n : {&mA, &mB}) {
    std::string out;
    ASSERT_EQ(kiv::test::DataRoadNode::RunCmd({"xrdfs", n->mNode.HostPort(),
              "query", "config", "tpc"}, &out), 0) << out;
    EXPECT_EQ(out.substr(0, 1), "1") << out;
  }

  const uint64_t fid = 0x1001;
  const std::string data = Data(9 * 1024 * 1024 + 5, 1);
  Upload(mA, fid, data);
  std::string out;
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd({"xrdcp", "-f", "-s", "--tpc", "only",
            mA.Url(fid, mA.Cap(fid, "read")), mB.Url(fid, mB.Cap(fid, "create"))},
            &out), 0) << out << mA.mNode.Output() << mB.mNode.Output();
  EXPECT_TRUE(Slurp(mB.ReplicaPath(fid)) == data);
  // B pulled it (not the client, and not XRootD's own copy program); both
  // nodes log the key's removal at their close, which may end after the
  // client's reply
  EXPECT_TRUE(mA.mNode.WaitForText("msg=\"remove tpc key\"",
                                   std::chrono::seconds(30)));
  EXPECT_TRUE(mB.mNode.WaitForText("msg=\"remove tpc key\"",
                                   std::chrono::seconds(30)));
  const std::string b_log = mB.mNode.Output();
  EXPECT_NE(b_log.find("msg=\"tpc dst session\""), std::string::npos);
  EXPECT_NE(b_log.find("msg=\"done tpc transfer, close remote file\""),
            std::string::npos);
  // one "tcp write" line per 4 MiB block (each crosses a multiple of 224)
  size_t writes = 0;

  for (size_t at = b_log.find("msg=\"tcp write\""); at != std::string::npos;
       at = b_log.find("msg=\"tcp write\"", at + 1)) {
    ++writes;
  }

  EXPECT_EQ(writes, 3u);
  // the destination's report line names the source, the source read's the
  // destination; both show the copy as the client's application
  const auto b_lines = Reports(mB, "&tpc.src=");
  ASSERT_EQ(b_lines.size(), 1u);
  EXPECT_NE(b_lines[0].find("&tpc.src_lfn=" + Path(fid)), std::string::npos)
      << b_lines[0];
  EXPECT_NE(b_lines[0].find("&wb=" + std::to_string(data.size())),
            std::string::npos) << b_lines[0];
  const auto a_lines = Reports(mA, "&tpc.dst=");
  ASSERT_EQ(a_lines.size(), 1u);
  EXPECT_NE(a_lines[0].find("&tpc.src_lfn=" + Path(fid)), std::string::npos)
      << a_lines[0];
  EXPECT_NE(a_lines[0].find("&rb=" + std::to_string(data.size())),
            std::string::npos) << a_lines[0];
  // the keys were never logged
  ExpectNoKeyInLog(mA, {});
  ExpectNoKeyInLog(mB, {});
}

TEST_F(TpcServer, ClientDrivenCopyAndTheSyncStates)
{
  const uint64_t fid = 0x2001;
  const std::string data = Data(5 * 1024 * 1024 + 77, 2);
  Upload(mA, fid, data);
  const std::string key = "client-driven-copy-key-0001";
  XrdCl::File dst;
  ASSERT_EQ(RegisterDestination(dst, fid, key), "") << mB.mNode.Output();
  // 1st sync starts the pull; its read at A waits for A's registration
  XrdCl::XRootDStatus st = dst.Sync(60);
  ASSERT_TRUE(st.IsOK()) << st.ToStr();
  // 2nd sync parks until the pull ends
  auto second = std::async(std::launch::async, [&dst] {
    return dst.Sync(120);
  });
  ASSERT_TRUE(mB.mNode.WaitForText("msg=\"tpc running -> 2nd sync\"",
                                   std::chrono::seconds(30)));
  XrdCl::File src;
  ASSERT_EQ(RegisterSource(src, fid, key), "") << mA.mNode.Output();
  st = second.get();
  EXPECT_TRUE(st.IsOK()) << st.ToStr();
  // after the end a sync gives the stored result at once
  st = dst.Sync(60);
  EXPECT_TRUE(st.IsOK()) << st.ToStr();
  // the node's log lines reach its log file through a writer thread: the
  // line may land a moment after the reply
  EXPECT_TRUE(mB.mNode.WaitForText("msg=\"tpc already finished, retc=0\"",
                                   std::chrono::seconds(30)));
  EXPECT_TRUE(dst.Close(60).IsOK());
  EXPECT_TRUE(src.Close(60).IsOK());
  EXPECT_TRUE(Slurp(mB.ReplicaPath(fid)) == data);
  // a copy whose key the source never registered: the pull's read is
  // refused after its wait, and both later syncs report the failure
  const uint64_t fid2 = 0x2002;
  XrdCl::File dst2;
  ASSERT_EQ(RegisterDestination(dst2, fid2, "never-registered-key-0002"), "");
  ASSERT_TRUE(dst2.Sync(60).IsOK());
  const std::string text = "sync - TPC open failed for src_url=root://" +
                           mA.mNode.HostPort() + "/" + Path(fid2) +
                           "?fst.readahead=true";

  for (int i = 0; i < 2; ++i) {
    st = dst2.Sync(120);
    EXPECT_FALSE(st.IsOK());
    EXPECT_NE(st.ToStr().find(text), std::string::npos) << st.ToStr();
  }

  EXPECT_TRUE(mA.mNode.WaitForText("open - tpc key not valid",
                                   std::chrono::seconds(30)));
  [[maybe_unused]] auto closed2 = dst2.Close(60);
  // the failed copy leaves no replica at B and is not committed there
  EXPECT_FALSE(std::filesystem::exists(mB.ReplicaPath(fid2)));
  const std::string q = mB.mMgm.Queries();
  EXPECT_EQ(q.find("mgm.pcmd=commit&mgm.size=0"), std::string::npos) << q;
  ExpectNoKeyInLog(mA, {key, "never-registered-key-0002"});
  ExpectNoKeyInLog(mB, {key, "never-registered-key-0002"});
}

TEST_F(TpcServer, SourceReadRefusals)
{
  EXPECT_TRUE(mA.mNode.WaitForText("=====> Update TPC key validity to 60 "
                                   "seconds", std::chrono::seconds(30)));
  const uint64_t fid = 0x3001;
  Upload(mA, fid, Data(100000, 3));
  const auto t0 = std::chrono::steady_clock::now();
  XrdCl::File expiring;
  ASSERT_EQ(RegisterSource(expiring, fid, "key-that-expires-0003"), "");
  XrdCl::File reg;
  ASSERT_EQ(RegisterSource(reg, fid, "refusal-key-0003"), "");
  const std::string org = RecordedOrigin(2);
  ASSERT_FALSE(org.empty());
  const std::string host = org.substr(org.find('@'));
  const auto read_url = [&](const std::string & key, const std::string & o) {
    return "root://" + mA.mNode.HostPort() + "/" + Path(fid) + "?tpc.key=" +
           key + "&tpc.org=" + o;
  };
  struct Case {
    const char* name;
    std::string url;
    XrdCl::OpenFlags::Flags flags;
    std::string text;
  };
  const std::vector<Case> cases = {
    {"replayed registration", mA.Url(fid, mA.Cap(fid, "read"),
     "&tpc.stage=copy&tpc.key=refusal-key-0003&tpc.dst=" + mB.mNode.HostPort()),
     XrdCl::OpenFlags::Read, "open - tpc key replayed"},
    {"foreign origin", read_url("refusal-key-0003", "root.1@elsewhere.example.org"),
     XrdCl::OpenFlags::Read, "open - tpc origin mismatch"},
    {"unknown key (after the 15 s wait)", read_url("unknown-key-0003",
     "root.1" + host), XrdCl::OpenFlags::Read, "open - tpc key not valid"},
    {"the read the key admits", read_url("refusal-key-0003", "root.1" + host),
     XrdCl::OpenFlags::Read, ""},
    {"a second read with the same key", read_url("refusal-key-0003",
     "root.1" + host), XrdCl::OpenFlags::Read, "open - tpc key expired"},
  };

  // the admitted read stays open (its close removes the key)
  std::vector<std::unique_ptr<XrdCl::File>> files;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.push_back(std::make_unique<XrdCl::File>());
    const std::string e = OpenError(*files.back(), c.url, c.flags);

    if (c.text.empty()) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_NE(e.find(c.text), std::string::npos) << e;
    }
  }

  // the key registered first is past its 60 seconds now
  std::this_thread::sleep_until(t0 + std::chrono::seconds(62));
  XrdCl::File late;
  const std::string e = OpenError(late, read_url("key-that-expires-0003",
                                  "root.1" + host), XrdCl::OpenFlags::Read);
  EXPECT_NE(e.find("open - tpc key expired"), std::string::npos) << e;
  for (auto& f : files) {
    if (f->IsOpen()) {
      EXPECT_TRUE(f->Close(60).IsOK());
    }
  }

  [[maybe_unused]] auto closedReg = reg.Close(60);
  [[maybe_unused]] auto closedExp = expiring.Close(60);
  ExpectNoKeyInLog(mA, {"key-that-expires-0003", "refusal-key-0003",
                        "unknown-key-0003"});
}
