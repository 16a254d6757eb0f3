// Checksums of truncated replicas through a real node (xrootd loading the
// node plug-in, the test broker, the scripted manager, the scripted
// key-value peer for the scanner, LevelDB record store): existing and new
// files grown, shrunk and written after a truncation through XrdCl are
// committed with the checksum that python3's zlib and hashlib compute over
// the bytes the node then serves, the replica's attributes and record hold
// it, and a scanner pass finds them sound and leaves them readable. A write
// far past the end of a replica commits what a growing truncation followed
// by the same write commits, and its close reads none of the hole.
#include "fst/filemd/FmdDbMapHandler.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "proto/FileMdProto.pb.h"
#include "standin/libKivNsCommon/MetadataFetcher.hh"
#include "tclient/Reply.hh"
#include "tclient/TClient.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/ServerStart.hh"
#include "tests/tclient/TestServers.hh"

#include <XrdCl/XrdClFile.hh>
#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using kiv::test::MgmPeer;
using kiv::test::NodeLauncher;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;
constexpr uint64_t kMiB = 1u << 20;
const char* kKvPassword = "truncation-checksum-secret";

std::string RandomText(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');

  for (auto& c : s) {
    c = static_cast<char>(gen() & 0xff);
  }

  return s;
}

std::string HexOf(const std::string& bytes)
{
  static const char d[] = "0123456789abcdef";
  std::string out;

  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 0xf];
  }

  return out;
}

std::string Xattr(const std::string& path, const char* name)
{
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  return n < 0 ? std::string("<absent>") : std::string(buf, n);
}

//! One change of an open: a truncation to size, or a write of length
//! bytes at offset
struct Step {
  bool truncate;
  uint64_t at;
  size_t length;
};

Step Truncate(uint64_t size)
{
  return {true, size, 0};
}

Step Write(uint64_t offset, size_t length)
{
  return {false, offset, length};
}

struct Row {
  const char* name;
  uint64_t fid;
  const char* type; //!< checksum name, as python3 and the node call it
  int lid;          //!< layout id: the checksum type on a plain layout
  size_t existing;  //!< bytes uploaded before (0: the open creates it)
  std::vector<Step> steps;
  //! How the close reached the checksum: "" by the running value, else the
  //! zeros of the extents walk ("arithmetic" or "hashed")
  const char* extents;
  //! The replica's checksum attribute disagrees with its record before the
  //! open
  bool staleAttribute = false;
};

