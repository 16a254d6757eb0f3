//------------------------------------------------------------------------------
// ownCloud upload helpers.
//------------------------------------------------------------------------------
#include "fst/http/OwnCloud.hh"

#include "common/Logging.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <string_view>

namespace kiv::common {

namespace {

//! A plain non-negative decimal that fits an int (no sign, no blanks).
bool ParseChunkNumber(const char* text, int& out)
{
  // Null and empty text are refused here, so an empty field in a query or a mark is an error and
  // does not turn into 0.
  if (!text || !*text) {
    return false;
  }
  // The value is checked after each digit, so v is at most INT_MAX before it is multiplied and the
  // 64-bit sum cannot overflow. "2147483647" passes, "2147483648" is refused at its last digit. On
  // failure out keeps its old value.
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) {
      return false;
    }
  }
  out = static_cast<int>(v);
  return true;
}

//! A plain non-negative decimal that fits a signed 64-bit number.
bool ParseSize64(const std::string& text, long long& out)
{
  long long v = 0;
  // Once ok is false the && chain stops before it touches v, so the remaining characters are
  // walked without effect. 9223372036854775807 is accepted, one more sets ok to false through the
  // overflow builtins, and out is then left alone.
  bool ok = !text.empty();

  for (char c : text) {
    ok = ok && c >= '0' && c <= '9' && !__builtin_mul_overflow(v, 10LL, &v) &&
         !__builtin_add_overflow(v, static_cast<long long>(c - '0'), &v);
  }

  if (ok) {
    out = v;
  }

  return ok;
}

//! A size of a chunk mark's shape: a decimal, or "-" for none (-1)
bool ParseShapeSize(const std::string& text, long long& out)
{
  // Only the bare "-" stands for none. A text such as "-5" goes on to ParseSize64 and is refused
  // at its sign, so -1 is the one negative value a parsed shape can hold.
  if (text == "-") {
    out = -1;
    return true;
  }

  return ParseSize64(text, out);
}

// Counterpart of ParseShapeSize: a negative size is written as "-", which is read back as -1.
std::string ShapeSizeText(long long v)
{
  return v < 0 ? std::string("-") : std::to_string(v);
}

std::string TotalText(long long total)
{
  return total < 0 ? std::string("no OC-Total-Length")
                   : "an OC-Total-Length of " + std::to_string(total);
}

} // namespace

const char* OwnCloud::getContentSize(HttpRequest* request)
{
  if (!request) {
    return nullptr;
  }
  auto it = request->mRequestHeaders.find("oc-total-length");
  if (it == request->mRequestHeaders.end()) {
    return nullptr;
  }
  return it->second.c_str();
}

OwnCloud::checksum_t OwnCloud::GetChecksum(HttpRequest* request,
                                           const std::string& headername)
{
  if (!request) {
    return {"", ""};
  }
  auto it = request->mRequestHeaders.find(headername);
  if (it == request->mRequestHeaders.end()) {
    return {"", ""};
  }
  const std::string& v = it->second;
  std::string type;
  std::string value;
  const size_t colon = v.find(':');
  if (colon == std::string::npos) {
    type = v;
    value = v;
  } else {
    type = v.substr(0, colon);
    value = v.substr(colon + 1);
  }
  // The type is lower-cased before the comparison below, so "ADLER32:0A1B" gives ("adler",
  // "0A1B"). A header without ":" keeps its original text as the value.
  for (auto& c : type) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (type == "adler32") {
    type = "adler";
  }
  return {type, value};
}

bool OwnCloud::SameChecksumValue(const std::string& client,
                                 const std::string& server)
{
  // Dropping the leading zeros lets a value padded to a fixed width match one printed without
  // padding: "00000001" equals "1". A value made of zeros alone shrinks to the empty string.
  auto norm = [](const std::string& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == '0') {
      ++i;
    }
    std::string out = v.substr(i);
    for (auto& c : out) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  };
  return norm(client) == norm(server);
}

