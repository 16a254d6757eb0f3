// Priorities, mask, filters, line formats, line cap, rate limiter, rings and
// fan-out of the process-wide logger.
#include "tests/common/logging/LogTestUtil.hh"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

using namespace kiv::common;
using namespace kiv::common::test;

namespace {

// Read at static-initialisation time: the logger must already exist.
struct StaticProbe {
  std::string unit;
  uint64_t ringSize;
  // Copies the values while static objects are being built, so later SetUnit() calls or ring
  // resizes cannot change what the test compares.
  StaticProbe() : unit(gLogging.GetUnit()), ringSize(gLogging.gCircularIndexSize) {}
};
StaticProbe sProbe;

// Pads on the right like printf's "%-30s": text that is already wide enough comes back uncut.
std::string Pad(const std::string& s, size_t w)
{
  return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

// Gives the id of the calling thread as 16 zero-padded hex digits, so it matches a line only when
// called from the thread that logged it.
std::string Tid()
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%016lx", (unsigned long)pthread_self());
  return buf;
}

// The uid and gid differ so that swapped fields would show, and the four-letter protocol makes the
// padding to five visible.
VirtualIdentity TestVid()
{
  VirtualIdentity v;
  v.prot = "krb5";
  v.uid = 7;
  v.gid = 8;
  v.name = "shortname";
  v.geolocation = "geoX";
  return v;
}

// Hands msg over as the argument of "%s", so percent signs in a message are not read as
// conversions. Returns the stored line, or an empty string when log() drops it.
std::string Log(const char* func, const char* file, int line, int prio,
                const char* logid, const VirtualIdentity& vid,
                const char* cident, const char* msg)
{
  return gLogging.log(func, file, line, logid, vid, cident, prio, "%s", msg);
}

std::string Slurp(FILE* f)
{
  // A stream open for update needs a flush or a reposition between writing and reading. Callers
  // wait for the writer to go idle first, since a line still queued would be missing here.
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  size_t n;

  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    out.append(buf, n);
  }

  return out;
}

size_t Count(const std::string& hay, const std::string& needle)
{
  size_t n = 0;

  // The search restarts one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos;
       p = hay.find(needle, p + 1)) {
    n++;
  }

  return n;
}

class LoggingTest : public LoggingFixture {};

} // namespace

TEST(LoggingStatic, ObjectExistsDuringStaticInitialisation)
{
  EXPECT_EQ(sProbe.unit, "none");
  EXPECT_EQ(sProbe.ringSize, 10000u);
  EXPECT_EQ(&Logging::GetInstance(), &gLogging);
}

TEST(LoggingPriorities, NamesAndLevelTexts)
{
  struct Case {
    const char* name;
    int value;
    const char* text;
  } cases[] = {
    {"emerg", 0, "EMERG"}, {"alert", 1, "ALERT"}, {"crit", 2, "CRIT "},
    {"err", 3, "ERROR"},   {"warning", 4, "WARN "}, {"notice", 5, "NOTE "},
    {"info", 6, "INFO "},  {"debug", 7, "DEBUG"},  {"silent", 65535, ""},
  };

  for (const auto& c : cases) {
    // Each name is checked towards its number and each number towards its text. The texts are five
    // characters wide, which keeps the line columns aligned, except for silent, whose text is
    // empty.
    EXPECT_EQ(Logging::GetPriorityByString(c.name), c.value) << c.name;
    EXPECT_STREQ(Logging::GetPriorityString(c.value), c.text) << c.name;
  }

  // Names must match exactly: other case, a short form or a trailing blank all give -1.
  for (const char* bad : {"INFO", "Info", "error", "", "warn", "debug "}) {
    EXPECT_EQ(Logging::GetPriorityByString(bad), -1) << bad;
  }

  // These are the neighbours of the accepted values: one below 0, one above 7 and one below
  // silent's 65535.
  for (int bad : {-1, 8, 100, 65534}) {
    EXPECT_STREQ(Logging::GetPriorityString(bad), "NONE ") << bad;
  }
}

TEST(LoggingPriorities, SetLogPriorityMask)
{
  // A priority p turns on bits 0 to p, a mask of (1 << (p + 1)) - 1: 5 gives 63 and 0 gives 1.
  // Both 65535 and -1 give an empty mask, yet GetPriorityLevel() still returns the number as it
  // was set.
  struct Case {
    int prio;
    int mask;
  } cases[] = {{7, 255}, {6, 127}, {5, 63}, {3, 15}, {0, 1}, {65535, 0}, {-1, 0}};

  for (const auto& c : cases) {
    gLogging.SetLogPriority(c.prio);
    EXPECT_EQ(gLogging.GetLogMask(), c.mask) << c.prio;
    EXPECT_EQ(gLogging.GetPriorityLevel(), c.prio);
  }

  // The logger is shared by the whole process and this test has no fixture to reset it, so it
  // leaves logging off for the next one.
  gLogging.SetLogPriority(-1);
}