class TruncationChecksum : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(mKv.start({"--password", kKvPassword}));
    tclient::Options opts;
    opts.chainHmacHandshake(kKvPassword);
    mKvClient = std::make_unique<tclient::TClient>("127.0.0.1", mKv.port,
                                                   std::move(opts));
    mNode.AddConfigLine("fstofs.tdrcluster 127.0.0.1:" +
                        std::to_string(mKv.port));
    mNode.AddConfigLine(std::string("fstofs.tdrpassword ") + kKvPassword);
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mNode.Output());
    }
  }

  std::string Cap(const Row& r, const std::string& access) const
  {
    std::string cap = mEnv.Cap(r.fid, access);
    const std::string adler = "mgm.lid=2&";
    cap.replace(cap.find(adler), adler.size(),
                "mgm.lid=" + std::to_string(r.lid) + "&");
    return cap;
  }

  std::string Url(const Row& r, const std::string& access) const
  {
    return mEnv.Url(r.fid, Cap(r, access));
  }

  //! Run the row's open; the bytes the replica must hold afterwards
  std::string RunRow(const Row& r)
  {
    using XrdCl::OpenFlags;
    std::string model = RandomText(r.existing, r.fid);

    if (r.existing) {
      std::string out;
      EXPECT_EQ(mEnv.Upload(Url(r, "create"), model, &out), 0) << out;
    }

    if (r.staleAttribute) {
      const char other[4] = {0, 0, 0, 1};
      EXPECT_EQ(setxattr(mEnv.ReplicaPath(r.fid).c_str(), "user.kiv.checksum",
                         other, sizeof(other), 0),
                0);
    }

    XrdCl::File f;
    const auto flags =
      r.existing
        ? OpenFlags::Update
        : static_cast<OpenFlags::Flags>(OpenFlags::New | OpenFlags::Update);
    EXPECT_TRUE(f.Open(Url(r, r.existing ? "update" : "create"), flags).IsOK());
    unsigned seed = 1;

    for (const auto& s : r.steps) {
      if (s.truncate) {
        EXPECT_TRUE(f.Truncate(s.at).IsOK()) << s.at;
        model.resize(s.at, '\0');
        continue;
      }

      const std::string data = RandomText(s.length, r.fid * 100 + seed++);
      EXPECT_TRUE(f.Write(s.at, data.size(), data.data()).IsOK());

      if (model.size() < s.at + data.size()) {
        model.resize(s.at + data.size(), '\0');
      }

      model.replace(s.at, data.size(), data);
    }

    EXPECT_TRUE(f.Close().IsOK()) << mNode.Output();
    return model;
  }

  //! The checksum of each local file (paths[i]) of the type of rows[i],
  //! computed by python3's zlib or hashlib
  static std::vector<std::string> PythonChecksums(
    const std::vector<Row>& rows, const std::vector<std::string>& paths)
  {
    const char* prog = "import sys, zlib, hashlib\n"
                       "args = sys.argv[1:]\n"
                       "for kind, path in zip(args[0::2], args[1::2]):\n"
                       "    data = open(path, 'rb').read()\n"
                       "    if kind == 'adler':\n"
                       "        print('%08x' % zlib.adler32(data))\n"
                       "    elif kind == 'crc32':\n"
                       "        print('%08x' % zlib.crc32(data))\n"
                       "    else:\n"
                       "        print(hashlib.new(kind, data).hexdigest())\n";
    std::vector<std::string> args = {"python3", "-c", prog};

    for (size_t i = 0; i < rows.size(); ++i) {
      args.push_back(rows[i].type);
      args.push_back(paths[i]);
    }

    std::string out;
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd(args, &out), 0) << out;
    std::vector<std::string> sums;

    for (size_t at = 0; at < out.size();) {
      const size_t nl = out.find('\n', at);
      sums.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }

    sums.resize(rows.size());
    return sums;
  }

  //! All bytes an XrdCl client reads from the row's file, or "<refused>"
  std::string ReadThroughNode(const Row& r)
  {
    XrdCl::File f;

    if (!f.Open(Url(r, "read"), XrdCl::OpenFlags::Read).IsOK()) {
      return "<refused>";
    }

    std::string all;
    std::vector<char> buf(4 * kMiB);

    for (;;) {
      uint32_t got = 0;

      if (!f.Read(all.size(), buf.size(), buf.data(), got).IsOK()) {
        all = "<refused>";
        break;
      }

      all.append(buf.data(), got);

      if (got < buf.size()) {
        break;
      }
    }

    const auto closed = f.Close();
    (void) closed;
    return all;
  }

  //! The binary form the node stores: the value's bytes in the order of
  //! its hexadecimal digits, CRC-32 little-endian
  static std::string StoredBinary(const Row& r, const std::string& hex)
  {
    std::string bin;

    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }

    if (std::string(r.type) == "crc32") {
      bin = std::string(bin.rbegin(), bin.rend());
    }

    return bin;
  }

  //! The last commit the manager received for the row's file
  std::string CommitOf(const Row& r) const
  {
    char key[48];
    snprintf(key, sizeof(key), "mgm.fid=%llx&", (unsigned long long) r.fid);
    const std::string q = mMgm.Queries();
    std::string last;
    size_t from = 0;

    while (from < q.size()) {
      size_t nl = q.find('\n', from);
      nl = nl == std::string::npos ? q.size() : nl;
      const std::string line = q.substr(from, nl - from);

      if (line.find("mgm.pcmd=commit") != std::string::npos &&
          line.find(key) != std::string::npos) {
        last = line;
      }

      from = nl + 1;
    }

    return last;
  }

  //! The lines of the node log that name the row's file
  static std::string LogOf(const Row& r, const std::string& log)
  {
    char fx[32];
    snprintf(fx, sizeof(fx), "fxid=%08llx", (unsigned long long) r.fid);
    std::string out;
    size_t from = 0;

    while (from < log.size()) {
      size_t nl = log.find('\n', from);
      nl = nl == std::string::npos ? log.size() : nl;

      if (log.substr(from, nl - from).find(fx) != std::string::npos) {
        out += log.substr(from, nl - from + 1);
      }

      from = nl + 1;
    }

    return out;
  }

  //! The namespace record of the row's file, as the manager keeps it in
  //! the key-value store: its size and checksum, its replica on this node's
  //! file system (the scanner moves a replica without one aside)
  bool PutNamespaceRecord(const Row& r, uint64_t size, const std::string& sum)
  {
    kiv::ns::FileMdProto p;
    p.set_id(r.fid);
    p.set_cont_id(5);
    p.set_size(size);
    p.set_layout_id(r.lid);
    p.set_checksum(StoredBinary(r, sum));
    p.add_locations(kFsid);
    auto reply =
      mKvClient
        ->execute(tclient::EncodedRequest(
          {"LHSET", kiv::RequestBuilder::sFileKey, std::to_string(r.fid), "1",
           kiv::MetadataFetcher::frameRecord(p.SerializeAsString())}))
        .get();
    return reply && reply->type != REDIS_REPLY_ERROR;
  }

  //! Run a disk pass of the scanner over every replica (unlimited rate, a
  //! pass every two seconds) and wait for the report of the pass that
  //! checked files of them; that report line
  std::string ScannerPass(size_t files)
  {
    auto& broker = mNode.Broker();
    EXPECT_TRUE(broker.hset(mEnv.mFsQueue, "scanrate", "0"));
    EXPECT_TRUE(broker.hset(mEnv.mFsQueue, "scan_disk_interval", "2"));
    const std::string needle = "scannedfiles=" + std::to_string(files) + " ";

    if (!mNode.WaitForText(needle, 120s)) {
      return "";
    }

    const std::string log = mNode.Output();
    const size_t at = log.find(needle);
    const size_t start = log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
  }

  testpeers::ScriptedPeer mKv;
  std::unique_ptr<tclient::TClient> mKvClient;
  kiv::test::DataRoadNode mEnv;
  MgmPeer& mMgm = mEnv.mMgm;
  NodeLauncher& mNode = mEnv.mNode;
};

} // namespace

