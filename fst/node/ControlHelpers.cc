// Reply forms, parsing and text building of the node's control channel.
#include "fst/node/ControlHelpers.hh"

#include "common/Logging.hh"

#include <XrdOuc/XrdOucBuffer.hh>
#include <XrdOuc/XrdOucErrInfo.hh>
#include <XrdSfs/XrdSfsInterface.hh>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kiv::fst::control {

int TextReply(XrdOucErrInfo& err, const std::string& text)
{
  // For a data reply the code field carries the length including the final NUL, so "ok" is sent as
  // 3.
  err.setErrInfo(static_cast<int>(text.size() + 1), text.c_str());
  return SFS_DATA;
}

int ErrorReply(XrdOucErrInfo& err, int errc, const std::string& text)
{
  err.setErrInfo(errc, text.c_str());
  return SFS_ERROR;
}

// Smallest power of two, at least 1024, that holds the text and its NUL: length 1023 gives 1024,
// length 1024 gives 2048.
uint64_t ReplyBufferSize(uint64_t length)
{
  uint64_t need = length + 1;
  uint64_t size = 1024;

  // The upper bound ends the doubling before the shift could overflow to 0 and loop forever.
  while (size < need && size < (1ull << 62)) {
    size <<= 1;
  }

  return size;
}

// On false neither err nor rc has been touched, so the caller can still answer in another way.
bool BufferReply(XrdOucErrInfo& err, XrdOucBuffPool& pool,
                 const std::string& text, int& rc)
{
  const uint64_t size = ReplyBufferSize(text.size());

  // Compared in 64 bits, before the size is narrowed to int for the pool.
  if (size > static_cast<uint64_t>(pool.MaxSize())) {
    return false;
  }

  XrdOucBuffer* buff = pool.Alloc(static_cast<int>(size));

  if (buff == nullptr) {
    return false;
  }

  memcpy(buff->Buffer(), text.c_str(), text.size() + 1);
  buff->SetLen(static_cast<int>(text.size() + 1));
  // replaces (and recycles) a buffer the error object held before
  err.setErrInfo(static_cast<int>(text.size() + 1), buff);
  rc = SFS_DATA;
  return true;
}

std::string XattrReplyText(const std::string& key, const std::string& value)
{
  if (key != "user.kiv.checksum") {
    // Going through c_str() cuts the value at its first NUL byte.
    return std::string(value.c_str());
  }

  std::string out;
  char hex[3];

  // A four byte checksum is printed last byte first: stored bytes 01 02 03 04 give "04030201".
  // Other lengths keep their stored order.
  if (value.size() == 4) {
    // The decrement happens inside the test, so the body sees 3, 2, 1, 0 and the unsigned index
    // never wraps within it.
    for (size_t i = value.size(); i-- > 0;) {
      snprintf(hex, sizeof(hex), "%02x", (unsigned char) value[i]);
      out += hex;
    }
  } else {
    for (unsigned char c : value) {
      snprintf(hex, sizeof(hex), "%02x", c);
      out += hex;
    }
  }

  return out;
}

bool ParseDecimalWhole(const std::string& text, uint64_t& out)
{
  // strtoull would accept leading blanks and signs, and would turn "-1" into a huge value;
  // requiring a digit first rules these out.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }

  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);

  // Overflow and trailing characters such as in "12x" are refused, and out then keeps its old
  // value.
  if (errno == ERANGE || end == nullptr || *end != '\0') {
    return false;
  }

  out = v;
  return true;
}

// Lenient counterpart of ParseDecimalWhole: "12abc" in base 10 gives 12. Since 0 also stands for
// empty, negative or overflowing input, a caller cannot tell these from a real 0.
uint64_t ParseLeading(const std::string& text, int base)
{
  if (text.empty() || text[0] == '-') {
    return 0;
  }

  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, base);
  return (errno == ERANGE) ? 0 : v;
}

bool IsSssProtocol(const char* prot)
{
  return prot != nullptr && strncmp(prot, "sss", 3) == 0;
}

// True only for paths strictly below the prefix. With "/data/" as prefix, "/data/a" passes, while
// "/data", "/data/" and "/database/x" do not. The test is on text alone; the file system is not
// consulted.
bool PathUnderPrefix(const std::string& path, const std::string& prefix)
{
  if (prefix.size() < 2 || prefix[0] != '/' || path.empty() ||
      path[0] != '/') {
    return false;
  }

  // no component may step out of the tree or be ambiguous
  size_t pos = 1;

  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);

    if (slash == std::string::npos) {
      slash = path.size();
    }

    const std::string comp = path.substr(pos, slash - pos);

    // Whole components are compared, so "/data/../etc" is refused but a name like "..a" is
    // allowed.
    if (comp == "." || comp == "..") {
      return false;
    }

    pos = slash + 1;
  }

  std::string base = prefix;

  // Trailing slashes are dropped so that the separator can be checked on its own below; "/data"
  // and "/data/" then behave alike.
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }

  return path.size() > base.size() + 1 &&
         path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

