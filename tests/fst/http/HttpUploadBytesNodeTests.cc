// What the HTTP gateway of a real node (xrootd with the node plug-in, test
// broker, scripted manager) stores of an upload: exactly the object's
// bytes. S3 clients' streaming (aws-chunked) bodies are decoded, also when
// they come through a TLS front end as boto3 sends them; integrity headers
// and trailers are verified, and an upload whose bytes do not match them,
// or whose conditional headers its target does not meet, commits nothing.
// S3 sub-resources, copies and renames are refused on every road, whatever
// the request's authorization, and leave the object as it was.
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/http/AwsChunkedFrame.hh"
#include "tests/fst/http/GatewayNodeTest.hh"
#include "tests/fst/http/RawHttpClient.hh"
#include "tests/peers/TlsFrontEnd.hh"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using kiv::common::SymKey;
using kiv::test::AdlerHex;
using kiv::test::AwsChunked;
using kiv::test::Bytes;
using kiv::test::kS3Auth;
using kiv::test::Conn;
using kiv::test::EncodeQuery;
using kiv::test::Reply;
using kiv::test::Slurp;

//! base64 of the big-endian CRC-32, as S3 clients write it
std::string Crc32B64(const std::string& data)
{
  // zlib wants 0 as the starting value of a CRC-32; the type may be 64 bits wide, but the checksum
  // fills the low 32 only.
  const uLong c =
    crc32(0L, reinterpret_cast<const Bytef*>(data.data()), data.size());
  // Shifting picks the bytes from the most significant down, and each cast keeps the low eight
  // bits. A CRC of 0x01020304 becomes the bytes 01 02 03 04 and then "AQIDBA==".
  const char be[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16),
                      static_cast<char>(c >> 8), static_cast<char>(c)};
  // The length is given because be has no terminating zero and may hold zero bytes, at which a
  // view built from the bare pointer would end.
  return SymKey::Base64Encode(std::string_view(be, 4));
}

// base64 of the raw MD5 digest, the form Content-MD5 takes. It encodes the 16 digest bytes and not
// their hex text, so the result is 24 characters long.
std::string Md5B64(const std::string& data)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's real length; md is sized for the longest digest OpenSSL
  // knows, so only its first n bytes may be encoded.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return SymKey::Base64Encode(
    std::string_view(reinterpret_cast<const char*>(md), n));
}

//! boto3 with the capability in the "KIVCAPABILITY" cookie, one row of a
//! JSON file per call: put_object (with a checksum algorithm, conditional
//! headers), then get_object of what was put. Prints one line per row:
//! "<name> ok <etag> <bytes read back match>" or "<name> <status> <code>".
const char* kBotoRows = R"(import json, sys, boto3, botocore
from botocore.config import Config
cfg = json.load(open(sys.argv[1]))
s3 = boto3.client("s3", endpoint_url=cfg["endpoint"],
                  aws_access_key_id="a", aws_secret_access_key="b",
                  region_name="us-east-1", verify=cfg.get("ca", True),
                  config=Config(signature_version=cfg["signature"],
                                s3={"addressing_style": "path"},
                                retries={"max_attempts": 1}))
put_params = s3.meta.service_model.operation_model("PutObject").input_shape.members
cur = {"cap": "", "headers": {}}
def add_cap(request, **kw):
    request.headers["Cookie"] = "KIVCAPABILITY=" + cur["cap"]
    for k, v in cur["headers"].items():
        request.headers[k] = v
s3.meta.events.register("before-send.s3.*", add_cap)
for row in cfg["rows"]:
    cur["cap"] = row["cap"]
    cur["headers"] = {}
    body = open(row["src"], "rb").read()
    kw = {}
    if row.get("algorithm"):
        kw["ChecksumAlgorithm"] = row["algorithm"]
    for param, header in (("IfNoneMatch", "If-None-Match"),
                          ("IfMatch", "If-Match")):
        if param in row:
            value = row[param] if row[param] != "<last etag>" else last
            if param in put_params:
                kw[param] = value
            else:
                cur["headers"][header] = value
    try:
        r = s3.put_object(Bucket="kiv", Key=row["key"], Body=body, **kw)
        last = r["ETag"]
        cur["headers"] = {}
        got = s3.get_object(Bucket="kiv", Key=row["key"])["Body"].read()
        print(row["name"], "ok", last, got == body, flush=True)
    except botocore.exceptions.ClientError as e:
        print(row["name"], e.response["ResponseMetadata"]["HTTPStatusCode"],
              e.response["Error"]["Code"], flush=True)
)";