TEST_F(TruncationChecksum, CommittedWithTheChecksumOfTheBytesAndSoundAfterAScan)
{
  const std::vector<Row> rows = {
    // an existing replica grown, nothing else changed: its stored value
    // continues over the zeros, nothing is read
    {"existing adler grown",
     0xd101,
     "adler",
     2,
     100000,
     {Truncate(24 * kMiB)},
     ""},
    {"existing adler grown twice, then appended",
     0xd102,
     "adler",
     2,
     100000,
     {Truncate(3 * kMiB), Truncate(4 * kMiB), Write(4 * kMiB, 5000)},
     ""},
    // bytes before the old end changed: computed over the data extents
    {"existing adler grown, then its old bytes written",
     0xd103,
     "adler",
     2,
     100000,
     {Truncate(8 * kMiB), Write(500, 1000)},
     "arithmetic"},
    {"existing adler shrunk",
     0xd104,
     "adler",
     2,
     100000,
     {Truncate(30000)},
     "arithmetic"},
    // types that cannot add zeros arithmetically hash them
    {"new md5 created and grown",
     0xd105,
     "md5",
     4,
     0,
     {Write(0, 70000), Truncate(12 * kMiB)},
     "hashed"},
    {"new md5 created by a truncation alone",
     0xd109,
     "md5",
     4,
     0,
     {Truncate(5 * kMiB)},
     "hashed"},
    {"existing md5 grown",
     0xd106,
     "md5",
     4,
     100000,
     {Truncate(6 * kMiB)},
     "hashed"},
    {"new crc32 grown, then written inside the zeros",
     0xd107,
     "crc32",
     3,
     0,
     {Write(0, 3000), Truncate(8 * kMiB), Write(5 * kMiB, 100)},
     "arithmetic"},
    // a stored value the replica's attributes do not confirm is not
    // continued: the bytes are read
    {"existing adler grown, its attribute disagreeing",
     0xd108,
     "adler",
     2,
     100000,
     {Truncate(2 * kMiB)},
     "arithmetic",
     true},
  };
  std::vector<std::string> models;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    models.push_back(RunRow(r));
  }

  // the bytes the replicas hold and their checksums by python3
  std::vector<std::string> paths;

  for (size_t i = 0; i < rows.size(); ++i) {
    paths.push_back(mEnv.ReplicaPath(rows[i].fid));
    ASSERT_TRUE(kiv::test::Slurp(paths.back()) == models[i]) << rows[i].name;
  }

  const std::vector<std::string> sums = PythonChecksums(rows, paths);
  const std::string node_log = mNode.Output();

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const std::string& path = paths[i];
    const std::string& sum = sums[i];
    ASSERT_FALSE(sum.empty());
    // what the manager was told
    const std::string commit = CommitOf(r);
    EXPECT_NE(
      commit.find("&mgm.size=" + std::to_string(models[i].size()) + "&"),
      std::string::npos)
      << commit;
    EXPECT_NE(commit.find("&mgm.checksum=" + sum + "&"), std::string::npos)
      << commit;
    EXPECT_NE(commit.find("&mgm.commit.checksum=1"), std::string::npos)
      << commit;
    // the replica's attributes: the type always with its value
    EXPECT_EQ(Xattr(path, "user.kiv.checksumtype"), r.type);
    EXPECT_EQ(HexOf(Xattr(path, "user.kiv.checksum")),
              HexOf(StoredBinary(r, sum)));
    // how the close came to it
    const std::string log = LogOf(r, node_log);

    if (*r.extents) {
      EXPECT_NE(log.find("msg=\"checksum computed over the data extents\""),
                std::string::npos)
        << log;
      EXPECT_NE(log.find(std::string("zeros=") + r.extents), std::string::npos)
        << log;
    } else {
      EXPECT_EQ(log.find("data extents"), std::string::npos) << log;
    }

    EXPECT_EQ(log.find("msg=\"stored checksum not continued\"") !=
                std::string::npos,
              r.staleAttribute)
      << log;
  }

  // no close read the whole replica again
  EXPECT_EQ(node_log.find("rescanned checksum"), std::string::npos);

  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(PutNamespaceRecord(rows[i], models[i].size(), sums[i]));
  }

  // a scanner pass checks every replica and finds each sound
  const std::string pass = ScannerPass(rows.size());
  ASSERT_FALSE(pass.empty()) << mNode.Output();
  EXPECT_NE(pass.find(" corruptedfiles=0 "), std::string::npos) << pass;

  // still served in full, and python3 finds the committed checksums in
  // the bytes a client reads
  std::vector<std::string> copies;

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(Xattr(mEnv.ReplicaPath(r.fid), "user.kiv.filecxerror"), "0")
      << r.name;
    const std::string bytes = ReadThroughNode(r);
    EXPECT_TRUE(bytes == models[i]) << r.name << ": " << bytes.substr(0, 64);
    copies.push_back(mEnv.mScratch + "/back" + std::to_string(i));
    std::ofstream(copies.back(), std::ios::binary) << bytes;
  }

  EXPECT_EQ(PythonChecksums(rows, copies), sums);

  // the stored records hold the size and checksum, unflagged
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto rec = db.LocalRetrieveFmd(rows[i].fid, kFsid);
    ASSERT_TRUE(rec.first);
    EXPECT_EQ(rec.second.mProtoFmd.size(), models[i].size());
    EXPECT_EQ(rec.second.mProtoFmd.checksum(), sums[i]);
    EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0);
  }
}