bool OwnCloud::GetChunkInfo(const char* opaque, int& chunk_n, int& chunk_max,
                            std::string& chunk_uuid)
{
  const std::string text = opaque ? opaque : "";
  kiv_static_debug("opaque=%s", http_redact::Query(text).c_str());
  XrdOucEnv env(text.c_str());
  bool ok = true;
  // The chunk number gets its default here but the count does not, so a caller must set chunk_max
  // before the call to have a defined value when the key is absent.
  chunk_n = 0;
  if (const char* n = env.Get("oc-chunk-n")) {
    ok = ParseChunkNumber(n, chunk_n) && ok;
  }
  if (const char* m = env.Get("oc-chunk-max")) {
    ok = ParseChunkNumber(m, chunk_max) && ok;
  }
  if (const char* u = env.Get("oc-chunk-uuid")) {
    chunk_uuid = u;
  }
  // Just the two numbers are reset. An id read above stays in chunk_uuid even when the result is
  // false.
  if (!ok) {
    chunk_n = 0;
    chunk_max = 0;
  }
  return ok;
}

std::string OwnCloud::FilterOcQuery(const char* query)
{
  // The views in the map point into the caller's query, so nothing is copied until out is built.
  // The query must stay unchanged while this runs.
  const std::string_view text = query ? query : "";
  std::map<std::string_view, std::string_view> pairs;
  size_t start = 0;

  // With "<=" an empty text or a trailing "&" gives one more empty item, which has no "=" and is
  // skipped. After the last item start is size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('&', start);

    if (end == std::string_view::npos) {
      end = text.size();
    }

    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');

    // The split is at the first "=", so a value may hold more of them. "oc-b=2&x=1&oc-a=1&oc-b=3"
    // ends as "&oc-a=1&oc-b=2": emplace ignores the second oc-b and the map sorts the keys.
    if (eq != std::string_view::npos && item.substr(0, 3) == "oc-") {
      pairs.emplace(item.substr(0, eq), item.substr(eq + 1));
    }

    start = end + 1;
  }

  std::string out;

  for (const auto& [key, value] : pairs) {
    out += '&';
    out += key;
    out += '=';
    out += value;
  }

  return out;
}

// Works out the offset from the chunk's own numbers alone, so chunks may come in any order. The
// size it derives is what ChunkMark::Misfit compares between chunks. A caller must look at misfit
// and offsetOverflow first, because offset stays 0 when either is set.
OwnCloud::ChunkShape OwnCloud::ShapeChunk(int n, int m, long long length,
                                          long long total)
{
  ChunkShape s;
  s.last = n + 1 == m;
  // products and sums of 64-bit sizes are made without wrapping
  using Wide = __int128;
  constexpr Wide kMax = 0x7fffffffffffffffLL;
  const Wide c = length;
  const Wide before = static_cast<Wide>(m) - 1; // chunks before the last
  Wide offset = 0;

  if (total < 0) {
    // the chunks before the last have the fixed size, the last one goes to
    // its number times it and may have any length
    s.size = m > 1 ? kFixedChunkSize : -1;

    // An unannounced length is -1 and so fails this test too. The last chunk skips it and may have
    // an unknown length.
    if (!s.last && length != kFixedChunkSize) {
      s.misfit = "without OC-Total-Length every chunk but the last must be " +
                 std::to_string(kFixedChunkSize) + " bytes, this one is " +
                 (length < 0 ? std::string("of unknown length")
                             : std::to_string(length) + " bytes");
      return s;
    }

    offset = static_cast<Wide>(n) * kFixedChunkSize;
  } else if (length < 0) {
    s.misfit = "a chunk of an upload with " + TotalText(total) +
               " must announce its length, this one is of unknown length";
    return s;
  } else if (!s.last) {
    // chunks of c bytes: the last one holds the total - (m - 1) * c bytes
    // that are left, none or any number
    s.size = length;

    // With 4 chunks and a total of 1000, chunks of 300 bytes pass (900) and chunks of 400 do not
    // (1200). Reaching the total exactly is allowed and leaves an empty last chunk.
    if (before * c > total) {
      s.misfit = std::to_string(m - 1) + " chunks of " +
                 std::to_string(length) + " bytes before the last pass " +
                 TotalText(total);
      return s;
    }

    offset = static_cast<Wide>(n) * c;
  } else {
    // the last chunk ends the total, whatever its length: the chunks before
    // it fill the rest in equal sizes
    if (c > total) {
      s.misfit = "the last chunk of " + std::to_string(length) +
                 " bytes passes " + TotalText(total);
      return s;
    }

    // For 4 chunks and a total of 1000, a last chunk of 100 bytes leaves 900: it goes to offset
    // 900 and implies a size of 300, the same size a 300-byte earlier chunk reports.
    const Wide rest = static_cast<Wide>(total) - c;

    // A single chunk has no chunks before it; handling it apart also keeps the remainder below
    // from dividing by zero.
    if (before == 0) {
      if (rest != 0) {
        s.misfit = "the only chunk must hold all bytes of " +
                   TotalText(total) + ", this one holds " +
                   std::to_string(length);
        return s;
      }
    } else if (rest % before != 0) {
      // With a total of 1000, a last chunk of 150 bytes leaves 850, which 3 equal chunks cannot
      // fill.
      s.misfit = "a last chunk of " + std::to_string(length) +
                 " bytes does not end " + TotalText(total) + " after " +
                 std::to_string(m - 1) + " chunks of one size";
      return s;
    } else {
      s.size = static_cast<long long>(rest / before);
    }

    offset = rest;
  }

  // With a declared total the chunk ends within it, so this concerns the last chunk of an upload
  // without a total whose announced length is close to the 64-bit limit. An unknown length counts
  // as 0.
  if (offset > kMax || offset + (c > 0 ? c : 0) > kMax) {
    s.offsetOverflow = true;
    return s;
  }

  s.offset = static_cast<long long>(offset);
  return s;
}