//! Presigned S3 requests (no Authorization header, the signature in the
//! query) of calls the gateway does not carry out, sent as a client sends
//! them, with the capability appended to the query. Prints
//! "<call> <status>" per call.
const char* kPresigned = R"(import sys, boto3, urllib.request, urllib.error
from botocore.config import Config
endpoint, key, capq = sys.argv[1:4]
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="a",
                  aws_secret_access_key="b", region_name="us-east-1",
                  config=Config(s3={"addressing_style": "path"}))
def url(op, **params):
    return s3.generate_presigned_url(op, Params=dict(Bucket="kiv", Key=key,
                                     **params), ExpiresIn=600) + "&" + capq
calls = [
  ("put_object_acl", "PUT", url("put_object_acl", ACL="public-read"),
   b"", {"x-amz-acl": "public-read"}),
  ("put_object_tagging", "PUT", url("put_object_tagging",
   Tagging={"TagSet": [{"Key": "k", "Value": "v"}]}),
   b"<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet>"
   b"</Tagging>", {}),
  ("upload_part", "PUT", url("upload_part", PartNumber=1, UploadId="u1"),
   b"part bytes replacing the object", {}),
  ("copy_object", "PUT", url("copy_object",
   CopySource={"Bucket": "kiv", "Key": "test/other"}),
   b"", {"x-amz-copy-source": "kiv/test/other"}),
  ("get_object_version", "GET", url("get_object", VersionId="1"), None, {}),
  ("get_object_part", "GET", url("get_object", PartNumber=1), None, {}),
]
for name, method, u, body, headers in calls:
    req = urllib.request.Request(u, data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req) as r:
            print(name, r.status, flush=True)
    except urllib.error.HTTPError as e:
        print(name, e.code, flush=True)
)";

// Each upload starts as a file in the node's scratch directory, written by Write, which curl or a
// python script then sends. The raw-socket tests bypass these helpers to control every byte of a
// request. The checks compare the replica on disk and the commits the scripted manager received,
// not just the HTTP status.
class HttpUploadBytes : public kiv::test::GatewayNodeTest {
protected:
  bool HaveBoto3()
  {
    // Importing the module in a child process is the test: an exit status other than 0 counts as
    // "no boto3". Callers then skip the whole test or only its boto3 part.
    return kiv::test::DataRoadNode::RunCmd({"python3", "-c", "import boto3"}) ==
           0;
  }

  // The object key holds the fid in decimal, although the tests write fids in hex: 0x5101 gives
  // "test/f20737". Raw requests prefix the same key with the bucket, "/kiv/".
  std::string Key(uint64_t fid) { return "test/f" + std::to_string(fid); }

  bool ReplicaExists(uint64_t fid)
  {
    // lstat does not follow links, so even a dangling symbolic link at the replica's path counts
    // as existing. A failure of lstat for another reason also reads as "no replica".
    struct stat st {};
    return lstat(mEnv.ReplicaPath(fid).c_str(), &st) == 0;
  }

  // Puts data in a scratch file and returns its path. The stream is closed, and so flushed, when
  // the function returns, before a caller starts the process that reads the file. A name used
  // twice overwrites the earlier file, so names must differ among files needed at the same time.
  std::string Write(const std::string& name, const std::string& data)
  {
    const std::string path = mEnv.mScratch + "/" + name;
    std::ofstream o(path, std::ios::binary);
    o << data;
    return path;
  }

  //! A curl PUT of data with more arguments; the HTTP code curl saw
  int CurlPut(const std::string& target, const std::string& data,
              const std::vector<std::string>& more = {})
  {
    // -T makes curl send a PUT, -o drops the reply's body, and -w prints the status as the only
    // regular output, which RunCmd captures. Without a reply curl prints "000", which atoi turns
    // into 0, so the result matches no expected status.
    std::vector<std::string> args = {
      "curl", "-sS",          "-o", "/dev/null",
      "-w",   "%{http_code}", "-T", Write("curl-up", data)};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(HttpUrl(target));
    std::string out;
    kiv::test::DataRoadNode::RunCmd(args, &out);
    return atoi(out.c_str());
  }