TEST_F(TruncationChecksum, BytesThatCannotBeReadAtTheCloseAreNeverCommitted)
{
  // Each changed replica below needs its bytes read at the close (after a
  // truncation, or to recompute the checksum of writes out of order); with
  // every local read failing, the close fails as on a checksum error
  struct Case {
    Row existing;
    Row created;
    const char* logged;
  };
  const std::vector<Case> cases = {
    {{"existing adler shrunk", 0xd201, "adler", 2, 100000,
      {Truncate(30000)}, "arithmetic"},
     {"new md5 created and grown", 0xd202, "md5", 4, 0,
      {Write(0, 7000), Truncate(3 * kMiB)}, "hashed"},
     "msg=\"checksum of the truncated replica failed\""},
    {{"existing adler written in its middle", 0xd203, "adler", 2, 100000,
      {Write(20000, 5000)}, ""},
     {"new adler written out of order", 0xd204, "adler", 2, 0,
      {Write(5000, 3000), Write(0, 5000)}, ""},
     "msg=\"checksum of the written replica could not be computed\""}};
  std::vector<std::string> old, old_bin;

  for (const Case& c : cases) {
    old.push_back(RandomText(c.existing.existing, c.existing.fid));
    std::string out;
    ASSERT_EQ(mEnv.Upload(Url(c.existing, "create"), old.back(), &out), 0)
      << out;
    old_bin.push_back(
      Xattr(mEnv.ReplicaPath(c.existing.fid), "user.kiv.checksum"));
  }

  // every local read of the node fails from now on
  auto& broker = mNode.Broker();
  ASSERT_TRUE(broker.hset("/config/testinst/node/" + mEnv.mHostPort,
                          "error.simulation", "io_read"));
  ASSERT_TRUE(mNode.WaitForText("cmd=set error.simulation=io_read", 20s))
    << mNode.Output();

  for (const Case& c : cases) {
    for (const Row* r : {&c.existing, &c.created}) {
      SCOPED_TRACE(r->name);
      using XrdCl::OpenFlags;
      XrdCl::File f;
      ASSERT_TRUE(f.Open(Url(*r, r->existing ? "update" : "create"),
                         r->existing ? OpenFlags::Update
                                     : static_cast<OpenFlags::Flags>(
                                         OpenFlags::New | OpenFlags::Update))
                    .IsOK());

      for (const auto& s : r->steps) {
        if (s.truncate) {
          ASSERT_TRUE(f.Truncate(s.at).IsOK());
        } else {
          const std::string data(s.length, 'n');
          ASSERT_TRUE(f.Write(s.at, data.size(), data.data()).IsOK());
        }
      }

      EXPECT_FALSE(f.Close().IsOK());
      // the node's log reaches the test after the reply
      char fx[32];
      snprintf(fx, sizeof(fx), " fxid=%08llx", (unsigned long long) r->fid);
      EXPECT_TRUE(mNode.WaitForText(std::string(c.logged) + fx, 20s))
        << LogOf(*r, mNode.Output());
    }
  }

  // nothing but the first uploads was committed
  const std::string q = mMgm.Queries();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Row& existing = cases[i].existing;
    const Row& created = cases[i].created;
    SCOPED_TRACE(existing.name);
    EXPECT_NE(CommitOf(existing).find("&mgm.size=100000&"), std::string::npos)
      << q;
    EXPECT_EQ(CommitOf(created), "") << q;
    // the new file is gone; the existing replica is flagged and keeps its
    // checksum type with the value its record holds
    const std::string path = mEnv.ReplicaPath(existing.fid);
    EXPECT_FALSE(std::filesystem::exists(mEnv.ReplicaPath(created.fid)));
    EXPECT_EQ(Xattr(path, "user.kiv.filecxerror"), "1");
    EXPECT_EQ(Xattr(path, "user.kiv.checksumtype"), "adler");
    EXPECT_EQ(HexOf(Xattr(path, "user.kiv.checksum")), HexOf(old_bin[i]));
  }

  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Row& existing = cases[i].existing;
    SCOPED_TRACE(existing.name);
    auto rec = db.LocalRetrieveFmd(existing.fid, kFsid);
    ASSERT_TRUE(rec.first);
    EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 1);
    EXPECT_EQ(rec.second.mProtoFmd.size(), old[i].size());
    EXPECT_EQ(HexOf(StoredBinary(existing, rec.second.mProtoFmd.checksum())),
              HexOf(old_bin[i]));
    EXPECT_FALSE(db.LocalRetrieveFmd(cases[i].created.fid, kFsid).first);
  }
}