TEST(LoggingPriorities, Colours)
{
  EXPECT_STREQ(Logging::GetLogColour("INFO "), "\x1b[49;32m");
  EXPECT_STREQ(Logging::GetLogColour("ERROR"), "\x1b[49;31m");
  EXPECT_STREQ(Logging::GetLogColour("WARN "), "\x1b[49;33m");
  EXPECT_STREQ(Logging::GetLogColour("NOTE "), "\x1b[49;34m");
  EXPECT_STREQ(Logging::GetLogColour("CRIT "), "\x1b[47;31m\x1b[5m");
  EXPECT_STREQ(Logging::GetLogColour("EMERG"), "\x1b[47;34m\x1b[5m");
  EXPECT_STREQ(Logging::GetLogColour("ALERT"), "\x1b[47;31m\x1b[5m");
  EXPECT_STREQ(Logging::GetLogColour("DEBUG"), "");
  // The lookup goes by the padded text, so "INFO" without its blank has no colour, just like
  // DEBUG.
  EXPECT_STREQ(Logging::GetLogColour("INFO"), "");
}

TEST(LoggingFilter, Parsing)
{
  using S = std::set<std::string>;
  // The first "PASS:" turns the list into an allow list and drops the names before it. A second
  // one is ordinary text, so "a,PASS:b,PASS:c" allows "b" and "PASS:c". Without "PASS:" all names
  // are denied, and empty items are skipped.
  struct Case {
    const char* text;
    S allow;
    S deny;
  } cases[] = {
    {"x,PASS:a,b", {"a", "b"}, {}},
    {"a,b", {}, {"a", "b"}},
    {"PASS:f2", {"f2"}, {}},
    {"a,PASS:b,PASS:c", {"b", "PASS:c"}, {}},
    {"", {}, {}},
    {"a,,b,", {}, {"a", "b"}},
  };

  for (const auto& c : cases) {
    gLogging.SetFilter(c.text);
    auto f = gLogging.GetFilters();
    EXPECT_EQ(f->allow, c.allow) << c.text;
    EXPECT_EQ(f->deny, c.deny) << c.text;
  }

  gLogging.SetFilter("");
}

TEST_F(LoggingTest, MaskAndFilterRules)
{
  // Filters act on INFO and DEBUG here, while NOTICE and ERR pass them. shouldlog() looks at the
  // mask and the deny list but not at the allow list, so with "PASS:f2" and function f3 it says
  // true for DEBUG although log() drops the line. Priorities 8 and -2 are refused even with all
  // eight bits set.
  struct Case {
    int level;          // SetLogPriority
    const char* filter;
    const char* func;
    int prio;
    bool logged;        // log() keeps the line
    bool should;        // shouldlog() answer
  } cases[] = {
    {7, "f1", "f1", LOG_INFO, false, false},
    {7, "f1", "f1", LOG_DEBUG, false, false},
    {7, "f1", "f1", LOG_ERR, true, true},
    {7, "f1", "f1", LOG_NOTICE, true, true},
    {7, "f1", "f2", LOG_INFO, true, true},
    {7, "PASS:f2", "f3", LOG_DEBUG, false, true},
    {7, "PASS:f2", "f2", LOG_DEBUG, true, true},
    {7, "PASS:f2", "f3", LOG_NOTICE, true, true},
    {7, "x,PASS:f2", "x", LOG_INFO, false, true},
    {5, "", "f", LOG_INFO, false, false},
    {5, "", "f", LOG_DEBUG, false, false},
    {5, "", "f", LOG_NOTICE, true, true},
    {3, "", "f", LOG_WARNING, false, false},
    {3, "", "f", LOG_ERR, true, true},
    {-1, "", "f", LOG_EMERG, false, false},
    {7, "", "f", 8, false, false},
    {7, "", "f", -2, false, false},
  };
  VirtualIdentity vid = TestVid();
  StderrToDevNull quiet;

  for (const auto& c : cases) {
    gLogging.SetLogPriority(c.level);
    gLogging.SetFilter(c.filter);
    std::string line = Log(c.func, "/src/Rules.cc", 1, c.prio, "id", vid, "", "m");
    EXPECT_EQ(!line.empty(), c.logged)
        << "level=" << c.level << " filter=" << c.filter << " func=" << c.func
        << " prio=" << c.prio;
    EXPECT_EQ(gLogging.shouldlog(c.func, c.prio), c.should)
        << "level=" << c.level << " filter=" << c.filter << " func=" << c.func
        << " prio=" << c.prio;
  }

  // Must come before quiet is destroyed at the end of the test; otherwise queued lines would be
  // printed to the real stderr.
  EXPECT_TRUE(WaitWriterIdle(*gLogging.LB));
}

