// Checksum throughput of every checksum object on one 256 MiB buffer, fed in
// 1 MiB pieces (as the scanner and the access layer do), printed as a ratio
// to a direct call of the underlying library function on the same buffer in
// the same run, and, where a Debian tool exists, to that tool on a file with
// the same bytes. CRC64 is also printed in GB/s and checked against the
// one-byte-per-step table algorithm.
//
// Usage: kiv_checksum_bench [MiB]   (default 256)

#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/CRC64.hh"
#include "fst/checksum/HWH64.hh"
#include "tests/peers/Spawn.hh"

#include "blake3.h"
#include "highwayhash/c_bindings.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;
constexpr int kRounds = 5;
int gRounds = kRounds;   // rounds of one Best() call

// Best of gRounds, in seconds.
double Best(const std::function<void()>& fn)
{
  double best = 1e30;
  for (int i = 0; i < gRounds; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

volatile uint64_t gSink = 0;

std::string gHex; // last object result, to check both roads agree

double TimeObject(unsigned long type, const std::vector<char>& buf)
{
  return Best([&] {
    std::unique_ptr<kiv::fst::CheckSum> xs(
      kiv::fst::ChecksumPlugins::GetXsObj(type));
    for (size_t off = 0; off < buf.size(); off += kPiece) {
      size_t n = std::min(kPiece, buf.size() - off);
      xs->Add(buf.data() + off, n, off);
    }
    xs->Finalize();
    gHex = xs->GetHexChecksum();
  });
}

double TimeEvp(const EVP_MD* md, const std::vector<char>& buf)
{
  return Best([&] {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buf.data(), buf.size(), out, &len, md, nullptr);
    gSink = gSink + out[0];
  });
}

// Runs "tool file" with its output discarded; wall time in seconds.
double TimeTool(const char* tool, const std::string& file)
{
  return Best([&] {
    fflush(stdout);
    // spawned, never forked: see tests/peers/Spawn.hh
    pid_t pid = testpeers::Spawn({.args = {tool, file}, .stdoutFile = "/dev/null"});
    int st = 0;
    if (pid > 0) {
      waitpid(pid, &st, 0);
    }
  });
}

} // namespace

