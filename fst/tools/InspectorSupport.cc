//------------------------------------------------------------------------------
// leveldb-inspector: options, link directory, dumps and the program sequence.
//------------------------------------------------------------------------------
#include "fst/tools/InspectorSupport.hh"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#include "common/Logging.hh"
#include "fst/filemd/FmdHelper.hh"

namespace kiv::fst::inspector {

using kiv::common::DbMapT;
using kiv::common::FmdHelper;

//------------------------------------------------------------------------------
// Options
//------------------------------------------------------------------------------
void print_usage(const char* prg_name, std::ostream& err)
{
  // A null program name falls back to the fixed one; RunInspector passes null when argc is 0.
  err << "Usage: : " << (prg_name ? prg_name : "leveldb-inspector")
      << " --dbpath <full_path> "
      << "[--dump_ids] [--fid <fid> | --fxid <fxid>] [--fsck] [--verbose_fsck]\n"
      << "   --dump_ids      :" << "dumpd the decimal file ids stored in the DB\n"
      << "   --fid <fid> | --fxid <fxid> : "
      << " display stored metadata info about given file id decimal/hex\n"
      << "   --fsck          :" << " display fsck inconsistencies counters\n"
      << "   --verbose_fsck  : "
      << " display fsck counters together with the hex file ids\n"
      << std::endl;
}

// Reads the digits at the start of text and ignores what follows them, so "12abc" gives 12, while
// "abc", "-1" and an empty text fail. id is written only on success.
bool ParseLeadingDecimal(const std::string& text, uint64_t& id)
{
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }

  uint64_t v = 0;

  for (char c : text) {
    if (c < '0' || c > '9') {
      break;
    }

    const uint64_t d = static_cast<uint64_t>(c - '0');

    // Tests for overflow before multiplying. With v = 1844674407370955161 a final digit 5 still
    // gives UINT64_MAX and passes, while a final digit 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return false;
    }

    v = v * 10 + d;
  }

  id = v;
  return true;
}

// Unlike ParseLeadingDecimal this demands that every character is a digit: "1f" gives 31, but
// "1fz" and "0x1f" fail. id is written only on success.
bool ParseWholeHex(const std::string& text, uint64_t& id)
{
  if (text.empty()) {
    return false;
  }

  uint64_t v = 0;

  for (char c : text) {
    uint64_t d;

    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }

    // The next shift would push out the top four bits, so they must still be zero. Leading zeros
    // therefore do no harm, however many there are.
    if (v >> 60) {
      return false; // more than 64 bits
    }

    v = (v << 4) | d;
  }

  id = v;
  return true;
}

// Fills opts from the command line and stops at the first unknown option or bad --fxid. Both id
// options end up as decimal text in opts.fid, so the last one given wins and later code handles
// one form only.
ParseStatus ParseOptions(int argc, char* argv[], Options& opts)
{
  enum { kDbPath = 1, kFid, kFxid, kDumpIds, kFsck, kVerboseFsck };
  static const struct option long_options[] = {
    {"dbpath", required_argument, nullptr, kDbPath},
    {"fid", required_argument, nullptr, kFid},
    {"fxid", required_argument, nullptr, kFxid},
    {"dump_ids", no_argument, nullptr, kDumpIds},
    {"fsck", no_argument, nullptr, kFsck},
    {"verbose_fsck", no_argument, nullptr, kVerboseFsck},
    {nullptr, 0, nullptr, 0}
  };
  opts = Options();
  optind = 0; // full re-initialisation of getopt
  opterr = 0; // the usage text is the only diagnostic
  bool have_dbpath = false;
  int c;

  while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    switch (c) {
    case kDbPath:
      opts.dbpath = optarg;
      have_dbpath = true;

      // Later code appends file names such as CURRENT directly to this path, so it must end in a
      // slash. An empty argument becomes "/".
      if (opts.dbpath.empty() || opts.dbpath.back() != '/') {
        opts.dbpath += '/';
      }

      break;

    case kFid:
      opts.fid = optarg;
      break;

    case kFxid: {
      uint64_t id = 0;

      if (!ParseWholeHex(optarg, id)) {
        return ParseStatus::kBadFxid;
      }

      // Stored as decimal text, so --fxid ff and --fid 255 are the same request.
      opts.fid = std::to_string(id);
      break;
    }

    case kDumpIds:
      opts.dumpIds = true;
      break;

    case kFsck:
      opts.fsck = true;
      break;

    case kVerboseFsck:
      // RunInspector tests only fsck to decide whether to print counters; verboseFsck merely adds
      // the id lists, so both are set.
      opts.fsck = true;
      opts.verboseFsck = true;
      break;

    default:
      return ParseStatus::kUsage;
    }
  }

  // Stray words and a missing database path are command-line errors too.
  if (optind < argc || !have_dbpath) {
    return ParseStatus::kUsage;
  }

  uint64_t id = 0;

  // The --fid text is checked only after all options are read, so a bad one that a later id option
  // replaced does no harm. An empty text counts as no request.
  if (!opts.fid.empty() && !ParseLeadingDecimal(opts.fid, id)) {
    return ParseStatus::kBadFid;
  }

  return ParseStatus::kOk;
}

