// The message of a log line: the logger's own formatter writes what
// snprintf writes, byte for byte, for the lines a GET and an upload write,
// for every flag, width, precision and length it handles itself, for what
// it hands on to the C library, and where the buffer cuts the text.
#include "common/LineFormat.hh"
#include "tests/common/logging/LogTestUtil.hh"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kiv::common;
using namespace kiv::common::test;

namespace {

//! What the formatter and snprintf give for one format and its arguments,
//! into buffers of cap bytes (cap 0: only the length)
struct Pair {
  int mine, libc;
  std::string mineText, libcText;
};

Pair Both(size_t cap, const char* format, ...) __attribute__((format(printf, 2, 3)));

Pair Both(size_t cap, const char* format, ...)
{
  // bytes past the cap stay as they were: a guard pattern around both
  std::vector<char> a(cap + 16, '#'), b(cap + 16, '#');
  va_list ap, aq;
  va_start(ap, format);
  va_copy(aq, ap);
  Pair p;
  p.mine = FormatLine(a.data(), cap, format, ap);
  p.libc = vsnprintf(b.data(), cap, format, aq);
  va_end(aq);
  va_end(ap);
  p.mineText.assign(a.data(), a.size());
  p.libcText.assign(b.data(), b.size());
  return p;
}

#define EXPECT_SAME(cap, ...)                                                  \
  do {                                                                         \
    const Pair p_ = Both(cap, __VA_ARGS__);                                    \
    EXPECT_EQ(p_.mine, p_.libc) << #__VA_ARGS__ << " cap " << (cap);           \
    EXPECT_EQ(p_.mineText, p_.libcText) << #__VA_ARGS__ << " cap " << (cap);   \
  } while (0)

} // namespace

TEST(LineFormat, LinesOfAGetAndAnUploadAsSnprintfWritesThem)
{
  const char* path = "/kiv/test/f24576";
  const char* fst = "/data/fs1/00000000/00006000";
  const char* masked = "mgm.access=read&cap.sym=<...>&cap.msg=<...>&mgm.logid=3f2a1c7e";

  for (size_t cap : {size_t(8142), size_t(40), size_t(1), size_t(0)}) {
    EXPECT_SAME(cap, "path=%s info=%s open_mode=%x", path, masked, 0x10);
    EXPECT_SAME(cap, "ns_path=%s fst_path=%s", path, fst);
    EXPECT_SAME(cap, "fst_path=%s open-mode=%x create-mode=%x layout-name=%s "
                "oss-opaque=%s", fst, 0x4000, 0x1b4, "plain", "&mgm.lid=0&mgm.bookingsize=0");
    EXPECT_SAME(cap, "msg=\"layout size\" disk_size=%zu db_size= %llu", (size_t)4096,
                4096ULL);
    EXPECT_SAME(cap, "open-duration=%sms path='%s' fxid=%08llx %s", "0.412", path,
                0x6000ULL, "open:0.005 layout::open:0.102 fileio::open:0.081");
    EXPECT_SAME(cap, "msg=\"bandwidth limited\" bw=%d", -1);
    EXPECT_SAME(cap, "msg=\"resync ok\" fsid=%lu fxid=%llx", 1UL, 0xabcdefULL);
    EXPECT_SAME(cap, "msg=\"http connection disconnect\" reason=\"Request %s\" ",
                "completed");
    EXPECT_SAME(cap, "method=PUT offset=%llu size=%llu size_ptr=%llu range-map-size:%u",
                0ULL, 4096ULL, 140737488355328ULL, 0u);
    EXPECT_SAME(cap, "info=\"rescanned checksum\" size=%s time=%.02f ms rate=%.02f MB/s %s",
                "4096", 0.0125, 327.68, "adler");
    EXPECT_SAME(cap, "msg=\"stored requested bytes\" offset=%lld", -1LL);
    EXPECT_SAME(cap, "%s", "msg=\"enabling RAIN store recovery\"");
    EXPECT_SAME(cap, "logid=%s %s", "3f2a1c7e-0b9d-11ef-9a3c-0242ac120002", "text");
    EXPECT_SAME(cap, "100%% of %d%%", 7);
    EXPECT_SAME(cap, "no conversion at all");
    EXPECT_SAME(cap, "%s", "");
  }
}

