#pragma once
//------------------------------------------------------------------------------
// Path handlers: map (file id, file-system id) to the data file's path and a
// file-system id to its mount path.
//------------------------------------------------------------------------------
#include "fst/utils/FileId.hh"

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::fst {

class XrdFstOfs;

class FSPathHandler {
public:
  //! Mount path of the file system fsid
  virtual std::string GetFSPath(uint32_t fsid) = 0;

  //! Path of the data file of fid on file system fsid
  virtual std::string GetPath(uint64_t fid, uint32_t fsid);

  virtual ~FSPathHandler() = default;

  //! File-system id read from "<path>/.kivfsid"; 0 when missing or not a
  //! decimal 32-bit number (after a critical log line).
  //! @param at_root when true, the first component of path is the directory
  static uint32_t GetFsid(std::string_view path, bool at_root = false);
};

//! One fixed mount path for every file system (the metadata tool)
class FixedFSPathHandler : public FSPathHandler {
public:
  explicit FixedFSPathHandler(std::string_view path) : fs_path(path) {}

  std::string GetFSPath(uint32_t) override { return fs_path; }

private:
  std::string fs_path;
};

//! Mount paths as the storage service of the node knows them
class XrdOfsPathHandler : public FSPathHandler {
public:
  explicit XrdOfsPathHandler(const XrdFstOfs* ofs) : mOFS(ofs) {}

  std::string GetFSPath(uint32_t fsid) override;

private:
  const XrdFstOfs* mOFS;
};

} // namespace kiv::fst