  //! Run the boto3 rows script; its output
  std::string RunBoto(const std::string& endpoint, const std::string& signature,
                      const std::string& ca, const std::string& rowsJson)
  {
    const std::string script = Write("boto-rows.py", kBotoRows);
    // The JSON is joined without escaping, so the values passed in must already be valid inside
    // JSON strings. rowsJson is the comma-separated row objects without their brackets. An empty
    // ca leaves the key out, and the script falls back to boto3's default verification.
    const std::string cfg =
      Write("boto-rows.json", "{\"endpoint\": \"" + endpoint +
                                "\", \"signature\": \"" + signature + "\"" +
                                (ca.empty() ? "" : ", \"ca\": \"" + ca + "\"") +
                                ", \"rows\": [" + rowsJson + "]}");
    std::string out;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. Refusals by the gateway do not fail here: the script catches ClientError, prints a
    // line for the row and goes on, so only another kind of exception ends it with an error.
    EXPECT_EQ(kiv::test::DataRoadNode::RunCmd({"python3", script, cfg}, &out),
              0)
      << out;
    return out;
  }
};

} // namespace

// The rows are sent by one script run, and each is then checked three ways: the line boto3
// printed, the bytes of the replica, and the manager's commit. The TLS front end must stay alive
// until RunBoto returns, as the script connects to it and not to the node's own port.
TEST_F(HttpUploadBytes, Boto3BehindATlsFrontEndStoresExactlyTheObject)
{
  if (!HaveBoto3()) {
    GTEST_SKIP() << "python3 without boto3";
  }
  DebugLevel();
  // A fatal failure inside a helper only leaves the helper, so the test has to look for it and
  // stop by itself.
  if (HasFatalFailure()) {
    return;
  }
  testpeers::TlsFrontEnd tls(mEnv.mScratch + "/tls", mPort);
  const std::string why = tls.Start();
  // Start returns the reason of a failure as text; an empty string means the front end is up.
  ASSERT_EQ(why, "");
  struct Row {
    const char* name;
    uint64_t fid;
    size_t size;
    const char* algorithm; // "" for boto3's own default
  };
  // boto3's default, and the trailer checksums newer releases send by
  // default over TLS (aws-chunked, unsigned payload with a trailer)
  const std::vector<Row> rows = {
    {"default-5000", 0x5101, 5000, ""},
    {"crc32-5000", 0x5102, 5000, "CRC32"},
    {"default-3MiB", 0x5103, 3 << 20, ""},
    {"crc32-3MiB", 0x5104, 3 << 20, "CRC32"},
    {"sha256-70000", 0x5105, 70000, "SHA256"},
  };
  std::string json;
  for (const auto& r : rows) {
    // The fid also serves as the seed of the bytes, so rows of equal size still differ in content,
    // and the loop after the upload can generate the same data again instead of keeping it. An
    // empty algorithm leaves the key out, and the script then passes no ChecksumAlgorithm.
    json +=
      std::string(json.empty() ? "" : ",") + "{\"name\": \"" + r.name +
      "\", \"key\": \"" + Key(r.fid) + "\", \"cap\": \"" +
      Cap(r.fid, "create") + "\", \"src\": \"" +
      Write(r.name, Bytes(r.size, static_cast<int>(r.fid))) + "\"" +
      (*r.algorithm ? ", \"algorithm\": \"" + std::string(r.algorithm) + "\""
                    : "") +
      "}";
  }
  const std::string out = RunBoto(tls.Url(""), "s3v4", tls.CertFile(), json);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string data = Bytes(r.size, static_cast<int>(r.fid));
    // The shorter search tells a refused upload from one that went through with a wrong ETag or
    // wrong bytes, which only the next search catches. That one wants the fid in decimal as the
    // ETag and Python's "True" for the bytes read back, such as "default-5000 ok 20737 True".
    EXPECT_NE(out.find(std::string(r.name) + " ok "), std::string::npos)
      << out << mEnv.mNode.Output();
    EXPECT_NE(
      out.find(std::string(r.name) + " ok " + std::to_string(r.fid) + " True"),
      std::string::npos)
      << out;
    // Compared inside EXPECT_TRUE so that a mismatch prints the replica's size and not megabytes
    // of data.
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(r.fid)) == data)
      << Slurp(mEnv.ReplicaPath(r.fid)).size();
    ExpectCommittedOnce(r.fid, data);
  }
  // the checksum rows reached the gateway as aws-chunked bodies
  EXPECT_NE(mEnv.mNode.Log().find(
              "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER"),
            std::string::npos);
}

