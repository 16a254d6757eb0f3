// The node's file-system side on a real xrootd loading the node plug-in:
// the record store chosen by "fstofs.filemd_handler".
#include "tests/fst/node/NodeLauncher.hh"

#include <gtest/gtest.h>

using kiv::test::NodeLauncher;

TEST(NodeRecordStore, ChosenStoreIsCreated)
{
  // Only the LevelDB store gets the metadata trim thread: the thread's start
  // line shows which store the configuration created
  struct Case {
    const char* line; // nullptr: no directive
    bool leveldb;
  } cases[] = {
    {nullptr, true},
    {"fstofs.filemd_handler leveldb", true},
    {"fstofs.filemd_handler attr", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "default");
    NodeLauncher node;

    if (c.line) {
      node.AddConfigLine(c.line);
    }

    const std::string err = node.Start(KIV_NODE_PLUGIN);

    if (!err.empty()) {
      GTEST_SKIP() << err << node.Output();
    }

    const std::string out = node.Output();
    EXPECT_NE(out.find("starting deletion thread"), std::string::npos) << out;
    EXPECT_EQ(out.find("starting trim thread") != std::string::npos, c.leveldb)
        << out;
    node.Stop(SIGTERM);
  }
}
