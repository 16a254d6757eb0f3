// Chunked and ranged uploads through the HTTP gateway of a real node (xrootd
// with the node plug-in, test broker, scripted manager logging its queries),
// sent with curl: the commit keys of an ownCloud chunked upload as the
// manager received them, and hostile range, total and chunk values that the
// gateway refuses before anything is opened or written, with the replica on
// disk and the manager's log unchanged.
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/fst/http/GatewayNodeTest.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using kiv::test::DataRoadNode;

using kiv::test::Slurp;

using kiv::test::EncodeQuery;

class HttpUploadNode : public kiv::test::GatewayNodeTest {
protected:
  using GatewayNodeTest::HttpUrl;

  //! Gateway URL of fid with a sealed capability and more query keys
  std::string HttpUrl(uint64_t fid, const std::string& access,
                      const std::string& extra = "")
  {
    return HttpUrl(Target(fid, access, extra));
  }

  //! A local file holding data
  std::string Local(const std::string& name, const std::string& data) const
  {
    const std::string path = mEnv.mScratch + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  //! Run curl with args; the HTTP status it saw ("000" without a reply)
  std::string Curl(std::vector<std::string> args, std::string* out = nullptr)
  {
    std::vector<std::string> cmd = {
      "curl", "-sS",         "--max-time", "60", "-o", mEnv.mScratch + "/reply",
      "-w",   "%{http_code}"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string text;
    DataRoadNode::RunCmd(cmd, &text);

    if (out) {
      *out = text;
    }

    return text.size() >= 3 ? text.substr(text.size() - 3) : text;
  }

  //! PUT the local file with headers; the HTTP status
  std::string Put(const std::string& url, const std::string& file,
                  const std::vector<std::string>& headers,
                  std::string* out = nullptr)
  {
    std::vector<std::string> args = {"-T", file};

    for (const auto& h : headers) {
      args.insert(args.end(), {"-H", h});
    }

    args.push_back(url);
    return Curl(args, out);
  }

  //! The manager's query lines holding needle
  std::vector<std::string> Queries(const std::string& needle) const
  {
    std::vector<std::string> lines;
    std::istringstream in(mEnv.mMgm.Queries());
    std::string line;

    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) {
        lines.push_back(line);
      }
    }

    return lines;
  }

  //! Store data as the committed replica of fid with a whole PUT
  void Store(uint64_t fid, const std::string& data)
  {
    std::string out;
    ASSERT_EQ(Put(HttpUrl(fid, "create"), Local("whole", data), {}, &out),
              "201")
      << out << mEnv.mNode.Output();
    ASSERT_EQ(Slurp(mEnv.ReplicaPath(fid)), data);
  }
};

std::string Pattern(size_t n, int seed)
{
  std::string s;

  for (size_t i = 0; i < n; ++i) {
    s += static_cast<char>('a' + (i * 7 + seed) % 26);
  }

  return s;
}

TEST_F(HttpUploadNode, ChunkedUploadCommitsCarryTheChunkKeys)
{
  const std::string c0 = Pattern(1000, 1);
  const std::string c1 = Pattern(700, 2);
  const std::vector<std::string> oc = {"oc-chunked: 1",
                                       "oc-total-length: 1700"};

  for (int n = 0; n < 2; ++n) {
    std::string out;
    const std::string keys =
      "&oc-chunk-n=" + std::to_string(n) + "&oc-chunk-max=2&oc-chunk-uuid=u7";
    ASSERT_EQ(Put(HttpUrl(0x4101, "create", keys),
                  Local("c" + std::to_string(n), n ? c1 : c0), oc, &out),
              "201")
      << out << mEnv.mNode.Output();
  }

  EXPECT_EQ(Slurp(mEnv.ReplicaPath(0x4101)), c0 + c1);
  const auto commits = Queries("mgm.pcmd=commit");
  ASSERT_EQ(commits.size(), 2u) << mEnv.mMgm.Queries();

  // Each commit ends with the "oc-" pairs of its open in key order, and
  // nothing else of the client's query (its capability least of all).
  for (int n = 0; n < 2; ++n) {
    const std::regex tail("&mgm\\.logid=[^&]*&oc-chunk-max=2&oc-chunk-n=" +
                          std::to_string(n) + "&oc-chunk-uuid=u7$");
    EXPECT_TRUE(std::regex_search(commits[n], tail)) << commits[n];
    EXPECT_EQ(commits[n].find("cap."), std::string::npos) << commits[n];
  }

  // The last chunk's commit carries the whole file's size and checksum.
  EXPECT_NE(commits[1].find("&mgm.size=1700&mgm.checksum="), std::string::npos)
    << commits[1];

  // A whole upload names no chunk.
  Store(0x4102, c0);
  const auto whole = Queries("mgm.pcmd=commit");
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[2].find("oc-"), std::string::npos) << whole[2];
}