// Each row is one hand-written request with its own fid, so a row cannot profit from what an
// earlier one stored. A row either leaves exactly data in the replica with one commit, or leaves
// neither a replica nor a commit. The part after the loop covers overwriting an object that
// exists.
TEST_F(HttpUploadBytes, RawStreamingAndDigestUploadsStoreTheDataOrNothing)
{
  // 70000 bytes are more than one frame of 65536, the largest frame size used below, so the framed
  // bodies need several chunks.
  const std::string data = Bytes(70000, 3);
  const std::string crc = Crc32B64(data);
  const std::string len = std::to_string(data.size());
  // Builds the header lines of a streaming upload, each with its line end but without the blank
  // line that closes the headers. An empty trailer announces none. An empty decoded gives the true
  // length; the two length rows pass 70001 and 69999 instead.
  auto streaming = [&len](const std::string& form, const std::string& trailer,
                          const std::string& decoded = "") {
    return "Content-Encoding: aws-chunked\r\nx-amz-content-sha256: " + form +
           "\r\nx-amz-decoded-content-length: " +
           (decoded.empty() ? len : decoded) + "\r\n" +
           (trailer.empty() ? "" : "x-amz-trailer: " + trailer + "\r\n");
  };
  const std::string unsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  const std::string crcTrailer = "x-amz-checksum-crc32:" + crc + "\r\n";
  // As long as a real base64 CRC-32, so the value is refused for not matching the data and not for
  // its form.
  const std::string badTrailer = "x-amz-checksum-crc32:AAAAAA==\r\n";
  struct Row {
    const char* what;
    uint64_t fid;
    std::string headers;
    std::string body;
    int status;
    // An empty code is found in every body, so rows that leave it empty check the status alone.
    const char* code; // in the reply's body
    bool stored;
  };
  // Rows with kS3Auth take the S3 road, where a stored upload answers 200 and a refusal names an
  // S3 error code; rows without it take the plain road, which answers 201. In the malformed row
  // "10000" is hex for 65536, so after that many bytes a line end is due, but sixteen X follow.
  const std::vector<Row> rows = {
    {"S3 unsigned payload with a CRC-32 trailer", 0x5201,
     kS3Auth + streaming(unsignedTrailer, "x-amz-checksum-crc32"),
     AwsChunked(data, 65536, false, crcTrailer), 200, "", true},
    {"S3 signed chunks", 0x5202,
     kS3Auth + streaming("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", ""),
     AwsChunked(data, 8192, true, ""), 200, "", true},
    {"S3 signed chunks with a signed trailer", 0x5203,
     kS3Auth + streaming("STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
                         "x-amz-checksum-crc32"),
     AwsChunked(data, 10000, true,
                crcTrailer + "x-amz-trailer-signature:" + std::string(64, 'b') +
                  "\r\n"),
     200, "", true},
    {"plain road (a presigned PUT)", 0x5204,
     streaming(unsignedTrailer, "x-amz-checksum-crc32"),
     AwsChunked(data, 65536, false, crcTrailer), 201, "", true},
    {"S3 wrong trailer checksum", 0x5205,
     kS3Auth + streaming(unsignedTrailer, "x-amz-checksum-crc32"),
     AwsChunked(data, 65536, false, badTrailer), 400, "BadDigest", false},
    {"plain wrong trailer checksum", 0x5206,
     streaming(unsignedTrailer, "x-amz-checksum-crc32"),
     AwsChunked(data, 65536, false, badTrailer), 400, "", false},
    {"S3 decoded length one more than the data", 0x5207,
     kS3Auth + streaming(unsignedTrailer, "x-amz-checksum-crc32",
                         std::to_string(data.size() + 1)),
     AwsChunked(data, 65536, false, crcTrailer), 400, "IncompleteBody", false},
    {"S3 decoded length one less than the data", 0x5208,
     kS3Auth + streaming(unsignedTrailer, "x-amz-checksum-crc32",
                         std::to_string(data.size() - 1)),
     AwsChunked(data, 65536, false, crcTrailer), 400, "IncompleteBody", false},
    // (long enough to hold the announced data: the framing is what is
    // wrong, found while the body comes)
    {"S3 malformed chunk framing", 0x5209,
     kS3Auth + streaming(unsignedTrailer, ""),
     "10000\r\n" + data.substr(0, 65536) + std::string(16, 'X') +
       data.substr(65536),
     400, "InvalidRequest", false},
    {"S3 ECDSA streaming form", 0x520a,
     kS3Auth + streaming("STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", ""),
     AwsChunked(data, 8192, true, ""), 501, "NotImplemented", false},
    {"S3 wrong Content-MD5", 0x520b,
     kS3Auth + "Content-MD5: " + Md5B64("other") + "\r\n", data, 400,
     "BadDigest", false},
    {"S3 wrong x-amz-checksum-crc32", 0x520c,
     kS3Auth + "x-amz-checksum-crc32: " + Crc32B64("other") + "\r\n", data, 400,
     "BadDigest", false},
    {"S3 wrong hex x-amz-content-sha256", 0x520d,
     kS3Auth + "x-amz-content-sha256: " + std::string(64, 'a') + "\r\n", data,
     400, "XAmzContentSHA256Mismatch", false},
    {"plain wrong Content-MD5", 0x520e,
     "Content-MD5: " + Md5B64("other") + "\r\n", data, 400, "", false},
    {"S3 right Content-MD5 and x-amz-checksum-crc32", 0x520f,
     kS3Auth + "Content-MD5: " + Md5B64(data) +
       "\r\nx-amz-checksum-crc32: " + crc + "\r\n",
     data, 200, "", true},
    {"plain right Content-MD5", 0x5210, "Content-MD5: " + Md5B64(data) + "\r\n",
     data, 201, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    // Content-Length counts the body as sent, frames and trailer included, while
    // x-amz-decoded-content-length counts the object's bytes. The last line end closes the
    // headers, so each row's headers must end with one of their own.
    c.Send("PUT " + Target(row.fid, "create") +
           " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
           std::to_string(row.body.size()) + "\r\n" + row.headers + "\r\n");
    // refused before its body: answered at once, the body not read
    if (row.status != 501) {
      // Left out for the 501 row although its Content-Length announces a body, so the reply there
      // can only rest on the headers.
      c.Send(row.body);
    }
    const Reply r = c.Read();
    EXPECT_EQ(r.status, row.status) << r.head << r.body;
    EXPECT_NE(r.body.find(row.code), std::string::npos) << r.body;
    if (row.stored) {
      EXPECT_TRUE(Slurp(mEnv.ReplicaPath(row.fid)) == data);
      ExpectCommittedOnce(row.fid, data);
    } else {
      // a new file refused: removed, never committed
      EXPECT_FALSE(ReplicaExists(row.fid));
      EXPECT_TRUE(CommitsOf(row.fid).empty());
    }
  }
  // An existing object overwritten with bytes its trailer refuses keeps
  // its one commit; what was sent is never served as the object.
  const uint64_t fid = 0x5211;
  const std::string old = Bytes(3000, 11);
  ASSERT_EQ(CurlPut(Target(fid, "create"), old), 201);
  Conn c(mPort);
  // The framed body is built twice from the same arguments, once for its length and once to be
  // sent; the two calls must stay alike or the announced length is wrong.
  c.Send("PUT " + Target(fid, "update") +
         " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
         std::to_string(AwsChunked(data, 65536, false, badTrailer).size()) +
         "\r\n" + kS3Auth + streaming(unsignedTrailer, "x-amz-checksum-crc32") +
         "\r\n" + AwsChunked(data, 65536, false, badTrailer));
  EXPECT_EQ(c.Read().status, 400);
  ExpectCommittedOnce(fid, old);
  std::string out;
  kiv::test::DataRoadNode::RunCmd(
    {"curl", "-sS",
     "http://127.0.0.1:" + std::to_string(mPort) + Target(fid, "read")},
    &out);
  // Only the sent bytes are ruled out: an error reply passes as well as the old content would.
  EXPECT_TRUE(out != data);
}

// The object is stored once, then every request tries to change or read it in a form the gateway
// does not carry out. All must answer 501. Without boto3 only the presigned calls are left out;
// the raw requests still run.
TEST_F(HttpUploadBytes, SubResourcesCopiesAndRenamesAreRefusedOnEveryRoad)
{
  const uint64_t fid = 0x5301;
  const std::string data = Bytes(4000, 5);
  ASSERT_EQ(CurlPut(Target(fid, "create"), data), 201) << mEnv.mNode.Output();
  // One update capability, encoded for a query string, serves nearly all requests here, the GETs
  // included. The cookie row carries its capability unencoded.
  const std::string capq = EncodeQuery(Cap(fid, "update"));
  if (HaveBoto3()) {
    std::string out;
    ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"python3", Write("presigned.py", kPresigned),
                 "http://127.0.0.1:" + std::to_string(mPort), Key(fid), capq},
                &out),
              0)
      << out;
    for (const char* call :
         {"put_object_acl", "put_object_tagging", "upload_part", "copy_object",
          "get_object_version", "get_object_part"}) {
      EXPECT_NE(out.find(std::string(call) + " 501"), std::string::npos)
        << call << "\n"
        << out;
    }
  }
  const std::string path = "/kiv/test/f" + std::to_string(fid);
  struct Row {
    const char* what;
    std::string request;
  };
  // Starts with the line end of the header before it, so it can be appended to an unfinished
  // header line; the 11 announced bytes are "not the obj". kS3Auth already ends its line, hence
  // substr(2) in that row: a second line end would close the headers before Content-Length.
  const std::string body = "\r\nContent-Length: 11\r\n\r\nnot the obj";
  const std::vector<Row> rows = {
    {"renameObject", "PUT " + path + "?renameObject&" + capq +
                       " HTTP/1.1\r\nHost: node" + body},
    {"S3 renameObject", "PUT " + path + "?renameObject&" + capq +
                          " HTTP/1.1\r\nHost: node\r\n" + kS3Auth +
                          body.substr(2)},
    {"lower-case aws authorization",
     "PUT " + path + "?acl&" + capq +
       " HTTP/1.1\r\nHost: node\r\nauthorization: aws a:b" + body},
    {"bearer token with the capability cookie",
     "PUT " + path +
       "?tagging HTTP/1.1\r\nHost: node\r\nAuthorization: "
       "Bearer t\r\nCookie: KIVCAPABILITY=" +
       Cap(fid, "update") + body},
    {"key with a blank", "PUT " + path + "?uploadId%20=1&partNumber=1&" + capq +
                           " HTTP/1.1\r\nHost: node" + body},
    {"copy source on the plain road",
     "PUT " + path + "?" + capq +
       " HTTP/1.1\r\nHost: node\r\nx-amz-copy-source: kiv/test/other" + body},
    {"rename source on the plain road",
     "PUT " + path + "?" + capq +
       " HTTP/1.1\r\nHost: node\r\nX-Amz-Rename-Source: kiv/test/other" + body},
    {"versionId read on the plain road", "GET " + path + "?versionId=1&" +
                                           capq +
                                           " HTTP/1.1\r\nHost: node\r\n\r\n"},
  };
  for (const auto& row : rows) {
    Conn c(mPort);
    ASSERT_TRUE(c.Ok());
    c.Send(row.request);
    const Reply r = c.Read();
    EXPECT_EQ(r.status, 501) << row.what << "\n" << r.head;
  }
  // Checked once after all requests, so a failure here says that one of them changed the object,
  // but not which.
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data);
  ExpectCommittedOnce(fid, data);
}

