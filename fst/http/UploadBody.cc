//------------------------------------------------------------------------------
// Upload bodies of the gateway: aws-chunked decoding and requested digests.
// See UploadBody.hh.
//------------------------------------------------------------------------------
#include "fst/http/UploadBody.hh"

#include "common/HexDigit.hh"
#include "fst/checksum/CRC32.hh"
#include "fst/checksum/CRC32C.hh"
#include "fst/checksum/MD5.hh"
#include "fst/checksum/SHA1.hh"
#include "fst/checksum/SHA256.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace kiv::fst {

namespace {

// Bits are taken lowest first, so the table code below shifts right and applies this constant
// whenever the bit shifted out is 1.
constexpr uint64_t kNvmePoly = 0x9a6c9329ac4bc9b5ULL;

// Entry i is what eight single-bit steps make of byte i, which lets Crc64Nvme consume a whole byte
// per lookup. For i = 128, seven plain shifts bring the set bit down to 1 and the eighth step
// yields kNvmePoly itself; entry 0 stays 0.
constexpr std::array<uint64_t, 256> MakeNvmeTable()
{
  std::array<uint64_t, 256> t{};

  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;

    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? (c >> 1) ^ kNvmePoly : c >> 1;
    }

    t[i] = c;
  }

  return t;
}

constexpr std::array<uint64_t, 256> kNvmeTable = MakeNvmeTable();

std::string Lower(std::string text)
{
  for (auto& c : text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, and a plain char above 0x7f can be negative.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  return text;
}

std::string Trim(const std::string& text)
{
  const size_t a = text.find_first_not_of(" \t");

  // Blank-only or empty text has to return here, because substr throws when its start position is
  // npos.
  if (a == std::string::npos) {
    return "";
  }

  return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

//! Bytes of a hex text of even length; false for anything else
bool FromHex(const std::string& hex, std::string& out)
{
  if (hex.size() % 2) {
    return false;
  }

  out.clear();

  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = kiv::common::HexDigitValue(hex[i]);
    const int lo = kiv::common::HexDigitValue(hex[i + 1]);

    if (hi < 0 || lo < 0) {
      return false;
    }

    out += static_cast<char>(hi * 16 + lo);
  }

  return true;
}

//! A byte count: 1 to 19 decimal digits, at most 2^63 - 1
bool Decimal(const std::string& text, uint64_t& out)
{
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the loop
  // below cannot wrap; the INT64_MAX test afterwards narrows the range. An empty text is refused
  // rather than read as 0.
  if (text.empty() || text.size() > 19) {
    return false;
  }

  uint64_t v = 0;

  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }

    v = v * 10 + static_cast<uint64_t>(c - '0');
  }

  // a count of bytes no file offset holds is none
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }

  out = v;
  return true;
}

//! Bytes of the shortest aws-chunked body carrying data bytes: one chunk
//! ("<hex size>\r\n", the data, "\r\n") unless there are none, then the
//! final chunk and the blank line ending the trailer ("0\r\n\r\n")
uint64_t ShortestAwsChunked(uint64_t data)
{
  // Counts the hex digits of the size line, four bits each. For data = 16 (hex 10) that is 2
  // digits, so the total is 2 + 2 + 16 + 2 + 5 = 27 bytes; for data = 0 only the 5 closing bytes
  // remain.
  uint64_t digits = 0;

  for (uint64_t v = data; v; v >>= 4) {
    ++digits;
  }

  return data ? digits + 2 + data + 2 + 5 : 5;
}

//! Digest length in bytes of each kind a request may name
size_t DigestBytes(const std::string& kind)
{
  // The single list of supported kinds. Length 0 doubles as "not supported", which Prepare relies
  // on to refuse unknown names. A kind added here also needs a branch in Digest's constructor, or
  // it would be computed as the CRC-64.
  static const std::map<std::string, size_t> kBytes = {
    {"md5", 16},  {"sha1", 20},  {"sha256", 32},
    {"crc32", 4}, {"crc32c", 4}, {"crc64nvme", 8}};
  auto it = kBytes.find(kind);
  return it == kBytes.end() ? 0 : it->second;
}

const char* const kStreamingForms[] = {
  "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"};

const std::string kChecksumPrefix = "x-amz-checksum-";

UploadBody::Refusal Refuse(int status, const char* code,
                           const std::string& text)
{
  UploadBody::Refusal r;
  r.status = status;
  r.code = code;
  r.text = text;
  return r;
}

} // namespace

