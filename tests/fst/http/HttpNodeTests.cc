// The HTTP gateway of a real node (xrootd with the node plug-in, test broker,
// scripted manager): a file uploaded with xrdcp is read back with curl over
// the gateway port under a sealed capability, whole, by range and by HEAD,
// and a curl PUT is stored byte for byte.
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/fst/http/GatewayNodeTest.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using kiv::test::Slurp;

using kiv::test::EncodeQuery;

// Fixture for the tests below. It adds a shorthand on top of GatewayNodeTest, so that a test can
// name a file id and an access word and get a gateway URL in one call.
class HttpNode : public kiv::test::GatewayNodeTest {
protected:
  using GatewayNodeTest::HttpUrl;

  // Declaring this overload hides the HttpUrl of the base class, so the using-declaration above
  // must stay: the body passes the result of Target to the base version, which would otherwise not
  // be found by name lookup.
  std::string HttpUrl(uint64_t fid, const std::string& access)
  {
    return HttpUrl(Target(fid, access));
  }
};

// Uploads file 0x2001 with xrdcp and reads it over HTTP, then sends the same local file with curl
// to 0x2002. The separate id means that the last comparison can pass only on bytes that came in
// through the PUT.
TEST_F(HttpNode, CurlGetRangeHeadAndPut)
{
  std::string data;
  // 13 and 251 share no factor, so the pattern repeats only after 251 bytes and data read from a
  // slightly wrong offset differs. Byte 1000 is 13000 % 251 = 199, while byte 1001 is 212. The
  // extra 3 bytes give 5242883, which is not a multiple of any power-of-two block size.
  for (int i = 0; i < 5 * 1024 * 1024 + 3; ++i) {
    data += static_cast<char>((i * 13) % 251);
  }
  const std::string local = mEnv.mScratch + "/up";
  {
    // The inner scope closes and flushes the stream before xrdcp opens the file. Binary mode
    // matters because the pattern contains newline and other control bytes.
    std::ofstream o(local, std::ios::binary);
    o << data;
  }
  std::string out;
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"xrdcp", "-f", "-s", local,
                 mEnv.Url(0x2001, mEnv.Cap(0x2001, "create"))}, &out), 0)
      << out;
  const std::string down = mEnv.mScratch + "/down";
  // With -f curl exits non-zero on an HTTP status of 400 or above, so a zero result also means
  // that the gateway did not answer with an error.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", "-o", down, HttpUrl(0x2001, "read")},
                &out), 0)
      << out << mEnv.mNode.Output();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(Slurp(down) == data);
  // Both ends of an HTTP range are inclusive, so 1000-1999 is 1000 bytes. If the range were
  // ignored and the whole file sent, curl would still exit with 0; the comparison with
  // substr(1000, 1000) is what catches that.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", "-o", down, "--range", "1000-1999",
                 HttpUrl(0x2001, "read")}, &out), 0) << out;
  EXPECT_TRUE(Slurp(down) == data.substr(1000, 1000));
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", "-I", HttpUrl(0x2001, "read")}, &out), 0)
      << out;
  // With -I curl writes the response headers to its output, where the length must be that of the
  // whole file, 5242883, although no body is sent.
  EXPECT_NE(out.find("Content-Length: " + std::to_string(data.size())),
            std::string::npos) << out;
  EXPECT_NE(out.find("OC-Checksum: Adler32:"), std::string::npos) << out;

  // -T makes curl send the file as a PUT, which needs a "create" capability instead of the "read"
  // one used for the downloads.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"curl", "-sS", "-f", "-T", local, HttpUrl(0x2002, "create")},
                &out), 0)
      << out << mEnv.mNode.Output();
  // Reads the replica from the node's own storage, so the check does not depend on the gateway's
  // read path.
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x2002)) == data);
}

// The PUT must come first, because the GET reads back the same file id 0x2101.
TEST_F(HttpNode, WgetGetAndPut)
{
  const std::string data(70000, 'w');
  const std::string local = mEnv.mScratch + "/wget-up";
  {
    std::ofstream o(local, std::ios::binary);
    o << data;
  }
  std::string out;
  // The response body goes to /dev/null, since wget would otherwise save it as a file in the
  // working directory.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"wget", "-q", "-O", "/dev/null", "--method=PUT",
               "--body-file=" + local, HttpUrl(0x2101, "create")},
              &out),
            0)
    << out << mEnv.mNode.Output();
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x2101)) == data);
  const std::string down = mEnv.mScratch + "/wget-down";
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
              {"wget", "-q", "-O", down, HttpUrl(0x2101, "read")}, &out),
            0)
    << out;
  EXPECT_TRUE(Slurp(down) == data);
}