TEST_F(LoggingTest, MaskOffKeepsOnlySilentLines)
{
  gLogging.SetLogPriority(-1);
  // Counters are read first and compared as differences, since earlier tests have already written
  // to these rings.
  uint64_t c3 = gLogging.gLogCircularIndex[3];
  uint64_t c7 = gLogging.gLogCircularIndex[7];
  EXPECT_EQ(Log("f", "/a/B.cc", 1, LOG_ERR, "id", gLogging.gZeroVid, "", "err"), "");
  // SILENT gets past an empty mask. Its number 65535 cannot index a ring, so the line is kept in
  // ring 7 along with DEBUG, and its level field is empty.
  std::string s = Log("f", "/a/B.cc", 2, LOG_SILENT, "id", gLogging.gZeroVid, "", "quiet");
  EXPECT_NE(s.find("level= logid=id"), std::string::npos) << s;
  EXPECT_EQ(gLogging.gLogCircularIndex[3], c3);
  EXPECT_EQ(gLogging.gLogCircularIndex[7], c7 + 1);
  // The counter value before the call, taken modulo the ring size, is the slot the new line went
  // to.
  EXPECT_EQ(gLogging.gLogMemory[7][c7 % gLogging.gCircularIndexSize], s);
  // The queue count is shared with the writer thread, so it is read under the buffer mutex.
  std::lock_guard<std::mutex> g(gLogging.LB->log_buffer_mutex);
  EXPECT_EQ(gLogging.LB->log_buffer_in_q, 0);
}

TEST_F(LoggingTest, LongFormatByteForByte)
{
  SetFakeTime(1700000000, 12345);
  gLogging.SetUnit("unitX");
  VirtualIdentity vid = TestVid();
  std::string got = Log("TestFunc", "/some/dir/MyFile.cc", 42, LOG_INFO, "abc",
                        vid, "cid", "msg=\"hello\" n=5");
  // Written out by hand so that each column is visible: microseconds with six digits, func padded
  // to 24, protocol to 5 and source to 30. Fields wider than their column push the rest of the
  // line to the right.
  std::string want = DatePrefix(1700000000) +
                     " time=1700000000.012345 func=TestFunc                 "
                     "level=INFO  logid=abc unit=unitX tid=" + Tid() +
                     " source=MyFile:42                      "
                     "tident=cid sec=krb5  uid=7 gid=8 name=shortname geo=\"geoX\" "
                     "msg=\"hello\" n=5";
  EXPECT_EQ(got, want);

  // Static identity, empty geotag, other priorities.
  std::string st = Log("main", "/x/Tool.cc", 7, LOG_ERR, kStaticLogId,
                       gLogging.gZeroVid, "", "msg=\"x\"");
  // The date part "yymmdd HH:MM:SS" has 6 + 1 + 8 = 15 characters, so the comparison starts behind
  // it and the date is checked on its own below.
  EXPECT_EQ(st.substr(15), " time=1700000000.012345 func=main                     "
                           "level=ERROR logid=static.............................. "
                           "unit=unitX tid=" + Tid() +
                           " source=Tool:7                         "
                           "tident= sec=      uid=99 gid=99 name=- geo=\"\" msg=\"x\"");
  EXPECT_EQ(st.substr(0, 15), DatePrefix(1700000000));
}

TEST_F(LoggingTest, LongFormatFieldRules)
{
  VirtualIdentity vid = TestVid();
  vid.name = "abcdefghijklmnopqrst";   // 20 characters: last 16 shown
  std::string s = Log("f", "/p/x.y", 12, LOG_WARNING, "id", vid, "", "m");
  EXPECT_NE(s.find(" name=efghijklmnopqrst geo="), std::string::npos) << s;
  // "x.y" has only three characters and all of them are dropped as the extension, leaving ":12"
  // padded to 30.
  EXPECT_NE(s.find(" source=:12                            tident="), std::string::npos) << s;

  // Source field is cut to 62 characters.
  std::string longfile = "/d/" + std::string(100, 'a') + ".cc";
  s = Log("f", longfile.c_str(), 7, LOG_WARNING, "id", vid, "", "m");
  // The 100 letters use up all 62 characters, so the ":7" of the line number is lost as well.
  EXPECT_NE(s.find(" source=" + std::string(62, 'a') + " tident="), std::string::npos) << s;
}