//------------------------------------------------------------------------------
// LevelDB manifest: just enough to learn the next file number
//------------------------------------------------------------------------------
namespace {

// Entry i is the remainder of byte i after eight bit steps with the bit-reversed CRC-32C
// polynomial, which lets Crc32c consume one byte per lookup.
std::array<uint32_t, 256> MakeCrc32cTable()
{
  std::array<uint32_t, 256> t {};

  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;

    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : (c >> 1);
    }

    t[i] = c;
  }

  return t;
}

// LevelDB stores its log checksums rotated right by 15 bits with a constant added. This subtracts
// the constant, then rotates back, and the order matters.
uint32_t Unmask(uint32_t masked)
{
  const uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

// Reads little-endian on any host: bytes 01 02 00 00 give 513. Going through unsigned char
// prevents sign extension of bytes from 0x80 up.
uint32_t DecodeFixed32(const char* p)
{
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

//! Reader of the varint/length-prefixed fields of one version edit
class EditReader {
public:
  // Keeps pointers into s without copying it, so the string must outlive the reader and stay
  // unchanged.
  explicit EditReader(const std::string& s) : mP(s.data()), mEnd(s.data() + s.size()) {}
  bool Done() const { return mP == mEnd; }

  // Takes seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
  // 44 + (2 << 7) = 300. Input that ends inside the number, or a tenth byte that still asks for
  // more, is a failure.
  bool Varint(uint64_t& v)
  {
    v = 0;

    for (int shift = 0; shift <= 63 && mP < mEnd; shift += 7) {
      const uint64_t b = static_cast<unsigned char>(*mP++);
      v |= (b & 0x7f) << shift;

      if (!(b & 0x80)) {
        return true;
      }
    }

    return false;
  }

  bool Bytes()
  {
    uint64_t n;

    // The length is compared with what remains before the pointer moves, so a corrupt length
    // cannot carry mP past mEnd.
    if (!Varint(n) || n > static_cast<uint64_t>(mEnd - mP)) {
      return false;
    }

    mP += n;
    return true;
  }

private:
  const char* mP;
  const char* mEnd;
};

//! Apply one version edit to the running maximum; false when undecodable.
bool ScanEdit(const std::string& rec, uint64_t& next, bool& seen)
{
  // Fields carry no common length, so each tag must be decoded exactly to find the next one. next
  // and seen accumulate over all records of the manifest.
  EditReader r(rec);

  while (!r.Done()) {
    uint64_t tag, v, level, number, size;

    if (!r.Varint(tag)) {
      return false;
    }

    switch (tag) {
    case 1: // comparator
      if (!r.Bytes()) {
        return false;
      }

      break;

    case 2: // log number
    case 9: // previous log number
      if (!r.Varint(v)) {
        return false;
      }

      // A log number is in use already, so the next free one lies at least one above it: log 12
      // raises next to 13. Tag 3 stores the next number itself and is taken without the addition.
      next = std::max(next, v + 1);
      break;

    case 3: // next file number
      if (!r.Varint(v)) {
        return false;
      }

      next = std::max(next, v);
      // Only this field sets seen; without it ParseManifestNextFile refuses the manifest, even if
      // other fields raised next.
      seen = true;
      break;

    case 4: // last sequence
      if (!r.Varint(v)) {
        return false;
      }

      break;

    case 5: // compaction pointer
      if (!r.Varint(level) || !r.Bytes()) {
        return false;
      }

      break;

    case 6: // deleted file
      if (!r.Varint(level) || !r.Varint(number)) {
        return false;
      }

      break;

    case 7: // new file
      if (!r.Varint(level) || !r.Varint(number) || !r.Varint(size) ||
          !r.Bytes() || !r.Bytes()) {
        return false;
      }

      next = std::max(next, number + 1);
      break;

    default:
      // The length of an unknown field cannot be known, so the rest of the record would be
      // misread.
      return false;
    }
  }

  return true;
}

// Answers false so that callers can store the reason and return in one statement; error may be
// null.
bool Fail(std::string* error, const std::string& text)
{
  if (error) {
    *error = text;
  }

  return false;
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);

  if (!in) {
    return false;
  }

  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

//! Number of a "<digits><suffix>" name; false for other names.
bool NumberedName(const std::string& name, const std::string& prefix,
                  const std::string& suffix, uint64_t& number)
{
  // The name must be longer than prefix and suffix together, which guarantees at least one digit
  // and keeps the substr length below from wrapping around. "MANIFEST-000005" with prefix
  // "MANIFEST-" gives 5.
  if (name.size() <= prefix.size() + suffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }

  const std::string digits =
    name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());

  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }

  number = 0;

  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');

    if (number > (UINT64_MAX - d) / 10) {
      return false;
    }

    number = number * 10 + d;
  }

  return true;
}

} // namespace

