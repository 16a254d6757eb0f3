/*
 * Encodes a command as a RESP array of bulk strings in one heap block. The chunk-based
 * constructors reduce their input to pointers and sizes, and initFromChunks() adds up the exact
 * length, allocates once and fills the block in a single pass. fuseIntoBlock() joins finished
 * requests into one block, and the MULTI/EXEC variant builds on it. A request owns its block, and
 * a move hands the block on.
 */
#include "tclient/EncodedRequest.hh"

#include <cstring>
#include <new>

namespace tclient {

namespace {

// Two decimal digits per entry: "00", "01", ... "99".
struct DigitPairs {
  char table[200];
  constexpr DigitPairs() : table() {
    for (int i = 0; i < 100; i++) {
      // Number 42 fills places 84 and 85 with '4' and '2'.
      table[2 * i] = static_cast<char>('0' + i / 10);
      table[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Number of decimal digits of `value` (1 for 0).
size_t decimalDigits(size_t value) {
  size_t n = 1;
  // 123456 becomes 12 with n at 5, and the second digit of 12 then makes it 6.
  while (value >= 10000) {
    value /= 10000;
    n += 4;
  }
  if (value >= 1000) return n + 3;
  if (value >= 100) return n + 2;
  if (value >= 10) return n + 1;
  return n;
}

// Writes the `digits` decimal digits of `value` at `out`, two at a time
// from the right; returns the position behind them. No leading zeros.
char* writeDecimal(size_t value, size_t digits, char* out) {
  // `digits` has to be exact, since the digits are written backwards from the end: 12345 with 5
  // digits puts down 45, then 23, then 1, which lands on `out`.
  char* p = out + digits;
  while (value >= 100) {
    size_t idx = (value % 100) * 2;
    value /= 100;
    *--p = kDigitPairs.table[idx + 1];
    *--p = kDigitPairs.table[idx];
  }
  if (value >= 10) {
    size_t idx = value * 2;
    *--p = kDigitPairs.table[idx + 1];
    *--p = kDigitPairs.table[idx];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return out + digits;
}

char* allocateOrThrow(size_t length) {
  // malloc(0) may answer null; keep a real block so that an empty request is
  // still distinguishable from a moved-from one.
  char* p = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

std::string escapeNonPrintable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As unsigned char, bytes from 0x80 up stay positive, so the shift below gives a table index
  // from 0 to 15. A newline comes out as \x0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back('x');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

EncodedRequest::EncodedRequest(size_t nchunks, const char** chunks, const size_t* sizes) {
  initFromChunks(nchunks, chunks, sizes);
}

EncodedRequest::EncodedRequest(char* buf, size_t len) : buffer(buf), length(len) {}

EncodedRequest::EncodedRequest(const std::vector<std::string>& chunks) {
  std::vector<const char*> ptrs(chunks.size());
  std::vector<size_t> sizes(chunks.size());
  for (size_t i = 0; i < chunks.size(); i++) {
    ptrs[i] = chunks[i].data();
    sizes[i] = chunks[i].size();
  }
  initFromChunks(chunks.size(), ptrs.data(), sizes.data());
}

EncodedRequest::EncodedRequest(EncodedRequest&& other) noexcept
    : buffer(std::move(other.buffer)), length(other.length) {
  // Keeps the length of the moved-from request in step with its now empty buffer.
  other.length = 0;
}

EncodedRequest& EncodedRequest::operator=(EncodedRequest&& other) noexcept {
  if (this != &other) {
    buffer = std::move(other.buffer);
    length = other.length;
    other.length = 0;
  }
  return *this;
}

void EncodedRequest::assignPointerChunk(const char* str, const char*& c, size_t& s) {
  c = str;
  // Null counts as an empty chunk. The length ends at the first zero byte, so data containing such
  // bytes cannot be passed this way.
  s = str ? std::strlen(str) : 0;
}

void EncodedRequest::initFromChunks(size_t nchunks, const char** chunks, const size_t* sizes) {
  // Size the block exactly, then write every number straight into place.
  const size_t headerDigits = decimalDigits(nchunks);
  // For the chunks GET and a, the header takes 4 bytes, the first chunk 1+1+2+3+2 = 9 and the
  // second 1+1+2+1+2 = 7, which makes 20. The writes below must add up to exactly this sum.
  size_t total = 1 + headerDigits + 2;
  for (size_t i = 0; i < nchunks; i++) {
    total += 1 + decimalDigits(sizes[i]) + 2 + sizes[i] + 2;
  }

  char* p = allocateOrThrow(total);
  buffer.reset(p);
  length = total;

  *p++ = '*';
  p = writeDecimal(nchunks, headerDigits, p);
  *p++ = '\r';
  *p++ = '\n';
  for (size_t i = 0; i < nchunks; i++) {
    *p++ = '$';
    p = writeDecimal(sizes[i], decimalDigits(sizes[i]), p);
    *p++ = '\r';
    *p++ = '\n';
    if (sizes[i] > 0) {
      std::memcpy(p, chunks[i], sizes[i]);
      p += sizes[i];
    }
    *p++ = '\r';
    *p++ = '\n';
  }
}

EncodedRequest EncodedRequest::fuseIntoBlock(const std::deque<EncodedRequest>& block) {
  size_t total = 0;
  for (const auto& req : block) {
    total += req.getLen();
  }
  char* p = allocateOrThrow(total);
  size_t pos = 0;
  for (const auto& req : block) {
    // A moved-from request has length 0 and no buffer to copy from.
    if (req.getLen() > 0) {
      std::memcpy(p + pos, req.getBuffer(), req.getLen());
      pos += req.getLen();
    }
  }
  return EncodedRequest(p, total);
}

EncodedRequest EncodedRequest::fuseIntoBlockAndSurround(std::deque<EncodedRequest>&& block) {
  std::deque<EncodedRequest> all(std::move(block));
  // Requests A and B go out as MULTI, A, B, EXEC. The server then answers OK, QUEUED, QUEUED and
  // the result, the sequence that ConnectionCore::consumeResponse() checks.
  all.emplace_front(EncodedRequest::make("MULTI"));
  all.emplace_back(EncodedRequest::make("EXEC"));
  return fuseIntoBlock(all);
}

std::string EncodedRequest::toPrintableString() const {
  if (!buffer) {
    return "!!!uninitialized!!!";
  }
  return escapeNonPrintable(std::string_view(buffer.get(), length));
}

}  // namespace tclient