// The line layout as printf formats, built here independently of the logger:
// every prefix the logger writes must equal this text byte for byte,
// including where the whole line is cut at 8142 characters.
static std::string ReferenceLine(bool shortFormat, long sec, long usec, const char* func,
                          const char* file, int line, int prio, const char* logid,
                          const VirtualIdentity& vid, const char* cident,
                          const std::string& msg)
{
  std::string base = file;
  base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  // The last three characters go whatever they are, as in SourceTag(): "MyFile.cc" gives "MyFile",
  // "x.y" gives nothing.
  std::string tag = base.size() > 3 ? base.substr(0, base.size() - 3) : "";
  // 62 characters and the terminator: snprintf does the cut of the source field.
  char sourceline[63];
  snprintf(sourceline, sizeof(sourceline), "%s:%d", tag.c_str(), line);
  std::string name = vid.name.size() > 16 ? vid.name.substr(vid.name.size() - 16) : vid.name;
  const std::string date = DatePrefix(sec);
  const char* level = Logging::GetPriorityString(prio);
  // Larger than the longest case, a 9000-character geotag with a 255-character cident, so that
  // only the final substr() shortens the line.
  std::vector<char> out(20000);
  int n;

  if (!shortFormat) {
    std::vector<char> ident(20000);
    // The ids are printed as signed numbers: uid 4294967295 in the table appears as -1 and gid
    // 2147483648 as -2147483648.
    snprintf(ident.data(), ident.size(), "tident=%s sec=%-5s uid=%d gid=%d name=%s geo=\"%s\"",
             cident, vid.prot.c_str(), (int)vid.uid, (int)vid.gid, name.c_str(),
             vid.geolocation.c_str());
    n = snprintf(out.data(), out.size(),
                 "%s time=%lu.%06lu func=%-24s level=%s logid=%s unit=%s tid=%016lx "
                 "source=%-30s %s %s",
                 date.c_str(), (unsigned long)sec, (unsigned long)usec, func, level,
                 logid, gLogging.GetUnit().c_str(), (unsigned long)pthread_self(),
                 sourceline, ident.data(), msg.c_str());
  } else if (!strncmp(logid, "logid:", 6)) {
    // An id starting with "logid:" is shown without these six characters in the place of the
    // thread id. If nothing follows the prefix, the field is empty and two blanks meet.
    n = snprintf(out.data(), out.size(), "%s t=%lu.%06lu f=%-16s l=%s %s s=%-24s %s",
                 date.c_str(), (unsigned long)sec, (unsigned long)usec, func, level,
                 logid + 6, sourceline, msg.c_str());
  } else {
    n = snprintf(out.data(), out.size(), "%s t=%lu.%06lu f=%-16s l=%s tid=%016lx s=%-24s %s",
                 date.c_str(), (unsigned long)sec, (unsigned long)usec, func, level,
                 (unsigned long)pthread_self(), sourceline, msg.c_str());
  }

  // snprintf returns the length the full text would have had, so it is limited to what the buffer
  // can really hold before it is used as a size.
  std::string all(out.data(), std::min<size_t>(n, out.size() - 1));
  return all.substr(0, 8142);
}

TEST_F(LoggingTest, LinesEqualThePrintfLayoutInEveryCase)
{
  struct Case {
    long sec, usec;
    std::string func, file;
    int line, prio;
    std::string logid;
    std::string prot, name, geo;
    uint32_t uid, gid;
    std::string cident, msg;
  } cases[] = {
    {1700000000, 12345, "TestFunc", "/a/MyFile.cc", 42, LOG_INFO, "abc", "krb5",
     "shortname", "geoX", 7, 8, "cid", "msg=\"hello\""},
    // zero and largest microseconds, an exactly 24-character function name
    {1, 0, std::string(24, 'f'), "MyFile.cc", 0, LOG_ERR, "", "", "", "", 0, 0, "", ""},
    {1999999999, 999999, std::string(30, 'g'), "/x/y/z.cc", -17, LOG_DEBUG,
     "logid:short", "protocol", "abcdefghijklmnopqrst", "", 4294967295u,
     2147483648u, "", "m"},
    // a three-character file name (empty tag), a source field cut at 62
    {1700000001, 5, "f", "x.y", 123456, LOG_WARNING, "logid:", "gsi", "-", "g", 99,
     99, "t", "x"},
    {1700000002, 500000, "f", "/d/" + std::string(100, 's') + ".cc", 2147483647,
     LOG_EMERG, "id", "", "n", "", 1, 2, "", ""},
    // prefix alone longer than a line: cut at 8142, nothing of the message
    {1700000003, 1, "f", "/a/B.cc", 1, LOG_NOTICE, "id", "p", "n",
     std::string(9000, 'G'), 5, 6, std::string(255, 'c'), "lost"},
    // prefix just below the cap: the message fills the rest
    {1700000004, 2, "f", "/a/B.cc", 1, LOG_CRIT, "id", "p", "n",
     std::string(7900, 'G'), 5, 6, "c", std::string(500, 'm')},
    {1700000005, 3, "f", "/a/B.cc", 1, LOG_SILENT, std::string(39, 'L'), "p", "n",
     "", 5, 6, "c", "silent one"},
    {1700000006, 4, "f", "/a/B.cc", 1, 42, "id", "p", "n", "", 5, 6, "c", "dropped"},
  };

  // Both formats run over the same table. Cases made for long-format fields, such as the huge
  // geotag, are then plain short lines, because the short format prints no identity.
  for (int shortFormat : {0, 1}) {
    gLogging.gShortFormat = shortFormat;

    for (const auto& c : cases) {
      SetFakeTime(c.sec, c.usec);
      VirtualIdentity vid;
      vid.prot = c.prot;
      vid.name = c.name;
      vid.geolocation = c.geo;
      vid.uid = c.uid;
      vid.gid = c.gid;
      std::string got;
      {
        // The redirection ends with this block, after the writer has gone idle, so the log lines
        // are hidden but failure messages of the checks below are not.
        StderrToDevNull quiet;
        got = Log(c.func.c_str(), c.file.c_str(), c.line, c.prio, c.logid.c_str(), vid,
                  c.cident.c_str(), c.msg.c_str());
        ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
      }

      if (c.prio == 42) {
        EXPECT_EQ(got, "");   // not a priority: dropped
        continue;
      }

      // The reference reads the unit and the thread id at the time of the call, so it has to run
      // on the thread that logged and before the unit changes.
      const std::string want = ReferenceLine(shortFormat, c.sec, c.usec, c.func.c_str(),
                                             c.file.c_str(), c.line, c.prio,
                                             c.logid.c_str(), vid, c.cident.c_str(), c.msg);
      EXPECT_EQ(got, want) << "short=" << shortFormat << " func=" << c.func
                           << " line=" << c.line;
    }
  }

  gLogging.gShortFormat = 0;
}