// Passing an earlier result as crc continues that checksum over further data, because the
// inversion here undoes the one at the end.
uint32_t Crc32c(const char* data, size_t n, uint32_t crc)
{
  static const std::array<uint32_t, 256> table = MakeCrc32cTable();
  uint32_t c = ~crc;

  for (size_t i = 0; i < n; ++i) {
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (c >> 8);
  }

  return ~c;
}

// Walks the manifest in LevelDB's log format: 32768-byte blocks holding fragments with a 7-byte
// header of checksum, length and type. Whole records are joined from their fragments and handed to
// ScanEdit. A tail cut short is tolerated, since a running writer may be appending, but damage
// before it fails the parse. next is written only on success.
bool ParseManifestNextFile(const std::string& m, uint64_t& next, std::string* error)
{
  constexpr size_t kBlock = 32768;
  constexpr size_t kHeader = 7;
  enum { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
  uint64_t result = 0;
  bool seen = false;
  bool in_record = false;
  std::string record;
  size_t pos = 0;

  while (pos < m.size()) {
    const size_t left_in_block = kBlock - (pos % kBlock);

    // A header never straddles two blocks. At pos 32764 only 4 bytes are left, so reading resumes
    // at 32768.
    if (left_in_block < kHeader) {
      pos += left_in_block; // block trailer
      continue;
    }

    if (m.size() - pos < kHeader) {
      break; // header cut short at the end
    }

    const char* h = m.data() + pos;
    const uint32_t crc = Unmask(DecodeFixed32(h));
    const size_t len = static_cast<unsigned char>(h[4]) |
                       (static_cast<size_t>(static_cast<unsigned char>(h[5])) << 8);
    const int type = static_cast<unsigned char>(h[6]);

    if (type == kZero && len == 0) {
      pos += left_in_block; // preallocated space: rest of the block is empty
      continue;
    }

    // Tested before the cut-short case below, so an impossible length is reported as damage and
    // not mistaken for an unfinished write.
    if (kHeader + len > left_in_block) {
      return Fail(error, "manifest fragment crosses a block end");
    }

    if (m.size() - pos < kHeader + len) {
      break; // fragment cut short at the end: still being written
    }

    // The checksum covers the type byte and the payload, hence the start at offset 6 and the
    // length 1 + len.
    if (Crc32c(h + 6, 1 + len) != crc) {
      return Fail(error, "manifest fragment checksum mismatch");
    }

    const char* payload = h + kHeader;
    pos += kHeader + len;

    switch (type) {
    case kFull:
      if (in_record) {
        return Fail(error, "manifest record without end");
      }

      record.assign(payload, len);

      if (!ScanEdit(record, result, seen)) {
        return Fail(error, "undecodable manifest record");
      }

      break;

    case kFirst:
      if (in_record) {
        return Fail(error, "manifest record without end");
      }

      // The first fragment only starts the buffer. ScanEdit runs at kLast, so a record whose end
      // has not been written yet contributes nothing.
      record.assign(payload, len);
      in_record = true;
      break;

    case kMiddle:
      if (!in_record) {
        return Fail(error, "manifest fragment without start");
      }

      record.append(payload, len);
      break;

    case kLast:
      if (!in_record) {
        return Fail(error, "manifest fragment without start");
      }

      record.append(payload, len);
      in_record = false;

      if (!ScanEdit(record, result, seen)) {
        return Fail(error, "undecodable manifest record");
      }

      break;

    default:
      return Fail(error, "unknown manifest fragment type");
    }
  }

  if (!seen) {
    return Fail(error, "manifest names no next file number");
  }

  next = result;
  return true;
}

// Follows CURRENT to the active manifest and derives the lowest file number the database has not
// used. dbdir must end in a slash, as ParseOptions ensures.
bool ReadNextFileNumber(const std::string& dbdir, uint64_t& next, std::string* error)
{
  std::string current;

  if (!ReadWholeFile(dbdir + "CURRENT", current)) {
    return Fail(error, "no readable CURRENT file");
  }

  uint64_t number;

  // CURRENT has to hold exactly one manifest name and a final newline. Checking the name's form
  // also keeps a path elsewhere from being opened.
  if (current.empty() || current.back() != '\n' ||
      !NumberedName(current.substr(0, current.size() - 1), "MANIFEST-", "", number)) {
    return Fail(error, "CURRENT does not name a manifest");
  }

  std::string manifest;

  if (!ReadWholeFile(dbdir + current.substr(0, current.size() - 1), manifest)) {
    return Fail(error, "manifest not readable");
  }

  if (!ParseManifestNextFile(manifest, next, error)) {
    return false;
  }

  // The manifest occupies a number of its own: MANIFEST-000020 makes next at least 21, whatever
  // its records say.
  next = std::max(next, number + 1);
  return true;
}

// Decides which entries of the source database appear in the link directory. LevelDB creates files
// while opening, and a write through a link would land in the source, so names it may create
// itself are kept out.
bool ShouldLink(const std::string& name, bool haveNext, uint64_t next)
{
  if (name.empty() || name[0] == '.') {
    return false;
  }

  if (name == "LOG" || name == "LOG.old") {
    return false;
  }

  uint64_t number;

  // LevelDB writes a new CURRENT through a numbered .dbtmp file and then renames it, so a link of
  // that name could lead the write into the source.
  if (NumberedName(name, "", ".dbtmp", number)) {
    return false;
  }

  if (NumberedName(name, "", ".ldb", number) || NumberedName(name, "", ".sst", number) ||
      NumberedName(name, "MANIFEST-", "", number)) {
    // Numbers from next upwards are those the inspector's own LevelDB hands out. With next = 20,
    // 000019.ldb is linked and 000020.ldb is not. Without a known next no table or manifest is
    // linked.
    return haveNext && number < next;
  }

  return true;
}

//------------------------------------------------------------------------------
// Link directory
//------------------------------------------------------------------------------
std::string LinkDirName(pid_t pid)
{
  // The process id keeps inspectors running at the same time apart: pid 4242 gives
  // "/tmp/.kiv_inspect_4242/". File names are appended directly, hence the final slash.
  return "/tmp/.kiv_inspect_" + std::to_string(pid) + "/";
}

namespace {

// Takes ownership of dirfd: it is closed on every path, by closedir once the stream exists.
// Removal goes on after a failure and the answer is false if anything was left.
bool RemoveEntriesAt(int dirfd)
{
  DIR* d = fdopendir(dirfd);

  if (!d) {
    close(dirfd);
    return false;
  }

  bool ok = true;
  std::vector<std::string> names;

  // Names are collected first, because deleting while readdir is running may affect what it
  // returns.
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }

  for (const auto& n : names) {
    // Without flags unlinkat removes a symbolic link itself, never its target, so the source
    // database keeps its files. An entry that has already vanished counts as removed.
    if (unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }

    // Linux answers EISDIR and POSIX allows EPERM when the entry is a directory. It is then
    // emptied recursively and removed; O_NOFOLLOW keeps the descent from entering a linked
    // directory.
    if (errno == EISDIR || errno == EPERM) {
      int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

      if (sub >= 0 && RemoveEntriesAt(sub) &&
          unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) == 0) {
        continue;
      }
    }

    ok = false;
  }

  closedir(d);
  return ok;
}