//! A stock S3 client (boto3, legacy signature, path addressing) that
//! carries the capability in the "KIVCAPABILITY" cookie.
const char* kBotoScript = R"(import sys, boto3, botocore
from botocore.config import Config
port, cap, key, src, dst, missing, cap2 = sys.argv[1:8]
cur = [cap]
s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:" + port,
                  aws_access_key_id="a", aws_secret_access_key="b",
                  region_name="us-east-1",
                  config=Config(signature_version="s3",
                                s3={"addressing_style": "path"},
                                retries={"max_attempts": 1}))
def add_cap(request, **kw):
    request.headers["Cookie"] = "KIVCAPABILITY=" + cur[0]
s3.meta.events.register("before-send.s3.*", add_cap)
body = open(src, "rb").read()
r = s3.put_object(Bucket="kiv", Key=key, Body=body)
print("etag", r["ETag"])
got = s3.get_object(Bucket="kiv", Key=key)["Body"].read()
open(dst, "wb").write(got)
cur[0] = cap2
try:
    s3.get_object(Bucket="kiv", Key=missing)
    print("missing-found")
except botocore.exceptions.ClientError as e:
    print("missing", e.response["Error"]["Code"])
)";

// Runs kBotoScript against the gateway: a put and a get of one object with one capability, then a
// get of a second object that this test does not upload.
TEST_F(HttpNode, Boto3PutGetAndNoSuchKey)
{
  // An import in a child process serves as the probe: a non-zero exit, from a missing module or a
  // missing interpreter, skips the test instead of failing it.
  if (kiv::test::DataRoadNode::RunCmd({"python3", "-c", "import boto3"}) != 0) {
    GTEST_SKIP() << "python3 without boto3";
  }
  std::string data;
  // 12582917 bytes go out in a single request, as put_object does not split its body into parts.
  for (int i = 0; i < 12 * 1024 * 1024 + 5; ++i) {
    data += static_cast<char>((i * 31) % 253);
  }
  const std::string src = mEnv.mScratch + "/s3src";
  const std::string dst = mEnv.mScratch + "/s3dst";
  const std::string script = mEnv.mScratch + "/boto.py";
  {
    // Both streams must be closed at the end of this scope, before python reads the script and the
    // source file.
    std::ofstream o(src, std::ios::binary);
    o << data;
    std::ofstream s(script);
    s << kBotoScript;
  }
  // One capability for the upload and the read-back: "create" access.
  std::string url = mEnv.Url(0x3001, mEnv.Cap(0x3001, "create"));
  // Keeps only what follows the '?', since the script sends the capability as a cookie value and
  // not as part of a URL.
  const std::string cap = url.substr(url.find('?') + 1);
  // The second capability is made for 0x3002 itself, so that the lookup fails for lack of a
  // replica and not because the capability names another file.
  std::string murl = mEnv.Url(0x3002, mEnv.Cap(0x3002, "read"));
  std::string out;
  // The arguments follow the order of sys.argv[1:8] in the script. The number in each key is the
  // decimal form of the file id in its capability: 0x3001 is 12289 and 0x3002 is 12290. The script
  // catches the ClientError of the missing object, so other exceptions, such as a failed put, give
  // a non-zero exit.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd(
                {"python3", script, std::to_string(mPort), cap, "test/f12289",
                 src, dst, "test/f12290", murl.substr(murl.find('?') + 1)},
                &out), 0)
      << out << mEnv.mNode.Output();
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x3001)) == data);
  EXPECT_TRUE(Slurp(dst) == data);
  EXPECT_NE(out.find("etag"), std::string::npos) << out;
  // A read of a file that has no replica here.
  EXPECT_NE(out.find("missing NoSuchKey"), std::string::npos) << out;
}

//! boto3 calls the gateway does not carry out: each must fail with the S3
//! error NotImplemented and leave the object as the first put_object made it.
const char* kBotoUnsupportedScript = R"(import sys, boto3, botocore
from botocore.config import Config
port, cap, key, src, dst = sys.argv[1:6]
s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:" + port,
                  aws_access_key_id="a", aws_secret_access_key="b",
                  region_name="us-east-1",
                  config=Config(signature_version="s3",
                                s3={"addressing_style": "path"},
                                retries={"max_attempts": 1}))
def add_cap(request, **kw):
    request.headers["Cookie"] = "KIVCAPABILITY=" + cap