TEST(LoggingSourceTag, Table)
{
  // The tag is the base name without its last three characters, not without its real extension:
  // "ScanDir.abc" becomes "ScanDir.". Base names of three characters or fewer, or none after the
  // slash, give an empty tag.
  struct Case {
    const char* file;
    const char* tag;
  } cases[] = {
    {"/a/b/ScanDir.cc", "ScanDir"}, {"/a/b/ScanDir.abc", "ScanDir."},
    {"/p/x.y", ""}, {"x.y", ""},
    {"File.cc", "File"}, {"/dir/ab", ""}, {"/dir/", ""}, {"Logging.hh", "Logging"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(Logging::SourceTag(c.file), c.tag) << c.file;
  }
}

TEST_F(LoggingTest, ShortFormat)
{
  gLogging.gShortFormat = 1;
  VirtualIdentity vid = TestVid();
  // The id's "logid:" prefix makes the line show "abc" instead of the thread id. func is padded to
  // 16 and source to 24, and the user, cident and unit are left out.
  std::string a = Log("TestFunc", "/d/File.cc", 42, LOG_INFO, "logid:abc", vid,
                      "cid", "msg=\"m\"");
  EXPECT_EQ(a, DatePrefix(1700000000) +
                   " t=1700000000.012345 f=TestFunc         l=INFO  abc "
                   "s=File:42                  msg=\"m\"");
  // An id without that prefix is not printed at all; the thread id takes its place.
  std::string b = Log("TestFunc", "/d/File.cc", 42, LOG_DEBUG, "plain", vid,
                      "cid", "msg=\"m\"");
  EXPECT_EQ(b, DatePrefix(1700000000) +
                   " t=1700000000.012345 f=TestFunc         l=DEBUG tid=" + Tid() +
                   " s=File:42                  msg=\"m\"");
}

TEST_F(LoggingTest, LineCapOnStoredAndPrintedLine)
{
  FILE* star = tmpfile();
  ASSERT_NE(star, nullptr);
  gLogging.AddFanOut("*", star);
  std::string big(10000, 'x');
  std::string s;
  {
    StderrToDevNull quiet;
    s = gLogging.log("f", "/a/Cap.cc", 1, "id", gLogging.gZeroVid, "", LOG_ERR,
                     "%s", big.c_str());
    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
  }
  // The cap applies to prefix and message together, so well over 1800 of the 10000 characters are
  // lost.
  EXPECT_EQ(s.size(), 8142u);
  // The cut line still ends in message text: no newline or mark takes up part of the cap.
  EXPECT_EQ(s.back(), 'x');
  uint64_t c = gLogging.gLogCircularIndex[3];
  // The counter is the number of the next line, so the newest one sits at c - 1.
  EXPECT_EQ(gLogging.gLogMemory[3][(c - 1) % gLogging.gCircularIndexSize], s);
  // The newline is added on output and is not part of the 8142 characters.
  EXPECT_EQ(Slurp(star), s + "\n");
  // The stream leaves the fan-out table before it is closed, and after the writer has gone idle;
  // otherwise the writer could use a closed FILE.
  gLogging.gLogFanOut.clear();
  fclose(star);
}

TEST_F(LoggingTest, RateLimiterWindowAndBanner)
{
  const std::string banner =
      "                 ---- high rate error messages suppressed ----\n";
  gLogging.EnableRateLimiter();
  VirtualIdentity vid = TestVid();
  // A repeat is the same priority and source line less than five seconds after the last printed
  // one. Suppressed repeats do not extend that time: the step at 1005.1 is measured from 1000.0
  // and not from 1004.9, so it is printed.
  struct Step {
    long sec;
    long usec;
    int prio;
    int line;
    bool printed;
  } steps[] = {
    {1000, 0, LOG_ERR, 10, true},
    {1004, 200000, LOG_ERR, 10, false},   // 4.2 s: suppressed, banner
    {1004, 900000, LOG_ERR, 10, false},   // still inside: no second banner
    {1005, 100000, LOG_ERR, 10, true},    // 5.1 s after the last printed one
    {1006, 0, LOG_ERR, 10, false},        // new run: banner again
    {1100, 0, LOG_WARNING, 10, true},     // warnings are never suppressed
    {1100, 100000, LOG_WARNING, 10, true},
    {1100, 200000, LOG_WARNING, 10, true},
    {1100, 300000, LOG_WARNING, 10, true},
    {1200, 0, LOG_ERR, 20, true},
    {1200, 100000, LOG_ERR, 21, true},    // another line in between ...
    {1200, 200000, LOG_ERR, 20, true},    // ... restarts the comparison
    {1200, 300000, LOG_CRIT, 20, true},   // other priority
    {1200, 400000, LOG_CRIT, 20, false},
  };
  testing::internal::CaptureStderr();
  int i = 0;

  for (const auto& st : steps) {
    SetFakeTime(st.sec, st.usec);
    std::string s = Log("f", "/src/RateTest.cc", st.line, st.prio, "id", vid, "",
                        ("step=" + std::to_string(i)).c_str());
    EXPECT_EQ(!s.empty(), st.printed) << "step " << i;
    i++;
  }

  // The banner is looked for in the captured text, so everything queued must be out before the
  // capture ends.
  EXPECT_TRUE(WaitWriterIdle(*gLogging.LB));
  std::string err = testing::internal::GetCapturedStderr();
  // One banner per suppressed run: at 1004.2, at 1006.0 and at 1200.4. The second suppressed line
  // at 1004.9 adds none.
  EXPECT_EQ(Count(err, banner), 3u) << err;

  // Same line from another file is a different line.
  struct timeval tv = {2000, 0};
  // rate_limit() is called directly from here on, without log() around it, so the test takes the
  // logger's mutex itself.
  std::lock_guard g(gLogging.gMutex);
  EXPECT_FALSE(gLogging.rate_limit(tv, LOG_ERR, "/a/One.cc", 5));
  tv.tv_usec = 1;
  // Base name, line and priority are equal and only the directory differs, so the whole path must
  // take part in the comparison.
  EXPECT_FALSE(gLogging.rate_limit(tv, LOG_ERR, "/b/One.cc", 5));
  tv.tv_sec = 2001;
  // Only one second after its first use, but /b/One.cc came in between: the limiter remembers just
  // the latest line.
  EXPECT_FALSE(gLogging.rate_limit(tv, LOG_ERR, "/a/One.cc", 5));
  gLogging.gRateLimiter = false;
  // An exact repeat at the same time, let through because the limiter is now off.
  EXPECT_FALSE(gLogging.rate_limit(tv, LOG_ERR, "/a/One.cc", 5));
}

TEST_F(LoggingTest, RingCounterAndSlotRule)
{
  const uint64_t size = gLogging.gCircularIndexSize;
  const uint64_t c0 = gLogging.gLogCircularIndex[3];
  // One line more than the ring has slots, so that exactly the first one, n=0, is overwritten.
  const int n = (int)size + 1;
  {
    StderrToDevNull quiet;

    for (int i = 0; i < n; ++i) {
      gLogging.log("f", "/a/Ring.cc", 1, "id", gLogging.gZeroVid, "", LOG_ERR,
                   "n=%d", i);
    }

    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
  }
  std::lock_guard g(gLogging.gMutex);
  const uint64_t c = gLogging.gLogCircularIndex[3];
  EXPECT_EQ(c, c0 + n);
  // i counts back from 1, the newest line. Adding size before subtracting keeps the unsigned value
  // from wrapping below zero when c is smaller than i.
  auto ith_newest = [&](uint64_t i) -> const std::string& {
    return gLogging.gLogMemory[3][(size + c - i) % size];
  };

  // Covers the newest lines and the far end of the ring. With 10001 lines logged, i = 1 must find
  // n=10000 and i = 10000 the oldest one left, n=1.
  for (uint64_t i : {1ul, 2ul, 3ul, 9999ul, 10000ul}) {
    const std::string& line = ith_newest(i);
    std::string tail = " n=" + std::to_string(n - (int)i);
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << i;
  }

  if (c0 == 0) {
    const std::string& slot0 = gLogging.gLogMemory[3][0];
    EXPECT_EQ(slot0.substr(slot0.size() - 8), " n=10000");
  }
}

TEST_F(LoggingTest, FanOutStreams)
{
  FILE* star = tmpfile();
  FILE* tagged = tmpfile();
  FILE* hash = tmpfile();
  ASSERT_TRUE(star && tagged && hash);
  // "*" receives each line in full, a name receives the lines whose source tag equals it, and "#"
  // receives those with no stream of their own: line b from Other.cc, but not line a.
  gLogging.AddFanOut("*", star);
  gLogging.AddFanOut("FanTest", tagged);
  gLogging.AddFanOut("#", hash);
  VirtualIdentity vid = TestVid();
  std::string a, b;
  {
    StderrToDevNull quiet;
    a = Log("TestFunc", "/x/FanTest.cc", 5, LOG_INFO, "id", vid, "", "msg=\"a\"");
    b = Log("TestFunc", "/x/Other.cc", 6, LOG_ERR, "id", vid, "", "msg=\"b\"");
    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
  }
  const std::string when = DatePrefix(1700000000);
  EXPECT_EQ(Slurp(star), a + "\n" + b + "\n");
  // The tagged stream has its own layout: date, coloured level, source padded to 30 and the
  // message, followed by a blank before the newline.
  EXPECT_EQ(Slurp(tagged), when + " \x1b[49;32mINFO \x1b[0m " + Pad("FanTest:5", 30) +
                               " msg=\"a\" \n");
  // Here the source is replaced by uid and gid with five digits each, the user name right-aligned
  // in 16 columns and the function padded to 16.
  EXPECT_EQ(Slurp(hash), when + " \x1b[49;31mERROR\x1b[0m [00007/00008]        shortname "
                             "::TestFunc         msg=\"b\" \n");
  gLogging.gLogFanOut.clear();
  fclose(star);
  fclose(tagged);
  fclose(hash);
}

TEST_F(LoggingTest, ManyThreadsAllLinesPrintedInOrder)
{
  FILE* star = tmpfile();
  ASSERT_NE(star, nullptr);
  gLogging.AddFanOut("*", star);
  const int kThreads = 4, kLines = 2000;
  {
    StderrToDevNull quiet;
    std::vector<std::thread> th;

    for (int t = 0; t < kThreads; ++t) {
      th.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          gLogging.log("worker", "/a/Many.cc", 1, "id", gLogging.gZeroVid, "",
                       LOG_INFO, "t=%d i=%d", t, i);
        }
      });
    }

    for (auto& x : th) {
      x.join();
    }

    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));
  }
  std::istringstream in(Slurp(star));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int total = 0;

  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // Searched from the end, because the message is the last field and nothing in the prefix can
    // then be taken for it.
    size_t p = line.rfind(" t=");
    ASSERT_NE(p, std::string::npos);
    ASSERT_EQ(sscanf(line.c_str() + p, " t=%d i=%d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Lines of different threads may mix freely; only the order within one thread is fixed.
    EXPECT_EQ(i, next[t]);
    next[t] = i + 1;
    total++;
  }

  // The order check notices gaps but not lines missing at a thread's end, so the total is compared
  // too.
  EXPECT_EQ(total, kThreads * kLines);
  gLogging.gLogFanOut.clear();
  fclose(star);
}