// Path of the link directory for the signal handler (fixed buffer: nothing
// is allocated inside the handler).
char gSignalLinkDir[256] = {0};

// Empties and removes the link directory, then lets the signal end the process. It may interrupt
// malloc, so it uses plain system calls and a stack buffer; opendir would allocate.
extern "C" void RemoveLinkDirOnSignal(int sig)
{
  if (gSignalLinkDir[0]) {
    int fd = open(gSignalLinkDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (fd >= 0) {
      alignas(8) char buf[4096];
      long n;

      while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
          // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
          unsigned short reclen;
          // The name starts at 8 + 8 + 2 + 1 = 19 and the record length at 16. memcpy reads the
          // length without relying on alignment, and the length leads to the next record.
          memcpy(&reclen, buf + off + 16, sizeof(reclen));
          const char* name = buf + off + 19;

          if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            unlinkat(fd, name, 0);
          }

          off += reclen;
        }
      }

      close(fd);
    }

    rmdir(gSignalLinkDir);
  }

  // Restoring the default action and raising again makes the parent see a death by this signal
  // instead of a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

void ArmSignalCleanup(const std::string& dir)
{
  // A path that does not fit is not armed at all; a truncated one could name another directory.
  if (dir.size() >= sizeof(gSignalLinkDir)) {
    return;
  }

  // The path is complete before the first handler is installed, so the handler cannot meet a
  // half-written one.
  memcpy(gSignalLinkDir, dir.c_str(), dir.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = RemoveLinkDirOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(sig, &sa, nullptr);
  }
}