TEST_F(HttpUploadNode, UnfinishedChunkedUploadIsNotServed)
{
  const uint64_t fid = 0x4103;
  const std::string c0 = Pattern(1000, 4), c1 = Pattern(1000, 5),
                    c2 = Pattern(500, 6);
  const std::vector<std::string> oc = {"oc-chunked: 1",
                                       "oc-total-length: 2500"};
  auto chunk = [&](int n, const std::string& data) {
    std::string out;
    const std::string keys = "&oc-chunk-n=" + std::to_string(n) +
                             "&oc-chunk-max=3&oc-chunk-uuid=u9";
    EXPECT_EQ(Put(HttpUrl(fid, "create", keys),
                  Local("c" + std::to_string(n), data), oc, &out),
              "201")
      << out << mEnv.mNode.Output();
  };
  // GET, HEAD and the S3 GET of the file
  auto reads = [&]() {
    std::vector<std::string> codes;
    for (const std::vector<std::string>& how :
         std::vector<std::vector<std::string>>{
           {},
           {"-I"},
           {"-H", "Authorization: AWS a:b"}}) {
      std::vector<std::string> args = how;
      args.push_back(HttpUrl(fid, "read"));
      codes.push_back(Curl(args));
    }
    return codes;
  };
  chunk(0, c0);
  chunk(1, c1);
  ASSERT_EQ(Slurp(mEnv.ReplicaPath(fid)), c0 + c1);
  // chunks 0 and 1 of 3: refused, and said why
  EXPECT_EQ(reads(), (std::vector<std::string>{"409", "409", "409"}));
  std::string out;
  Curl({HttpUrl(fid, "read")});
  EXPECT_NE(Slurp(mEnv.mScratch + "/reply").find("2 of 3 chunks"),
            std::string::npos)
    << Slurp(mEnv.mScratch + "/reply");
  // the last chunk completes the file
  chunk(2, c2);
  EXPECT_EQ(reads(), (std::vector<std::string>{"200", "200", "200"}));
  EXPECT_EQ(Slurp(mEnv.mScratch + "/reply"), c0 + c1 + c2);

  // Chunks arriving out of order: the file is not served while a chunk
  // is missing, even after the last one came.
  const uint64_t fid2 = 0x4104;
  auto chunk2 = [&](int n, const std::string& data) {
    std::string o;
    const std::string keys = "&oc-chunk-n=" + std::to_string(n) +
                             "&oc-chunk-max=3&oc-chunk-uuid=u10";
    EXPECT_EQ(Put(HttpUrl(fid2, "create", keys),
                  Local("d" + std::to_string(n), data), oc, &o),
              "201")
      << o;
  };
  chunk2(0, c0);
  chunk2(2, c2);
  EXPECT_EQ(Curl({HttpUrl(fid2, "read")}), "409");
  // the missing chunk arrives: the mark goes
  chunk2(1, c1);
  EXPECT_NE(Curl({HttpUrl(fid2, "read")}), "409");
  EXPECT_EQ(Slurp(mEnv.ReplicaPath(fid2)), c0 + c1 + c2);

  // A whole upload over an unfinished chunked upload makes the file whole.
  const uint64_t fid3 = 0x4105;
  std::string o;
  ASSERT_EQ(Put(HttpUrl(fid3, "create",
                        "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=u11"),
                Local("e0", c0), {"oc-chunked: 1", "oc-total-length: 2000"},
                &o),
            "201")
    << o;
  EXPECT_EQ(Curl({HttpUrl(fid3, "read")}), "409");
  Store(fid3, c2);
  EXPECT_EQ(Curl({HttpUrl(fid3, "read")}), "200");
  EXPECT_EQ(Slurp(mEnv.mScratch + "/reply"), c2);
}