// Both halves send a sequence of uploads to the same file, so the order of the rows matters: each
// condition is judged against what the rows before it left behind.
TEST_F(HttpUploadBytes, ConditionalPutsAreRefusedWhenTheTargetDoesNotMeetThem)
{
  // S3 road: boto3's put_object with IfNoneMatch / IfMatch
  if (HaveBoto3()) {
    const uint64_t fid = 0x5401;
    std::string json;
    struct Row {
      const char* name;
      const char* condition;
      int seed;
    };
    // The first row creates the file that the second finds in its way. The script replaces "<last
    // etag>" by the ETag of the last upload that succeeded; the two refused rows raise before
    // setting it, so the fourth row sends the ETag of the first.
    const std::vector<Row> rows = {
      {"create-only-new", "\"IfNoneMatch\": \"*\"", 1},
      {"create-only-existing", "\"IfNoneMatch\": \"*\"", 2},
      {"if-match-wrong", "\"IfMatch\": \"\\\"999\\\"\"", 3},
      {"if-match-right", "\"IfMatch\": \"<last etag>\"", 4},
    };
    for (const auto& r : rows) {
      json += std::string(json.empty() ? "" : ",") + "{\"name\": \"" + r.name +
              "\", \"key\": \"" + Key(fid) + "\", \"cap\": \"" +
              Cap(fid, "create") + "\", \"src\": \"" +
              Write(r.name, Bytes(2000, r.seed)) + "\", " + r.condition + "}";
    }
    const std::string out =
      RunBoto("http://127.0.0.1:" + std::to_string(mPort), "s3", "", json);
    EXPECT_NE(out.find("create-only-new ok " + std::to_string(fid) + " True"),
              std::string::npos)
      << out;
    EXPECT_NE(out.find("create-only-existing 412 PreconditionFailed"),
              std::string::npos)
      << out;
    EXPECT_NE(out.find("if-match-wrong 412 PreconditionFailed"),
              std::string::npos)
      << out;
    EXPECT_NE(out.find("if-match-right ok"), std::string::npos) << out;
    // Each row has its own seed, so the content shows which upload came last: seed 4, the matching
    // If-Match. With the first row that makes two commits, and the refused rows add none.
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == Bytes(2000, 4));
    EXPECT_EQ(CommitsOf(fid).size(), 2u) << mEnv.mMgm.Queries();
  }
  // plain road: "If-None-Match: *", and "If-Match" where the manager passed
  // the file's ETag ("mgm.etag"); without it the manager has evaluated it
  const uint64_t fid = 0x5402;
  const std::string first = Bytes(1500, 21);
  ASSERT_EQ(CurlPut(Target(fid, "create"), first), 201);
  struct Row {
    const char* what;
    uint64_t fid;
    std::string extra;
    std::string header;
    int status;
  };
  // %22 is an encoded double quote, so the manager's ETag arrives as "e1" with its quotes, the
  // form If-Match uses. "e2" is refused against it but goes through in the last row, where the
  // query has no mgm.etag to compare with.
  const std::vector<Row> rows = {
    {"If-None-Match: * over the file", fid, "", "If-None-Match: *", 412},
    {"If-None-Match: * of a new file", 0x5403, "", "If-None-Match: *", 201},
    {"If-Match a wrong ETag", fid, "&mgm.etag=%22e1%22", "If-Match: \"e2\"",
     412},
    {"If-Match the ETag", fid, "&mgm.etag=%22e1%22", "If-Match: \"e1\"", 201},
    {"If-Match without an ETag from the manager", fid, "", "If-Match: \"e2\"",
     201},
  };
  // The upload before the loop counts as the first commit. Two rows then replace the file, the
  // matching If-Match and the one without an ETag, so the count ends at 3.
  size_t stored = 1;
  std::string current = first;
  int seed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string bytes = Bytes(1000, ++seed);
    EXPECT_EQ(
      CurlPut(Target(row.fid, row.fid == fid ? "update" : "create", row.extra),
              bytes, {"-H", row.header}),
      row.status);
    // The row for the new file also answers 201 but writes another fid, so it must not change what
    // is expected of this one.
    if (row.status == 201 && row.fid == fid) {
      ++stored;
      current = bytes;
    }
    // a refused upload leaves the file as it was
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == current);
  }
  EXPECT_EQ(CommitsOf(fid).size(), stored) << mEnv.mMgm.Queries();
  EXPECT_EQ(CommitsOf(0x5403).size(), 1u);
}