TEST(LineFormat, EachConversionAsSnprintfWritesIt)
{
  // integers of every length at their limits, with flags, widths and
  // precisions (a zero with precision 0 has no digits; 0 is ignored with a
  // precision or with '-')
  const char* ints[] = {"%d", "%5d", "%-5d|", "%05d", "%.3d", "%8.3d", "%-8.3d|",
                        "%08.3d", "%.0d", "%5.0d", "%-05d|", "%0-5d|", "%i", "%00d"};
  for (const char* f : ints) {
    for (int v : {0, 1, -1, 7, -42, 123456, INT_MAX, INT_MIN}) {
      EXPECT_SAME(64, f, v);
    }
  }
  const char* uints[] = {"%u", "%x", "%X", "%08x", "%016x", "%-6x|", "%.4x", "%.0x", "%10.6X"};
  for (const char* f : uints) {
    for (unsigned v : {0u, 1u, 0xabcu, 4096u, UINT_MAX}) {
      EXPECT_SAME(64, f, v);
    }
  }
  for (long long v : {0LL, -1LL, LLONG_MIN, LLONG_MAX, 123456789012LL}) {
    EXPECT_SAME(64, "%lld %20lld %-20lld| %020lld", v, v, v, v);
    EXPECT_SAME(64, "%ld %jd %zd %td", (long)v, (intmax_t)v, (ssize_t)v, (ptrdiff_t)v);
  }
  for (unsigned long long v : {0ULL, 1ULL, ULLONG_MAX, 0x6000ULL}) {
    EXPECT_SAME(64, "%llu %llx %016llx %08llX", v, v, v, v);
    EXPECT_SAME(64, "%lu %zu %jx %lx", (unsigned long)v, (size_t)v, (uintmax_t)v,
                (unsigned long)v);
  }
  EXPECT_SAME(64, "%hhd %hhu %hhx %hd %hu %hx", 300, 300, 511, 70000, 70000, 70000);
  EXPECT_SAME(64, "%hhd %hd", -129, -32769);
  // widths and precisions from the arguments, a negative width is '-'
  EXPECT_SAME(64, "[%*d] [%*d] [%.*d] [%.*s] [%*s]", 6, 42, -6, 42, 4, 7, 3, "abcdef",
              -5, "ab");
  EXPECT_SAME(64, "[%.*s] [%.*d]", -1, "whole", -3, 5);
  // strings and characters
  EXPECT_SAME(64, "[%s] [%10s] [%-10s] [%.2s] [%5.1s] [%-5.0s]", "abc", "abc", "abc",
              "abc", "abc", "abc");
  EXPECT_SAME(64, "[%c] [%3c] [%-3c] [%c]", 'x', 'y', 'z', 0x141);
  // a precision that stops before a string's end: nothing is read beyond it
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_SAME(64, "[%.3s]", unterminated);
  // pointers
  int here = 0;
  EXPECT_SAME(64, "%p %p", (void*)&here, (void*)nullptr);
  // fixed-point numbers (ties, huge and tiny values, widths, signs)
  const char* fixed[] = {"%f", "%.0f", "%.2f", "%.02f", "%.3f", "%10.3f", "%-10.3f|",
                         "%010.3f", "%-010.2f|", "%lf", "%.17f", "%F"};
  for (const char* f : fixed) {
    for (double v : {0.0, -0.0, 0.5, 1.5, 2.5, -2.675, 0.125, 1e-7, 123456.789, 1e300,
                     -DBL_MAX, DBL_MIN, 0.1 + 0.2}) {
      EXPECT_SAME(512, f, v);
    }
  }
}

TEST(LineFormat, ANullBufferOfSizeZeroOnlyMeasuresTheText)
{
  // vsnprintf's contract: nothing is written, the whole length is returned
  // (every piece of the writer: text, conversions, padding, the C library's
  // fallback)
  const char* path = "/kiv/test/f24576";
#define EXPECT_MEASURED(...)                                                   \
  EXPECT_EQ(FormatText(nullptr, 0, __VA_ARGS__),                               \
            snprintf(nullptr, 0, __VA_ARGS__))                                 \
    << #__VA_ARGS__
  EXPECT_MEASURED("no conversion at all");
  EXPECT_MEASURED("%s", "");
  EXPECT_MEASURED("path=%s info=%s open_mode=%x", path, "a=1", 0x10);
  EXPECT_MEASURED("[%5d] [%-5d] [%05d] [%.3d] [%08llx]", 7, -7, 42, 1,
                  0x6000ULL);
  EXPECT_MEASURED("[%10s] [%-10s] [%.2s] [%3c] [%c]", "abc", "abc", "abc", 'x',
                  'y');
  EXPECT_MEASURED("[%p] [%p] %%", (void*) path, (void*) nullptr);
  EXPECT_MEASURED("[%.3f] [%010.2f] [%-8.1f]", 1.5, -2.25, 3.0);
  EXPECT_MEASURED("[%e] [%+d]", 1.5, 5);
#undef EXPECT_MEASURED
}