uint64_t Crc64Nvme(uint64_t crc, const unsigned char* data, size_t length)
{
  // The inversion here undoes the one at the return of the previous call, so a body fed in several
  // pieces gives the same result as one fed whole. Starting from 0 sets the register to all ones.
  crc = ~crc;

  for (size_t i = 0; i < length; ++i) {
    crc = kNvmeTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }

  return ~crc;
}

//------------------------------------------------------------------------------
// aws-chunked decoding
//------------------------------------------------------------------------------
bool AwsChunkedDecoder::Fail(const char* why)
{
  // The failed state is final: Feed leaves it by no path, and later calls return false with this
  // first error kept. Returning false lets callers write "return Fail(...)".
  mState = State::kFailed;
  mError = why;
  mLine.clear();
  return false;
}

bool AwsChunkedDecoder::SizeLine()
{
  // "<hex size>" then optional ";name=value" extensions (the chunk
  // signature of the signed forms)
  const size_t semi = mLine.find(';');
  // Without a semicolon, semi is npos and substr takes the whole line. "400;chunk-signature=ab"
  // gives "400", a chunk of 1024 bytes.
  const std::string hex = mLine.substr(0, semi);

  // Fifteen hex digits stay below 2^60, so the accumulation below cannot overflow 64 bits. Leading
  // zeros count toward the limit.
  if (hex.empty() || hex.size() > 15) {
    return Fail("malformed chunk size");
  }

  uint64_t size = 0;

  for (char c : hex) {
    const int d = kiv::common::HexDigitValue(c);

    if (d < 0) {
      return Fail("malformed chunk size");
    }

    size = size * 16 + static_cast<uint64_t>(d);
  }

  // The buffer must be empty before the state changes, since kDataEnd and kTrailer both collect
  // their bytes in it. A size of 0 marks the final chunk, which has no data and no CRLF of its
  // own, so trailer lines follow directly.
  mLine.clear();
  mLeft = size;
  mState = size ? State::kData : State::kTrailer;
  return true;
}

bool AwsChunkedDecoder::TrailerLine()
{
  // The blank line ends the body even when no trailer field came before it, so "0\r\n\r\n" is a
  // complete ending.
  if (mLine.empty()) {
    mState = State::kDone;
    return true;
  }

  const size_t colon = mLine.find(':');

  if (colon == std::string::npos || colon == 0) {
    return Fail("malformed trailer field");
  }

  // Lowering the name before the insert makes fields that differ only in case collide; emplace
  // then reports the second as a repeat instead of silently keeping one value.
  const std::string name = Lower(mLine.substr(0, colon));

  if (name.find_first_of(" \t") != std::string::npos ||
      !mTrailers.emplace(name, Trim(mLine.substr(colon + 1))).second) {
    return Fail("malformed or repeated trailer field");
  }

  mLine.clear();
  return true;
}

// All progress lives in members, so pieces may be cut anywhere, even between a CR and its LF or
// inside a size. Output is appended, not replaced, and on failure out may already hold data from
// earlier in the same piece.
bool AwsChunkedDecoder::Feed(const char* bytes, size_t length, std::string& out)
{
  size_t i = 0;

  while (i < length) {
    switch (mState) {
      case State::kFailed:
        return false;

      case State::kDone:
        return Fail("bytes after the end of the aws-chunked body");

      case State::kData: {
        // At least one byte is taken on each pass, because kData is entered only with mLeft above
        // 0 and the loop holds i below length. The minimum is formed in 64 bits so that a large
        // chunk size is not truncated where size_t is narrower.
        const size_t n =
          static_cast<size_t>(std::min<uint64_t>(mLeft, length - i));
        out.append(bytes + i, n);
        i += n;
        mLeft -= n;
        mDataBytes += n;

        if (!mLeft) {
          mState = State::kDataEnd;
        }

        break;
      }

      case State::kDataEnd:
        // "\r\n" after the data, one byte at a time
        mLine += bytes[i++];

        if (mLine.size() == 2) {
          if (mLine != "\r\n") {
            return Fail("chunk data not followed by CRLF");
          }

          mLine.clear();
          mState = State::kSize;
        } else if (mLine != "\r") {
          return Fail("chunk data not followed by CRLF");
        }

        break;

      case State::kSize:
      case State::kTrailer: {
        // a line ends with CRLF; a CR or LF anywhere else is malformed
        const char c = bytes[i++];

        // A CR stays at the end of mLine until the next byte shows whether it closes the line,
        // which is how a CRLF split over two calls is recognised.
        if (!mLine.empty() && mLine.back() == '\r') {
          if (c != '\n') {
            return Fail("bare CR in aws-chunked framing");
          }

          // Dropping the CR gives SizeLine and TrailerLine the bare line they parse; the LF was
          // never stored.
          mLine.pop_back();

          if (!(mState == State::kSize ? SizeLine() : TrailerLine())) {
            return false;
          }

          break;
        }

        if (c == '\n') {
          return Fail("bare LF in aws-chunked framing");
        }

        if (c == '\0') {
          return Fail("NUL in aws-chunked framing");
        }

        mLine += c;

        // Both limits are checked per byte, so an endless line is stopped before it grows in
        // memory. The trailer total runs over all its lines and includes each CR but not the LF,
        // which has left the loop pass earlier.
        if (mLine.size() > kMaxLine ||
            (mState == State::kTrailer && ++mTrailerBytes > kMaxTrailer)) {
          return Fail("aws-chunked framing line too long");
        }

        break;
      }
    }
  }

  // Matters for a call with length 0, which skips the loop but must still report an earlier
  // failure.
  return mState != State::kFailed;
}

