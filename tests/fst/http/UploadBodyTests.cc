// Upload bodies of the gateway on their own: aws-chunked framing decoded
// whatever the pieces it arrives in, malformed framing refused, and the
// digests a request names (header or trailer) compared with the stored
// bytes. Expected digests are published check values and values computed
// by other implementations (zlib, hashlib, a bitwise CRC) for one payload.
#include "fst/http/UploadBody.hh"
#include "tests/fst/http/AwsChunkedFrame.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kiv::common::HeaderMap;
using kiv::fst::AwsChunkedDecoder;
using kiv::fst::UploadBody;
// A pointer to a function carries no default arguments, so each call through Frame spells out all
// four: the data, the chunk size, whether the chunks are signed, and the trailer lines.
constexpr auto Frame = &kiv::test::AwsChunked;

//! The payload the digests below belong to
std::string Payload()
{
  std::string d;
  // 7 and 256 share no factor, so any 256 bytes in a row hold every byte value once, NUL, CR and
  // LF included (i = 1 gives 10, an LF). A decoder that searched the data for line ends instead of
  // counting bytes would break on it.
  for (int i = 0; i < 5000; ++i) {
    d += static_cast<char>((i * 7 + 3) % 256);
  }
  return d;
}

// These constants hold for exactly the bytes of Payload(): a change to its length or formula makes
// all of them wrong at once.
const char* const kCrc32 = "Gr0E1A==";
const char* const kCrc32c = "gt/DIg==";
const char* const kCrc64Nvme = "vR+DhklLTaU=";
const char* const kSha1 = "bApYaydh7jg7sOdjnE7QkVOEQuo=";
const char* const kSha256 = "NDmLhSl799nftZuNUR2Lu0SrI+iRVw5DleeHFHX8ivs=";
// The same digest as kSha256 in hex, because x-amz-content-sha256 carries hex while the
// x-amz-checksum headers and trailers carry base64.
const char* const kSha256Hex =
  "34398b85297bf7d9dfb59b8d511d8bbb44ab23e891570e4395e7871475fc8afb";
const char* const kMd5 = "M9lxLMXrC/GKQe1UqQjkEg==";

//! Feed body in pieces of step bytes; the data, or "FAILED: why"
std::string Decode(const std::string& body, size_t step)
{
  // One decoder lives through all pieces, since a size line or a CRLF may begin in one piece and
  // end in the next.
  AwsChunkedDecoder d;
  std::string out;
  // substr shortens the last piece to what is left. step must not be 0, or the loop would never
  // advance.
  for (size_t at = 0; at < body.size(); at += step) {
    const std::string piece = body.substr(at, step);
    if (!d.Feed(piece.data(), piece.size(), out)) {
      return "FAILED: " + d.Error();
    }
  }
  // A body may end without any error and still lack its end, so running out of pieces is not
  // success until the decoder says it is complete.
  return d.Complete() ? out : "FAILED: incomplete";
}

//! What an upload with these headers and body gets: "ok", the S3 code of
//! its refusal ("<status> <code>"), and the bytes it stored
std::pair<std::string, std::string> Upload(const HeaderMap& headers,
                                           const std::string& body, bool s3,
                                           size_t step = 1000)
{
  UploadBody b;
  std::string stored;
  auto result = [](const UploadBody::Refusal& r) {
    return std::to_string(r.status) + " " + r.code;
  };
  // A Refusal tests true when there is something to refuse. Headers are judged before any body
  // byte is taken, so a refusal here comes back with nothing stored.
  if (const UploadBody::Refusal r = b.Prepare(headers, s3)) {
    return {result(r), stored};
  }
  for (size_t at = 0; at < body.size(); at += step) {
    const std::string piece = body.substr(at, step);
    const char* data = nullptr;
    size_t length = 0;
    UploadBody::Refusal why;
    // Take sets data and length to the bytes to store, which for a chunked body are fewer than the
    // piece holds. They are copied into stored at once, while piece is still alive.
    if (!b.Take(piece.data(), piece.size(), data, length, why)) {
      return {result(why), stored};
    }
    stored.append(data, length);
  }
  // Some faults show only when no more bytes come: a body cut short, or a digest over all the
  // data. By then the bytes are already in stored, so they are returned along with the refusal.
  const UploadBody::Refusal r = b.Finish();
  return {r ? result(r) : "ok", stored};
}

} // namespace