TEST_F(LoggingTest, FilterReplacementWhileLogging)
{
  std::atomic<bool> stop{false};
  std::atomic<int> kept{0};
  std::vector<std::thread> th;
  // Set before the threads start; with the empty filter left by the fixture their first DEBUG
  // lines would be kept.
  gLogging.SetFilter("worker");

  for (int t = 0; t < 4; ++t) {
    th.emplace_back([&] {
      // The answer of shouldlog() is thrown away: it ignores the allow list and so may rightly be
      // true. The call is there to read the filter while it is being replaced.
      while (!stop.load()) {
        if (!gLogging.log("worker", "/a/Flt.cc", 1, "id", gLogging.gZeroVid, "",
                          LOG_DEBUG, "x").empty()) {
          kept++;
        }

        (void)gLogging.shouldlog("worker", LOG_DEBUG);
      }
    });
  }

  // Both filter kinds drop the worker's DEBUG lines.
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds deny worker by name, even rounds allow only other and more. Since worker is
    // dropped either way, a single kept line means that a thread saw a filter in between the two.
    gLogging.SetFilter(i % 2 ? "worker,other" : "a,PASS:other,more");
  }

  // Must be set before the joins, as the workers have no other way out of their loop.
  stop = true;

  for (auto& x : th) {
    x.join();
  }

  EXPECT_EQ(kept.load(), 0);
}

