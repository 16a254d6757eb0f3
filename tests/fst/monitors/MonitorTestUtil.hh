#pragma once
// Scratch directories for the monitor tests. They live under the build tree
// (KIV_MONITOR_SCRATCH, an ext4 disk here), not under /tmp, which may be a
// tmpfs without direct I/O.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kiv::fst::test {

class ScratchDir {
public:
  ScratchDir()
  {
    std::filesystem::create_directories(KIV_MONITOR_SCRATCH);
    std::string tmpl = std::string(KIV_MONITOR_SCRATCH) + "/t.XXXXXX";
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path = tmpl;
  }

  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  //! Write text into name inside the directory; answers the full path
  std::string Write(const std::string& name, const std::string& text) const
  {
    const std::string full = path + "/" + name;
    std::ofstream out(full, std::ios::trunc);
    out << text;
    return full;
  }

  std::string path;
};

} // namespace kiv::fst::test