std::string OwnCloud::ChunkMark::Misfit(long long chunk_size,
                                        long long chunk_total) const
{
  if (!shaped) {
    return "";
  }

  if (chunk_total != total) {
    return "the upload's chunks declared " + TotalText(total) +
           ", this one " + TotalText(chunk_total);
  }

  // A wrong last chunk shows up here through the size it implies: in a mark of 4 chunks, size 300
  // and total 1000, a last chunk of 70 bytes would make the others 310.
  if (chunk_size != size) {
    return "the upload's chunks before the last are " + std::to_string(size) +
           " bytes, this one makes them " + std::to_string(chunk_size);
  }

  return "";
}

bool OwnCloud::ChunkMark::Parse(const std::string& text, ChunkMark& mark)
{
  mark = ChunkMark();
  // Cuts at the first two spaces, so the id may itself contain spaces. "4/1000:300:1000 0-1,3 ab
  // c" gives count 4, end 1000, size 300, total 1000, chunks 0, 1 and 3, and the id "ab c". With
  // fewer than two spaces b is npos and the text is refused below.
  const size_t a = text.find(' ');
  const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);

  std::string head = b == std::string::npos ? "" : text.substr(0, a);
  const size_t colon = head.find(':');

  if (colon != std::string::npos) {
    // the shape: "<size>:<total>"
    const std::string shape = head.substr(colon + 1);
    const size_t second = shape.find(':');
    head.resize(colon);

    if (second == std::string::npos ||
        !ParseShapeSize(shape.substr(0, second), mark.size) ||
        !ParseShapeSize(shape.substr(second + 1), mark.total)) {
      mark = ChunkMark();
      return false;
    }

    mark.shaped = true;
  }

  const size_t slash = head.find('/');

  if (b == std::string::npos ||
      !ParseChunkNumber(head.substr(0, slash).c_str(), mark.count) ||
      mark.count <= 0) {
    mark = ChunkMark();
    return false;
  }

  // the last chunk's end: a plain decimal that fits a signed 64-bit size
  if (slash != std::string::npos &&
      !ParseSize64(head.substr(slash + 1), mark.end)) {
    mark = ChunkMark();
    return false;
  }

  mark.uuid = text.substr(b + 1);
  const std::string ranges = text.substr(a + 1, b - a - 1);

  // No stored chunks must be written as "-". An empty field runs the loop below once with an empty
  // item and is refused, as is a trailing comma.
  if (ranges == "-") {
    return true;
  }

  size_t pos = 0;

  while (pos <= ranges.size()) {
    size_t comma = ranges.find(',', pos);

    if (comma == std::string::npos) {
      comma = ranges.size();
    }

    const std::string item = ranges.substr(pos, comma - pos);
    const size_t dash = item.find('-');
    int lo = 0, hi = 0;

    // A single number is a range with equal ends. Overlapping, descending and touching ranges are
    // refused, so "0-4,5" fails where "0-5" passes; Add and Complete rely on ranges that leave a
    // gap between them.
    if (!ParseChunkNumber(item.substr(0, dash).c_str(), lo) ||
        !ParseChunkNumber(
          dash == std::string::npos ? item.c_str()
                                    : item.substr(dash + 1).c_str(),
          hi) ||
        hi < lo || hi >= mark.count ||
        (!mark.stored.empty() && lo <= mark.stored.back().second + 1)) {
      mark = ChunkMark();
      return false;
    }

    mark.stored.emplace_back(lo, hi);
    pos = comma + 1;
  }

  return true;
}

