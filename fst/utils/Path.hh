#pragma once
//------------------------------------------------------------------------------
// Path splitter: normalises a path (repeated "/" collapsed, trailing "/"
// dropped, "/./" and "/../" resolved) and gives its last component and its
// leading directory prefixes ("/", "/a/", "/a/b/" for "/a/b/c").
//------------------------------------------------------------------------------
#include <string>
#include <vector>

namespace kiv::common {

class Path {
public:
  Path() = default;
  explicit Path(const char* path) { Init(path); }

  void Init(const char* path);

  //! Normalised full path
  const char* GetPath() const { return mPath.c_str(); }
  //! Last component ("" for "/")
  const char* GetName() const { return mName.c_str(); }
  //! Number of directory prefixes
  size_t GetSubPathSize() const { return mSubPaths.size(); }
  //! i-th directory prefix with trailing "/", nullptr when out of range
  const char* GetSubPath(size_t i) const
  {
    return (i < mSubPaths.size()) ? mSubPaths[i].c_str() : nullptr;
  }
  //! Directory part of the path with trailing "/" ("" when none)
  const char* GetParentPath() const { return mParent.c_str(); }

private:
  std::string mPath;
  std::string mName;
  std::string mParent;
  std::vector<std::string> mSubPaths;
};

} // namespace kiv::common