namespace {

//! The value python3 and the node print for head, then zeros zero bytes,
//! then tail: zlib's own combination of Adler-32 and CRC-32 values, or
//! OpenSSL's MD5 over zeros from memory
std::string SumOverGap(const std::string& type, const std::string& head,
                       uint64_t zeros, const std::string& tail)
{
  const auto* h = reinterpret_cast<const Bytef*>(head.data());
  const auto* t = reinterpret_cast<const Bytef*>(tail.data());
  char buf[64];

  if (type == "adler") {
    // n zeros: first sum 1, second sum n
    uLong a = adler32(adler32(0L, Z_NULL, 0), h, head.size());
    a = adler32_combine64(a, ((zeros % 65521) << 16) | 1, zeros);
    a = adler32_combine64(a, adler32(adler32(0L, Z_NULL, 0), t, tail.size()),
                          tail.size());
    snprintf(buf, sizeof(buf), "%08lx", a);
    return buf;
  }

  if (type == "crc32") {
    // the CRC-32 of n zeros by doubling the value of one zero byte
    const Bytef zero = 0;
    uLong z = 0;
    uLong part = crc32(0L, &zero, 1);
    uint64_t part_len = 1;

    for (uint64_t n = zeros; n; n >>= 1) {
      if (n & 1) {
        z = crc32_combine64(z, part, part_len);
      }

      part = crc32_combine64(part, part, part_len);
      part_len *= 2;
    }

    uLong c = crc32(0L, h, head.size());
    c = crc32_combine64(c, z, zeros);
    c = crc32_combine64(c, crc32(0L, t, tail.size()), tail.size());
    snprintf(buf, sizeof(buf), "%08lx", c);
    return buf;
  }

  EXPECT_EQ(type, "md5");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  const std::vector<char> block(4 * kMiB, 0);

  for (uint64_t n = zeros; n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, block.size()));
    EVP_DigestUpdate(ctx, block.data(), k);
    n -= k;
  }

  EVP_DigestUpdate(ctx, tail.data(), tail.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return HexOf(std::string(reinterpret_cast<char*>(md), len));
}

