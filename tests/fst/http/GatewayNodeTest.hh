// Fixture of the gateway tests on a real node (xrootd with the node plug-in,
// test broker, scripted manager): the node started with its HTTP gateway on
// a reserved loopback port, and the request targets of files under sealed
// capabilities.
#pragma once

#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerStart.hh"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::test {

//! Adler-32 of data as the node writes it ("%08lx")
inline std::string AdlerHex(const std::string& data)
{
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), data.size());
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", a);
  return buf;
}

//! Every extended attribute of a file, name -> value
inline std::map<std::string, std::string> AttrsOf(const std::string& path)
{
  std::map<std::string, std::string> attrs;
  std::vector<char> names(65536);
  const ssize_t n = listxattr(path.c_str(), names.data(), names.size());

  for (ssize_t at = 0; at < n;) {
    const std::string name(names.data() + at);
    std::vector<char> value(65536);
    const ssize_t len =
      getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    attrs[name] = len < 0 ? "<unreadable>" : std::string(value.data(), len);
    at += static_cast<ssize_t>(name.size()) + 1;
  }

  return attrs;
}

//! size bytes of a pattern that differs by seed
inline std::string Bytes(size_t size, int seed)
{
  std::string d;
  d.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    d += static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251);
  }
  return d;
}

//! An S3 client's authorization header line (the gateway chooses its S3
//! road by it; access is the capability's)
inline const std::string kS3Auth =
  "Authorization: AWS4-HMAC-SHA256 Credential=a/20260101/us-east-1/s3/"
  "aws4_request, SignedHeaders=host, Signature=" +
  std::string(64, '0') + "\r\n";

class GatewayNodeTest : public ::testing::Test {
protected:
  void SetUp() override { StartNode(); }

  //! Start the node (with the environment a test set before)
  void StartNode()
  {
    // The node takes its port from its environment: the port stays
    // reserved for the test's whole life (the gateway binds beside it).
    mPort = mPortHold.port();
    ASSERT_GT(mPort, 0);
    mEnv.mNode.SetEnv("KIV_FST_HTTP_PORT", std::to_string(mPort));
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mEnv.mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err);
    }
  }

  //! Raise the node's log level to debug and wait until it is taken
  void DebugLevel()
  {
    ASSERT_TRUE(mEnv.mNode.Broker().hset(
      "/config/testinst/node/" + mEnv.mHostPort, "debug.level", "debug"));
    ASSERT_TRUE(mEnv.mNode.WaitForText("key=debug.level, value=debug",
                                       std::chrono::seconds(30)))
      << mEnv.mNode.Output();
  }

  //! The sealed capability of fid as query text
  std::string Cap(uint64_t fid, const std::string& access)
  {
    const std::string url = mEnv.Url(fid, mEnv.Cap(fid, access));
    return url.substr(url.find('?') + 1);
  }

  //! Path and query of fid under a sealed capability, with more query keys
  std::string Target(uint64_t fid, const std::string& access,
                     const std::string& extra = "")
  {
    return "/kiv/test/f" + std::to_string(fid) + "?" +
           EncodeQuery(Cap(fid, access)) + extra;
  }

  std::string HttpUrl(const std::string& target)
  {
    return "http://127.0.0.1:" + std::to_string(mPort) + target;
  }

  //! The manager's commit queries of fid
  std::vector<std::string> CommitsOf(uint64_t fid)
  {
    char key[32];
    snprintf(key, sizeof(key), "&mgm.fid=%llx&", (unsigned long long) fid);
    std::istringstream q(mEnv.mMgm.Queries());
    std::vector<std::string> out;
    for (std::string line; std::getline(q, line);) {
      if (line.find("mgm.pcmd=commit") != std::string::npos &&
          line.find(key) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  //! The manager's queries about fid: those with a field whose name ends
  //! in "fid" and whose value is fid (in hexadecimal, with or without
  //! leading zeros, or in decimal); the node's queries about other things
  //! (its deletions, ...) come at any time and are left out
  std::vector<std::string> QueriesAbout(uint64_t fid)
  {
    char hex[32], hex8[32];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) fid);
    snprintf(hex8, sizeof(hex8), "%08llx", (unsigned long long) fid);
    const std::vector<std::string> values = {hex, hex8, std::to_string(fid)};
    std::istringstream q(mEnv.mMgm.Queries());
    std::vector<std::string> out;
    for (std::string line; std::getline(q, line);) {
      std::istringstream fields(line);
      for (std::string f; std::getline(fields, f, '&');) {
        const size_t eq = f.find('=');
        if (eq == std::string::npos || eq < 3 ||
            f.compare(eq - 3, 3, "fid") != 0) {
          continue;
        }
        const std::string v = f.substr(eq + 1);
        if (std::find(values.begin(), values.end(), v) != values.end()) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }

  //! The one commit of fid names data's size and checksum
  void ExpectCommittedOnce(uint64_t fid, const std::string& data)
  {
    const auto commits = CommitsOf(fid);
    ASSERT_EQ(commits.size(), 1u) << mEnv.mMgm.Queries();
    EXPECT_NE(commits[0].find("&mgm.size=" + std::to_string(data.size()) +
                              "&mgm.checksum=" + AdlerHex(data) + "&"),
              std::string::npos)
      << commits[0];
  }

  testpeers::PortReservation mPortHold;
  int mPort = 0;
  DataRoadNode mEnv;
};

} // namespace kiv::test