void DisarmSignalCleanup()
{
  // Handlers go first and the path last, the reverse of arming. The signals return to their
  // default action, not to an earlier handler.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    signal(sig, SIG_DFL);
  }

  gSignalLinkDir[0] = 0;
}

} // namespace

bool RemoveTree(const std::string& path)
{
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

  if (fd < 0) {
    return errno == ENOENT;
  }

  // The result can be ignored because rmdir fails on a directory that still has entries. A path
  // that does not exist counts as success.
  RemoveEntriesAt(fd);
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Builds a private directory of links to the source files, so LevelDB can open it and write there
// without changing the source. Failures are left in mError for the caller to check; nothing is
// thrown for them, so the destructor still runs and cleans up.
LeveldbReadOnlyHack::LeveldbReadOnlyHack(const std::string& dbpath,
                                         std::string& linkPath)
{
  mSymLinkPath = LinkDirName(getpid());
  linkPath = mSymLinkPath;

  // Private to the caller: LevelDB writes replayed records into it.
  if (mkdir(mSymLinkPath.c_str(), 0700) != 0) {
    mError = "fatal: failed to create symlink directory";
    return;
  }

  // Set only after mkdir succeeded. If the directory existed already, the destructor must not
  // delete what another process may own.
  mCreated = true;
  ArmSignalCleanup(mSymLinkPath);
  std::string why;
  // Read before the directory is listed, so tables added in between carry numbers from mNextFile
  // upwards and ShouldLink drops them.
  mHaveNext = ReadNextFileNumber(dbpath, mNextFile, &why);

  if (!mHaveNext) {
    kiv_static_debug("msg=\"no database description\" dbpath=%s reason=\"%s\"",
                     dbpath.c_str(), why.c_str());
  }

  DIR* d = opendir(dbpath.c_str());

  if (!d) {
    mError = "fatal: failed to execte symlink command";
    return;
  }

  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;

    if (!ShouldLink(name, mHaveNext, mNextFile)) {
      continue;
    }

    // A link that cannot be made is left out.
    (void) symlink((dbpath + name).c_str(), (mSymLinkPath + name).c_str());
  }

  closedir(d);

  // Opening the link to LOCK would lock the source's own file and collide with a running storage
  // node. With the link gone LevelDB creates a separate LOCK here. A source without a LOCK file
  // also ends in this error.
  if (unlink((mSymLinkPath + "LOCK").c_str()) != 0) {
    mError = "fatal: failed to remove LOCK file";
    return;
  }
}