TEST_F(HttpUploadNode, RangedPutWithoutTotalSizeLeavesTheReplica)
{
  const std::string data = Pattern(3000, 3);
  Store(0x4201, data);
  const size_t commits = Queries("mgm.pcmd=commit").size();
  std::string out;
  EXPECT_EQ(Put(HttpUrl(0x4201, "update"), Local("piece", Pattern(10, 4)),
                {"x-upload-range: bytes=0-9"}, &out),
            "400")
    << out << mEnv.mNode.Output();
  EXPECT_NE(Slurp(mEnv.mScratch + "/reply").find("Missing x-upload-totalsize"),
            std::string::npos);
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x4201)) == data);
  EXPECT_EQ(Queries("mgm.pcmd=commit").size(), commits) << mEnv.mMgm.Queries();
  EXPECT_TRUE(Queries("mgm.pcmd=drop").empty()) << mEnv.mMgm.Queries();

  // With its total size the same piece is written where it says.
  EXPECT_EQ(Put(HttpUrl(0x4201, "update"), Local("piece", Pattern(10, 4)),
                {"x-upload-range: bytes=0-9", "x-upload-totalsize: 3000"},
                &out),
            "201")
    << out << mEnv.mNode.Output();
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x4201)) ==
              Pattern(10, 4) + data.substr(10));
}

TEST_F(HttpUploadNode, HostileRangesTotalsAndChunkOffsetsAreRefused)
{
  const std::string data = Pattern(2000, 5);
  Store(0x4301, data);
  const size_t commits = Queries("mgm.pcmd=commit").size();

  struct Row {
    const char* what;
    std::string query;
    std::vector<std::string> headers;
    size_t body;
    const char* status;
  };
  const std::vector<Row> puts = {
    {"upload range with a negative suffix",
     "",
     {"x-upload-range: bytes=--9223372036854775808",
      "x-upload-totalsize: 2000"},
     10,
     "416"},
    {"upload range past 64 bits",
     "",
     {"x-upload-range: bytes=0-99999999999999999999",
      "x-upload-totalsize: 2000"},
     10,
     "416"},
    {"total past 64 bits",
     "",
     {"x-upload-range: bytes=0-9", "x-upload-totalsize: 99999999999999999999"},
     10,
     "400"},
    {"negative total",
     "",
     {"x-upload-range: bytes=0-9", "x-upload-totalsize: -2000"},
     10,
     "400"},
    {"chunk size times chunk number past 64 bits",
     "&oc-chunk-n=2147483645&oc-chunk-max=2147483647",
     {"oc-chunked: 1", "oc-total-length: 9000000000",
      "Content-Length: 5000000000"},
     10,
     "400"},
    {"chunk total past 64 bits",
     "&oc-chunk-n=1&oc-chunk-max=2",
     {"oc-chunked: 1", "oc-total-length: 99999999999999999999"},
     10,
     "400"},
    {"total shorter than the last chunk",
     "&oc-chunk-n=1&oc-chunk-max=2",
     {"oc-chunked: 1", "oc-total-length: 5"},
     10,
     "400"},
    {"chunk number past 32 bits",
     "&oc-chunk-n=4294967297&oc-chunk-max=2",
     {"oc-chunked: 1", "oc-total-length: 2000"},
     10,
     "400"},
  };

  for (const auto& r : puts) {
    std::string out;
    EXPECT_EQ(Put(HttpUrl(0x4301, "update", r.query),
                  Local("hostile", Pattern(r.body, 6)), r.headers, &out),
              r.status)
      << r.what << ": " << out;
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x4301)) == data) << r.what;
  }

  EXPECT_EQ(Queries("mgm.pcmd=commit").size(), commits) << mEnv.mMgm.Queries();
  EXPECT_TRUE(Queries("mgm.pcmd=drop").empty()) << mEnv.mMgm.Queries();

  // Reads: positions that do not fit 64 bits are refused, never wrapped
  // into "the whole file".
  for (const char* range :
       {"bytes=--9223372036854775808", "bytes=-99999999999999999999",
        "bytes=0-99999999999999999999"}) {
    std::string out;
    EXPECT_EQ(
      Curl({"-H", std::string("Range: ") + range, HttpUrl(0x4301, "read")},
           &out),
      "416")
      << range << ": " << out;
  }

  // Upload-range headers on a read do not shape its reply: the whole file,
  // with its own length.
  std::string out;
  EXPECT_EQ(Curl({"-H", "x-upload-range: bytes=0-1999999", "-H",
                  "x-upload-totalsize: 2000000", HttpUrl(0x4301, "read")},
                 &out),
            "200")
    << out;
  EXPECT_TRUE(Slurp(mEnv.mScratch + "/reply") == data);
  EXPECT_EQ(Curl({"-I", "-H", "x-upload-range: bytes=0-1999999", "-H",
                  "x-upload-totalsize: 2000000", HttpUrl(0x4301, "read")},
                 &out),
            "200")
    << out;
  EXPECT_NE(Slurp(mEnv.mScratch + "/reply").find("Content-Length: 2000\r"),
            std::string::npos)
    << Slurp(mEnv.mScratch + "/reply");
}