TEST(Crc64Nvme, CheckValueAndContinuation)
{
  const std::string nine = "123456789";
  const auto* p = reinterpret_cast<const unsigned char*>(nine.data());
  EXPECT_EQ(kiv::fst::Crc64Nvme(0, p, 9), 0xae8b14860a799888ULL);
  // The first argument is the CRC of the bytes before, so 4 bytes and then 5 must give the value
  // of all 9 in one call.
  EXPECT_EQ(kiv::fst::Crc64Nvme(kiv::fst::Crc64Nvme(0, p, 4), p + 4, 5),
            0xae8b14860a799888ULL);
  EXPECT_EQ(kiv::fst::Crc64Nvme(0, p, 0), 0u);
}

TEST(AwsChunkedDecoder, DataWhateverThePiecesAndRefusals)
{
  const std::string data = Payload();
  const std::string trailer =
    std::string("x-amz-checksum-crc32:") + kCrc32 + "\r\n";
  // Step 1 parts every CR from its LF and every size digit from the next; 100000 is longer than
  // any body framed here, so it arrives in a single Feed.
  for (size_t step : {1, 2, 3, 7, 64, 4096, 100000}) {
    SCOPED_TRACE(step);
    // The chunk sizes cover different ends: 1024 leaves a short last chunk (4 * 1024 + 904), 8192
    // puts everything in one chunk, and 1000 divides the 5000 bytes evenly.
    EXPECT_EQ(Decode(Frame(data, 1024, false, trailer), step), data);
    EXPECT_EQ(Decode(Frame(data, 8192, true, ""), step), data);
    EXPECT_EQ(Decode(Frame(data, 1000, true,
                           trailer + "x-amz-trailer-signature:" +
                             std::string(64, 'b') + "\r\n"),
                     step),
              data);
    // No data at all is still a complete body: the result is the empty string, not a text
    // beginning with FAILED.
    EXPECT_EQ(Decode(Frame("", 1, false, ""), step), "");
  }
  AwsChunkedDecoder d;
  std::string out;
  const std::string body = Frame(data, 4000, false, trailer);
  ASSERT_TRUE(d.Feed(body.data(), body.size(), out));
  EXPECT_TRUE(d.Complete());
  // DataBytes counts the decoded data alone, without size lines, CRLFs or trailers.
  EXPECT_EQ(d.DataBytes(), data.size());
  EXPECT_EQ(d.Trailers().at("x-amz-checksum-crc32"), kCrc32);

  struct Row {
    const char* what;
    std::string body;
  };
  // Each body breaks the framing in its own way. The 17 hex digits of "size too long" do not fit
  // in 64 bits, and the last row ends its size line correctly but only after 5000 bytes of chunk
  // extension.
  const std::vector<Row> refused = {
    {"size not hex", "zz\r\nab\r\n0\r\n\r\n"},
    {"size empty", "\r\n0\r\n\r\n"},
    {"size too long", "1234567890abcdef0\r\n"},
    {"bare LF after the size", "2\nab\r\n0\r\n\r\n"},
    {"bare CR after the size", "2\rab\r\n0\r\n\r\n"},
    {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n"},
    {"data not followed by CRLF", "2\r\nab\n0\r\n\r\n"},
    {"NUL in the size line", std::string("2\0\r\nab\r\n0\r\n\r\n", 14)},
    {"trailer without colon", "0\r\nx-amz-checksum-crc32\r\n\r\n"},
    {"repeated trailer", "0\r\na:1\r\na:2\r\n\r\n"},
    {"bytes after the end", "0\r\n\r\nextra"},
    {"size line too long", "1;" + std::string(5000, 'x') + "\r\n"},
  };
  for (const auto& row : refused) {
    // Only the prefix is compared, so the wording of the reason is free to change; it matches an
    // error from Feed as well as an incomplete end.
    EXPECT_EQ(Decode(row.body, 1).rfind("FAILED", 0), 0u) << row.what;
    EXPECT_EQ(Decode(row.body, 100000).rfind("FAILED", 0), 0u) << row.what;
  }
  // The chunk itself is well formed, but the chunk of size 0 that ends a body never came.
  EXPECT_EQ(Decode("2\r\nab\r\n", 1), "FAILED: incomplete");
}

TEST(UploadBody, DigestsAndDecodingOfBothRoads)
{
  const std::string data = Payload();
  const std::string len = std::to_string(data.size());
  const std::string unsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  auto chunked = [&](const std::string& form, const std::string& trailerName,
                     const std::string& decoded) {
    // The decoded length is passed as text apart from the body, so that a row can declare one that
    // is not true.
    HeaderMap h{{"content-encoding", "aws-chunked"},
                {"x-amz-content-sha256", form},
                {"x-amz-decoded-content-length", decoded}};
    // Without a name the header is left out altogether, which is not the same as announcing an
    // empty one.
    if (!trailerName.empty()) {
      h["x-amz-trailer"] = trailerName;
    }
    return h;
  };
  // streaming, no trailer, in a body of length bytes
  auto sized = [&](const std::string& decoded, size_t length) {
    HeaderMap h = chunked(unsignedTrailer, "", decoded);
    // Only rows built here declare a Content-Length. It need not match the bytes fed: the 5012 row
    // feeds a 5013 byte body, so its refusal rests on the declared numbers.
    h["content-length"] = std::to_string(length);
    return h;
  };
  auto trailer = [](const std::string& name, const std::string& value) {
    // Each line brings its own CRLF, so several trailers are joined by plain concatenation.
    return name + ":" + value + "\r\n";
  };
  struct Row {
    const char* what;
    HeaderMap headers;
    std::string body;
    bool s3;
    std::string result;
  };
  // The s3 flag matters for the x-amz-checksum headers: a wrong crc32 is BadDigest with it and
  // ignored without it, whereas trailers and Content-MD5 are checked on both roads. "AAAAAA==" is
  // valid base64 and so fails as a wrong digest, while text that is not base64 is an
  // InvalidRequest.
  const std::vector<Row> rows = {
    {"plain body", {}, data, true, "ok"},
    {"unsigned trailer crc32",
     chunked(unsignedTrailer, "x-amz-checksum-crc32", len),
     Frame(data, 1024, false, trailer("x-amz-checksum-crc32", kCrc32)), true,
     "ok"},
    {"same on the plain road",
     chunked(unsignedTrailer, "x-amz-checksum-crc32", len),
     Frame(data, 1024, false, trailer("x-amz-checksum-crc32", kCrc32)), false,
     "ok"},
    {"trailer crc32c", chunked(unsignedTrailer, "x-amz-checksum-crc32c", len),
     Frame(data, 999, false, trailer("x-amz-checksum-crc32c", kCrc32c)), true,
     "ok"},
    {"trailer crc64nvme",
     chunked(unsignedTrailer, "x-amz-checksum-crc64nvme", len),
     Frame(data, 4096, false, trailer("x-amz-checksum-crc64nvme", kCrc64Nvme)),
     true, "ok"},
    {"trailer sha1 and sha256",
     chunked(unsignedTrailer, "x-amz-checksum-sha1, x-amz-checksum-sha256",
             len),
     Frame(data, 4096, false,
           trailer("x-amz-checksum-sha1", kSha1) +
             trailer("x-amz-checksum-sha256", kSha256)),
     true, "ok"},
    {"signed chunks", chunked("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "", len),
     Frame(data, 2000, true, ""), true, "ok"},
    {"wrong trailer checksum",
     chunked(unsignedTrailer, "x-amz-checksum-crc32", len),
     Frame(data, 1024, false, trailer("x-amz-checksum-crc32", "AAAAAA==")),
     true, "400 BadDigest"},
    {"wrong trailer checksum, plain road",
     chunked(unsignedTrailer, "x-amz-checksum-crc32", len),
     Frame(data, 1024, false, trailer("x-amz-checksum-crc32", "AAAAAA==")),
     false, "400 BadDigest"},
    {"announced trailer missing",
     chunked(unsignedTrailer, "x-amz-checksum-crc32", len),
     Frame(data, 1024, false, ""), true, "400 InvalidRequest"},
    {"trailer not announced", chunked(unsignedTrailer, "", len),
     Frame(data, 1024, false, trailer("x-amz-checksum-crc32", kCrc32)), true,
     "400 InvalidRequest"},
    {"decoded length smaller",
     chunked(unsignedTrailer, "", std::to_string(data.size() - 1)),
     Frame(data, 1024, false, ""), true, "400 IncompleteBody"},
    {"decoded length larger",
     chunked(unsignedTrailer, "", std::to_string(data.size() + 1)),
     Frame(data, 1024, false, ""), true, "400 IncompleteBody"},
    {"body cut short", chunked(unsignedTrailer, "", len),
     Frame(data, 1024, false, "").substr(0, 3000), true, "400 IncompleteBody"},
    {"malformed framing", chunked(unsignedTrailer, "", len), "xyz\r\n", true,
     "400 InvalidRequest"},
    // the body's length bounds the data: its shortest framing is one
    // chunk ("1388\r\n", 5000 bytes, "\r\n") and the end ("0\r\n\r\n")
    {"decoded length filling the body", sized(len, 5013),
     Frame(data, 5000, false, ""), true, "ok"},
    {"decoded length one more than the body holds", sized(len, 5012),
     Frame(data, 5000, false, ""), true, "400 IncompleteBody"},
    {"10 MiB announced in a small body",
     sized("10485760", Frame(data, 1000, false, "").size()),
     Frame(data, 1000, false, ""), false, "400 IncompleteBody"},
    {"no data in the shortest body", sized("0", 4), "0\r\n\r", true,
     "400 IncompleteBody"},
    {"no decoded length",
     {{"content-encoding", "aws-chunked"},
      {"x-amz-content-sha256", unsignedTrailer}},
     "",
     true,
     "400 InvalidRequest"},
    {"ECDSA streaming form",
     chunked("STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", "", len), "", true,
     "501 NotImplemented"},
    {"unknown streaming form", chunked("STREAMING-SOMETHING", "", len), "",
     false, "501 NotImplemented"},
    {"aws-chunked without a streaming form",
     {{"content-encoding", "gzip, aws-chunked"}},
     "",
     false,
     "501 NotImplemented"},
    {"Content-MD5 right", {{"content-md5", kMd5}}, data, false, "ok"},
    {"Content-MD5 wrong",
     {{"content-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
     data,
     false,
     "400 BadDigest"},
    {"Content-MD5 wrong, S3",
     {{"content-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
     data,
     true,
     "400 BadDigest"},
    {"Content-MD5 not base64",
     {{"content-md5", "not base64!"}},
     data,
     true,
     "400 InvalidRequest"},
    {"x-amz-checksum-crc32 right",
     {{"x-amz-checksum-crc32", kCrc32}},
     data,
     true,
     "ok"},
    {"x-amz-checksum-crc32 wrong",
     {{"x-amz-checksum-crc32", "AAAAAA=="}},
     data,
     true,
     "400 BadDigest"},
    {"x-amz-checksum-crc32 on the plain road",
     {{"x-amz-checksum-crc32", "AAAAAA=="}},
     data,
     false,
     "ok"},
    {"x-amz-checksum-sha256 right",
     {{"x-amz-checksum-sha256", kSha256}},
     data,
     true,
     "ok"},
    {"x-amz-checksum of another algorithm",
     {{"x-amz-checksum-foo", "AAAA"}},
     data,
     true,
     "400 InvalidRequest"},
    {"x-amz-content-sha256 right",
     {{"x-amz-content-sha256", kSha256Hex}},
     data,
     true,
     "ok"},
    {"x-amz-content-sha256 wrong",
     {{"x-amz-content-sha256", std::string(64, '0')}},
     data,
     true,
     "400 XAmzContentSHA256Mismatch"},
    {"x-amz-content-sha256 malformed",
     {{"x-amz-content-sha256", "abc"}},
     data,
     true,
     "400 InvalidRequest"},
    {"UNSIGNED-PAYLOAD",
     {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
     data,
     true,
     "ok"},
  };
  for (const auto& row : rows) {
    // The outcome may not depend on how the body is cut: 7 splits size lines and CRLFs, and 1 <<
    // 20 hands over the whole body in one Take. A row with an empty body never reaches Take, so
    // its refusal comes from Prepare or Finish.
    for (size_t step : {1000, 7, 1 << 20}) {
      const auto [result, stored] = Upload(row.headers, row.body, row.s3, step);
      EXPECT_EQ(result, row.result) << row.what << " step " << step;
      // A refused upload may have stored part or all of its data before the fault showed, so
      // stored is compared only for accepted rows, which all carry the payload.
      if (row.result == "ok") {
        // Compared as a bool so that a failure does not print 5000 binary bytes twice.
        EXPECT_TRUE(stored == data) << row.what << " step " << step;
      }
    }
  }
}
