// Plain HTTP handler with a small fake file object: open flags, range
// decoding and merging, 416 replies, multipart sizes, checksum headers,
// HEAD, open failures and the open-lock table.
#include "fst/http/HttpHandler.hh"
#include "fst/http/S3Handler.hh"

#include "tests/fst/http/FakeHttpFile.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <cstring>
#include <memory>
#include <vector>

using kiv::common::HeaderMap;
using kiv::common::HttpRequest;
using kiv::fst::HttpHandler;
using httptest::FakeFile;
using httptest::FakeState;

namespace {

// Members die in reverse order, so the handler and any FakeFile it still holds go before the state
// that file was built on. Keep st declared above h. The factory captures this, so a Call must stay
// where it is while its handler is in use.
struct Call {
  FakeState st;
  std::unique_ptr<HttpHandler> h;
  kiv::common::HttpResponse* reply = nullptr;

  // Sends one request with an empty body through a fresh handler. Whatever a test wants the fake
  // file to do (failed open, no checksum) has to be set on st before this call, since the open
  // happens inside HandleRequest.
  void Do(const std::string& method, const std::string& url,
          HeaderMap headers, const std::string& query = "cap.sym=x",
          HeaderMap cookies = {})
  {
    h = std::make_unique<HttpHandler>([this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    // The request takes the body length by address, so this variable has to stay in scope until
    // HandleRequest has returned.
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

// Method names are matched with case, which is why "get" is turned down while "GET" is taken. The
// header map stays empty: these answers depend on the method alone.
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

// One row of the decoding table. The map goes from a range's first byte to its length, not to its
// last byte: "bytes=20-29" becomes {20, 10}. The total is the sum of the lengths after merging, so
// bytes asked for twice count once.
struct RangeCase {
  const char* value;
  long long filesize;
  bool ok;
  std::map<long long, long long> map;
  long long total;
};

// Ranges are sorted and then joined when they overlap or touch: in "20-29,0-9,5-24" the last two
// join to 0-24 and 20-29 extends that to 0-29, giving {0, 30}. The longest accepted row leaves
// 0-14, 20-39 and 100, so 15 + 20 + 1 = 36. Positions count from 0, so a file of 1000 bytes ends
// at 999 and "0-1000" is refused whole, not clipped. A suffix longer than the file is clipped
// instead: "-100" of 50 bytes gives {0, 50}.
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
      // neither a first byte nor a suffix length
      {"bytes=-", 1000, false, {}, 0},
      {"bytes=0-9,-", 1000, false, {}, 0},
      {"bytes=-0", 1000, false, {}, 0},
      // a chain of ranges each touching the next, given backwards
      {"bytes=40-49,30-39,20-29,10-19,0-9", 1000, true, {{0, 50}}, 50},
      {"bytes=0-9,5-14,12-12,20-29,25-39,100-100", 1000, true,
       {{0, 15}, {20, 20}, {100, 1}}, 36},
  };
  for (const auto& c : cases) {
    std::map<long long, long long> m;
    long long total = -1;
    bool ok = HttpHandler::DecodeByteRange(c.value, m, total, c.filesize);
    EXPECT_EQ(ok, c.ok) << c.value;
    // The map and total are compared only for accepted values. After a refusal their contents are
    // left open, so a caller has to look at the result first.
    if (c.ok) {
      EXPECT_EQ(m, c.map) << c.value;
      EXPECT_EQ(total, c.total) << c.value;
    }
  }
}

// The two ranges overlap and merge into 0-149, so the answer is an ordinary 206 with one
// Content-Range and not a multipart body. Its length is 150, not the 200 that adding both ranges
// would give.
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
  // The recorded flags are -1 as long as nothing was opened, so 0 shows both that the open took
  // place and that it carried no write flags.
  EXPECT_EQ(r.st.openFlags, 0);
  EXPECT_EQ(r.st.openPath, "/data/f.txt");
}

// The length of a multipart reply has to be known before any data is read. It is the sum of the
// range data, each part's header text and a fixed 26 bytes, and the Content-Length header and the
// response length must agree on it.
TEST(HttpHandlerGet, MultipartLength)
{
  Call r;
  r.Do("GET", "/data/f", {{"range", "bytes=0-9,20-29"}});
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->GetResponseCode(), 206);
  EXPECT_EQ(r.Hdr("Content-Type"),
            "multipart/byteranges; boundary=KIVMULTIPARTBOUNDARY");
  // Part headers are keyed by the part's number and not by its offset: the second range starts at
  // byte 20 but is found under 1. The size is asserted first because operator[] on a map would
  // quietly add an empty entry for a wrong key.
  ASSERT_EQ(r.h->mMultipartHeaderMap.size(), 2u);
  const std::string p0 = "\n--KIVMULTIPARTBOUNDARY\nContent-Type: "
                         "application/octet-stream\nContent-Range: bytes "
                         "0-9/1000\n\n";
  EXPECT_EQ(r.h->mMultipartHeaderMap[0], p0);
  // 20 is the data of both ranges, 10 bytes each. The two part headers are measured separately
  // because they differ in length: "20-29/1000" is two characters longer than "0-9/1000".
  long long expect = 20 + 26 + (long long)r.h->mMultipartHeaderMap[0].size() +
                     (long long)r.h->mMultipartHeaderMap[1].size();
  EXPECT_EQ(r.Hdr("Content-Length"), std::to_string(expect));
  EXPECT_EQ(r.reply->GetResponseLength(), expect);
}

TEST(HttpHandlerRange, ManyOverlappingRangesMergeInOnePass)
{
  // Every range overlaps the next: the merge leaves one range.
  std::string value = "bytes=";
  // The starts run downwards from 4999, so the input arrives in reverse order. The highest range
  // is 4999-5009, which makes the merged result 5010 bytes long from 0.
  for (int i = 4999; i >= 0; --i) {
    value += std::to_string(i) + "-" + std::to_string(i + 10) + ",";
  }
  // Completes the list after the loop's last comma and gives start 0 a second time with a shorter
  // end. The longer 0-10 has to survive, whichever of the two comes first.
  value += "0-0";
  std::map<long long, long long> m;
  long long total = 0;
  // The file size lies far above the highest position, 5009, so no range is refused or clipped for
  // reaching past the end.
  ASSERT_TRUE(HttpHandler::DecodeByteRange(value, m, total, 1000000));
  EXPECT_EQ(m, (std::map<long long, long long>{{0, 5010}}));
  EXPECT_EQ(total, 5010);
}

// One malformed or unsatisfiable range refuses the request as a whole: the file is not sent from
// the start instead. The Content-Range of a 416 names no range, only the size, so that a client
// can ask again within it.
TEST(HttpHandlerGet, IllegalRangeIs416FromText)
{
  for (auto v : {"bytes=0-1000", "items=0-9", "bytes=5", "bytes=20-10",
                 "bytes=-"}) {
    Call r;
    r.Do("GET", "/data/f", {{"range", v}});
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(r.reply->GetResponseCode(), 416) << v;
    EXPECT_EQ(r.Hdr("Content-Range"), "bytes */1000") << v;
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

// An unknown checksum name gives the word "unknown" and not an empty string. The second half
// covers a file that has no checksum at all, where both checksum headers are left out instead of
// being sent empty.
TEST(HttpHandlerGet, ChecksumLabels)
{
  EXPECT_EQ(HttpHandler::ChecksumLabel("md5"), "MD5");
  EXPECT_EQ(HttpHandler::ChecksumLabel("sha1"), "SHA1");
  EXPECT_EQ(HttpHandler::ChecksumLabel("crc32c"), "CRC32C");
  EXPECT_EQ(HttpHandler::ChecksumLabel("crc32"), "CRC32");
  EXPECT_EQ(HttpHandler::ChecksumLabel("blake"), "unknown");
  Call r;
  // Must come before Do, which opens the file and builds the reply in one go.
  r.st.hasChecksum = false;
  r.Do("GET", "/f", {});
  EXPECT_EQ(r.Hdr("OC-Checksum"), "<none>");
  EXPECT_EQ(r.Hdr("Digest"), "<none>");
}

// The query is empty here, so the cookie supplies the whole opaque string of the open. "%2B" and
// "%3D" are decoded to "+" and "=", while "%26" keeps its escape; decoded, it would cut "a+b&c"
// into two fields and change what the open is given.
TEST(HttpHandlerGet, CapabilityCookieReplacesQuery)
{
  Call r;
  // decoded field by field as a query is: an escaped "&" stays one, so a
  // value never becomes more fields of the open's opaque
  r.Do("GET", "/f", {}, "",
       {{"KIVCAPABILITY", "cap.sym=a%2Bb%26c&cap.msg=m%3D"}});
  EXPECT_EQ(r.st.openOpaque, "cap.sym=a+b%26c&cap.msg=m=");
}

// However an open fails, the file object is deleted exactly once and the handler's pointer to it
// is cleared, so no later call can reach it. The failure text is sent as the body and the file
// reader is not used.
TEST(HttpHandlerGet, OpenFailuresDropTheFile)
{
  struct C { int rc; int code; int status; };
  // For SFS_ERROR the error number picks the status: 2 (ENOENT) gives 404 and 13 (EACCES) gives
  // 403. For the other two the return code decides: a redirect becomes 500 and a stall becomes
  // 503.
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

// HEAD goes through the same work as GET so that its headers cannot drift apart from it, then
// drops the body. The same request is sent both ways on separate fake files, and the complete
// header maps are compared.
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
  // The length still announces the 10 bytes that a GET would send, although no body follows. A
  // sender must therefore look at the reader flag and not at this length to know whether to
  // stream.
  EXPECT_EQ(h.reply->GetResponseLength(), 10);
  // No read follows a HEAD that could end the file's use, so the handler closes and deletes it
  // before HandleRequest returns.
  EXPECT_EQ(h.st.closes, 1);
  EXPECT_EQ(h.st.destroyed, 1);
  EXPECT_EQ(h.h->mFile, nullptr);
}

// Three kinds of upload are opened and their flags compared. The upload of a whole file has
// 0x4302, while an ownCloud chunk and a ranged piece both have 0x4102: only bit 0x200 differs. The
// pieces of one upload share a file, so their flags must not be merged with those of a whole
// upload.
TEST(HttpHandlerPut, OpenFlags)
{
  Call a;
  a.Do("PUT", "/new", {{"content-length", "0"}});
  EXPECT_EQ(a.st.openFlags, 0x4302);
  EXPECT_EQ(a.st.openMode, 0x41A4);
  // A whole upload of 0 bytes closes at its final call and answers 201.
  ASSERT_NE(a.reply, nullptr);
  EXPECT_EQ(a.reply->GetResponseCode(), 201);
  EXPECT_EQ(a.st.closes, 1);
  // a finished upload is closed before anything could call it unfinished
  EXPECT_TRUE(a.st.incomplete == 0 || a.st.closesBeforeIncomplete == 1);
  // Only the open matters in this case: chunk 0 of 2 with 5 of 10 bytes is a valid placement, so
  // the request gets as far as opening the file.
  Call b;
  b.Do("PUT", "/new",
       {{"oc-chunked", "1"}, {"oc-total-length", "10"},
        {"content-length", "5"}},
       "cap.sym=x&oc-chunk-n=0&oc-chunk-max=2");
  EXPECT_EQ(b.st.openFlags, 0x4102);
  Call c;
  c.Do("PUT", "/new",
       {{"x-upload-range", "bytes=0-9"},
        {"x-upload-totalsize", "20"},
        {"content-length", "10"}});
  EXPECT_EQ(c.st.openFlags, 0x4102);
  // the range and the total the pieces of one upload share
  EXPECT_EQ(c.st.openOpaque,
            "cap.sym=x&x-upload-range=bytes=0-9&x-upload-totalsize=20");
}

//! Drives one PUT through its calls: data pieces, then the final call.
struct Upload {
  // Declared before the handler for the same reason as in Call: the file object held by the
  // handler refers to this state until the handler is gone.
  FakeState st;
  std::unique_ptr<HttpHandler> h;
  // One status for each data piece sent, -1 where the handler gave no response. The answer to the
  // final call is not added here but kept in last.
  std::vector<int> codes;
  // Stays null when a piece ends the upload early. Tests of an early refusal therefore read codes,
  // and tests of a completed upload check this pointer first.
  kiv::common::HttpResponse* last = nullptr;
  // One handler serves all calls, so offsets and refusals carry over from piece to piece, while
  // each call gets a new request with the same headers and query. An empty list of pieces goes
  // straight to the final call.
  void Do(HeaderMap headers, const std::string& query,
          const std::vector<std::string>& pieces)
  {
    h = std::make_unique<HttpHandler>([this](char*, int) {
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    });
    for (const auto& p : pieces) {
      size_t n = p.size();
      HttpRequest req(headers, "PUT", "/up", query, p, &n, {});
      h->HandleRequest(&req);
      codes.push_back(h->GetResponse() ? h->GetResponse()->GetResponseCode()
                                       : -1);
      // Without a file, either the open was refused or the handler dropped it. The final call is
      // then left out, which keeps last at null.
      if (!h->mFile) return;
    }
    // A call with no bytes tells the handler that the body has ended. Closing the file, comparing
    // the checksum and giving the final answer hang on it.
    size_t zero = 0;
    HttpRequest fin(headers, "PUT", "/up", query, "", &zero, {});
    h->HandleRequest(&fin);
    last = h->GetResponse();
  }
  std::string Hdr(const std::string& k)
  {
    auto it = last->GetHeaders().find(k);
    return it == last->GetHeaders().end() ? "<none>" : it->second;
  }
};

// Chunk numbers start at 0, so number 2 of 3 is the last. A last chunk is placed from the end,
// 3000 - 1000 = 2000, and an earlier one by its number times its length, 1 * 1000 = 1000.
TEST(HttpHandlerPut, OwnCloudChunkPlacement)
{
  struct C { const char* q; long long off; bool lastChunk; };
  for (C c : {C{"oc-chunk-n=2&oc-chunk-max=3", 2000, true},
              C{"oc-chunk-n=1&oc-chunk-max=3", 1000, false}}) {
    Upload u;
    u.Do({{"oc-chunked", "1"}, {"oc-total-length", "3000"},
          {"content-length", "1000"}, {"x-oc-mtime", "1700000000"}},
         std::string("cap.sym=x&") + c.q, {std::string(1000, 'a')});
    ASSERT_EQ(u.st.writes.size(), 1u) << c.q;
    EXPECT_EQ(u.st.writes.begin()->first, c.off) << c.q;
    EXPECT_EQ(u.h->mLastChunk, c.lastChunk) << c.q;
    // Until the last chunk arrives the file is incomplete, so a checksum over it would mean
    // nothing and is switched off for the earlier ones.
    EXPECT_EQ(u.st.noChecksum, !c.lastChunk) << c.q;
    ASSERT_NE(u.last, nullptr);
    EXPECT_EQ(u.last->GetResponseCode(), 201);
    // Modification time, file id and entity tag describe the finished file, so only the last
    // chunk's answer carries them. The expected file id is 5 * 2^28 = 1342177280.
    if (c.lastChunk) {
      EXPECT_EQ(u.Hdr("X-OC-Mtime"), "accepted");
      EXPECT_EQ(u.Hdr("OC-FileId"), std::to_string(5ULL << 28));
      EXPECT_EQ(u.Hdr("ETag"), "\"etag1\"");
      EXPECT_EQ(u.st.forcedMtime, 1700000000ULL);
    } else {
      EXPECT_EQ(u.Hdr("X-OC-Mtime"), "<none>");
    }
  }
}

// The first upload lacks oc-chunk-max and the second lacks the total length; both get 400. The
// third lacks the total too, but its exemption header allows that, and its last chunk goes to the
// fixed step of 1024000 times its number: 2 * 1024000 = 2048000.
TEST(HttpHandlerPut, OwnCloudRefusals)
{
  Upload a;
  a.Do({{"oc-chunked", "1"}, {"oc-total-length", "2500"},
        {"content-length", "10"}}, "cap.sym=x&oc-chunk-n=0",
       {std::string(10, 'a')});
  EXPECT_EQ(a.codes.at(0), 400);
  EXPECT_TRUE(a.st.writes.empty());
  Upload b;
  b.Do({{"oc-chunked", "1"}, {"content-length", "10"}},
       "cap.sym=x&oc-chunk-n=0&oc-chunk-max=2", {std::string(10, 'a')});
  EXPECT_EQ(b.codes.at(0), 400);
  Upload c;
  c.Do({{"oc-chunked", "1"}, {"dulp-chunked-android-issue-900", "1"},
        {"content-length", "10"}},
       "cap.sym=x&oc-chunk-n=2&oc-chunk-max=3", {std::string(10, 'a')});
  ASSERT_EQ(c.st.writes.size(), 1u);
  EXPECT_EQ(c.st.writes.begin()->first, 2 * 1024000);
}

// A piece is the last one when its range reaches the announced total: 199 + 1 = 200. Its first
// byte is also the offset of the write, so 100 bytes land at 100.
TEST(HttpHandlerPut, RangedUploadLastPiece)
{
  Upload u;
  u.Do({{"x-upload-range", "bytes=100-199"}, {"x-upload-totalsize", "200"},
        {"content-length", "100"}, {"x-upload-mtime", "1700000000"},
        {"x-upload-checksum", "ADLER32:0001ABCD"}},
       "cap.sym=x", {std::string(100, 'z')});
  ASSERT_EQ(u.st.writes.size(), 1u);
  EXPECT_EQ(u.st.writes.begin()->first, 100);
  EXPECT_TRUE(u.h->mLastChunk);
  ASSERT_NE(u.last, nullptr);
  EXPECT_EQ(u.last->GetResponseCode(), 201);
  EXPECT_EQ(u.Hdr("x-kiv-inode"), std::to_string(5ULL << 28));
  // Compared without case and leading zeros, echoed as sent.
  EXPECT_EQ(u.Hdr("x-kiv-checksum"), "ADLER32:0001ABCD");
  EXPECT_EQ(u.st.closes, 1);

  // The range reaches the total again, but "x-upload-done: false" overrules that. The piece does
  // not count as last, and the checksum stays off because more pieces may come.
  Upload nd;
  nd.Do({{"x-upload-range", "bytes=100-199"}, {"x-upload-totalsize", "200"},
         {"content-length", "100"}, {"x-upload-done", "false"}},
        "cap.sym=x", {std::string(100, 'z')});
  EXPECT_FALSE(nd.h->mLastChunk);
  EXPECT_TRUE(nd.st.noChecksum);

  // The range spans 100 bytes and the request announces 50. The disagreement is found from the
  // headers, so nothing is written.
  Upload bad;
  bad.Do({{"x-upload-range", "bytes=100-199"}, {"x-upload-totalsize", "200"},
          {"content-length", "50"}}, "cap.sym=x", {std::string(50, 'z')});
  EXPECT_EQ(bad.codes.at(0), 416);
  EXPECT_TRUE(bad.st.writes.empty());
}

// Three endings of a complete body. A checksum that differs gives 412 and the file is given up
// without a close, because closing is what commits it. A failing close gives 500 even though every
// byte was written.
TEST(HttpHandlerPut, ChecksumMismatchAndCloseFailure)
{
  Upload m;
  m.Do({{"content-length", "4"}, {"oc-checksum", "Adler32:deadbeef"}},
       "cap.sym=x", {"abcd"});
  ASSERT_NE(m.last, nullptr);
  EXPECT_EQ(m.last->GetResponseCode(), 412);
  EXPECT_EQ(m.st.closes, 0); // aborted, never committed
  EXPECT_EQ(m.st.incomplete, 1);
  EXPECT_EQ(m.st.destroyed, 1);

  // The client's checksum is of another type than the file's Adler32, so the two cannot be
  // compared. The upload is accepted, and leaving out OC-Checksum shows that nothing was
  // confirmed.
  Upload other;
  other.Do({{"content-length", "4"}, {"oc-checksum", "MD5:00"},
            {"x-oc-mtime", "5"}}, "cap.sym=x", {"abcd"});
  EXPECT_EQ(other.last->GetResponseCode(), 201);
  EXPECT_EQ(other.Hdr("OC-Checksum"), "<none>");

  Upload cf;
  // Set before Do, because the close happens during the final call inside it.
  cf.st.closeRc = SFS_ERROR;
  cf.Do({{"content-length", "4"}}, "cap.sym=x", {"abcd"});
  ASSERT_NE(cf.last, nullptr);
  EXPECT_EQ(cf.last->GetResponseCode(), 500);
  EXPECT_NE(cf.last->GetBody().find("File close failed"), std::string::npos);
}

// Plays a caller that offers its whole buffer again, 64 KiB longer each time, until the handler
// takes it. Upload::Do cannot be used for this because it hands each piece over once. Sixteen
// steps of 64 KiB make up the 1 MiB at which a piece is worth writing.
TEST(HttpHandlerPut, WaitsForOneMiBPieces)
{
  Upload u;
  const size_t total = 5 * 1024 * 1024;
  FakeState& st = u.st;
  u.h = std::make_unique<HttpHandler>([&st](char*, int) {
    return static_cast<XrdSfsFile*>(new FakeFile(st));
  });
  HeaderMap headers{{"content-length", std::to_string(total)}};
  std::string pending;
  size_t sent = 0;
  while (sent < total) {
    pending += std::string(64 * 1024, 'q');
    sent += 64 * 1024;
    size_t n = pending.size();
    HttpRequest req(headers, "PUT", "/up", "cap.sym=x", pending, &n, {});
    u.h->HandleRequest(&req);
    ASSERT_NE(u.h->GetResponse(), nullptr);
    // 201 means the offered bytes were stored and the buffer can be emptied. 0 means the handler
    // took nothing and wants the same bytes again with more behind them; clearing the buffer then
    // would lose data.
    if (u.h->GetResponse()->GetResponseCode() == 201) {
      pending.clear();
    } else {
      ASSERT_EQ(u.h->GetResponse()->GetResponseCode(), 0);
    }
  }
  // The recorded writes have to cover the file from 0 with no gap and no overlap: each offset
  // equals the sum of the sizes before it, and the sum ends at the total.
  long long expectOff = 0;
  for (const auto& [off, bytes] : st.writes) {
    EXPECT_EQ(off, expectOff);
    // A write that starts within the last 1 MiB may be smaller, since waiting for a full piece
    // there could go on for ever. At offset 4 MiB exactly 1048576 bytes remain, so the lower limit
    // no longer applies.
    if (total - off > 1048576) {
      EXPECT_GE(bytes.size(), 1048576u);
    }
    expectOff += static_cast<long long>(bytes.size());
  }
  EXPECT_EQ(expectOff, static_cast<long long>(total));
}

TEST(HttpHandlerPut, BodyRefusedWhileItComesIsNeverOpenedAgain)
{
  // Framing broken after the first chunk: the file is dropped at once, the
  // rest of the body is taken without a new open, the final call answers
  for (const bool s3 : {false, true}) {
    // Both handlers are driven through the same calls, and the trace tells which of them a failure
    // belongs to.
    SCOPED_TRACE(s3 ? "S3 road" : "plain road");
    FakeState st;
    int made = 0;
    // The counter is captured by reference, so it keeps counting correctly when the handler stores
    // a copy of this function.
    auto factory = [&st, &made](char*, int) {
      ++made;
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    };
    std::unique_ptr<HttpHandler> h;
    if (s3) {
      h = std::make_unique<kiv::fst::S3Handler>(factory);
    } else {
      h = std::make_unique<HttpHandler>(factory);
    }
    // A chunk of 5 bytes, then "XX", which is not a hexadecimal chunk size. The 30 bytes are cut
    // every 9, so the first piece "5\r\nhello\r" is still valid and the second one brings the
    // broken line.
    const std::string body = "5\r\nhello\r\nXX\r\nmore bytes after";
    HeaderMap headers{
      {"content-length", std::to_string(body.size())},
      {"content-encoding", "aws-chunked"},
      {"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
      {"x-amz-decoded-content-length", "5"}};
    if (s3) {
      headers["authorization"] = "AWS a:b";
    }
    // The status that a call in the middle of the body returns, 200 on the S3 road and 201 on the
    // plain one. It only means "go on" and stays the same after the body has been refused, so it
    // must not be read as success.
    const int more = s3 ? 200 : 201;
    for (size_t at = 0; at < body.size(); at += 9) {
      std::string piece = body.substr(at, 9);
      size_t n = piece.size();
      HttpRequest req(headers, "PUT", "/b/up", "cap.sym=x", piece, &n, {});
      h->HandleRequest(&req);
      ASSERT_NE(h->GetResponse(), nullptr);
      EXPECT_EQ(h->GetResponse()->GetResponseCode(), more) << at;
    }
    size_t zero = 0;
    HttpRequest fin(headers, "PUT", "/b/up", "cap.sym=x", "", &zero, {});
    h->HandleRequest(&fin);
    ASSERT_NE(h->GetResponse(), nullptr);
    EXPECT_EQ(h->GetResponse()->GetResponseCode(), 400);
    // One file object for the whole request, no close and one report as incomplete: nothing was
    // committed, and the later pieces did not start the upload anew.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(st.closes, 0);
    EXPECT_EQ(st.incomplete, 1);
  }
}

TEST(HttpHandlerPut, FailedWriteIsAnsweredAtTheBodysEnd)
{
  // A write that fails drops the file with nothing committed; the rest of
  // the body is taken without storing it, and its end is answered: 413
  // where the file system holds no file that long, 500 for any other
  // failure (an S3 error document on the S3 road). An ownCloud chunk is
  // taken out of its upload's mark.
  struct Row {
    const char* what;
    bool s3;
    bool chunk;
    // -1 stands for a write that fails without setting an error code, which has to end in a 500 as
    // well.
    int err;
    // Counted from 1, so failAt - 1 writes are expected to be stored: with 2, the piece at offset
    // 0 is kept and the one at 9 fails.
    int failAt; // the write that fails (the pieces before it are stored)
    int status;
    // Looked for in the body of S3 answers only; the other rows leave it empty and it is not read
    // for them.
    const char* s3Code;
  };
  const Row rows[] = {
    {"plain, EFBIG", false, false, EFBIG, 1, 413, ""},
    {"plain, EFBIG after a stored piece", false, false, EFBIG, 2, 413, ""},
    {"plain, EIO", false, false, EIO, 1, 500, ""},
    {"plain, ENOSPC", false, false, ENOSPC, 2, 500, ""},
    {"plain, no code", false, false, -1, 1, 500, ""},
    {"ownCloud chunk, EFBIG", false, true, EFBIG, 1, 413, ""},
    {"ownCloud chunk, EIO", false, true, EIO, 2, 500, ""},
    {"S3, EFBIG", true, false, EFBIG, 1, 413, "<Code>EntityTooLarge</Code>"},
    {"S3, EIO", true, false, EIO, 2, 500, "<Code>InternalError</Code>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FakeState st;
    st.writeErr = r.err;
    st.failWriteAt = r.failAt;
    int made = 0;
    auto factory = [&st, &made](char*, int) {
      ++made;
      return static_cast<XrdSfsFile*>(new FakeFile(st));
    };
    std::unique_ptr<HttpHandler> h;
    if (r.s3) {
      h = std::make_unique<kiv::fst::S3Handler>(factory);
    } else {
      h = std::make_unique<HttpHandler>(factory);
    }
    // Three pieces of 9 bytes, so at least one more call follows the failing write, whether that
    // is the first or the second.
    const std::string body(27, 'w');
    HeaderMap headers{{"content-length", std::to_string(body.size())}};
    std::string query = "cap.sym=x";
    if (r.s3) {
      headers["authorization"] = "AWS a:b";
    }
    // A single chunk of 27 bytes with a total of 27 is the last one and is placed at 27 - 27 = 0.
    // The placement is valid, so the write is the only thing that fails.
    if (r.chunk) {
      headers["oc-chunked"] = "1";
      headers["oc-total-length"] = "27";
      query += "&oc-chunk-n=0&oc-chunk-max=1";
    }
    const int more = r.s3 ? 200 : 201;
    for (size_t at = 0; at < body.size(); at += 9) {
      std::string piece = body.substr(at, 9);
      size_t n = piece.size();
      HttpRequest req(headers, "PUT", "/b/up", query, piece, &n, {});
      h->HandleRequest(&req);
      ASSERT_NE(h->GetResponse(), nullptr);
      EXPECT_EQ(h->GetResponse()->GetResponseCode(), more) << at;
    }
    size_t zero = 0;
    HttpRequest fin(headers, "PUT", "/b/up", query, "", &zero, {});
    h->HandleRequest(&fin);
    ASSERT_NE(h->GetResponse(), nullptr);
    EXPECT_EQ(h->GetResponse()->GetResponseCode(), r.status);
    if (r.s3) {
      EXPECT_NE(h->GetResponse()->GetBody().find(r.s3Code), std::string::npos)
        << h->GetResponse()->GetBody();
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(st.writes.size(), static_cast<size_t>(r.failAt - 1));
    EXPECT_EQ(st.closes, 0) << "committed";
    EXPECT_EQ(st.destroyed, 1);
    EXPECT_EQ(st.incomplete, 1);
    // The chunk mark is touched only for ownCloud chunks. A plain or S3 upload that fails has no
    // mark to be taken out of.
    EXPECT_EQ(st.chunkFailed, r.chunk ? 1 : 0);
  }
}

// 18446744073709551616 is 2^64 and would become 0 if cut to 64 bits. Signs, leading blanks and
// trailing letters are refused as well, although strtoll would accept or ignore them. One such
// range spoils the list even when the range before it is valid.
TEST(HttpHandlerRange, HostileNumbersAreRefusedNeverWrapped)
{
  struct Row {
    const char* value;
    long long filesize;
  };
  // Positions that are not plain decimals fitting 64 bits: refused, where
  // a wrapped or clipped value would have made a range of the whole file.
  const Row rows[] = {
    {"bytes=--9223372036854775808", 1000},
    {"bytes=-99999999999999999999", 1000},
    {"bytes=-18446744073709551616", 1000},
    {"bytes=0-99999999999999999999", 1000},
    {"bytes=99999999999999999999-", 1000},
    {"bytes=-+5", 1000},
    {"bytes= 5-10", 1000},
    {"bytes=5-1x", 1000},
    {"bytes=0-9,--9223372036854775808", 1000},
  };
  for (const auto& r : rows) {
    std::map<long long, long long> m;
    long long total = -1;
    EXPECT_FALSE(HttpHandler::DecodeByteRange(r.value, m, total, r.filesize))
      << r.value;
  }
  // The largest suffix that fits still means "the whole file".
  std::map<long long, long long> m;
  long long total = -1;
  // 9223372036854775807 is 2^63 - 1. It is longer than the file, so it is clipped to the file's
  // 1000 bytes like any other long suffix.
  EXPECT_TRUE(
    HttpHandler::DecodeByteRange("bytes=-9223372036854775807", m, total, 1000));
  EXPECT_EQ(m, (std::map<long long, long long>{{0, 1000}}));
}

// Digits only, from 0 to 2^63 - 1; one more than that is refused and not clipped. An empty text is
// refused too and does not count as 0, so callers can tell "no size" from "size 0".
TEST(HttpHandlerRange, ParseSize)
{
  struct Row {
    const char* text;
    bool ok;
    long long value;
  };
  const Row rows[] = {
    {"0", true, 0},
    {"200", true, 200},
    {"9223372036854775807", true, LLONG_MAX},
    {"9223372036854775808", false, 0},
    {"99999999999999999999", false, 0},
    {"", false, 0},
    {"-5", false, 0},
    {"+5", false, 0},
    {" 5", false, 0},
    {"5 ", false, 0},
    {"0x10", false, 0},
  };
  for (const auto& r : rows) {
    // A value that no row expects. It has to be unchanged after a refusal, so a caller's default
    // survives a text that cannot be parsed.
    long long v = -7;
    EXPECT_EQ(HttpHandler::ParseSize(r.text, v), r.ok) << r.text;
    EXPECT_EQ(v, r.ok ? r.value : -7) << r.text;
  }
}

// Placement is worked out from the headers and query alone, without a handler or file. With a
// total, an earlier chunk goes to number * length and the last to total - length. The latter needs
// a rest that the chunks before can share equally: 2500 - 1000 = 1500 is 750 each, but 2500 - 1001
// = 1499 cannot be halved and gives 400. Earlier chunks must also fit: 2 * 1500 = 3000 is allowed,
// 2 * 1501 is not.
TEST(HttpHandlerPut, ChunkPlacementTable)
{
  struct Row {
    const char* query;
    const char* contentLength; // nullptr: header absent
    const char* total;         // nullptr: header absent
    // 0 means that the chunk was placed. For a refused one the offset is 0 and the last flag
    // false, values that also occur for a valid first chunk, so the code has to be looked at
    // first.
    int code;
    long long offset;
    bool last;
    //! with "dulp-chunked-android-issue-900", which lets a chunk come
    //! without a total
    bool exempt = false;
  };
  const Row rows[] = {
    {"oc-chunk-n=2&oc-chunk-max=3", "500", "2500", 0, 2000, true},
    {"oc-chunk-n=1&oc-chunk-max=3", "1000", "2500", 0, 1000, false},
    // a last chunk longer than the chunks before it ends the total too
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "2500", 0, 1500, true},
    {"oc-chunk-n=0&oc-chunk-max=3", "1000", "2500", 0, 0, false},
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "", 0, 2048000, true},
    {"oc-chunk-n=0&oc-chunk-max=3", "1000", nullptr, 400, 0, false},
    {"oc-chunk-n=3&oc-chunk-max=3", "1000", "2500", 400, 0, false},
    // chunk size times chunk number beyond 64 bits
    {"oc-chunk-n=2147483645&oc-chunk-max=2147483647", "5000000000",
     "9000000000", 400, 0, false},
    // the chunk's end beyond 64 bits
    {"oc-chunk-n=1&oc-chunk-max=3", "4611686018427387904", "10", 400, 0, false},
    // total minus chunk size below 0
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "500", 400, 0, false},
    // sizes that are not plain numbers
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "99999999999999999999", 400, 0,
     false},
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "-2500", 400, 0, false},
    {"oc-chunk-n=1&oc-chunk-max=3", "-1000", "2500", 400, 0, false},
    // without a total (none, empty or 0) the last chunk goes to its number
    // times 1024000: every chunk before it must be 1024000 bytes
    {"oc-chunk-n=0&oc-chunk-max=3", "1024000", nullptr, 0, 0, false, true},
    {"oc-chunk-n=1&oc-chunk-max=3", "1024000", "", 0, 1024000, false},
    {"oc-chunk-n=1&oc-chunk-max=3", "1024000", "0", 0, 1024000, false},
    {"oc-chunk-n=0&oc-chunk-max=3", "800000", nullptr, 400, 0, false, true},
    {"oc-chunk-n=1&oc-chunk-max=3", "3334", nullptr, 400, 0, false, true},
    {"oc-chunk-n=1&oc-chunk-max=3", "1024001", nullptr, 400, 0, false, true},
    {"oc-chunk-n=0&oc-chunk-max=3", "800000", "", 400, 0, false},
    {"oc-chunk-n=0&oc-chunk-max=3", "800000", "0", 400, 0, false, true},
    {"oc-chunk-n=0&oc-chunk-max=3", "0", nullptr, 400, 0, false, true},
    // a chunk without a length is not one of 1024000 bytes
    {"oc-chunk-n=0&oc-chunk-max=3", nullptr, nullptr, 400, 0, false, true},
    // the last chunk may have any length
    {"oc-chunk-n=2&oc-chunk-max=3", "3334", nullptr, 0, 2048000, true, true},
    {"oc-chunk-n=0&oc-chunk-max=1", "800000", nullptr, 0, 0, true, true},
    // with a total, earlier chunks of any one size are placed by it
    {"oc-chunk-n=1&oc-chunk-max=3", "1000000", "2500000", 0, 1000000, false,
     true},
    // ... as long as they leave the last one none or more of the total
    {"oc-chunk-n=1&oc-chunk-max=3", "800000", "2500000", 0, 800000, false},
    {"oc-chunk-n=0&oc-chunk-max=3", "1500", "3000", 0, 0, false},
    {"oc-chunk-n=0&oc-chunk-max=3", "1501", "3000", 400, 0, false},
    {"oc-chunk-n=0&oc-chunk-max=3", "999", "3000", 0, 0, false},
    {"oc-chunk-n=0&oc-chunk-max=2", "0", "2500", 0, 0, false},
    // a last chunk of any length goes to the total minus its length, where
    // the chunks before it share the rest in one size
    {"oc-chunk-n=2&oc-chunk-max=3", "3000", "5000", 0, 2000, true},
    {"oc-chunk-n=1&oc-chunk-max=2", "1048576", "1114112", 0, 65536, true},
    {"oc-chunk-n=1&oc-chunk-max=2", "2500", "2500", 0, 0, true},
    {"oc-chunk-n=2&oc-chunk-max=3", "1001", "2500", 400, 0, false},
    {"oc-chunk-n=1&oc-chunk-max=2", "0", "1024000", 0, 1024000, true},
    {"oc-chunk-n=0&oc-chunk-max=2", "1024000", "1024000", 0, 0, false},
    {"oc-chunk-n=2&oc-chunk-max=3", "1000", "3001", 400, 0, false},
    {"oc-chunk-n=1&oc-chunk-max=2", "200000", "1029000", 0, 829000, true},
    {"oc-chunk-n=0&oc-chunk-max=1", "700", "700", 0, 0, true},
    {"oc-chunk-n=0&oc-chunk-max=1", "600", "700", 400, 0, false},
    // with a total every chunk announces its length
    {"oc-chunk-n=0&oc-chunk-max=2", nullptr, "2000", 400, 0, false},
    {"oc-chunk-n=1&oc-chunk-max=2", nullptr, "2000", 400, 0, false},
  };
  for (const auto& r : rows) {
    HeaderMap h{{"oc-chunked", "1"}};
    if (r.contentLength)
      h["content-length"] = r.contentLength;
    // A null leaves the header out, while "" sends it empty. The two differ: an empty total is
    // accepted as "no total" by itself, but an absent one needs the exemption header as well.
    if (r.total)
      h["oc-total-length"] = r.total;
    if (r.exempt)
      h["dulp-chunked-android-issue-900"] = "1";
    // The body is empty in every row, so the length used for the placement can only come from the
    // Content-Length header.
    size_t n = 0;
    HttpRequest req(h, "PUT", "/up", r.query, "", &n, {});
    const auto p = HttpHandler::PlaceOcChunk(&req);
    EXPECT_EQ(p.errCode, r.code) << r.query << " " << r.total;
    EXPECT_EQ(p.offset, r.offset) << r.query << " " << r.total;
    EXPECT_EQ(p.last, r.last) << r.query << " " << r.total;
  }
}

// Requests that can be judged from their headers are refused before a file object is made, which
// matters because an open for writing could already create or change the file. Numbers and totals
// that do not work give 400, ranges that are malformed or do not fit the length give 416, and an
// encoded body sent as an ownCloud chunk gives 501.
TEST(HttpHandlerPut, RefusedUploadsAreNeverOpened)
{
  struct Row {
    HeaderMap headers;
    const char* query;
    int code;
  };
  const Row rows[] = {
    {{{"x-upload-range", "bytes=0-9"}, {"content-length", "10"}},
     "cap.sym=x",
     400},
    {{{"x-upload-range", "bytes=0-9"},
      {"x-upload-totalsize", "abc"},
      {"content-length", "10"}},
     "cap.sym=x",
     400},
    {{{"x-upload-range", "bytes=0-9"},
      {"x-upload-totalsize", "99999999999999999999"},
      {"content-length", "10"}},
     "cap.sym=x",
     400},
    {{{"x-upload-range", "bytes=--9223372036854775808"},
      {"x-upload-totalsize", "10"},
      {"content-length", "10"}},
     "cap.sym=x",
     416},
    {{{"x-upload-range", "bytes=0-9"},
      {"x-upload-totalsize", "20"},
      {"content-length", "5"}},
     "cap.sym=x",
     416},
    {{{"oc-chunked", "1"},
      {"oc-total-length", "500"},
      {"content-length", "1000"}},
     "cap.sym=x&oc-chunk-n=2&oc-chunk-max=3",
     400},
    // an aws-chunked body's Content-Length is not its chunk's length: the
    // chunk is not placed by it, the decoding is refused
    {{{"oc-chunked", "1"},
      {"oc-total-length", "5000"},
      {"content-length", "5526"},
      {"content-encoding", "aws-chunked"},
      {"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
      {"x-amz-decoded-content-length", "5000"}},
     "cap.sym=x&oc-chunk-n=0&oc-chunk-max=1",
     501},
  };
  for (const auto& r : rows) {
    Upload u;
    // The same 10 bytes serve every row, whatever length its headers announce, because the refusal
    // comes before the body is looked at.
    u.Do(r.headers, r.query, {std::string(10, 'a')});
    ASSERT_FALSE(u.codes.empty());
    EXPECT_EQ(u.codes[0], r.code) << r.query;
    // No file object was made: nothing opened, written or dropped.
    EXPECT_EQ(u.st.openFlags, -1) << r.query;
    EXPECT_TRUE(u.st.writes.empty()) << r.query;
    EXPECT_EQ(u.st.destroyed, 0) << r.query;
  }
  // The refusal stays: a later call of the same request opens nothing.
  Upload u;
  u.Do({{"x-upload-range", "bytes=0-9"}, {"content-length", "10"}}, "cap.sym=x",
       {});
  // With no data pieces the loop in Do is skipped, so this answer comes from the call that
  // normally ends an upload.
  ASSERT_NE(u.last, nullptr);
  EXPECT_EQ(u.last->GetResponseCode(), 400);
  EXPECT_EQ(u.st.openFlags, -1);
}

// The range 0-1999 would reach past the 1000-byte file, so honouring it on a read could not give a
// plain 200. The upload headers must also stay out of the open's opaque string, where a PUT would
// add them.
TEST(HttpHandlerGet, UploadRangeHeadersDoNotShapeARead)
{
  for (const char* method : {"GET", "HEAD"}) {
    Call r;
    r.Do(method, "/f",
         {{"x-upload-range", "bytes=0-1999"}, {"x-upload-totalsize", "2000"}});
    ASSERT_NE(r.reply, nullptr) << method;
    EXPECT_EQ(r.reply->GetResponseCode(), 200) << method;
    EXPECT_EQ(r.reply->GetResponseLength(), 1000) << method;
    EXPECT_EQ(r.Hdr("Content-Range"), "<none>") << method;
    EXPECT_EQ(r.st.openOpaque, "cap.sym=x") << method;
    EXPECT_FALSE(r.h->mRangeRequest) << method;
  }
}

// A path has to find the same lock each time, or two opens of it would not exclude each other. As
// the table has a fixed size, different paths can share a slot and then wait for each other, which
// costs time but not correctness.
TEST(HttpHandlerLocks, FixedTableByAdler)
{
  // Slot is the path's Adler-32 modulo the table size: stable, bounded.
  EXPECT_EQ(HttpHandler::OpenLockSlot("/a/b"), HttpHandler::OpenLockSlot("/a/b"));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_LT(HttpHandler::OpenLockSlot("/p/" + std::to_string(i)),
              HttpHandler::kOpenLockSlots);
  }
}

namespace {
//! File object whose open runs a hook while the handler's open lock is held.
class HookedFile : public FakeFile {
public:
  // The hook is taken by value and moved in, so each file owns its copy and does not depend on the
  // caller's.
  HookedFile(FakeState& s, std::function<void()> hook)
      : FakeFile(s), mHook(std::move(hook))
  {
  }
  int open(const char* path, XrdSfsFileOpenMode f, mode_t m,
           const XrdSecEntity* c, const char* opaque) override
  {
    // An empty std::function throws when called, hence the test. The hook runs before the base
    // class records the open, so the state still shows no open at that moment.
    if (mHook) {
      mHook();
    }
    return FakeFile::open(path, f, m, c, opaque);
  }

private:
  std::function<void()> mHook;
};

//! Runs method on path whose open calls hook; the handler's reply code.
int RunHooked(const std::string& method, const std::string& path,
              std::function<void()> hook)
{
  // Declared before the handler, which may still hold a file using this state when it is
  // destroyed.
  FakeState st;
  HttpHandler h([&](char*, int) {
    return static_cast<XrdSfsFile*>(new HookedFile(st, hook));
  });
  HeaderMap headers;
  // A length of 0 makes this single call a complete upload: it opens, finishes and answers without
  // a further call.
  if (method == "PUT") {
    headers["content-length"] = "0";
  }
  size_t n = 0;
  HttpRequest req(headers, method, path, "cap.sym=x", "", &n, {});
  h.HandleRequest(&req);
  return h.GetResponse() ? h.GetResponse()->GetResponseCode() : -1;
}

//! Whether an open of second (method, path) runs to its end while an open
//! of first (method, path) is still inside the file's open.
bool SecondOpenPassesFirst(const std::string& firstMethod,
                           const std::string& secondMethod,
                           const std::string& path)
{
  // The first open's hook sets this while that open is still in progress: true if the second open
  // got into its own file within the wait, false if it was held back.
  std::promise<bool> passed;
  auto outcome = passed.get_future();
  // Kept outside the hook on purpose. The destructor of a future from std::async waits for its
  // task, so a local one would block the hook while the second open waits for the lock held around
  // that very hook, and neither would move again.
  std::future<int> second;
  const int first = RunHooked(firstMethod, path, [&] {
    std::promise<void> entered;
    auto enteredF = entered.get_future();
    // The promise is moved into the task because a second open that is held back enters only after
    // the hook has returned and its locals are gone. The lambda is mutable since set_value changes
    // the promise. The method and path are captured by reference, which holds because the task is
    // awaited before this function returns.
    second = std::async(std::launch::async, [&, e = std::move(entered)]() mutable {
      return RunHooked(secondMethod, path, [&e] { e.set_value(); });
    });
    // A deadline only bounds the failure case: a second open that waits
    // for this one cannot enter while this hook runs.
    passed.set_value(enteredF.wait_for(std::chrono::seconds(3)) ==
                     std::future_status::ready);
  });
  // RunHooked gives -1 when there is no response, so a positive value shows that the request was
  // answered. Both futures are filled in by the hook, so the first request must get as far as the
  // file's open for this function to work.
  EXPECT_GT(first, 0);
  EXPECT_GT(second.get(), 0);
  return outcome.get();
}
} // namespace

TEST(HttpHandlerLocks, ReadersOfOnePathDoNotWaitForEachOther)
{
  EXPECT_TRUE(SecondOpenPassesFirst("GET", "GET", "/kiv/lock/read"));
  EXPECT_TRUE(SecondOpenPassesFirst("HEAD", "GET", "/kiv/lock/read"));
}

// Each of these pairs has to let the 3-second wait run out before it can give false, so this test
// takes about nine seconds when it passes.
TEST(HttpHandlerLocks, WritingOpensOfOnePathAreSerialised)
{
  // Exclusive against readers and writers of the same path, either order.
  EXPECT_FALSE(SecondOpenPassesFirst("PUT", "PUT", "/kiv/lock/write"));
  EXPECT_FALSE(SecondOpenPassesFirst("PUT", "GET", "/kiv/lock/write"));
  EXPECT_FALSE(SecondOpenPassesFirst("GET", "PUT", "/kiv/lock/write"));
}

// The date is always in GMT with English names, and the day is padded to two digits, "01" and
// "06".
TEST(HttpHandlerDate, Format)
{
  EXPECT_EQ(HttpHandler::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpHandler::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace

// Headers and query are both searched, names without regard to case and after URL decoding:
// "%61cl%20=" is "acl" with a blank behind it. An ACL value is trimmed and compared as a whole, so
// " Private " passes but "private, public-read" does not. Features of a write count for PUT and
// CREATE only, whereas sub-resources and a copy source are refused on reads too.
TEST(HttpHandlerRefusals, OneTableOfWhatIsNotCarriedOut)
{
  struct Row {
    const char* what;
    const char* method;
    std::string query;
    HeaderMap headers;
    bool refused;
  };
  const std::vector<Row> rows = {
    {"plain PUT", "PUT", "cap.sym=x", {{"content-length", "5"}}, false},
    {"sub-resource", "GET", "acl&cap.sym=x", {}, true},
    {"sub-resource, escaped and padded", "PUT", "cap.sym=x&%61cl%20=", {},
     true},
    {"copy source on a read", "GET", "", {{"x-amz-copy-source", "b/k"}}, true},
    {"append", "PUT", "", {{"x-amz-write-offset-bytes", "0"}}, true},
    {"append, name in upper case", "PUT", "",
     {{"X-AMZ-WRITE-OFFSET-BYTES", "10"}}, true},
    {"SSE-C key", "PUT", "",
     {{"x-amz-server-side-encryption-customer-key", "k"}}, true},
    {"SSE with any value", "PUT", "", {{"x-amz-server-side-encryption", ""}},
     true},
    {"object lock", "PUT", "", {{"x-amz-object-lock-legal-hold", "OFF"}}, true},
    {"tagging", "CREATE", "", {{"x-amz-tagging", "a=b"}}, true},
    {"grant", "PUT", "", {{"x-amz-grant-read", "id=a"}}, true},
    {"public ACL", "PUT", "", {{"x-amz-acl", "public-read"}}, true},
    {"private ACL", "PUT", "", {{"x-amz-acl", " Private "}}, false},
    {"private ACL joined with another", "PUT", "",
     {{"x-amz-acl", "private, public-read"}}, true},
    // canned ACLs that grant nothing beyond the owner change nothing
    {"bucket owner ACL", "PUT", "",
     {{"x-amz-acl", "bucket-owner-full-control"}}, false},
    {"bucket owner read ACL", "CREATE", "",
     {{"x-amz-acl", "Bucket-Owner-Read"}}, false},
    {"bucket owner ACL in a presigned query", "PUT",
     "cap.sym=x&x-amz-acl=bucket-owner-full-control", {}, false},
    {"authenticated read ACL", "PUT", "",
     {{"x-amz-acl", "authenticated-read"}}, true},
    {"bucket owner ACL joined with another", "PUT", "",
     {{"x-amz-acl", "bucket-owner-read, public-read-write"}}, true},
    {"ACL in a presigned query", "PUT", "cap.sym=x&X-Amz-Acl=public-read", {},
     true},
    {"private ACL in a presigned query", "PUT", "cap.sym=x&x-amz-acl=private",
     {}, false},
    {"append in a presigned query", "PUT", "x-amz-write-offset-bytes=5", {},
     true},
    // features of a write do not concern a read
    {"SSE-C key on a read", "GET", "",
     {{"x-amz-server-side-encryption-customer-key", "k"}}, false},
    {"ACL on a read", "HEAD", "x-amz-acl=public-read", {}, false},
    // names that only look alike
    {"metadata", "PUT", "", {{"x-amz-meta-acl", "public-read"}}, false},
    {"storage class", "PUT", "", {{"x-amz-storage-class", "STANDARD"}}, false},
  };
  for (const auto& r : rows) {
    // The function returns a text, and an empty one means that nothing stands in the way of the
    // request.
    EXPECT_EQ(!HttpHandler::NotCarriedOut(r.method, r.query, r.headers).empty(),
              r.refused)
      << r.what;
  }
}

// Without a bridge the caller offers unstored bytes again, so a small piece can wait until 1 MiB
// has gathered or no more than 1 MiB is left. A bridge hands each piece over once, so waiting
// would lose it: it is stored whatever its size. A refused open is never waited on, so its answer
// is not held up.
TEST(HttpHandlerPut, WhatEachCallOfAPutDoes)
{
  using PutCall = HttpHandler::PutCall;
  constexpr long long MiB = 1048576;
  struct Row {
    const char* what;
    bool bridge, opened;
    // left is what remains of the announced length, negative when no length is known; offered is
    // what this call brings. On a bridge, a call without bytes does nothing while left is above 0
    // and otherwise counts as the end of the body.
    long long left, offered;
    PutCall call;
  };
  const Row rows[] = {
    {"refused open", false, false, 10 * MiB, 10, PutCall::kStore},
    {"refused open, bridge", true, false, 10 * MiB, 0, PutCall::kStore},
    {"small piece, more to come", false, true, 2 * MiB, 10, PutCall::kWait},
    {"big piece", false, true, 2 * MiB, MiB, PutCall::kStore},
    {"tail", false, true, MiB, 10, PutCall::kStore},
    {"final call", false, true, 0, 0, PutCall::kStore},
    // the bridge hands each piece over once
    {"bridge small piece, more to come", true, true, 2 * MiB, 10,
     PutCall::kStore},
    {"bridge call without bytes, more to come", true, true, 2 * MiB, 0,
     PutCall::kNone},
    {"bridge call without bytes, all in", true, true, 0, 0, PutCall::kStore},
    {"bridge call without bytes, no length", true, true, -5, 0,
     PutCall::kStore},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(HttpHandler::PutCallFor(r.bridge, r.opened, r.left, r.offered, MiB),
              r.call)
      << r.what;
  }
}
