// Plain HTTP handler with a small fake file object: open flags, range
// decoding and merging, 416 replies, multipart sizes, checksum headers,
// HEAD, open failures and the open-lock table.
#include "fst/http/HttpHandler.hh"

#include "tests/fst/http/FakeHttpFile.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using kiv::common::HeaderMap;
using kiv::common::HttpRequest;
using kiv::fst::HttpHandler;
using httptest::FakeFile;
using httptest::FakeState;

namespace {

struct Call {
  FakeState st;
  std::unique_ptr<HttpHandler> h;
  kiv::common::HttpResponse* reply = nullptr;

  void Do(const std::string& method, const std::string& url,
          HeaderMap headers, const std::string& query = "cap.sym=x",
          HeaderMap cookies = {})
  {
    h = std::make_unique<HttpHandler>([this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    size_t n = 0;
    HttpRequest req(headers, method, url, query, "", &n, cookies);
    h->HandleRequest(&req);
    reply = h->GetResponse();
  }
  std::string Hdr(const std::string& k)
  {
    auto it = reply->GetHeaders().find(k);
    return it == reply->GetHeaders().end() ? "<none>" : it->second;
  }
};

TEST(HttpHandlerMatch, Methods)
{
  HeaderMap h;
  for (auto m : {"GET", "HEAD", "PUT", "CREATE"}) {
    EXPECT_TRUE(HttpHandler::Matches(m, h)) << m;
  }
  for (auto m : {"POST", "DELETE", "TRACE", "OPTIONS", "get", "PATCH"}) {
    EXPECT_FALSE(HttpHandler::Matches(m, h)) << m;
  }
}

struct RangeCase {
  const char* value;
  long long filesize;
  bool ok;
  std::map<long long, long long> map;
  long long total;
};

TEST(HttpHandlerRange, DecodeTable)
{
  const RangeCase cases[] = {
      {"bytes=0-99,50-149", 1000, true, {{0, 150}}, 150},
      {"bytes=0-99,10-19", 1000, true, {{0, 100}}, 100},
      {"bytes=0-99,100-199", 1000, true, {{0, 200}}, 200},
      {"bytes=0-9,20-29", 1000, true, {{0, 10}, {20, 10}}, 20},
      {"bytes=-100", 1000, true, {{900, 100}}, 100},
      {"bytes=-100", 50, true, {{0, 50}}, 50},
      {"bytes=500-", 1000, true, {{500, 500}}, 500},
      {"bytes=20-29,0-9,5-24", 1000, true, {{0, 30}}, 30},
      {"bytes=0-1000", 1000, false, {}, 0},
      {"items=0-9", 1000, false, {}, 0},
      {"bytes=5", 1000, false, {}, 0},
      {"bytes=20-10", 1000, false, {}, 0},
  };
  for (const auto& c : cases) {
    std::map<long long, long long> m;
    long long total = -1;
    bool ok = HttpHandler::DecodeByteRange(c.value, m, total, c.filesize);
    EXPECT_EQ(ok, c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(m, c.map) << c.value;
      EXPECT_EQ(total, c.total) << c.value;
    }
  }
}

TEST(HttpHandlerGet, SingleRangeMergedIs206)
{
  Call r;
  r.Do("GET", "/data/f.txt", {{"range", "bytes=0-99,50-149"}});
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->GetResponseCode(), 206);
  EXPECT_EQ(r.Hdr("Content-Range"), "bytes 0-149/1000");
  EXPECT_EQ(r.Hdr("Content-Length"), "150");
  EXPECT_EQ(r.Hdr("Content-Type"), "text/plain");
  EXPECT_EQ(r.reply->GetResponseLength(), 150);
  EXPECT_TRUE(r.reply->mUseFileReaderCallback);
  EXPECT_EQ(r.st.openFlags, 0);
  EXPECT_EQ(r.st.openPath, "/data/f.txt");
}

TEST(HttpHandlerGet, MultipartLength)
{
  Call r;
  r.Do("GET", "/data/f", {{"range", "bytes=0-9,20-29"}});
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->GetResponseCode(), 206);
  EXPECT_EQ(r.Hdr("Content-Type"),
            "multipart/byteranges; boundary=KIVMULTIPARTBOUNDARY");
  ASSERT_EQ(r.h->mMultipartHeaderMap.size(), 2u);
  const std::string p0 = "\n--KIVMULTIPARTBOUNDARY\nContent-Type: "
                         "application/octet-stream\nContent-Range: bytes "
                         "0-9/1000\n\n";
  EXPECT_EQ(r.h->mMultipartHeaderMap[0], p0);
  long long expect = 20 + 26 + (long long)r.h->mMultipartHeaderMap[0].size() +
                     (long long)r.h->mMultipartHeaderMap[1].size();
  EXPECT_EQ(r.Hdr("Content-Length"), std::to_string(expect));
  EXPECT_EQ(r.reply->GetResponseLength(), expect);
}

TEST(HttpHandlerGet, IllegalRangeIs416FromText)
{
  for (auto v : {"bytes=0-1000", "items=0-9", "bytes=5", "bytes=20-10"}) {
    Call r;
    r.Do("GET", "/data/f", {{"range", v}});
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(r.reply->GetResponseCode(), 416) << v;
    // Sent from its text: never streamed through the file reader.
    EXPECT_FALSE(r.reply->mUseFileReaderCallback) << v;
    EXPECT_NE(r.reply->GetBody().find("Illegal Range request"),
              std::string::npos);
  }
}

TEST(HttpHandlerGet, WholeFileChecksumHeaders)
{
  Call r;
  r.Do("GET", "/data/f.bin", {{"want-digest", "adler32"}},
       "cap.sym=x&mgm.etag=\"abc\"");
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->GetResponseCode(), 200);
  EXPECT_EQ(r.Hdr("Content-Length"), "1000");
  EXPECT_EQ(r.Hdr("OC-Checksum"), "Adler32:1abcd");
  EXPECT_EQ(r.Hdr("Digest"), "Adler32=1abcd");
  EXPECT_EQ(r.Hdr("ETag"), "\"abc\"");
  EXPECT_EQ(r.Hdr("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.reply->GetResponseLength(), 1000);
  EXPECT_TRUE(r.reply->mUseFileReaderCallback);
}

TEST(HttpHandlerGet, ChecksumLabels)
{
  EXPECT_EQ(HttpHandler::ChecksumLabel("md5"), "MD5");
  EXPECT_EQ(HttpHandler::ChecksumLabel("sha1"), "SHA1");
  EXPECT_EQ(HttpHandler::ChecksumLabel("crc32c"), "CRC32C");
  EXPECT_EQ(HttpHandler::ChecksumLabel("crc32"), "CRC32");
  EXPECT_EQ(HttpHandler::ChecksumLabel("blake"), "unknown");
  Call r;
  r.st.hasChecksum = false;
  r.Do("GET", "/f", {});
  EXPECT_EQ(r.Hdr("OC-Checksum"), "<none>");
  EXPECT_EQ(r.Hdr("Digest"), "<none>");
}

TEST(HttpHandlerGet, CapabilityCookieReplacesQuery)
{
  Call r;
  r.Do("GET", "/f", {}, "", {{"KIVCAPABILITY", "cap.sym=a%26b&cap.msg=m"}});
  EXPECT_EQ(r.st.openOpaque, "cap.sym=a&b&cap.msg=m");
}

TEST(HttpHandlerGet, OpenFailuresDropTheFile)
{
  struct C { int rc; int code; int status; };
  for (C c : {C{SFS_ERROR, 2, 404}, C{SFS_ERROR, 13, 403},
              C{SFS_REDIRECT, 1094, 500}, C{SFS_STALL, 30, 503}}) {
    Call r;
    r.st.openRc = c.rc;
    r.st.errCode = c.code;
    r.st.errText = "no such";
    r.Do("GET", "/f", {});
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(r.reply->GetResponseCode(), c.status) << c.rc << " " << c.code;
    EXPECT_EQ(r.st.destroyed, 1);
    EXPECT_EQ(r.h->mFile, nullptr);
    EXPECT_FALSE(r.reply->mUseFileReaderCallback);
  }
}

TEST(HttpHandlerHead, SameHeadersNoBodyFileClosed)
{
  Call g;
  g.Do("GET", "/f.txt", {{"range", "bytes=10-19"}});
  Call h;
  h.Do("HEAD", "/f.txt", {{"range", "bytes=10-19"}});
  ASSERT_NE(h.reply, nullptr);
  EXPECT_EQ(h.reply->GetHeaders(), g.reply->GetHeaders());
  EXPECT_EQ(h.reply->GetResponseCode(), 206);
  EXPECT_FALSE(h.reply->mUseFileReaderCallback);
  EXPECT_EQ(h.reply->GetResponseLength(), 10);
  EXPECT_EQ(h.st.closes, 1);
  EXPECT_EQ(h.st.destroyed, 1);
  EXPECT_EQ(h.h->mFile, nullptr);
}

TEST(HttpHandlerPut, OpenFlagsAndNoFalseSuccess)
{
  Call a;
  a.Do("PUT", "/new", {{"content-length", "10"}});
  EXPECT_EQ(a.st.openFlags, 0x4302);
  EXPECT_EQ(a.st.openMode, 0x41A4);
  ASSERT_NE(a.reply, nullptr);
  EXPECT_GE(a.reply->GetResponseCode(), 400);
  Call b;
  b.Do("PUT", "/new", {{"oc-chunked", "1"}});
  EXPECT_EQ(b.st.openFlags, 0x4102);
  Call c;
  c.Do("PUT", "/new", {{"x-upload-range", "bytes=0-9"},
                       {"x-upload-totalsize", "20"}});
  EXPECT_EQ(c.st.openFlags, 0x4102);
  EXPECT_EQ(c.st.openOpaque, "cap.sym=x&x-upload-range=bytes=0-9");
}

TEST(HttpHandlerLocks, FixedTableByAdler)
{
  // Slot is the path's Adler-32 modulo the table size: stable, bounded.
  EXPECT_EQ(HttpHandler::OpenLockSlot("/a/b"), HttpHandler::OpenLockSlot("/a/b"));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_LT(HttpHandler::OpenLockSlot("/p/" + std::to_string(i)),
              HttpHandler::kOpenLockSlots);
  }
}

TEST(HttpHandlerDate, Format)
{
  EXPECT_EQ(HttpHandler::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpHandler::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
