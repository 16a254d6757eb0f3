// What the HTTP gateway of a real node (xrootd with the node plug-in, test
// broker, scripted manager) refuses from a request's head alone, before it
// opens the file: S3 PUT features it does not carry out (in any header
// form, on the S3, plain and presigned roads), list headers read over all
// their lines, "If-None-Match: *" of every writing method (also over the
// stored chunks of an unfinished upload), a decoded length the body cannot
// hold, a Content-Length beyond 63 bits. Such a request never touches the
// object: it stays committed once and readable as it was.
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/http/AwsChunkedFrame.hh"
#include "tests/fst/http/GatewayNodeTest.hh"
#include "tests/fst/http/RawHttpClient.hh"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using kiv::test::AwsChunked;
using kiv::test::Bytes;
using kiv::test::kS3Auth;
using kiv::test::Conn;
using kiv::test::EncodeQuery;
using kiv::test::Reply;
using kiv::test::Slurp;

//! The query keys of a presigned S3 URL (the signature in the query, no
//! Authorization header)
const std::string kPresigned =
  "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=a%2F20260101%2F"
  "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20260101T000000Z&"
  "X-Amz-Expires=600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
  std::string(64, '0');

class HttpRefusedBeforeOpen : public kiv::test::GatewayNodeTest {
protected:
  //! One request on its own connection; the reply
  Reply Exchange(const std::string& request)
  {
    Conn c(mPort);
    EXPECT_TRUE(c.Ok());
    c.Send(request);
    return c.Read();
  }

  //! A PUT of body to target with more header lines ("" or lines ending
  //! in CRLF)
  Reply Put(const std::string& target, const std::string& lines,
            const std::string& body, const std::string& method = "PUT")
  {
    return Exchange(method + " " + target +
                    " HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + lines + "\r\n" +
                    body);
  }

  //! fid committed with data by a plain PUT
  void Store(uint64_t fid, const std::string& data)
  {
    const Reply r = Put(Target(fid, "create"), "", data);
    ASSERT_EQ(r.status, 201) << r.head << mEnv.mNode.Output();
    ASSERT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data);
  }

  //! fid reads back as data through the gateway (more: header lines)
  void ExpectReads(uint64_t fid, const std::string& data,
                   const std::string& more = "")
  {
    const Reply r = Exchange("GET " + Target(fid, "read") +
                             " HTTP/1.1\r\nHost: node\r\n" + more + "\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.body == data) << r.body.size();
  }

  //! fid is data on disk and through the gateway, committed once
  void ExpectKept(uint64_t fid, const std::string& data,
                  const std::string& what)
  {
    SCOPED_TRACE(what);
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data);
    ExpectReads(fid, data);
    ExpectCommittedOnce(fid, data);
  }
};

} // namespace