//! The number after key (" data=") in line; -1 when the line has none
long long FieldOf(const std::string& line, const std::string& key)
{
  const size_t at = line.find(key);
  return at == std::string::npos ? -1
                                 : std::stoll(line.substr(at + key.size()));
}

} // namespace

// A write far past the end of an existing replica leaves a hole between
// the old end and the written bytes. The close computes the checksum of
// the replica again (the write is not where the running value ends): over
// its data extents, adding the hole as zeros without reading it, and it
// commits the value a truncation that grew the file as far followed by the
// same write commits. Types that add zeros arithmetically and a type that
// is fed them from memory.
TEST_F(TruncationChecksum,
       WriteFarPastTheEndReadsNoHoleAndCommitsLikeATruncation)
{
  constexpr uint64_t kGiB = 1ULL << 30;
  constexpr uint64_t kBlock = 4096;
  struct Case {
    const char* type;
    int lid;
    uint64_t gap; //!< bytes between the old end and the write
    const char* zeros;
  };
  const std::vector<Case> cases = {{"adler", 2, 8 * kGiB, "arithmetic"},
                                   {"crc32", 3, 8 * kGiB, "arithmetic"},
                                   {"md5", 4, kGiB, "hashed"}};
  std::vector<Row> written, grown;
  std::vector<std::string> want;
  std::vector<uint64_t> sizes;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    const uint64_t fid = 0xd301 + 2 * i;
    written.push_back(
      {"written past the end", fid, c.type, c.lid, 100000, {}, ""});
    grown.push_back(
      {"grown, then written", fid + 1, c.type, c.lid, 100000, {}, ""});
    const std::string head = RandomText(100000, 31 + i);
    const std::string tail = RandomText(5000, 41 + i);
    const uint64_t at = head.size() + c.gap;
    sizes.push_back(at + tail.size());
    want.push_back(SumOverGap(c.type, head, c.gap, tail));

    for (const Row* r : {&written.back(), &grown.back()}) {
      std::string out;
      ASSERT_EQ(mEnv.Upload(Url(*r, "create"), head, &out), 0) << out;
      XrdCl::File f;
      ASSERT_TRUE(f.Open(Url(*r, "update"), XrdCl::OpenFlags::Update).IsOK());

      if (r == &grown.back()) {
        ASSERT_TRUE(f.Truncate(at).IsOK());
      }

      ASSERT_TRUE(f.Write(at, tail.size(), tail.data()).IsOK());
      ASSERT_TRUE(f.Close().IsOK()) << LogOf(*r, mNode.Output());
    }
  }

  const std::string node_log = mNode.Output();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);

    // both committed the size and the independently computed value
    for (const Row* r : {&written[i], &grown[i]}) {
      const std::string commit = CommitOf(*r);
      EXPECT_NE(commit.find("&mgm.size=" + std::to_string(sizes[i]) + "&"),
                std::string::npos)
        << commit;
      EXPECT_NE(commit.find("&mgm.checksum=" + want[i] + "&"),
                std::string::npos)
        << r->name << ": " << commit;
      const std::string path = mEnv.ReplicaPath(r->fid);
      EXPECT_EQ(Xattr(path, "user.kiv.checksumtype"), c.type);
      EXPECT_EQ(HexOf(Xattr(path, "user.kiv.checksum")),
                HexOf(StoredBinary(*r, want[i])));
    }

    // the write's close read only its data extents: the old bytes and the
    // written ones, each rounded to whole blocks of the disk
    const std::string log = LogOf(written[i], node_log);
    const size_t at =
      log.find("msg=\"rescanned checksum over the data extents\"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const long long data = FieldOf(line, " data=");
    const long long holes = FieldOf(line, " holes=");
    EXPECT_EQ(FieldOf(line, " size="), static_cast<long long>(sizes[i]))
      << line;
    EXPECT_EQ(data + holes, static_cast<long long>(sizes[i])) << line;
    EXPECT_GE(data, 105000) << line;
    EXPECT_LE(data, 105000 + 4 * static_cast<long long>(kBlock)) << line;
    EXPECT_NE(line.find(std::string(" zeros=") + c.zeros), std::string::npos)
      << line;
  }

  // the stored records hold the size and checksum, unflagged
  mNode.Stop(SIGTERM);
  kiv::fst::FmdDbMapHandler db;
  ASSERT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));

  for (size_t i = 0; i < cases.size(); ++i) {
    for (const Row* r : {&written[i], &grown[i]}) {
      SCOPED_TRACE(std::string(cases[i].type) + " " + r->name);
      auto rec = db.LocalRetrieveFmd(r->fid, kFsid);
      ASSERT_TRUE(rec.first);
      EXPECT_EQ(rec.second.mProtoFmd.size(), sizes[i]);
      EXPECT_EQ(rec.second.mProtoFmd.checksum(), want[i]);
      EXPECT_EQ(rec.second.mProtoFmd.filecxerror(), 0);
    }
  }
}