// A ranged piece written far past the end of a file (1 TiB, a hole between
// the old end and the piece) completes the upload: its close computes the
// checksum over the replica's data extents, adding the hole as zeros
// without reading it, and commits the value of the bytes the replica holds
TEST_F(HttpUploadNode, RangedPieceFarPastTheEndReadsNoHole)
{
  const uint64_t fid = 0x4401;
  const std::string data = Pattern(3000, 7);
  Store(fid, data);
  const uint64_t at = 1ULL << 40;
  const std::string piece = Pattern(10, 8);
  const uint64_t size = at + piece.size();
  std::string out;
  ASSERT_EQ(Put(HttpUrl(fid, "update"), Local("far", piece),
                {"x-upload-range: bytes=" + std::to_string(at) + "-" +
                   std::to_string(size - 1),
                 "x-upload-totalsize: " + std::to_string(size)},
                &out),
            "201")
    << out << mEnv.mNode.Output();

  // the replica: the old bytes, a hole, the piece
  const std::string path = mEnv.ReplicaPath(fid);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  std::string back(piece.size(), '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(back.data(), static_cast<std::streamsize>(back.size()));
  }
  EXPECT_EQ(back, piece);

  // Adler-32 of the bytes, from zlib's combination with the value of the
  // zeros (first sum 1, second sum their count)
  const uint64_t zeros = at - data.size();
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), data.size());
  a = adler32_combine64(a, ((zeros % 65521) << 16) | 1, zeros);
  a = adler32_combine64(a,
                        adler32(adler32(0L, Z_NULL, 0),
                                reinterpret_cast<const Bytef*>(piece.data()),
                                piece.size()),
                        piece.size());
  char want[16];
  snprintf(want, sizeof(want), "%08lx", a);
  const auto commits = CommitsOf(fid);
  ASSERT_FALSE(commits.empty()) << mEnv.mMgm.Queries();
  EXPECT_NE(commits.back().find("&mgm.size=" + std::to_string(size) +
                                "&mgm.checksum=" + want + "&"),
            std::string::npos)
    << commits.back();

  // each computation of the close read the data extents only: the old
  // bytes and the piece, each within a block of the disk
  char fx[32];
  snprintf(fx, sizeof(fx), "fxid=%08llx", (unsigned long long) fid);
  std::istringstream log(mEnv.mNode.Output());
  size_t computed = 0;

  for (std::string line; std::getline(log, line);) {
    if (line.find(fx) == std::string::npos ||
        line.find("msg=\"rescanned checksum over the data extents\"") ==
          std::string::npos) {
      continue;
    }

    ++computed;
    const auto field = [&line](const std::string& key) {
      const size_t p = line.find(key);
      return p == std::string::npos ? -1LL
                                    : std::stoll(line.substr(p + key.size()));
    };
    EXPECT_EQ(field(" size="), static_cast<long long>(size)) << line;
    EXPECT_EQ(field(" data=") + field(" holes="), static_cast<long long>(size))
      << line;
    EXPECT_LE(field(" data="), 3 * 4096) << line;
    EXPECT_NE(line.find(std::string(" ") + want), std::string::npos) << line;
  }

  EXPECT_GE(computed, 1u) << mEnv.mNode.Output();
}

} // namespace
