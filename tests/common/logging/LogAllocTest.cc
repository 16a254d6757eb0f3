// A log statement whose line is written costs no allocation of the logging
// thread once the ring slots it lands in have held a line of that length:
// every request of a server writes some, so a copy per line would be a
// malloc and a free per line. Counted by replacing the global allocation
// functions of this test program (allocations of the test thread only).
#include "tests/common/logging/LogTestUtil.hh"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

void* Allocate(size_t n)
{
  if (tCounting) {
    ++tAllocations;
  }

  void* p = malloc(n ? n : 1);

  if (!p) {
    throw std::bad_alloc();
  }

  return p;
}

} // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace kiv::common::test {
namespace {

class Speaker : public LogId {
public:
  void Info(int i) { kiv_info("msg=\"request done\" n=%d path=%s", i, "/a/b"); }
  void Debug(int i) { kiv_debug("msg=\"not written\" n=%d", i); }
  void Error(int i) { kiv_err("msg=\"request failed\" n=%d errno=%d", i, 5); }
};

class LogAllocTest : public LoggingFixture {};

TEST_F(LogAllocTest, WrittenLinesAllocateNothingOnceTheRingIsWarm)
{
  StderrToDevNull quiet;
  gLogging.SetLogPriority(LOG_INFO);
  Speaker speaker;
  const struct {
    const char* name;
    void (*statement)(Speaker&, int);
    int ring;   // ring the line lands in, -1: dropped
  } kCases[] = {
    {"object info", [](Speaker& s, int i) { s.Info(i); }, LOG_INFO},
    {"object error", [](Speaker& s, int i) { s.Error(i); }, LOG_ERR},
    {"static info",
     [](Speaker&, int i) { kiv_static_info("msg=\"tick\" n=%06d", i); },
     LOG_INFO},
    {"debug, off", [](Speaker& s, int i) { s.Debug(i); }, -1},
  };

  for (const auto& c : kCases) {
    // every slot of the ring has held a line of this statement (numbers of
    // one width: the same length)
    const uint64_t warm = gLogging.gCircularIndexSize + 1;

    for (uint64_t i = 0; i < warm; ++i) {
      c.statement(speaker, 100000 + static_cast<int>(i % 100000));
    }

    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB)) << c.name;
    const uint64_t before = c.ring >= 0 ? gLogging.gLogCircularIndex[c.ring] : 0;
    tAllocations = 0;
    tCounting = true;

    for (int i = 0; i < 200; ++i) {
      c.statement(speaker, 100000 + i);
    }

    tCounting = false;
    EXPECT_EQ(tAllocations, 0u) << c.name;

    if (c.ring >= 0) {
      EXPECT_EQ(gLogging.gLogCircularIndex[c.ring] - before, 200u) << c.name;
    }

    ASSERT_TRUE(WaitWriterIdle(*gLogging.LB)) << c.name;
  }
}

TEST_F(LogAllocTest, LogStillHandsTheWrittenLineBack)
{
  StderrToDevNull quiet;
  const std::string line =
    gLogging.log("fn", "/x/Source.cc", 7, kStaticLogId, gLogging.gZeroVid, "",
                 LOG_ERR, "msg=\"%s\"", "back");
  EXPECT_NE(line.find("func=fn "), std::string::npos) << line;
  EXPECT_NE(line.find("source=Source:7 "), std::string::npos) << line;
  const std::string tail = "msg=\"back\"";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

} // namespace
} // namespace kiv::common::test
