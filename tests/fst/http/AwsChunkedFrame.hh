// The aws-chunked framing S3 clients send a streaming upload in, made
// for tests from the data: chunk-size lines (with chunk signatures for the
// signed forms), the data, the closing chunk and the trailer.
#pragma once

#include <cstdio>
#include <string>

namespace kiv::test {

//! data in aws-chunked framing: chunks of chunk bytes, with chunk
//! signatures when sig, then the trailer lines ("name:value\r\n" each)
inline std::string AwsChunked(const std::string& data, size_t chunk, bool sig,
                              const std::string& trailer)
{
  const std::string ext =
    sig ? ";chunk-signature=" + std::string(64, 'a') : std::string();
  std::string out;
  for (size_t at = 0; at < data.size(); at += chunk) {
    const std::string piece = data.substr(at, chunk);
    char size[32];
    snprintf(size, sizeof(size), "%zx", piece.size());
    out += size + ext + "\r\n" + piece + "\r\n";
  }
  return out + "0" + ext + "\r\n" + trailer + "\r\n";
}

} // namespace kiv::test
