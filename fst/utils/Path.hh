#pragma once
//------------------------------------------------------------------------------
// Path normaliser and splitter: collapses repeated "/", drops a trailing "/"
// or "/.", resolves "/./" and "/../", and gives the parent directory, the last
// name and every ancestor prefix ("/", "/a/", "/a/b/" for "/a/b/c").
// Relative paths are kept as they are (only trailing "/" and "/." trimmed).
//------------------------------------------------------------------------------
#include <string>
#include <sys/types.h>
#include <vector>

namespace kiv::common {

class Path {
public:
  Path() = default;
  explicit Path(const char* path) { Init(path); }
  explicit Path(const std::string& path) { Init(path.c_str()); }

  //! Normalise path and fill every field (a null path counts as "")
  void Init(const char* path);

  //! Normalised full path
  const char* GetFullPath() const { return fullPath.c_str(); }
  const char* GetPath() const { return fullPath.c_str(); }
  //! Prefix up to and including the last "/" ("/" for a top-level name)
  const char* GetParentPath() const { return parentPath.c_str(); }
  //! Part after the last "/"
  const char* GetName() const { return lastPath.c_str(); }
  //! Number of ancestor prefixes
  size_t GetSubPathSize() const { return subPath.size(); }
  //! i-th ancestor prefix (shortest first), nullptr when out of range
  const char* GetSubPath(size_t i) const
  {
    return (i < subPath.size()) ? subPath[i].c_str() : nullptr;
  }

  //! Create the missing ancestor directories with mode; false when one
  //! could not be created (an existing entry that is not a directory, or a
  //! symbolic link in its place, counts as a failure)
  bool MakeParentPath(mode_t mode) const;

  std::string fullPath;
  std::string parentPath;
  std::string lastPath;
  std::string atomicPath;  //!< not set by Init
  std::string versionDir;  //!< not set by Init
  std::vector<std::string> subPath;
};

} // namespace kiv::common
