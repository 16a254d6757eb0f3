#pragma once
// Helpers of the storage-node tests: a temporary directory removed at the end.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv::test {

class TempDir {
public:
  explicit TempDir(const char* base = "/tmp")
  {
    std::string tmpl = std::string(base) + "/kiv_node.XXXXXX";

    if (mkdtemp(tmpl.data())) {
      mPath = tmpl;
    }
  }

  ~TempDir()
  {
    std::error_code ec;

    if (!mPath.empty()) {
      std::filesystem::remove_all(mPath, ec);
    }
  }

  const std::string& path() const { return mPath; }

private:
  std::string mPath;
};

} // namespace kiv::test