s3.meta.events.register("before-send.s3.*", add_cap)
body = open(src, "rb").read()
s3.put_object(Bucket="kiv", Key=key, Body=body)
calls = [
  ("copy_object", lambda: s3.copy_object(Bucket="kiv", Key=key,
      CopySource={"Bucket": "kiv", "Key": "test/other"})),
  ("put_object_acl", lambda: s3.put_object_acl(Bucket="kiv", Key=key,
      ACL="public-read")),
  ("put_object_tagging", lambda: s3.put_object_tagging(Bucket="kiv", Key=key,
      Tagging={"TagSet": [{"Key": "k", "Value": "v"}]})),
  ("upload_part", lambda: s3.upload_part(Bucket="kiv", Key=key,
      PartNumber=1, UploadId="not-given-by-the-node", Body=b"part bytes")),
  ("get_object_acl", lambda: s3.get_object_acl(Bucket="kiv", Key=key)),
  ("list_objects_v2", lambda: s3.list_objects_v2(Bucket="kiv")),
]
# put_object with a feature the gateway does not carry out: refused whole,
# never stored as a plain upload of the other bytes
other = b"bytes that must never replace the object"
for name, extra in [
    ("put_object WriteOffsetBytes", {"WriteOffsetBytes": len(body)}),
    ("put_object SSECustomerKey", {"SSECustomerAlgorithm": "AES256",
                                   "SSECustomerKey": "k" * 32}),
    ("put_object ServerSideEncryption", {"ServerSideEncryption": "AES256"}),
    ("put_object ObjectLockMode", {"ObjectLockMode": "COMPLIANCE",
        "ObjectLockRetainUntilDate": "2030-01-01T00:00:00Z"}),
    ("put_object ObjectLockLegalHoldStatus",
     {"ObjectLockLegalHoldStatus": "ON"}),
    ("put_object Tagging", {"Tagging": "k=v"}),
    ("put_object ACL", {"ACL": "public-read"}),
    ("put_object GrantFullControl", {"GrantFullControl": "id=someone"}),
]:
    calls.append((name, lambda extra=extra: s3.put_object(
        Bucket="kiv", Key=key, Body=other, **extra)))
for name, call in calls:
    try:
        call()
        print(name, "succeeded")
    except botocore.exceptions.ClientError as e:
        print(name, e.response["ResponseMetadata"]["HTTPStatusCode"],
              e.response["Error"]["Code"])
got = s3.get_object(Bucket="kiv", Key=key)["Body"].read()
open(dst, "wb").write(got)
)";

// Runs kBotoUnsupportedScript, then checks the object in three ways: the replica on disk, the
// bytes read back after the refused calls, and the commits that reached the manager.
TEST_F(HttpNode, Boto3CallsTheGatewayDoesNotCarryOutLeaveTheObject)
{
  if (kiv::test::DataRoadNode::RunCmd({"python3", "-c", "import boto3"}) != 0) {
    GTEST_SKIP() << "python3 without boto3";
  }
  std::string data;
  for (int i = 0; i < 300 * 1024 + 7; ++i) {
    data += static_cast<char>((i * 17) % 249);
  }
  const std::string src = mEnv.mScratch + "/s3src";
  const std::string dst = mEnv.mScratch + "/s3dst";
  const std::string script = mEnv.mScratch + "/boto-unsupported.py";
  {
    std::ofstream o(src, std::ios::binary);
    o << data;
    std::ofstream s(script);
    s << kBotoUnsupportedScript;
  }
  // The same capability carries the accepted put_object and the refused calls. Key test/f12545
  // matches it, as 0x3101 is 12545.
  std::string url = mEnv.Url(0x3101, mEnv.Cap(0x3101, "create"));
  const std::string cap = url.substr(url.find('?') + 1);
  std::string out;
  // A zero exit does not show that the calls were refused: the script prints "succeeded" for one
  // that goes through and carries on. The loop below decides that from the output.
  ASSERT_EQ(kiv::test::DataRoadNode::RunCmd({"python3", script,
                                             std::to_string(mPort), cap,
                                             "test/f12545", src, dst},
                                            &out),
            0)
    << out << mEnv.mNode.Output();
  // These names must match the labels in the script letter for letter, and a call added there is
  // checked only once it is listed here too. The script prints label, status and code, for example
  // "copy_object 501 NotImplemented".
  for (const char* call :
       {"copy_object", "put_object_acl", "put_object_tagging", "upload_part",
        "get_object_acl", "list_objects_v2", "put_object WriteOffsetBytes",
        "put_object SSECustomerKey", "put_object ServerSideEncryption",
        "put_object ObjectLockMode", "put_object ObjectLockLegalHoldStatus",
        "put_object Tagging", "put_object ACL",
        "put_object GrantFullControl"}) {
    EXPECT_NE(out.find(std::string(call) + " 501 NotImplemented"),
              std::string::npos)
      << call << "\n"
      << out;
  }
  // The object keeps the bytes and the one commit of its put_object.
  EXPECT_TRUE(Slurp(mEnv.ReplicaPath(0x3101)) == data);
  // The script fetched this copy after the last refused call, so it would show the other body if
  // one of those puts had replaced the object.
  EXPECT_TRUE(Slurp(dst) == data);
  std::istringstream q(mEnv.mMgm.Queries());
  std::string line;
  size_t commits = 0;
  while (std::getline(q, line)) {
    // Adds 1 for a line that holds both strings. The file id appears in hex without a prefix, and
    // the '&' on both sides keeps a longer id such as 31010 from matching.
    commits += line.find("mgm.pcmd=commit") != std::string::npos &&
               line.find("&mgm.fid=3101&") != std::string::npos;
  }
  EXPECT_EQ(commits, 1u) << mEnv.mMgm.Queries();
}

} // namespace