LeveldbReadOnlyHack::~LeveldbReadOnlyHack()
{
  if (mCreated) {
    // The signal handlers stay armed until the tree is gone, so an interruption during removal
    // still cleans up.
    RemoveTree(mSymLinkPath);
    DisarmSignalCleanup();
  }
}

//------------------------------------------------------------------------------
// Dumps
//------------------------------------------------------------------------------
std::string FidToKey(uint64_t fid)
{
  // The key is the file id as eight bytes, lowest first, on any host: fid 258 gives 02 01 followed
  // by six zero bytes. KeyText reverses this.
  std::string k(8, '\0');

  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<char>((fid >> (8 * i)) & 0xff);
  }

  return k;
}

namespace {

//! Key as text for messages: the file id of an 8-byte key, else hex bytes.
std::string KeyText(const std::string& key)
{
  std::ostringstream o;

  if (key.size() == 8) {
    uint64_t fid = 0;

    for (int i = 7; i >= 0; --i) {
      fid = (fid << 8) | static_cast<unsigned char>(key[i]);
    }

    o << "fid " << fid;
  } else {
    o << "key 0x" << std::hex << std::setfill('0');

    for (unsigned char c : key) {
      o << std::setw(2) << static_cast<unsigned>(c);
    }
  }

  return o.str();
}

bool ParseRecord(FmdHelper& fmd, const std::string& value)
{
  // The listings reuse one helper for all records, so what the previous record left is cleared
  // first.
  fmd.Reset();
  return fmd.mProtoFmd.ParseFromString(value);
}

//! Values the database layer left out of an iteration since skipped_before
//! because they are not values of the known format: reported, and their
//! number answered (their keys are not known here).
size_t ReportSkipped(DbMapT& db, uint64_t skipped_before, std::ostream& err)
{
  // The counter keeps running for the life of db, and both listings may use the same one. Only the
  // growth since the caller's reading belongs to this iteration: 3 before and 5 now means 2
  // entries.
  const uint64_t n = db.skippedValues() - skipped_before;

  if (n) {
    err << "error: " << n << " entries hold values that are not records of "
        "the known format" << std::endl;
  }

  return static_cast<size_t>(n);
}

//! One summary line after a listing that met entries without a record
void ReportBadCount(size_t bad, std::ostream& err)
{
  if (bad) {
    err << "error: " << bad << " entries of the DB hold no valid record"
        << std::endl;
  }
}

} // namespace

// Prints the id stored inside each record, not the one in its key, ten to a line. A bad entry goes
// to err and the listing continues; the result adds unparsable records and values the database
// layer skipped.
size_t DumpAllFids(DbMapT& db, std::ostream& out, std::ostream& err)
{
  if (db.size() == 0) {
    out << "info: db is empty!" << std::endl;
    return 0;
  }

  out << "fid(dec) : " << std::endl;
  FmdHelper fmd;
  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  size_t count = 0;
  size_t bad = 0;
  const uint64_t skipped_before = db.skippedValues();
  db.beginIter(false);

  while (db.iterate(&k, &v, false)) {
    if (!ParseRecord(fmd, v->value)) {
      err << "error: " << KeyText(*k) << " holds no valid record" << std::endl;
      ++bad;
      continue;
    }

    out << std::setw(10) << std::setfill(' ') << std::right << fmd.mProtoFmd.fid()
        << " ";

    // Only printed ids are counted, so bad entries do not shorten a line.
    if (++count % 10 == 0) {
      out << std::endl;
    }
  }

  out << std::endl;
  return bad + ReportSkipped(db, skipped_before, err);
}

