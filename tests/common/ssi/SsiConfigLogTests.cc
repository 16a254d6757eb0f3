/*
 * Checks how Config splits, stores and converts option values, and how Log turns level names into
 * a bit mask and bytes into a hex dump. Log keeps its mask and sink as static state, so the log
 * test sets them itself before each check.
 */
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbConfig.hh"
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.hh"

#include <gtest/gtest.h>
#include <stdexcept>

using XrdSsiPb::Config;
using XrdSsiPb::Log;

TEST(SsiConfig, SetSplitsWordsAndIgnoresEmpty)
{
  Config c;
  c.set("log", "  warning   protobuf ");
  EXPECT_EQ(c.getOptionList("log"), (std::vector<std::string>{"warning", "protobuf"}));
  // A value of blanks only does not replace the old one, so the two words stay.
  c.set("log", "   ");
  EXPECT_EQ(c.getOptionList("log").size(), 2u);
  c.set("", "x");
  EXPECT_TRUE(c.getOptionList("").empty());
  EXPECT_EQ(c.getOptionValueStr("missing"), std::make_pair(false, std::string()));
  EXPECT_EQ(c.getOptionValueStr("log"), std::make_pair(true, std::string("warning")));
}

TEST(SsiConfig, BooleanValues)
{
  struct { const char* v; bool ok; bool val; } cases[] = {
    {"TRUE", true, true}, {"true", true, true}, {"False", true, false},
    {"yes", false, false}, {"1", false, false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.set("log.hiRes", c.v);
    if (c.ok) {
      EXPECT_EQ(cfg.getOptionValueBool("log.hiRes"), std::make_pair(true, c.val)) << c.v;
    } else {
      try {
        cfg.getOptionValueBool("log.hiRes");
        ADD_FAILURE() << c.v;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("\"") + c.v + "\" cannot be converted to Boolean type");
      }
    }
  }
  Config empty;
  EXPECT_EQ(empty.getOptionValueBool("x"), std::make_pair(false, false));
}

TEST(SsiLog, LevelNamesBuildTheMaskAndUnknownNamesAreReported)
{
  std::vector<std::string> lines;
  Log::SetSink([&](const std::string&, const std::string& t) { lines.push_back(t); });
  Log::SetMask(0x3); // framework bits survive
  Log::SetLogLevel({"warning", "verbose", "protobuf"});
  // The two known words give bits 16, 17 and 20, and the low bits 0x3 stay, making 0x130003;
  // "verbose" adds no bit.
  EXPECT_EQ(Log::GetMask(), 0x3u | (1u << 16) | (1u << 17) | (1u << 20));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Ignoring unknown option verbose");

  Log::SetMask(0xdead0000u);
  Log::SetLogLevel({"all"});
  // The old high bits of 0xdead0000 are replaced, not merged: only bits 16 to 21 are left.
  EXPECT_EQ(Log::GetMask(), 0x3f0000u);
  Log::SetMask(0);
  Log::SetLogLevel({"none"});
  EXPECT_EQ(Log::GetMask(), 0u);
  // The sink refers to the local lines, so it must be removed before the test returns.
  Log::SetSink(nullptr);
}

TEST(SsiLog, HexDumpBreaksEveryFortyBytes)
{
  std::string b(80, '\x0a');
  std::string d = Log::HexDump(b.data(), b.size());
  std::string line;
  // Every byte takes three characters including its trailing space. The newline stands only
  // between rows, so 80 bytes give two rows and one newline.
  for (int i = 0; i < 40; ++i) line += "0a ";
  EXPECT_EQ(d, line + "\n" + line);
  EXPECT_EQ(Log::HexDump("\xff\x01", 2), "ff 01 ");
}