namespace {

// A plain int is enough, because the macro test logs from a single thread.
int gEvaluated = 0;

// Counts how often a macro evaluated its arguments; a statement stopped by the mask must leave the
// count alone.
int Touch()
{
  return ++gEvaluated;
}

// The macros without "static" take the log id, identity and cident from the surrounding object, so
// they are used inside a LogId class. The id set here is searched for in the stored line later.
class MacroUser : public LogId {
public:
  MacroUser() { SetLogId("macro-user"); }

  void All()
  {
    kiv_debug("k=%d", Touch());
    kiv_info("k=%d", Touch());
    kiv_notice("k=%d", Touch());
    kiv_warning("k=%d", Touch());
    kiv_err("k=%d", Touch());
    kiv_crit("k=%d", Touch());
    kiv_alert("k=%d", Touch());
    kiv_emerg("k=%d", Touch());
    kiv_silent("k=%d", Touch());
    // Checks the form with a run-time priority and no format arguments. It calls no Touch(), so it
    // adds to the ring counters but not to gEvaluated.
    kiv_log(LOG_INFO, "plain");
  }
};

// The same statements outside any LogId object: these use the static log id and the identity named
// "-".
void AllStatic()
{
  kiv_static_debug("k=%d", Touch());
  kiv_static_info("k=%d", Touch());
  kiv_static_notice("k=%d", Touch());
  kiv_static_warning("k=%d", Touch());
  kiv_static_err("k=%d", Touch());
  kiv_static_crit("k=%d", Touch());
  kiv_static_alert("k=%d", Touch());
  kiv_static_emerg("k=%d", Touch());
  kiv_static_silent("k=%d", Touch());
  kiv_static_log(LOG_NOTICE, "plain");
}

} // namespace

