#pragma once
//------------------------------------------------------------------------------
// What a gateway upload stores and how its integrity is checked. An
// "aws-chunked" body (the streaming forms of S3 clients) is decoded as it
// arrives: only the chunk data is stored, the chunk-size lines, chunk
// signatures, closing chunk and trailer are not. The digests the request
// names (Content-MD5, x-amz-checksum-* headers or trailer fields, a hex
// x-amz-content-sha256) are computed over the stored bytes and compared once
// the body has ended; digests nobody asked for are not computed. Nothing
// here holds more than one framing line at a time.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kiv::fst {

class CheckSum;

//! CRC-64/NVME (reflected polynomial 0x9a6c9329ac4bc9b5, initial value and
//! final XOR all ones) of the bytes, continuing a running value: start with
//! 0, pass each result to the next call.
uint64_t Crc64Nvme(uint64_t crc, const unsigned char* data, size_t length);

//! Streaming decoder of an "aws-chunked" body: "<hex size>[;ext]\r\n",
//! size data bytes, "\r\n", ..., a chunk of size 0, trailer fields
//! ("name:value\r\n") and a blank line. Chunk extensions (the chunk
//! signatures) are read and not kept.
class AwsChunkedDecoder {
public:
  //! Longest chunk-size line or trailer line, and all trailer bytes.
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 16384;

  //! Decode the next body bytes; the chunk data they hold is appended to
  //! out. False once the framing is malformed (see Error).
  bool Feed(const char* bytes, size_t length, std::string& out);
  //! The body ended with the blank line after the trailer.
  bool Complete() const { return mState == State::kDone; }
  bool Failed() const { return mState == State::kFailed; }
  const std::string& Error() const { return mError; }
  //! Trailer fields: names in lower case, values without surrounding
  //! blanks.
  const std::map<std::string, std::string>& Trailers() const
  {
    return mTrailers;
  }
  uint64_t DataBytes() const { return mDataBytes; }

private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  bool Fail(const char* why);
  //! A complete line (without its CRLF) in the state's turn.
  bool SizeLine();
  bool TrailerLine();

  State mState = State::kSize;
  std::string mLine;
  uint64_t mLeft = 0;
  uint64_t mDataBytes = 0;
  size_t mTrailerBytes = 0;
  std::map<std::string, std::string> mTrailers;
  std::string mError;
};

//! The body of one PUT: decoding and digests.
class UploadBody {
public:
  //! Why a body is refused: an HTTP status, the S3 error code and a text;
  //! status 0 when it is not.
  struct Refusal {
    int status = 0;
    std::string code;
    std::string text;
    explicit operator bool() const { return status != 0; }
  };

  UploadBody();
  ~UploadBody();
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  //! Read the request headers, before anything is opened: whether the
  //! body is aws-chunked (a streaming form that is not decoded: 501) and
  //! which digests to verify. s3: the S3 road, which also verifies the
  //! x-amz-checksum-* headers and a hex x-amz-content-sha256 (the plain
  //! road verifies Content-MD5 and the trailer of an aws-chunked body).
  //! A malformed value is refused (400), and so is an aws-chunked body
  //! whose Content-Length cannot hold the data its
  //! x-amz-decoded-content-length announces.
  Refusal Prepare(const kiv::common::HeaderMap& headers, bool s3);
  //! The body is aws-chunked and decoded.
  bool Decoding() const { return mDecoding; }
  //! The bytes of one body piece that are stored: the piece itself, or the
  //! chunk data it holds (then in a buffer of this object, valid until the
  //! next call). False with the refusal when the body is malformed.
  bool Take(const char* piece, size_t size, const char*& data, size_t& length,
            Refusal& why);
  //! The body has ended: its refusal when the aws-chunked body is not
  //! complete, its data is not the announced length, or a digest differs.
  Refusal Finish();

private:
  struct Digest;
  //! The digest of a kind ("md5", "crc32", ...), made on first use.
  Digest& Want(const std::string& kind);
  Refusal Expect(const std::string& kind, const std::string& base64,
                 const std::string& code, const std::string& header);

  bool mDecoding = false;
  bool mTrailerExpected = false;
  uint64_t mDecodedLength = 0;
  AwsChunkedDecoder mDecoder;
  std::string mDecoded;
  std::map<std::string, std::unique_ptr<Digest>> mDigests;
};

} // namespace kiv::fst