int main(int argc, char** argv)
{
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (mib == 0) {
    mib = 256;
  }
  const size_t size = mib << 20;
  std::vector<char> buf(size);
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    memcpy(buf.data() + i, &v, 8);
  }

  char tmpl[] = "/tmp/kiv-checksum-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  std::string file = tmpl;
  bool have_file = fd >= 0 &&
                   write(fd, buf.data(), size) == static_cast<ssize_t>(size);
  if (fd >= 0) {
    close(fd);
  }

  const double gib = static_cast<double>(size) / (1u << 30);
  printf("checksum throughput on %zu MiB, %zu KiB pieces, best of %d\n", mib,
         kPiece >> 10, kRounds);
  printf("%-9s %10s %12s %16s %10s %14s\n", "type", "object", "GiB/s",
         "reference", "ratio", "tool ratio");

  struct Row {
    unsigned long type;
    const char* name;
    const char* ref;
    std::function<double()> direct;
    const char* tool;
  };

  uint64_t hkey[4];
  memcpy(hkey, kiv::fst::HWH64::kKey, sizeof(hkey));
  const char* p = buf.data();

  std::vector<Row> rows = {
    {2, "adler", "zlib adler32", [&] {
       return Best([&] { gSink = gSink + adler32_z(adler32(0, nullptr, 0),
                                             reinterpret_cast<const Bytef*>(p), size); });
     }, nullptr},
    {3, "crc32", "zlib crc32", [&] {
       return Best([&] { gSink = gSink + crc32_z(0, reinterpret_cast<const Bytef*>(p), size); });
     }, nullptr},
    {6, "crc32c", "isa-l crc32_iscsi", [&] {
       return Best([&] {
         uint32_t c = 0xFFFFFFFFu;
         for (size_t off = 0; off < size; off += 1u << 30) {
           size_t n = std::min<size_t>(1u << 30, size - off);
           c = crc32_iscsi(reinterpret_cast<unsigned char*>(buf.data() + off),
                           static_cast<int>(n), c);
         }
         gSink = gSink + ~c;
       });
     }, nullptr},
    {7, "crc64", "isa-l crc64_ecma_norm", [&] {
       return Best([&] {
         gSink = gSink + ~crc64_ecma_norm(~0ULL, reinterpret_cast<const uint8_t*>(p), size);
       });
     }, nullptr},
    {4, "md5", "EVP md5", [&] { return TimeEvp(EVP_md5(), buf); }, "md5sum"},
    {5, "sha1", "EVP sha1", [&] { return TimeEvp(EVP_sha1(), buf); }, "sha1sum"},
    {8, "sha256", "EVP sha256", [&] { return TimeEvp(EVP_sha256(), buf); },
     "sha256sum"},
    {9, "xxhash64", "XXH64", [&] {
       return Best([&] { gSink = gSink + XXH64(p, size, 0); });
     }, nullptr},
    {10, "blake3", "blake3_hasher", [&] {
       return Best([&] {
         blake3_hasher h;
         blake3_hasher_init(&h);
         blake3_hasher_update(&h, p, size);
         uint8_t out[32];
         blake3_hasher_finalize(&h, out, 32);
         gSink = gSink + out[0];
       });
     }, "b3sum"},
    {11, "hwh64", "HighwayHash64", [&] {
       return Best([&] { gSink = gSink + HighwayHash64(hkey, p, size); });
     }, nullptr},
  };

  for (auto& r : rows) {
    // Object and reference rounds alternate, so that a change of the
    // machine's load during the run touches both alike; best of each.
    double t_obj = 1e30;
    double t_ref = 1e30;
    gRounds = 1;
    for (int k = 0; k < kRounds; ++k) {
      t_obj = std::min(t_obj, TimeObject(r.type, buf));
      t_ref = std::min(t_ref, r.direct());
    }
    gRounds = kRounds;
    char tool[64] = "-";
    if (r.tool && have_file) {
      double t_tool = TimeTool(r.tool, file);
      // > 1: the object is faster than the tool.
      snprintf(tool, sizeof(tool), "%.2f (%s)", t_tool / t_obj, r.tool);
    }
    // ratio: object time / direct library time (1.00 = no overhead).
    printf("%-9s %9.3fs %12.2f %22s %8.2f %s\n", r.name, t_obj, gib / t_obj,
           r.ref, t_obj / t_ref, tool);
  }

  // CRC64 in GB/s (decimal), and a check that the object's value equals the
  // CRC-64/ECMA-182 of the one-byte-per-step table algorithm.
  uint64_t table[256];
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i << 56;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c >> 63) ? (c << 1) ^ 0x42F0E1EBA9EA3693ULL : (c << 1);
    }
    table[i] = c;
  }
  uint64_t bytewise = 0;
  for (size_t i = 0; i < size; ++i) {
    bytewise = (bytewise << 8) ^ table[(static_cast<unsigned char>(p[i]) ^ (bytewise >> 56)) & 0xFF];
  }
  std::unique_ptr<kiv::fst::CheckSum> x64(kiv::fst::ChecksumPlugins::GetXsObj(7));
  for (size_t off = 0; off < size; off += kPiece) {
    x64->Add(p + off, std::min(kPiece, size - off), off);
  }
  char want[24];
  snprintf(want, sizeof(want), "%016lx", static_cast<unsigned long>(bytewise));
  const bool agree = std::string(x64->GetHexChecksum()) == want;
  double t64 = TimeObject(7, buf);
  printf("crc64: %.3f GB/s, agrees with the byte-wise table algorithm: %s\n",
         static_cast<double>(size) / t64 / 1e9, agree ? "yes" : "NO");
  printf("time ratios: object/direct (1.00 = same speed); tool ratio: tool/object (>1: object faster)\n");

  if (have_file) {
    unlink(file.c_str());
  }
  return agree ? 0 : 1;
}