//------------------------------------------------------------------------------
// Requested digests
//------------------------------------------------------------------------------
struct UploadBody::Digest {
  //! One value the request expects: its bytes, the S3 error code of a
  //! mismatch and the header or trailer field that named it.
  struct Expected {
    std::string bytes;
    std::string code;
    std::string field;
  };

  // For "crc64nvme" no branch matches and sum stays null; Add and Value take that null as the sign
  // to use the crc64 member instead.
  explicit Digest(const std::string& kind)
  {
    if (kind == "md5") {
      sum = std::make_unique<MD5>();
    } else if (kind == "sha1") {
      sum = std::make_unique<SHA1>();
    } else if (kind == "sha256") {
      sum = std::make_unique<SHA256>();
    } else if (kind == "crc32") {
      sum = std::make_unique<CRC32>();
    } else if (kind == "crc32c") {
      sum = std::make_unique<CRC32C>();
    }
  }

  void Add(const char* data, size_t length)
  {
    if (sum) {
      // The running offset tells the checksum where this piece lies in the body, so pieces must
      // arrive in order and without gaps.
      sum->Add(data, length, static_cast<off_t>(offset));
    } else {
      crc64 =
        Crc64Nvme(crc64, reinterpret_cast<const unsigned char*>(data), length);
    }

    offset += length;
  }

  //! The value as bytes (big-endian for the CRCs, as S3 writes them)
  std::string Value()
  {
    std::string out;

    if (sum) {
      sum->Finalize();
      FromHex(sum->GetHexChecksum(), out);
    } else {
      // Most significant byte first: a CRC of 0x0102030405060708 becomes the bytes 01 02 03 and so
      // on to 08, the order in which the decoded base64 value is compared.
      for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((crc64 >> shift) & 0xff);
      }
    }

    return out;
  }

  std::unique_ptr<CheckSum> sum;
  uint64_t crc64 = 0;
  uint64_t offset = 0;
  // One digest can have several expected values. A SHA-256 named by both x-amz-checksum-sha256 and
  // x-amz-content-sha256 is computed once and compared twice, each with its own error code. Empty
  // means the value is still to come from the trailer.
  std::vector<Expected> expected;
};

UploadBody::UploadBody() = default;
// Defined here because destroying the map of unique_ptr needs the complete Digest type, which the
// header only declares.
UploadBody::~UploadBody() = default;

// A new digest starts from nothing, so it has to be created before the first Take; one made later
// would miss the bytes already passed.
UploadBody::Digest& UploadBody::Want(const std::string& kind)
{
  auto& d = mDigests[kind];

  if (!d) {
    d = std::make_unique<Digest>(kind);
  }

  return *d;
}

UploadBody::Refusal UploadBody::Expect(const std::string& kind,
                                       const std::string& base64,
                                       const std::string& code,
                                       const std::string& field)
{
  std::string bytes;

  // The length test catches text that is valid base64 but of another size, such as 20 decoded
  // bytes given for md5, which needs 16. It is reported as a malformed request, not as a digest
  // mismatch.
  if (!kiv::common::SymKey::Base64Decode(base64, bytes) ||
      bytes.size() != DigestBytes(kind)) {
    return Refuse(400, "InvalidRequest",
                  "the value of " + field + " is not a base64 " + kind +
                    " digest");
  }

  Want(kind).expected.push_back({bytes, code, field});
  return {};
}

