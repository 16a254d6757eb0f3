#pragma once
// Test helper: a unique temporary directory on a file system with user
// extended attributes (tests skip when none is found).
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::test {

//! Make a unique directory that supports user xattrs; "" when none found
inline std::string MakeXattrDir(const std::string& tag)
{
  std::vector<std::string> bases;

  if (const char* t = getenv("TMPDIR")) {
    bases.push_back(t);
  }

  bases.push_back("/var/tmp");
  bases.push_back("/tmp");
  bases.push_back(std::filesystem::current_path().string());

  for (const auto& base : bases) {
    std::string tmpl = base + "/" + tag + "_XXXXXX";

    if (mkdtemp(tmpl.data()) == nullptr) {
      continue;
    }

    const std::string probe = tmpl + "/.probe";
    {
      std::ofstream o(probe);
    }

    if (setxattr(probe.c_str(), "user.kiv.probe", "1", 1, 0) == 0) {
      std::filesystem::remove(probe);
      return tmpl;
    }

    std::filesystem::remove_all(tmpl);
  }

  return std::string();
}

} // namespace kiv::test