TEST(LineFormat, WhatItLeavesToTheCLibraryComesOutTheSame)
{
  // held in an array: the compiler would warn about the odd ones
  const char* f[] = {
    "[%m]",
    "[%+d] [% d] [%#x] [%#o] [%o]",
    "[%e] [%g] [%a] [%E] [%G]",
    "[%f] [%f] [%5.1f] [%f]",
    "[%s] [%10s]",
    "[%05s] [%ls]",
    "[%2$s %1$s]",
    "[%Lf] [%'d]",
    "[%10p] [%-5c] [%05c]",
    "[%.200f]",
    "[%s] and more after the cut %d",
    "[%100001d]",
  };
  const char* none = nullptr;
  asm volatile("" : "+r"(none));   // unknown to the compiler
  errno = ENOENT;
  EXPECT_SAME(64, f[0]);
  EXPECT_SAME(64, f[1], 5, 5, 255, 8, 8);
  EXPECT_SAME(64, f[2], 1.5, 1.5, 1.5, 1.5, 1.5);
  EXPECT_SAME(64, f[3], INFINITY, -INFINITY, NAN, -NAN);
  EXPECT_SAME(64, f[4], none, none);
  EXPECT_SAME(64, f[5], "ab", L"wide");
  EXPECT_SAME(64, f[6], "one", "two");
  EXPECT_SAME(64, f[7], (long double)1.25, 1234567);
  EXPECT_SAME(64, f[8], (void*)nullptr, 'a', 'b');
  EXPECT_SAME(2048, f[9], 1.0 / 3);
  EXPECT_SAME(8, f[10], "long text", 5);
  EXPECT_SAME(64, f[11], 5);
}

namespace {

//! One random format with one conversion drawn from everything the writer
//! handles itself (flags "-" and "0", widths and precisions written or
//! taken from the arguments, every length of the integers, "d", "i", "u",
//! "x", "X", "s", "c", "p", "f", "F"), between literal text that may hold
//! "%%", compared with snprintf into a buffer of a drawn size. False when
//! they differ (the failure is reported).
bool RandomConversionAsSnprintf(std::mt19937_64& rng)
{
  auto pick = [&](std::initializer_list<const char*> l) {
    return std::string(*(l.begin() + rng() % l.size()));
  };
  const size_t cap = rng() % 2 ? 512 : rng() % 24;
  std::string f = pick({"", "k=", "<", "100%% of ", "%%"}) + "%";
  f += pick({"", "", "-", "0", "-0", "0-", "00", "--"});
  // the width and the precision: none, written, or an argument
  const int widthKind = static_cast<int>(rng() % 3);
  const int precisionKind = static_cast<int>(rng() % 4);
  const int width = static_cast<int>(rng() % 61) - 30;    // "*": may be < 0
  const int precision = static_cast<int>(rng() % 31) - 5; // ".*": may be < 0
  if (widthKind == 1) {
    f += std::to_string(rng() % 25);
  } else if (widthKind == 2) {
    f += "*";
  }
  if (precisionKind == 1) {
    f += ".";
  } else if (precisionKind == 2) {
    f += "." + std::to_string(rng() % 20);
  } else if (precisionKind == 3) {
    f += ".*";
  }
  const uint64_t bits = rng() >> (rng() % 64);
  const bool negative = rng() % 2;
  const std::string tail = pick({"", ">", " and text after", "%%"});

  const auto check = [&](const std::string& conversion, auto value) {
    const std::string format = f + conversion + tail;
    const char* fc = format.c_str();
    if (widthKind == 2 && precisionKind == 3) {
      EXPECT_SAME(cap, fc, width, precision, value);
    } else if (widthKind == 2) {
      EXPECT_SAME(cap, fc, width, value);
    } else if (precisionKind == 3) {
      EXPECT_SAME(cap, fc, precision, value);
    } else {
      EXPECT_SAME(cap, fc, value);
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "format \"" << format << "\" cap " << cap;
      return false;
    }
    return true;
  };

  const int64_t s = negative ? -static_cast<int64_t>(bits >> 1)
                             : static_cast<int64_t>(bits >> 1);
  switch (rng() % 12) {
    case 0: {
      const std::string c = pick({"d", "i"});
      switch (rng() % 8) {
        case 0:
          return check(c, static_cast<int>(s));
        case 1:
          return check("hh" + c, static_cast<int>(s));
        case 2:
          return check("h" + c, static_cast<int>(s));
        case 3:
          return check("l" + c, static_cast<long>(s));
        case 4:
          return check("ll" + c, static_cast<long long>(s));
        case 5:
          return check("z" + c, static_cast<ssize_t>(s));
        case 6:
          return check("j" + c, static_cast<intmax_t>(s));
        default:
          return check("t" + c, static_cast<ptrdiff_t>(s));
      }
    }
    case 1:
    case 2: {
      const std::string c = pick({"u", "x", "X"});
      switch (rng() % 8) {
        case 0:
          return check(c, static_cast<unsigned>(bits));
        case 1:
          return check("hh" + c, static_cast<unsigned>(bits));
        case 2:
          return check("h" + c, static_cast<unsigned>(bits));
        case 3:
          return check("l" + c, static_cast<unsigned long>(bits));
        case 4:
          return check("ll" + c, static_cast<unsigned long long>(bits));
        case 5:
          return check("z" + c, static_cast<size_t>(bits));
        case 6:
          return check("j" + c, static_cast<uintmax_t>(bits));
        default:
          return check("t" + c, static_cast<ptrdiff_t>(bits));
      }
    }
    case 3:
    case 4: {
      std::string text(rng() % 30, ' ');
      for (auto& ch : text) {
        ch = static_cast<char>(' ' + rng() % 95);
      }
      return check("s", text.c_str());
    }
    case 5:
      return check("c", static_cast<int>(rng() % 256));
    case 6:
      return check("p", rng() % 4 ? reinterpret_cast<void*>(bits) : nullptr);
    case 7:
    case 8:
    case 9: {
      double d;
      const uint64_t raw = rng();
      memcpy(&d, &raw, sizeof(d));
      if (rng() % 4) {
        d = static_cast<double>(s % 2000000) /
            static_cast<double>(1 + rng() % 1000);
      }
      return check(pick({"f", "F", "lf"}), d);
    }
    default: {
      // a line of several conversions, as the node writes them
      const std::string format =
        pick({"", "%%"}) + "%s=%llu %08llx %d %.3f %-6s|%5c %p" + tail;
      EXPECT_SAME(cap, format.c_str(), "k", (unsigned long long) bits,
                  (unsigned long long) bits, (int) bits,
                  static_cast<double>(bits % 100000) / 7, "ab", 'z',
                  reinterpret_cast<void*>(bits));
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "format \"" << format << "\" cap " << cap;
        return false;
      }
      return true;
    }
  }
}

} // namespace

