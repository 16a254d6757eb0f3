// Scheme choice of the two I/O object factories.
#include "fst/io/FileIoPlugin.hh"
#include "fst/io/FileIoPluginHelper.hh"
#include "tests/fst/filemd/TestLog.hh"

#include <gtest/gtest.h>

#include <memory>

using kiv::fst::FileIo;
using kiv::fst::FileIoPlugin;
using kiv::fst::FileIoPluginHelper;

namespace {

// Both factories are run over one table of paths, and the type name of each returned object is
// compared with the row's expectation. The factories agree on remote paths and on refusals but
// name local files differently, so a row holds one expected name for each. A null name means that
// the factory must return no object and log a warning. A new row is checked by both tests.
struct SchemeCase {
  const char* path;
  const char* nodeType;   // FileIoPlugin's choice, nullptr: refused
  const char* helperType; // FileIoPluginHelper's choice, nullptr: refused
};

const SchemeCase kCases[] = {
  {"root://host:1094//data/f", "XrdIo", "XrdIo"},
  {"root:x", "XrdIo", "XrdIo"},
  {"/data/fs1/0000/f", "LocalIo", "FsIo"},
  {"relative/path", "LocalIo", "FsIo"},
  // Only the beginning is tested: the TLS form of the scheme is local.
  {"roots://host//data/f", "LocalIo", "FsIo"},
  {"/data/root://x", "LocalIo", "FsIo"},
  {"http://host/f", nullptr, nullptr},
  {"https://host/f", nullptr, nullptr},
  {"s3://bucket/f", nullptr, nullptr},
  {"s3s://bucket/f", nullptr, nullptr},
};

} // namespace

TEST(FileIoPlugin, SchemeTable)
{
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    kiv::test::LogWatch log;
    std::unique_ptr<FileIo> io(FileIoPlugin::GetIoObject(c.path));
    if (c.nodeType) {
      ASSERT_TRUE(io);
      EXPECT_EQ(io->GetIoType(), c.nodeType);
      EXPECT_EQ(io->GetPath(), c.path);
      EXPECT_EQ(log.Count(LOG_WARNING, "ZEPIX"), 0u);
    } else {
      EXPECT_FALSE(io);
      EXPECT_TRUE(log.Has(LOG_WARNING,
                          "KIV has been compiled without ZEPIX support."))
        << log.Dump();
    }
  }
}

TEST(FileIoPluginHelper, SchemeTable)
{
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    kiv::test::LogWatch log;
    std::unique_ptr<FileIo> io(FileIoPluginHelper::GetIoObject(c.path));
    if (c.helperType) {
      ASSERT_TRUE(io);
      EXPECT_EQ(io->GetIoType(), c.helperType);
      EXPECT_EQ(io->GetPath(), c.path);
    } else {
      EXPECT_FALSE(io);
      // The helper's text has the msg="..." form and no full stop, so the two refusal messages are
      // not interchangeable.
      EXPECT_TRUE(log.Has(LOG_WARNING,
                          "msg=\"KIV has been compiled without ZEPIX "
                          "support\"")) << log.Dump();
    }
  }
}