TEST_F(LoggingTest, MacrosTestMaskBeforeFormatting)
{
  MacroUser u;
  StderrToDevNull quiet;
  // Only the silent statements evaluate their arguments with the mask off.
  gLogging.SetLogPriority(-1);
  gEvaluated = 0;
  u.All();
  AllStatic();
  // One silent statement in each of the two functions.
  EXPECT_EQ(gEvaluated, 2);

  // With ERROR, the five priorities 0..3 plus silent.
  gLogging.SetLogPriority(LOG_ERR);
  gEvaluated = 0;
  u.All();
  AllStatic();
  // Mask 15 lets emerg, alert, crit and err through; with silent that makes five per function.
  EXPECT_EQ(gEvaluated, 2 * 5);

  gLogging.SetLogPriority(LOG_DEBUG);
  gEvaluated = 0;
  uint64_t before[8];

  for (int r = 0; r < 8; ++r) {
    before[r] = gLogging.gLogCircularIndex[r];
  }

  u.All();
  AllStatic();
  // All eight priorities and silent, twice; the two "plain" lines evaluate nothing.
  EXPECT_EQ(gEvaluated, 2 * 9);
  ASSERT_TRUE(WaitWriterIdle(*gLogging.LB));

  for (int r = 0; r < 8; ++r) {
    // Each ring gets one line from the object and one from the static function. DEBUG gets two
    // more from the silent statements, which makes 4; INFO and NOTICE get one "plain" line each,
    // which makes 3.
    uint64_t want = 2 + (r == LOG_DEBUG ? 2 : 0) + (r == LOG_INFO || r == LOG_NOTICE ? 1 : 0);
    EXPECT_EQ(gLogging.gLogCircularIndex[r] - before[r], want) << r;
  }

  const uint64_t size = gLogging.gCircularIndexSize;
  // Second newest INFO line. The last three are the object's k line, its "plain" line and the
  // static k line, so this is the "plain" one from All().
  const std::string& obj = gLogging.gLogMemory[LOG_INFO][(gLogging.gLogCircularIndex[LOG_INFO] + size - 2) % size];
  // The trailing blank keeps "AllStatic" from matching.
  EXPECT_NE(obj.find("func=All "), std::string::npos) << obj;
  EXPECT_NE(obj.find("logid=macro-user "), std::string::npos) << obj;
  EXPECT_NE(obj.find("source=LoggingTest:"), std::string::npos) << obj;
  const std::string& st = gLogging.gLogMemory[LOG_ERR][(gLogging.gLogCircularIndex[LOG_ERR] + size - 1) % size];
  EXPECT_NE(st.find("func=AllStatic "), std::string::npos) << st;
  EXPECT_NE(st.find(std::string("logid=") + kStaticLogId + " "), std::string::npos) << st;
  // The message follows the empty geotag directly, so this also fixes where the prefix ends.
  EXPECT_NE(st.find("name=- geo=\"\" k="), std::string::npos) << st;
}

TEST(LoggingConstruction, StartStateAndSyslogSwitch)
{
  // Only the exact texts "1" and "true" switch syslog on; other case, a trailing blank, an empty
  // value or no variable leave it off.
  struct Case {
    const char* value;
    bool syslog;
  } cases[] = {
    {nullptr, false}, {"1", true}, {"true", true}, {"TRUE", false},
    {"yes", false}, {"0", false}, {"", false}, {"1 ", false},
  };

  for (const auto& c : cases) {
    if (c.value) {
      setenv("KIV_LOG_SYSLOG", c.value, 1);
    } else {
      unsetenv("KIV_LOG_SYSLOG");
    }

    // The constructor reads the environment, so the variable has to be set before this line. The
    // object is separate from gLogging, whose rings and settings stay as they are.
    auto l = std::make_unique<Logging>();
    EXPECT_EQ(l->gToSysLog, c.syslog) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(l->GetLogMask(), 0);
    // Level 0 with an empty mask exists only before the first SetLogPriority(): setting 0
    // explicitly would give mask 1.
    EXPECT_EQ(l->GetPriorityLevel(), 0);
    EXPECT_EQ(l->GetUnit(), "none");
    EXPECT_EQ(l->gShortFormat, 0);
    EXPECT_FALSE(l->gRateLimiter);
    EXPECT_TRUE(l->gLogFanOut.empty());
    EXPECT_TRUE(l->GetFilters()->allow.empty() && l->GetFilters()->deny.empty());
    EXPECT_EQ(l->gZeroVid.name, "-");

    for (int r = 0; r < Logging::kNumRings; ++r) {
      EXPECT_EQ(l->gLogCircularIndex[r], 0u);
      // Fatal, because slot 0 is read on the next line.
      ASSERT_EQ(l->gLogMemory[r].size(), 10000u);
      EXPECT_TRUE(l->gLogMemory[r][0].empty());
    }

    ASSERT_NE(l->LB, nullptr);
    // The expected limit is computed from the same variable, so the check holds whatever the test
    // environment sets, or if it sets nothing.
    EXPECT_EQ(l->LB->max_log_buffers, LogBuffer::MaxBuffersFromEnv(getenv("KIV_MGM_LOG_BUFFERS")));
  }

  // Removes the last case's value, so that loggers built later in this process do not see it.
  unsetenv("KIV_LOG_SYSLOG");
}