std::string OwnCloud::ChunkMark::Text() const
{
  std::string ranges;

  for (const auto& [lo, hi] : stored) {
    ranges += (ranges.empty() ? "" : ",") + std::to_string(lo);

    if (hi != lo) {
      ranges += "-" + std::to_string(hi);
    }
  }

  // The end must be written before the shape, because Parse cuts the shape off at the first ":"
  // and then looks for "/" in what is left.
  return std::to_string(count) +
         (end >= 0 ? "/" + std::to_string(end) : std::string()) +
         (shaped ? ":" + ShapeSizeText(size) + ":" + ShapeSizeText(total)
                 : std::string()) +
         " " + (ranges.empty() ? "-" : ranges) + " " + uuid;
}

void OwnCloud::ChunkMark::Add(int n)
{
  if (n < 0 || n >= count) {
    return;
  }

  // the first range that ends at or after n - 1
  auto it = stored.begin();

  while (it != stored.end() && it->second < n - 1) {
    ++it;
  }

  // No range holds or touches n, so it becomes a range of its own at the place that keeps the
  // order: adding 4 to "0-2,6" gives "0-2,4,6".
  if (it == stored.end() || it->first > n + 1) {
    stored.insert(it, {n, n});
    return;
  }

  it->first = std::min(it->first, n);
  it->second = std::max(it->second, n);
  const auto next = it + 1;

  // The grown range may now touch its right neighbour: adding 3 to "0-2,4" first gives 0-3, then
  // 0-4. One neighbour is enough to check, since the range grew by at most one number and the
  // ranges had gaps.
  if (next != stored.end() && next->first <= it->second + 1) {
    it->second = std::max(it->second, next->second);
    stored.erase(next);
  }
}

void OwnCloud::ChunkMark::Remove(int n)
{
  if (n == count - 1) {
    // the last chunk is sent again: its end is that of the new one
    end = -1;
  }

  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (n < it->first || n > it->second) {
      continue;
    }

    if (it->first == it->second) {
      stored.erase(it);
    } else if (n == it->first) {
      ++it->first;
    } else if (n == it->second) {
      --it->second;
    } else {
      // The upper end is saved before it is overwritten. Removing 2 from "0-4" leaves "0-1,3-4".
      const int hi = it->second;
      it->second = n - 1;
      stored.insert(it + 1, {n + 1, hi});
    }

    // At most one range holds n, and erase or insert may have invalidated the iterator, so the
    // loop must not go on.
    return;
  }
}

long long OwnCloud::ChunkMark::Stored() const
{
  long long n = 0;

  for (const auto& [lo, hi] : stored) {
    n += static_cast<long long>(hi) - lo + 1;
  }

  return n;
}

bool OwnCloud::ChunkMark::Complete() const
{
  // Enough because touching ranges are merged: a full set is one range from 0 to count - 1. A
  // default mark has no ranges and is not complete.
  return stored.size() == 1 && stored.front().first == 0 &&
         stored.front().second == count - 1;
}

} // namespace kiv::common