bool DumpFileInfo(DbMapT& db, const std::string& sfid, std::ostream& out,
                  std::ostream& err)
{
  uint64_t fid = 0;

  if (!ParseLeadingDecimal(sfid, fid)) {
    err << "error: failed to convert fid" << std::endl;
    return false;
  }

  DbMapT::Tval val;

  // Absence, an undecodable value and a read error are kept apart, so damage or an I/O failure is
  // not reported as a missing file.
  switch (db.getStatus(FidToKey(fid), &val)) {
  case DbMapT::GetStatus::kFound:
    break;

  case DbMapT::GetStatus::kAbsent:
    err << "error: fid " << sfid << " not found in the DB" << std::endl;
    return false;

  case DbMapT::GetStatus::kUndecodable:
    err << "error: fid " << sfid << " holds no valid record" << std::endl;
    return false;

  case DbMapT::GetStatus::kFailed:
    err << "error: fid " << sfid << " could not be read: "
        << db.getLastError() << std::endl;
    return false;
  }

  FmdHelper fmd;

  if (!ParseRecord(fmd, val.value)) {
    err << "error: fid " << sfid << " holds no valid record" << std::endl;
    return false;
  }

  std::string env = fmd.FmdToEnv();

  // Turns the '&' separators into spaces, which puts the fields on one readable line.
  for (char& c : env) {
    if (c == '&') {
      c = ' ';
    }
  }

  // A stream of its own keeps std::hex from sticking to out and changing later numbers.
  std::ostringstream hex;
  hex << std::hex << fid;
  out << "fxid=" << hex.str() << env << std::endl;
  return true;
}

// Makes one pass over the database, in which CollectInconsistencies fills the counters and the id
// sets, and then prints them in the order of the rows table. The result is the number of entries
// without a valid record.
size_t DumpFsckStats(DbMapT& db, bool verbose, std::ostream& out, std::ostream& err)
{
  std::map<std::string, uint64_t> statistics;
  std::map<std::string, std::set<uint64_t>> fidset;

  for (const char* name : {"mem_n", "d_sync_n", "m_sync_n", "d_mem_sz_diff",
                           "m_mem_sz_diff", "d_cx_diff", "m_cx_diff", "unreg_n",
                           "rep_diff_n", "rep_missing_n", "orphans_n"}) {
    statistics[name] = 0;
  }

  FmdHelper fmd;
  const DbMapT::Tkey* k = nullptr;
  const DbMapT::Tval* v = nullptr;
  size_t bad = 0;
  const uint64_t skipped_before = db.skippedValues();
  db.beginIter(false);

  while (db.iterate(&k, &v, false)) {
    if (!ParseRecord(fmd, v->value)) {
      err << "error: " << KeyText(*k) << " holds no valid record" << std::endl;
      ++bad;
      continue;
    }

    kiv::common::CollectInconsistencies(fmd, statistics, fidset);
  }

  bad += ReportSkipped(db, skipped_before, err);

  struct Row {
    // Must match a key of statistics and fidset exactly: operator[] would silently create a
    // missing one and print 0.
    const char* counter;
    const char* label;
    bool listIds;
  };
  static const Row rows[] = {
    {"mem_n", "Num. entries in DB[mem_n]:", false},
    {"d_sync_n", "Num. files synced from disk[d_sync_n]:", false},
    {"m_sync_n", "Num, files synced from MGM[m_sync_n]:", false},
    {"d_mem_sz_diff", "Disk/referece size missmatch[d_mem_sz_diff]:", true},
    {"m_mem_sz_diff", "MGM/reference size missmatch[m_mem_sz_diff]:", true},
    {"d_cx_diff", "Disk/reference checksum missmatch[d_cx_diff]:", true},
    {"m_cx_diff", "MGM/reference checksum missmatch[m_cx_diff]:", true},
    {"orphans_n", "Num. of orphans[orphans_n]:", true},
    {"unreg_n", "Num. of unregistered replicas[unreg_n]:", true},
    {"rep_diff_n", "Files with num. replica missmatch[rep_diff_n]:", true},
    {"rep_missing_n", "Files missing on disk[rep_missing_n]:", true},
  };

  for (const Row& row : rows) {
    const char* label = row.label;

    if (verbose && std::strcmp(row.counter, "mem_n") == 0) {
      label = "Num entries in DB[mem_n]:";
    }

    out << std::left << std::setw(47) << std::setfill(' ') << label << std::right
        << std::dec << statistics[row.counter] << std::endl;

    if (verbose && row.listIds) {
      size_t n = 0;

      // The set yields ids in ascending order. Eight is a minimum width: id 255 prints as
      // 000000ff, while longer ids are not cut.
      for (uint64_t id : fidset[row.counter]) {
        out << std::hex << std::setw(8) << std::setfill('0') << id << std::dec
            << std::setfill(' ') << " ";

        if (++n % 10 == 0) {
          out << std::endl;
        }
      }

      out << std::endl;
    }
  }

  return bad;
}