//------------------------------------------------------------------------------
// S3 PUT features the gateway does not carry out
//------------------------------------------------------------------------------
TEST_F(HttpRefusedBeforeOpen, PutFeaturesNotCarriedOutAreRefusedOnEveryRoad)
{
  const uint64_t fid = 0x6101;
  const std::string data = Bytes(4000, 1);
  Store(fid, data);
  if (HasFatalFailure()) {
    return;
  }
  // the header lines boto3's put_object sends for each parameter
  struct Feature {
    const char* call;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  const std::vector<Feature> features = {
    {"WriteOffsetBytes", {{"x-amz-write-offset-bytes", "4000"}}},
    {"SSECustomerKey",
     {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
      {"x-amz-server-side-encryption-customer-key",
       kiv::common::SymKey::Base64Encode(std::string(32, 'k'))},
      {"x-amz-server-side-encryption-customer-key-MD5",
       "AAAAAAAAAAAAAAAAAAAAAA=="}}},
    {"ServerSideEncryption", {{"x-amz-server-side-encryption", "AES256"}}},
    {"ObjectLockMode",
     {{"x-amz-object-lock-mode", "GOVERNANCE"},
      {"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"}}},
    {"ObjectLockLegalHoldStatus", {{"x-amz-object-lock-legal-hold", "ON"}}},
    {"Tagging", {{"x-amz-tagging", "k=v"}}},
    {"ACL public-read", {{"x-amz-acl", "public-read"}}},
    {"GrantFullControl", {{"x-amz-grant-full-control", "id=abc"}}},
  };
  // header forms: one line each, names in upper case, each line given
  // twice (a list split over two lines)
  const std::vector<std::string> forms = {"one line", "upper-case names",
                                          "two lines"};
  auto lines = [](const Feature& f, const std::string& form) {
    std::string out;
    for (const auto& [k, v] : f.lines) {
      std::string name = k;
      if (form == "upper-case names") {
        for (auto& c : name) {
          c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
      }
      out += name + ": " + v + "\r\n";
      if (form == "two lines") {
        out += name + ": " + v + "\r\n";
      }
    }
    return out;
  };
  struct Road {
    const char* what;
    std::string auth;  // header lines
    std::string query; // after the capability
    int stored;        // the status of a stored upload
  };
  const std::vector<Road> roads = {
    {"S3", kS3Auth, "", 200},
    {"plain", "", "", 201},
    {"presigned", "", kPresigned, 201},
  };
  const std::string body = "not the object";
  size_t rows = 0;
  auto expectRefused = [&](const Reply& r, const Road& road,
                           const std::string& what) {
    ++rows;
    EXPECT_EQ(r.status, 501) << what << "\n" << r.head << r.body;
    if (road.stored == 200) {
      EXPECT_NE(r.body.find("NotImplemented"), std::string::npos) << what;
    }
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == data) << what;
  };
  for (const auto& road : roads) {
    for (const auto& f : features) {
      for (const auto& form : forms) {
        expectRefused(Put(Target(fid, "update", road.query),
                          road.auth + lines(f, form), body),
                      road, std::string(road.what) + " " + f.call + " " + form);
      }
      // as the query keys a presigned URL may carry them
      std::string keys;
      for (const auto& [k, v] : f.lines) {
        keys += "&" + k + "=" + EncodeQuery(v);
      }
      expectRefused(Put(Target(fid, "update", road.query + keys), road.auth,
                        body),
                    road, std::string(road.what) + " " + f.call + " in query");
    }
    // a second line makes the canned ACL another one than "private"
    expectRefused(Put(Target(fid, "update", road.query),
                      road.auth + "x-amz-acl: private\r\nx-amz-acl: "
                                  "public-read\r\n",
                      body),
                  road, std::string(road.what) + " private, public-read");
  }
  EXPECT_EQ(rows, roads.size() * (features.size() * (forms.size() + 1) + 1));
  ExpectKept(fid, data, "after the refused features");

  // What is carried out still is: the canned ACLs that grant nothing
  // beyond the object's owner, on every road, as a header and as a query
  // key; and a read naming an encryption key (no writing method)
  const uint64_t other = 0x6102;
  int seed = 10;
  for (const auto& road : roads) {
    for (const std::string acl :
         {"private", "bucket-owner-full-control", "bucket-owner-read"}) {
      const std::string what = std::string(road.what) + " " + acl;
      std::string bytes = Bytes(3000, ++seed);
      Reply r = Put(Target(other, "create", road.query),
                    road.auth + "X-Amz-Acl: " + acl + "\r\n", bytes);
      EXPECT_EQ(r.status, road.stored) << what << "\n" << r.head << r.body;
      EXPECT_TRUE(Slurp(mEnv.ReplicaPath(other)) == bytes) << what;
      bytes = Bytes(3000, ++seed);
      r = Put(Target(other, "create", road.query + "&x-amz-acl=" + acl),
              road.auth, bytes);
      EXPECT_EQ(r.status, road.stored)
        << what << " in query\n" << r.head << r.body;
      EXPECT_TRUE(Slurp(mEnv.ReplicaPath(other)) == bytes) << what;
    }
  }
  ExpectReads(fid, data,
              kS3Auth +
                "x-amz-server-side-encryption-customer-algorithm: AES256\r\n");
}

//------------------------------------------------------------------------------
// List headers over all their lines
//------------------------------------------------------------------------------
TEST_F(HttpRefusedBeforeOpen, ListHeadersAreReadOverAllTheirLines)
{
  const uint64_t fid = 0x6201;
  std::string current = Bytes(5000, 2);
  Store(fid, current);
  if (HasFatalFailure()) {
    return;
  }
  const std::string data = Bytes(5000, 3);
  const std::string len = std::to_string(data.size());
  const std::string framed = AwsChunked(data, 1000, false, "");
  const std::string twoEncodings =
    "Content-Encoding: gzip\r\nContent-Encoding: aws-chunked\r\n"
    "x-amz-decoded-content-length: " +
    len + "\r\n";
  struct Row {
    const char* what;
    std::string lines;
    std::string body;
    int status;
    bool stored; // the body's data is the object now
  };
  const std::string fidTag = "\"" + std::to_string(fid) + "\"";
  const std::vector<Row> rows = {
    // aws-chunked on the second line of Content-Encoding: decoded or
    // refused, never stored with its framing
    {"S3 aws-chunked on a second line, unsigned payload",
     kS3Auth + twoEncodings + "x-amz-content-sha256: UNSIGNED-PAYLOAD\r\n",
     framed, 501, false},
    {"plain aws-chunked on a second line, unsigned payload",
     twoEncodings + "x-amz-content-sha256: UNSIGNED-PAYLOAD\r\n", framed, 501,
     false},
    {"S3 aws-chunked on a second line, streaming",
     kS3Auth + twoEncodings +
       "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n",
     framed, 200, true},
    // "*" on the second line of If-None-Match
    {"plain If-None-Match: * on a second line",
     "If-None-Match: \"other\"\r\nIf-None-Match: *\r\n", data, 412, false},
    {"S3 If-None-Match: * on a second line",
     kS3Auth + "If-None-Match: \"other\"\r\nIf-None-Match: *\r\n", data, 412,
     false},
    // the file's ETag on the second line of If-Match
    {"S3 If-Match naming the file on a second line",
     kS3Auth + "If-Match: \"999\"\r\nIf-Match: " + fidTag + "\r\n", data, 200,
     true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Reply r = Put(Target(fid, "update"), row.lines, row.body);
    EXPECT_EQ(r.status, row.status) << r.head << r.body;
    if (row.stored) {
      current = data;
    }
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(fid)) == current)
      << Slurp(mEnv.ReplicaPath(fid)).size();
  }
  ExpectReads(fid, current);
}

