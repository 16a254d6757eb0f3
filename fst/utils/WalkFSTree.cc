/*
 * Walks directory trees with fts and passes the path of each regular, non-hidden file to a
 * callback; WalkFSTree is that walk with checksum-map names filtered out. Failure to open or close
 * the walk is reported through ec. TransformAttr stands apart and rewrites one attribute of one
 * file.
 */
#include "fst/utils/WalkFSTree.hh"
#include "common/Logging.hh"
#include "standin/libKivFstIo/FsIo.hh"

#include <fts.h>

#include <cerrno>
#include <cstring>

namespace kiv::fst {

void WalkDirTree(const std::vector<std::string>& paths,
                 const std::function<bool(std::string_view)>& exclude_fn,
                 const std::function<void(const char*)>& path_op,
                 std::error_code& ec)
{
  ec.clear();
  std::vector<char*> argv;

  for (const auto& p : paths) {
    argv.push_back(const_cast<char*>(p.c_str()));
  }

  argv.push_back(nullptr);
  // FTS_NOCHDIR leaves the process's working directory alone, so relative paths still resolve in
  // the callbacks; FTS_PHYSICAL reports symbolic links as themselves, so they fail the FTS_F test
  // below.
  FTS* tree = fts_open(argv.data(), FTS_NOCHDIR | FTS_PHYSICAL, nullptr);

  if (tree == nullptr) {
    // Saved first, as logging may change errno.
    const int err = errno;
    kiv_static_err("msg=\"fts_open failed\" errno=%d", err);
    ec.assign(err, std::generic_category());
    return;
  }

  FTSENT* node;

  while ((node = fts_read(tree)) != nullptr) {
    // Level 0 is a path the caller named: a root "/.data" is still walked.
    if (node->fts_level > 0 && node->fts_name[0] == '.') {
      // hidden entries (orphans, transactions, markers) and their subtrees
      fts_set(tree, node, FTS_SKIP);
      continue;
    }

    if (node->fts_info == FTS_F) {
      if (exclude_fn && exclude_fn(node->fts_path)) {
        continue;
      }

      path_op(node->fts_path);
    }
  }

  if (fts_close(tree) != 0) {
    const int err = errno;
    kiv_static_err("msg=\"fts_close failed\" errno=%d", err);
    ec.assign(err, std::generic_category());
    return;
  }

  ec.clear();
}

void WalkFSTree(const std::string& path,
                const std::function<void(const char*)>& op,
                std::error_code& ec)
{
  auto is_xsmap = [](std::string_view p) {
    // The size test comes first: for "map", size() - 5 would wrap and substr throw.
    return p.size() >= 5 && p.substr(p.size() - 5) == "xsmap";
  };
  WalkDirTree({path}, is_xsmap, op, ec);
}

bool TransformAttr(const std::string& path, const char* attrName,
                   const std::function<std::string(const std::string&)>& f)
{
  FsIo io(path);
  std::string value;

  if (io.attrGet(attrName, value) != 0) {
    kiv_static_err("msg=\"Failed to retrieve filemd attr at\" path=%s",
                   path.c_str());
    return false;
  }

  // f runs only after a successful read.
  if (io.attrSet(attrName, f(value)) != 0) {
    kiv_static_err("msg=\"Failed to set filemd attr at\" path=%s", path.c_str());
    return false;
  }

  return true;
}

} // namespace kiv::fst