//------------------------------------------------------------------------------
// Program
//------------------------------------------------------------------------------
int RunInspector(int argc, char* argv[])
{
  // Output piped into a pager that quits must not kill the program before it
  // removes its link directory: writes then fail instead.
  signal(SIGPIPE, SIG_IGN);
  Options opts;

  switch (ParseOptions(argc, argv, opts)) {
  case ParseStatus::kOk:
    break;

  case ParseStatus::kBadFxid:
    std::cerr << "error: failed to convert fxid" << std::endl;
    return -1;

  case ParseStatus::kBadFid:
    std::cerr << "error: failed to convert fid" << std::endl;
    return -1;

  case ParseStatus::kUsage:
    print_usage(argc > 0 ? argv[0] : nullptr);
    return -1;
  }

  struct stat info;

  // Checked before the link directory is made, so a mistyped path leaves nothing behind.
  if (::stat(opts.dbpath.c_str(), &info) != 0) {
    std::cerr << "error: LevelDB does not exist" << std::endl;
    return -1;
  }

  // The links must hold absolute targets: they live in another directory.
  if (opts.dbpath[0] != '/') {
    char* cwd = getcwd(nullptr, 0);

    if (!cwd) {
      std::cerr << "error: LevelDB does not exist" << std::endl;
      return -1;
    }

    // cwd[1] is zero only for the root directory, where a second slash is not needed. From /home,
    // "db/" becomes "/home/db/", from / it becomes "/db/".
    opts.dbpath = std::string(cwd) + (cwd[1] ? "/" : "") + opts.dbpath;
    free(cwd);
  }

  int rc = 0;
  std::string linkdir;
  {
    // The enclosing block bounds the life of the link directory: it is removed on every way out,
    // before the output is checked.
    LeveldbReadOnlyHack hack(opts.dbpath, linkdir);

    if (!hack.Error().empty()) {
      std::cerr << hack.Error() << std::endl;
      return EXIT_FAILURE; // the hack's destructor removes the link directory
    }

    if (!hack.HasDatabase()) {
      // Without a database description LevelDB would make up an empty one.
      std::cerr << "error: failed to attach db: " << linkdir << std::endl;
      return -1;
    }

    // Declared after hack and therefore destroyed before it, so an early return also lets go of
    // the database before its directory disappears.
    DbMapT db;
    DbMapT::Toption option;
    option.BloomFilterNbits = 0;
    option.CacheSizeMb = 0;

    // Attaches the link directory, not opts.dbpath, so files LevelDB creates on opening stay out
    // of the source.
    if (!db.attachDb(linkdir, false, 0, &option)) {
      std::cerr << "error: failed to attach db: " << linkdir << std::endl;
      kiv_static_debug("msg=\"attach failed\" reason=\"%s\"", db.getLastError().c_str());
      return -1;
    }

    db.outOfCore(true);

    // Entries without a valid record are reported on standard error and
    // counted; the listing and the counters keep their exit code.
    if (opts.dumpIds) {
      ReportBadCount(DumpAllFids(db), std::cerr);
    }

    // A failed lookup only sets the exit code; counters requested on the same command line are
    // still printed.
    if (!opts.fid.empty() && !DumpFileInfo(db, opts.fid)) {
      rc = -1;
    }

    if (opts.fsck) {
      ReportBadCount(DumpFsckStats(db, opts.verboseFsck), std::cerr);
    }

    db.detachDb();
  }

  // Buffered output may fail only when it is written, so the flush comes before the test. With
  // SIGPIPE ignored, a closed pipe shows up here as a failed stream.
  std::cout.flush();

  if (!std::cout) {
    rc = -1; // the output did not reach its destination
  }

  return rc;
}

} // namespace kiv::fst::inspector