//------------------------------------------------------------------------------
// If-None-Match: * of every writing method
//------------------------------------------------------------------------------
TEST_F(HttpRefusedBeforeOpen, IfNoneMatchStarHoldsForEveryWritingMethod)
{
  // over a committed file
  const uint64_t fid = 0x6301;
  const std::string data = Bytes(3000, 4);
  Store(fid, data);
  if (HasFatalFailure()) {
    return;
  }
  struct Way {
    const char* what;
    const char* method;
    std::string lines;
    std::string body;
  };
  const std::vector<Way> ways = {
    {"CREATE", "CREATE", "", ""},
    {"plain PUT", "PUT", "", "replacement"},
    {"S3 PUT", "PUT", kS3Auth, "replacement"},
  };
  for (const auto& way : ways) {
    const Reply r = Put(Target(fid, "update"),
                        way.lines + "If-None-Match: *\r\n", way.body,
                        way.method);
    EXPECT_EQ(r.status, 412) << way.what << "\n" << r.head << r.body;
  }
  ExpectKept(fid, data, "committed file");

  // over the stored chunk of an unfinished ownCloud upload of a new file
  const uint64_t chunked = 0x6302;
  const std::string c0 = Bytes(1000, 5), c1 = Bytes(700, 6);
  const std::string oc =
    "OC-Chunked: 1\r\nOC-Total-Length: " + std::to_string(c0.size() + c1.size()) +
    "\r\n";
  auto chunk = [&](int n, const std::string& bytes) {
    return Put(Target(chunked, "create",
                      "&oc-chunk-n=" + std::to_string(n) +
                        "&oc-chunk-max=2&oc-chunk-uuid=u62"),
               oc, bytes);
  };
  ASSERT_EQ(chunk(0, c0).status, 201) << mEnv.mNode.Output();
  for (const auto& way : ways) {
    const Reply r = Put(Target(chunked, "create"),
                        way.lines + "If-None-Match: *\r\n", way.body,
                        way.method);
    EXPECT_EQ(r.status, 412) << way.what << "\n" << r.head << r.body;
    EXPECT_TRUE(Slurp(mEnv.ReplicaPath(chunked)).rfind(c0, 0) == 0)
      << way.what;
  }
  // the upload goes on and completes with both chunks
  EXPECT_EQ(chunk(1, c1).status, 201);
  ExpectReads(chunked, c0 + c1);

  // over a file whose overwrite was refused after the open (its bytes
  // did not match their digest): a read finds nothing committed, the
  // pieces of that upload are there
  const uint64_t flagged = 0x6304;
  Store(flagged, data);
  const Reply digest =
    Put(Target(flagged, "update"),
        "Content-MD5: AAAAAAAAAAAAAAAAAAAAAA==\r\n", "replacement");
  ASSERT_EQ(digest.status, 400) << digest.head;
  for (const auto& way : ways) {
    const Reply r = Put(Target(flagged, "update"),
                        way.lines + "If-None-Match: *\r\n", way.body,
                        way.method);
    EXPECT_EQ(r.status, 412) << way.what << "\n" << r.head << r.body;
  }
  EXPECT_EQ(CommitsOf(flagged).size(), 1u) << mEnv.mMgm.Queries();

  // over a committed file whose read is refused for another reason than its
  // absence (a replica flagged by a checksum error): the node cannot tell
  // that no file is there
  const uint64_t damaged = 0x6305;
  Store(damaged, data);
  ASSERT_EQ(setxattr(mEnv.ReplicaPath(damaged).c_str(), "user.kiv.filecxerror",
                     "1", 1, 0),
            0);
  for (const auto& way : ways) {
    const Reply r = Put(Target(damaged, "update"),
                        way.lines + "If-None-Match: *\r\n", way.body,
                        way.method);
    EXPECT_EQ(r.status, 412) << way.what << "\n" << r.head << r.body;
  }
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(damaged)) == data);
  EXPECT_EQ(CommitsOf(damaged).size(), 1u) << mEnv.mMgm.Queries();

  // a new file is created
  const uint64_t fresh = 0x6303;
  const Reply created =
    Put(Target(fresh, "create"), "If-None-Match: *\r\n", "", "CREATE");
  EXPECT_EQ(created.status, 201) << created.head;
  EXPECT_EQ(CommitsOf(fresh).size(), 1u) << mEnv.mMgm.Queries();
}