int LogMaskForLevel(int level)
{
  // Sets the bits 0 to level: level 6 gives a shift of 7 and the mask 127.
  const unsigned shift = static_cast<unsigned>(level + 1) % 32u;
  return static_cast<int>((1u << shift) - 1u);
}

namespace {

std::string HexId(uint64_t fid)
{
  char buf[32];
  // Pads to at least eight digits, so 255 becomes "000000ff"; larger ids simply grow longer.
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

} // namespace

// Builds one line for each set visited, in the form name@fsid:id:id with hexadecimal ids. Files
// that are open are left out, and a set whose files are all open still yields its bare head.
std::string FsckText(const std::vector<FsckSource>& sources,
                     const std::function<bool(uint32_t, uint64_t)>& is_open,
                     size_t limit, bool& warned)
{
  std::string out;
  warned = false;

  for (const auto& fs : sources) {
    for (const auto& [name, ids] : fs.sets) {
      out += name;
      out += "@";
      out += std::to_string(fs.fsid);

      for (uint64_t fid : ids) {
        if (!is_open(fs.fsid, fid)) {
          out += ":";
          out += HexId(fid);
        }
      }

      out += "\n";

      // Tested after a complete line, so no line is cut and the text may exceed the limit; 0
      // switches the test off.
      if (limit && out.size() >= limit) {
        warned = true;
        break;
      }
    }
  }

  return out;
}

std::vector<std::string>
FsckMessages(const std::vector<FsckSource>& sources,
             const std::function<bool(uint32_t, uint64_t)>& is_open,
             size_t max_len)
{
  std::vector<std::string> bodies;
  std::string out;

  for (const auto& fs : sources) {
    for (const auto& [name, ids] : fs.sets) {
      const std::string head = name + "@" + std::to_string(fs.fsid);
      out += head;

      for (uint64_t fid : ids) {
        if (is_open(fs.fsid, fid)) {
          continue;
        }

        out += ":";
        out += HexId(fid);

        // max_len triggers a split and is not a hard cap: the id that crosses it, and the newline,
        // still belong to the body being closed.
        if (out.size() > max_len) {
          out += "\n";
          bodies.push_back(out);
          // The next body starts with the same head, so its ids can be assigned without the
          // previous message.
          out = head;
        }
      }

      out += "\n";
    }
  }

  if (!out.empty()) {
    bodies.push_back(out);
  }

  return bodies;
}

// Walks the priorities from 0 up to max_prio, newest entry first within each. lines limits the
// entries examined per priority, not those that match. With a chunk callback the returned text is
// only the remainder not yet handed over.
std::string RecentLogLines(int max_prio, int lines, const std::string& filter,
                           size_t chunk_len,
                           const std::function<void(const std::string&)>& chunk)
{
  auto& log = kiv::common::gLogging;
  const std::string match = filter.empty() ? std::string(" ") : filter;
  std::string out;

  for (int p = 0; p <= max_prio && p < 8; ++p) {
    for (int j = 1; j <= lines; ++j) {
      std::string entry;
      {
        // Held for one entry at a time, so the search and the callback run unlocked. New log
        // entries may therefore shift the ring between two steps.
        std::lock_guard lock(log.gMutex);
        const uint64_t size = log.gCircularIndexSize;

        // Stops after one full turn of the ring and keeps the subtraction below from going under
        // zero.
        if (size == 0 || static_cast<uint64_t>(j) > size) {
          break;
        }

        // Steps j slots back from the current index with wrap-around: size 100, index 2 and j 5
        // give (2 + 100 - 5) % 100 = 97.
        const uint64_t at = (log.gLogCircularIndex[p] + size - j) % size;
        entry = log.gLogMemory[p][at];
      }

      // An empty slot ends the walk for this priority.
      if (entry.empty()) {
        break;
      }

      if (entry.find(match) != std::string::npos) {
        out += entry;
        out += "\n";
      }

      if (chunk && chunk_len && out.size() > chunk_len) {
        chunk(out);
        out.clear();
      }
    }
  }

  return out;
}

} // namespace kiv::fst::control
