// The labelled time stamps of an open: each step's duration since the one
// before it and the total from the first step to the last, in the compact
// form of the open's log line and in the pretty form.
#include "common/FixedText.hh"
#include "fst/Timing.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

using kiv::common::Timing;

namespace {

//! A chain with the main label and steps at the given microseconds
//! (all within second 1000)
std::unique_ptr<Timing> Chain(const std::vector<std::pair<const char*, long>>& steps)
{
  const struct timeval start {1000, 0};
  auto t = std::make_unique<Timing>("open", &start);

  for (const auto& [label, us] : steps) {
    t->Stamp(label);
    t->LastTime() = {1000 + us / 1000000, us % 1000000};
  }

  return t;
}

} // namespace

TEST(Timing, DumpOfStepsAndTotal)
{
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, long>> steps;
    std::string compact;
    std::string pretty;
  };
  const std::vector<Row> rows = {
    {"only the head", {}, "", ""},
    // the first step only starts the count: its own time is not shown
    {"one step", {{"begin", 500}}, "open=0.000ms",
     " #==== : open::total                0.000 ms\n"},
    {"three steps across a second",
     {{"begin", 250}, {"layout::open", 1750}, {"end", 1002250}},
     "layout::open=1.500ms end=1000.500ms open=1002.000ms",
     " #0001 : open::layout::open         1.500 ms\n"
     " #0002 : open::end                  1000.500 ms\n"
     " #==== : open::total                1002.000 ms\n"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto t = Chain(r.steps);
    EXPECT_EQ(t->Dump(false), r.compact);
    EXPECT_EQ(t->Dump(true), r.pretty);
  }
}

TEST(Timing, LongLabelsAreCutToTheLineBuffer)
{
  const std::string longTag(600, 'x');
  const struct timeval start {1000, 0};
  Timing t("open", &start);
  t.Stamp("begin");
  t.Stamp(longTag.c_str());
  const std::string out = t.Dump(false);
  // one 512-byte line (511 characters) for the step, then the total
  EXPECT_EQ(out.find(std::string(511, 'x')), 0u);
  EXPECT_EQ(out.find(std::string(512, 'x')), std::string::npos);
  EXPECT_EQ(out.substr(511).rfind("open=", 0), 0u) << out.substr(511);
}

// The decimals of the report line and the timing lines: the text printf's
// "%.<n>f" gives, for every kind of value
TEST(FixedText, SameTextAsPrintf)
{
  std::vector<double> values = {
    0.0, -0.0, 0.125, 2.675, 1.0005, 0.0015, 0.0005, 1e-320, -1e-5,
    123456.789, 1e300, -1.7976931348623157e308,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(42);

  for (int i = 0; i < 20000; ++i) {
    // durations as the timing code makes them: microseconds / 1000 in float
    values.push_back(static_cast<float>(rng() % 100000000) / 1000.0f);
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11),
                                static_cast<int>(rng() % 80) - 70));
  }

  for (double v : values) {
    for (int precision : {2, 3}) {
      char expect[400];
      snprintf(expect, sizeof(expect), "%.*f", precision, v);
      EXPECT_STREQ(kiv::common::FixedText(v, precision).c_str(), expect)
          << "precision " << precision;
    }
  }
}
