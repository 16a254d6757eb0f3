#pragma once
//------------------------------------------------------------------------------
// Scratch directories for the file-system tests (on the build tree's disk:
// ext4 with user attributes, never tmpfs) and small fake tools.
//------------------------------------------------------------------------------
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::test {

//! A new empty directory under the test scratch directory
inline std::string FreshTestDir(const std::string& tag)
{
  std::string base = KIV_FSNODE_TEST_DIR;
  std::filesystem::create_directories(base);
  std::string tmpl = base + "/" + tag + ".XXXXXX";
  char* made = mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

//! An executable shell script at path with body
inline void WriteTool(const std::string& path, const std::string& body)
{
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  chmod(path.c_str(), 0755);
}

} // namespace kiv::test
