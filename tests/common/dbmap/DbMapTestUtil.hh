#pragma once
// Small helpers of the DbMap tests: a unique temporary directory per test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::test {

class TempDir {
public:
  TempDir()
  {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") +
                       "/kiv_dbmap_test_XXXXXX";
    char* p = mkdtemp(tmpl.data());
    mPath = p ? p : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string sub(const std::string& name) const { return mPath + "/" + name; }

private:
  std::string mPath;
};

//! Overwrite every MANIFEST file of a closed LevelDB database with garbage:
//! the next open reports corruption.
inline void CorruptManifest(const std::string& dbdir)
{
  for (const auto& e : std::filesystem::directory_iterator(dbdir)) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
      std::ofstream f(e.path(), std::ios::trunc);
      f << "this is not a descriptor of any database";
    }
  }
}

} // namespace kiv::test