//------------------------------------------------------------------------------
// Refusals the head alone decides
//------------------------------------------------------------------------------
TEST_F(HttpRefusedBeforeOpen, RefusalsTheHeadDecidesLeaveTheObjectReadable)
{
  const uint64_t fid = 0x6401;
  const std::string data = Bytes(5000, 7);
  Store(fid, data);
  if (HasFatalFailure()) {
    return;
  }
  const std::string sent = Bytes(5000, 8);
  // 10 MiB announced in a body of 5 KB
  const std::string tenMiB =
    "Content-Encoding: aws-chunked\r\nx-amz-content-sha256: "
    "STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\nx-amz-decoded-content-length: "
    "10485760\r\n";
  struct Row {
    const char* what;
    std::string lines;  // after Host
    std::string body;
    const char* code;   // in the reply's body
  };
  const std::string framed = AwsChunked(sent, 1000, false, "");
  auto length = [&framed](const char* value) {
    return "Content-Length: " + std::string(value) + "\r\n";
  };
  const std::string cl = length(std::to_string(framed.size()).c_str());
  const std::vector<Row> rows = {
    {"S3 decoded length 10 MiB in a small body", cl + kS3Auth + tenMiB, framed,
     "IncompleteBody"},
    {"plain decoded length 10 MiB in a small body", cl + tenMiB, framed, ""},
    {"S3 checksum header not base64",
     cl + kS3Auth + "x-amz-checksum-crc32: not base64!\r\n", framed,
     "InvalidRequest"},
    {"S3 checksum of an unknown algorithm",
     cl + kS3Auth + "x-amz-checksum-foo: AAAA\r\n", framed, "InvalidRequest"},
    {"plain Content-Length 2^63", length("9223372036854775808"), sent, ""},
    {"S3 Content-Length 2^63", length("9223372036854775808") + kS3Auth, sent,
     ""},
    {"plain Content-Length 2^64 - 1", length("18446744073709551615"), sent, ""},
    {"S3 Content-Length above 2^64",
     length("59223372036854775806") + kS3Auth, sent, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Reply r = Exchange("PUT " + Target(fid, "update") +
                             " HTTP/1.1\r\nHost: node\r\n" + row.lines +
                             "\r\n" + row.body);
    EXPECT_EQ(r.status, 400) << r.head << r.body;
    EXPECT_NE(r.body.find(row.code), std::string::npos) << r.body;
    ExpectKept(fid, data, row.what);
  }
}
