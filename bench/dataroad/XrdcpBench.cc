// xrdcp through the storage node next to a stock xrootd (no plug-in) serving
// the same directory, in the same run: one large file up and down, and many
// small files up and down. Prints times, rates and the node/stock ratios.
//
// Usage: kiv_dataroad_bench [size in MiB, default 1024] [small files,
// default 1000]. Needs root (the servers run as uid 2) and xrdcp on PATH.
#include "bench/dataroad/StockXrootd.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/Spawn.hh"
#include "tests/peers/XrootdStartEnv.hh"

#include <XrdCl/XrdClFile.hh>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using kiv::bench::StockServer;
using kiv::test::DataRoadNode;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the earlier time point first; swapped arguments would give a negative duration.
double Secs(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// Creates one remote file in a single write at offset 0. It returns true only if open, write and
// close all succeed, each with a 60 second timeout.
bool WriteSmall(const std::string& url, const std::string& data)
{
  XrdCl::File f;
  using XrdCl::OpenFlags;

  // The Delete flag replaces a file already at this URL, so leftovers of an earlier upload do not
  // make the open fail.
  if (!f.Open(url, OpenFlags::Delete, XrdCl::Access::UR | XrdCl::Access::UW,
              60).IsOK()) {
    return false;
  }

  bool ok = f.Write(0, data.size(), data.data(), 60).IsOK();
  // Close stands left of the && so that it runs even after a failed write; with the operands
  // swapped, the short circuit would skip it.
  ok = f.Close(60).IsOK() && ok;
  return ok;
}

// Counterpart of WriteSmall: the caller passes the size it wrote, and a shorter read counts as a
// failure. The content is not compared.
bool ReadSmall(const std::string& url, size_t size)
{
  XrdCl::File f;
  std::string buf(size, '\0');
  uint32_t got = 0;

  if (!f.Open(url, XrdCl::OpenFlags::Read, XrdCl::Access::None, 60).IsOK()) {
    return false;
  }

  bool ok = f.Read(0, size, &buf[0], got, 60).IsOK() && got == size;
  ok = f.Close(60).IsOK() && ok;
  return ok;
}

} // namespace

