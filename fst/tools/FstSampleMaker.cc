//------------------------------------------------------------------------------
// fst-sample-maker: builds a small storage-node file system for trying out
// fst-metadata-tool: ".kivfsid", bucket directories, data files and their
// records in the file system's LevelDB database, written through the node's
// own LevelDB record store.
//
//   fst-sample-maker <fs-root> <metadata-dir> <fsid> <number-of-files>
//------------------------------------------------------------------------------
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/utils/FileId.hh"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Accepts text only if the whole of it is a decimal number up to max. "12x" fails because end
// stops at the x, and an empty text fails on its first character. A value beyond 64 bits makes
// strtoull set errno, which is why errno is cleared first. out is overwritten even when the answer
// is false.
static bool ParseNumber(const char* text, unsigned long long max,
                        unsigned long long& out)
{
  char* end = nullptr;
  errno = 0;
  out = strtoull(text, &end, 10);
  return text[0] && text[0] != '-' && end && *end == '\0' && errno == 0 &&
         out <= max;
}

// Checks all four arguments before anything is created on disk. Exit code 255 stands for a bad
// command line, 1 for a directory, database or write that failed.
int main(int argc, char* argv[])
{
  if (argc != 5) {
    fprintf(stderr, "usage: %s <fs-root> <metadata-dir> <fsid> <number-of-files>\n",
            argv[0]);
    return 255;
  }

  const std::string root = argv[1];
  const std::string meta = argv[2];
  unsigned long long fsid = 0, count = 0;

  if (!ParseNumber(argv[3], 0xffffffffull, fsid) || fsid == 0) {
    fprintf(stderr, "error: fsid must be a number between 1 and 4294967295\n");
    return 255;
  }

  if (!ParseNumber(argv[4], 10000000ull, count)) {
    fprintf(stderr, "error: number of files must be between 0 and 10000000\n");
    return 255;
  }

  // Errors of create_directories land in ec instead of being thrown; the is_directory test
  // decides, so directories that already exist are accepted.
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::create_directories(meta, ec);

  if (!fs::is_directory(root) || !fs::is_directory(meta)) {
    fprintf(stderr, "error: cannot create %s or %s\n", root.c_str(), meta.c_str());
    return 1;
  }

  std::ofstream(root + "/.kivfsid") << fsid << "\n";
  kiv::fst::FmdDbMapHandler db;

  if (!db.SetDBFile(meta.c_str(), (kiv::fst::fsid_t) fsid)) {
    fprintf(stderr, "error: cannot attach the database in %s\n", meta.c_str());
    return 1;
  }

  // A failure inside the loop sets rc and breaks instead of returning, so control still reaches
  // ShutdownDB.
  int rc = 0;

  for (unsigned long long fid = 1; fid <= count; ++fid) {
    const std::string hex = kiv::common::FileId::Fid2Hex(fid);
    const std::string path =
      kiv::common::FileId::FidPrefix2FullPath(hex.c_str(), root.c_str());
    fs::create_directories(fs::path(path).parent_path(), ec);
    const std::string payload = "sample data of file " + hex + "\n";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << payload;

      if (!out) {
        fprintf(stderr, "error: cannot write %s\n", path.c_str());
        rc = 1;
        break;
      }
    }
    kiv::common::FmdHelper fmd(fid, (kiv::fst::fsid_t) fsid);
    // Spreads the files over seven container ids, 1000 to 1006: fid 9 gets 1002.
    fmd.mProtoFmd.set_cid(1000 + fid % 7);
    // The three sizes agree with the payload just written, as do the three checksums below, so the
    // record describes an intact replica.
    fmd.mProtoFmd.set_size(payload.size());
    fmd.mProtoFmd.set_disksize(payload.size());
    fmd.mProtoFmd.set_mgmsize(payload.size());
    char xs[16];
    // The inner adler32 call yields the start value. Padding keeps leading zeros, and eight digits
    // plus the terminator fit into xs.
    snprintf(xs, sizeof(xs), "%08lx",
             adler32(adler32(0L, Z_NULL, 0), (const Bytef*) payload.data(),
                     (uInt) payload.size()));
    fmd.mProtoFmd.set_checksum(xs);
    fmd.mProtoFmd.set_diskchecksum(xs);
    fmd.mProtoFmd.set_mgmchecksum(xs);
    fmd.mProtoFmd.set_uid(1000);
    fmd.mProtoFmd.set_gid(1000);

    if (!db.Commit(&fmd)) {
      fprintf(stderr, "error: cannot store the record of fid %s\n", hex.c_str());
      rc = 1;
      break;
    }
  }

  db.ShutdownDB((kiv::fst::fsid_t) fsid, true);

  if (rc == 0) {
    printf("sample file system %s (fsid %llu) with %llu data files, records in %s\n",
           root.c_str(), fsid, count, meta.c_str());
  }

  return rc;
}