TEST(LineFormat, RandomConversionsAsSnprintfWritesThem)
{
  // fixed seeds, so that a run fails for what the code does and not by the
  // draw; KIV_FORMAT_SEED gives another one
  std::vector<uint64_t> seeds = {20260516, 424242, 77};
  if (const char* given = getenv("KIV_FORMAT_SEED"); given && *given) {
    seeds = {strtoull(given, nullptr, 10)};
  }
  for (const uint64_t seed : seeds) {
    printf("random formats: seed %llu (KIV_FORMAT_SEED=%llu runs it again)\n",
           (unsigned long long) seed, (unsigned long long) seed);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      if (!RandomConversionAsSnprintf(rng)) {
        ADD_FAILURE() << "seed " << seed << " draw " << i;
        return;
      }
    }
  }
}

// The lines a GET writes, whole, through the logger: prefix (pinned by the
// logging tests) and message as snprintf writes it.
TEST_F(LoggingFixture, LinesOfAGetCarryTheSnprintfMessage)
{
  SetFakeTime(1700000000, 4242);
  VirtualIdentity vid;
  vid.prot = "sss";
  vid.name = "daemon";
  struct Line {
    const char* format;
    std::string want;
    std::string got;
  };
  std::vector<Line> lines;
  auto log = [&](const char* format, auto... args) {
    char buf[8192];
    snprintf(buf, sizeof(buf), format, args...);
    StderrToDevNull quiet;
    std::string got = gLogging.log("open", "/x/XrdFstOfsFileOpen.cc", 300, "logid-1", vid,
                                   "daemon.1:2@host", LOG_INFO, format, args...);
    lines.push_back({format, buf, got});
  };
  log("path=%s info=%s open_mode=%x", "/kiv/test/f24576",
      "mgm.access=read&cap.sym=<...>", 0x10);
  log("msg=\"layout size\" disk_size=%zu db_size= %llu", (size_t)4096, 4096ULL);
  log("open-duration=%sms path='%s' fxid=%08llx %s", "0.412", "/kiv/test/f24576",
      0x6000ULL, "open:0.005");
  log("info=\"rescanned checksum\" size=%s time=%.02f ms rate=%.02f MB/s %s", "4096",
      0.0125, 327.68, "adler");
  ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));

  for (const Line& l : lines) {
    ASSERT_GE(l.got.size(), l.want.size()) << l.format;
    EXPECT_EQ(l.got.substr(l.got.size() - l.want.size()), l.want) << l.format;
    EXPECT_NE(l.got.find(" source=XrdFstOfsFileOpen:300 "), std::string::npos) << l.got;
  }
}