UploadBody::Refusal UploadBody::Prepare(const kiv::common::HeaderMap& headers,
                                        bool s3)
{
  auto header = [&headers](const char* name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* sha = header("x-amz-content-sha256");
  bool awsChunked = false;

  if (const std::string* enc = header("content-encoding")) {
    size_t start = 0;

    // Using <= lets the last element through: at the end comma becomes size(), start becomes
    // size() + 1 and the loop stops. "aws-chunked,gzip" is read as 0 to 11, then 12 to 16.
    while (start <= enc->size()) {
      size_t comma = enc->find(',', start);
      comma = comma == std::string::npos ? enc->size() : comma;
      awsChunked =
        awsChunked ||
        Lower(Trim(enc->substr(start, comma - start))) == "aws-chunked";
      start = comma + 1;
    }
  }

  const bool streaming = sha && sha->rfind("STREAMING-", 0) == 0;

  // The sha header alone decides on decoding; a streaming form is accepted without "aws-chunked"
  // in Content-Encoding. The match is exact, so any other value starting with "STREAMING-" ends in
  // the 501.
  if (streaming) {
    for (const char* form : kStreamingForms) {
      mDecoding = mDecoding || *sha == form;
    }

    if (!mDecoding) {
      return Refuse(501, "NotImplemented",
                    "the streaming upload form " + *sha +
                      " is not implemented");
    }
  } else if (awsChunked) {
    // Passing such a body on would store its chunk framing as object data, since Take decodes only
    // when mDecoding is set.
    return Refuse(501, "NotImplemented",
                  "an aws-chunked body without a streaming "
                  "x-amz-content-sha256 is not implemented");
  }

  if (mDecoding) {
    const std::string* length = header("x-amz-decoded-content-length");

    if (!length || !Decimal(*length, mDecodedLength)) {
      return Refuse(400, "InvalidRequest",
                    "an aws-chunked body needs a decimal "
                    "x-amz-decoded-content-length");
    }

    // Known from the head: a body of Content-Length bytes too short for
    // the data it announces in its shortest framing is refused before
    // anything is opened
    const std::string* sent = header("content-length");
    uint64_t bodyLength = 0;

    // A missing or non-decimal Content-Length skips this early test; Finish still compares the
    // decoded byte count. With 16 bytes announced, a Content-Length of 26 is refused and 27
    // passes.
    if (sent && Decimal(*sent, bodyLength) &&
        bodyLength < ShortestAwsChunked(mDecodedLength)) {
      return Refuse(400, "IncompleteBody",
                    "x-amz-decoded-content-length announces more data than "
                    "a body of Content-Length bytes holds");
    }

    // The checksums the trailer will carry are computed over the data
    if (const std::string* trailer = header("x-amz-trailer")) {
      size_t start = 0;

      while (start <= trailer->size()) {
        size_t comma = trailer->find(',', start);
        comma = comma == std::string::npos ? trailer->size() : comma;
        const std::string name =
          Lower(Trim(trailer->substr(start, comma - start)));
        start = comma + 1;

        // An empty element, from an empty header or a trailing comma, lacks the prefix and is
        // refused too.
        if (name.rfind(kChecksumPrefix, 0) != 0 ||
            !DigestBytes(name.substr(kChecksumPrefix.size()))) {
          return Refuse(400, "InvalidRequest",
                        "x-amz-trailer names a field that is not a "
                        "supported checksum");
        }

        // Creates the digest with no expected value yet, so that Take feeds it from the first
        // byte; Finish adds the value once the trailer has been read.
        Want(name.substr(kChecksumPrefix.size()));
        mTrailerExpected = true;
      }
    }
  }

  if (const std::string* md5 = header("content-md5")) {
    if (Refusal r = Expect("md5", Trim(*md5), "BadDigest", "Content-MD5")) {
      return r;
    }
  }

  if (!s3) {
    return {};
  }

  for (const auto& [name, value] : headers) {
    if (name.rfind(kChecksumPrefix, 0) != 0) {
      continue;
    }

    const std::string kind = name.substr(kChecksumPrefix.size());

    // how a multipart object's checksum is combined, and a read's wish
    if (kind == "type" || kind == "mode") {
      continue;
    }

    if (!DigestBytes(kind)) {
      return Refuse(400, "InvalidRequest",
                    "the checksum algorithm of " + name + " is not supported");
    }

    if (Refusal r = Expect(kind, Trim(value), "BadDigest", name)) {
      return r;
    }
  }

  if (sha && !streaming && *sha != "UNSIGNED-PAYLOAD") {
    std::string bytes;

    // This value is hex rather than base64, so it is decoded here and pushed directly instead of
    // going through Expect.
    if (sha->size() != 64 || !FromHex(*sha, bytes)) {
      return Refuse(400, "InvalidRequest",
                    "x-amz-content-sha256 is neither a SHA-256 value nor "
                    "a known payload form");
    }

    Want("sha256").expected.push_back(
      {bytes, "XAmzContentSHA256Mismatch", "x-amz-content-sha256"});
  }

  return {};
}

bool UploadBody::Take(const char* piece, size_t size, const char*& data,
                      size_t& length, Refusal& why)
{
  if (mDecoding) {
    mDecoded.clear();

    if (!mDecoder.Feed(piece, size, mDecoded)) {
      why = Refuse(400, "InvalidRequest",
                   "malformed aws-chunked body: " + mDecoder.Error());
      return false;
    }

    // The count is cumulative, so the excess is caught in the piece that brings it and that piece
    // is never handed out. With 10 bytes announced and two chunks of 6, the second takes the count
    // to 12 and is refused.
    if (mDecoder.DataBytes() > mDecodedLength) {
      why = Refuse(400, "IncompleteBody",
                   "the aws-chunked body holds more data than "
                   "x-amz-decoded-content-length announces");
      return false;
    }

    data = mDecoded.data();
    length = mDecoded.size();
  } else {
    data = piece;
    length = size;
  }

  // Digests run over the decoded data, the same bytes the caller receives, and not over the
  // framing.
  for (auto& [kind, digest] : mDigests) {
    digest->Add(data, length);
  }

  return true;
}

// Call once, after the last Take. Completeness and length come first, then the trailer's values
// join the expected ones, and only then are digests finalized and compared.
UploadBody::Refusal UploadBody::Finish()
{
  if (mDecoding) {
    if (!mDecoder.Complete()) {
      return Refuse(400, "IncompleteBody",
                    "the aws-chunked body ended before its final chunk and "
                    "trailer");
    }

    if (mDecoder.DataBytes() != mDecodedLength) {
      return Refuse(400, "IncompleteBody",
                    "the aws-chunked body holds " +
                      std::to_string(mDecoder.DataBytes()) +
                      " data bytes, x-amz-decoded-content-length announces " +
                      std::to_string(mDecodedLength));
    }

    for (const auto& [name, value] : mDecoder.Trailers()) {
      if (name.rfind(kChecksumPrefix, 0) != 0) {
        continue; // the trailer's signature
      }

      const std::string kind = name.substr(kChecksumPrefix.size());

      // Must precede Expect, whose Want would otherwise create a digest that has seen none of the
      // body and report a false mismatch.
      if (!mDigests.count(kind)) {
        return Refuse(400, "InvalidRequest",
                      "the trailer carries " + name +
                        ", which x-amz-trailer did not announce");
      }

      if (Refusal r = Expect(kind, value, "BadDigest", name)) {
        return r;
      }
    }

    if (mTrailerExpected) {
      for (const auto& [kind, digest] : mDigests) {
        // Header values are added together with their digest, so an empty list here belongs to a
        // kind that x-amz-trailer named and the trailer did not deliver.
        if (digest->expected.empty()) {
          return Refuse(400, "InvalidRequest",
                        "the trailer lacks the x-amz-checksum-" + kind +
                          " that x-amz-trailer announced");
        }
      }
    }
  }

  // The map is ordered by kind, so with several mismatches the first by name is reported, crc32
  // before md5. With no digest requested the loop does nothing and the body is accepted.
  for (auto& [kind, digest] : mDigests) {
    const std::string value = digest->Value();

    for (const auto& e : digest->expected) {
      if (e.bytes != value) {
        return Refuse(400, e.code.c_str(),
                      "the " + kind + " digest of the body differs from " +
                        e.field);
      }
    }
  }

  return {};
}

} // namespace kiv::fst