int main(int argc, char** argv)
{
  const unsigned long mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const unsigned long nsmall = argc > 2 ? std::stoul(argv[2]) : 1000;

  // Checked before any server is started; status 2 sets this case apart from the 1 returned for
  // later failures.
  if (geteuid() != 0) {
    fprintf(stderr, "needs root (the servers run as uid 2)\n");
    return 2;
  }

  // Start returns an error text, and an empty one means the node is ready.
  DataRoadNode node;
  const std::string err = node.Start();

  if (!err.empty()) {
    fprintf(stderr, "node not ready: %s\n%s\n", err.c_str(),
            node.mNode.Output().c_str());
    return 1;
  }

  // the stock server serves the node's own file-system directory
  const std::string stockDir = node.mNode.Dir() + "/stock";
  // Must exist before stock.Start(), which makes only its subdirectories and writes its
  // configuration here.
  mkdir(stockDir.c_str(), 0755);
  const std::string stockData = node.mRoot + "/stock";
  mkdir(stockData.c_str(), 0755);
  // The stock server runs as uid 2 and could not create files in a root-owned directory of mode
  // 0755.
  chown(stockData.c_str(), 2, 2);
  // Declared after the node, so it is destroyed first; its destructor stops the server on the
  // early returns below too.
  StockServer stock(stockDir);

  if (!stock.Start()) {
    fprintf(stderr, "stock xrootd did not start\n");
    return 1;
  }

  const std::string local = node.mScratch + "/big";
  {
    // The enclosing block closes the stream, so the data is flushed before xrdcp reads the file.
    std::ofstream o(local, std::ios::binary);
    std::string block(1 << 20, '\0');

    for (size_t i = 0; i < block.size(); ++i) {
      // Gives values 0 to 250 in a pattern that repeats every 251 bytes: index 1 gives 131, index
      // 2 gives 262 % 251 = 11.
      block[i] = static_cast<char>((i * 131) % 251);
    }

    for (unsigned long i = 0; i < mib; ++i) {
      // Changes the first byte so that neighbouring 1 MiB blocks differ; the value wraps after 256
      // blocks.
      block[0] = static_cast<char>(i);
      o.write(block.data(), block.size());
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("nproc=%u load=%.2f %.2f %.2f file=%lu MiB small=%lu x 4 KiB\n",
         std::thread::hardware_concurrency(), load[0], load[1], load[2], mib,
         nsmall);
  std::string out;
  // The rounds use ids 0x100000 and 0x100001, well below the small files, which count up from
  // 0x200000.
  const uint64_t bigFid = 0x100000;
  // large file: upload and download, stock first then node, twice each
  // (the better of two runs counts: page-cache warm-up hits both alike)
  double up[2] = {1e30, 1e30}, down[2] = {1e30, 1e30};

  for (int round = 0; round < 2; ++round) {
    auto t0 = Clock::now();

    // A non-zero result means failure. The -f is needed because the second round writes to the
    // same stock path again.
    if (DataRoadNode::RunCmd({"xrdcp", "-f", "-s", local,
                              stock.Url(stockData + "/big")}, &out)) {
      fprintf(stderr, "stock upload failed: %s\n", out.c_str());
      return 1;
    }

    // Each time point ends one transfer and starts the next, so any work added between two
    // transfers would be counted in one of them.
    auto t1 = Clock::now();

    // Every node URL carries a capability for its operation, "create" here and "read" for the
    // download, and making it falls inside the timed span.
    if (DataRoadNode::RunCmd({"xrdcp", "-f", "-s", local,
                              node.Url(bigFid + round,
                                       node.Cap(bigFid + round, "create"))},
                             &out)) {
      fprintf(stderr, "node upload failed: %s\n", out.c_str());
      return 1;
    }

    auto t2 = Clock::now();

    // Writing to /dev/null keeps local disk writes out of the download time.
    if (DataRoadNode::RunCmd({"xrdcp", "-f", "-s", stock.Url(stockData + "/big"),
                              "/dev/null"}, &out)) {
      fprintf(stderr, "stock download failed: %s\n", out.c_str());
      return 1;
    }

    auto t3 = Clock::now();

    if (DataRoadNode::RunCmd({"xrdcp", "-f", "-s",
                              node.Url(bigFid + round,
                                       node.Cap(bigFid + round, "read")),
                              "/dev/null"}, &out)) {
      fprintf(stderr, "node download failed: %s\n", out.c_str());
      return 1;
    }

    auto t4 = Clock::now();
    // Index 0 is the stock server and index 1 the node, in both arrays.
    up[0] = std::min(up[0], Secs(t0, t1));
    up[1] = std::min(up[1], Secs(t1, t2));
    down[0] = std::min(down[0], Secs(t2, t3));
    down[1] = std::min(down[1], Secs(t3, t4));
  }

  // Converts MiB to decimal megabytes: 1024 MiB is about 1073.7 MB.
  const double mb = mib * 1048576.0 / 1e6;
  // Both sides move the same bytes, so the rate ratio is stock time over node time: 2 s against 4
  // s gives 0.50, and above 1 the node is faster.
  printf("large upload:   stock %.2f s (%.0f MB/s)  node %.2f s (%.0f MB/s)  "
         "node/stock rate %.2f\n", up[0], mb / up[0], up[1], mb / up[1],
         up[0] / up[1]);
  printf("large download: stock %.2f s (%.0f MB/s)  node %.2f s (%.0f MB/s)  "
         "node/stock rate %.2f\n", down[0], mb / down[0], down[1],
         mb / down[1], down[0] / down[1]);
  // small files through the client library (the engine of xrdcp), one
  // connection kept open per server
  const std::string small(4096, 's');
  auto s0 = Clock::now();

  // Files go one after another, so the figure reflects the full open, write and close round trips
  // of each file.
  for (unsigned long i = 0; i < nsmall; ++i) {
    if (!WriteSmall(stock.Url(stockData + "/s" + std::to_string(i)), small)) {
      fprintf(stderr, "stock small upload %lu failed\n", i);
      return 1;
    }
  }

  auto s1 = Clock::now();

  for (unsigned long i = 0; i < nsmall; ++i) {
    // The download loop derives the same ids from i, so both formulas must stay equal.
    const uint64_t fid = 0x200000 + i;

    if (!WriteSmall(node.Url(fid, node.Cap(fid, "create")), small)) {
      fprintf(stderr, "node small upload %lu failed\n%s\n", i,
              node.mNode.Output().c_str());
      return 1;
    }
  }

  auto s2 = Clock::now();

  // Reads back what the upload loop stored, so it has to run after it.
  for (unsigned long i = 0; i < nsmall; ++i) {
    if (!ReadSmall(stock.Url(stockData + "/s" + std::to_string(i)),
                   small.size())) {
      fprintf(stderr, "stock small download %lu failed\n", i);
      return 1;
    }
  }

  auto s3 = Clock::now();

  for (unsigned long i = 0; i < nsmall; ++i) {
    const uint64_t fid = 0x200000 + i;

    if (!ReadSmall(node.Url(fid, node.Cap(fid, "read")), small.size())) {
      fprintf(stderr, "node small download %lu failed\n", i);
      return 1;
    }
  }

  auto s4 = Clock::now();
  // Count over seconds gives the rate: 1000 files in 2 s is 500 files/s. The ratio again divides
  // stock time by node time.
  printf("small upload:   stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n", nsmall / Secs(s0, s1), nsmall / Secs(s1, s2),
         Secs(s0, s1) / Secs(s1, s2));
  printf("small download: stock %.0f files/s  node %.0f files/s  node/stock "
         "%.2f\n", nsmall / Secs(s2, s3), nsmall / Secs(s3, s4),
         Secs(s2, s3) / Secs(s3, s4));
  // Where the node's per-file time goes: the open sequence (capability,
  // record, layout), as the node logs it for every open
  const std::string log = node.mNode.Output();
  double total = 0;
  unsigned long opens = 0;

  // Searching on from at + 1 moves past the current match, so no entry is counted twice. The
  // matches include the opens of the large files.
  for (size_t at = log.find("open-duration="); at != std::string::npos;
       at = log.find("open-duration=", at + 1)) {
    // atof stops at the first character that is not part of the number, so the rest of the log
    // line does no harm.
    total += atof(log.c_str() + at + strlen("open-duration="));
    ++opens;
  }

  // Without a logged open there is no mean to print, and the division by zero is avoided.
  if (opens) {
    printf("node opens: %lu, mean open duration %.3f ms (capability, record, "
           "layout open); every upload also commits to the manager, stores its "
           "record and checksum attributes\n", opens, total / opens);
  }

  return 0;
}
