#pragma once
//------------------------------------------------------------------------------
// Walks over the data files of a file-system tree and rewrites of one
// extended attribute.
//------------------------------------------------------------------------------
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::fst {

//! Physical walk (fts, no chdir, symlinks not followed) over the trees under
//! paths. Entries below a root whose name begins with "." are skipped with
//! everything under them; regular files for which exclude_fn answers true
//! are skipped; every other regular file is handed to path_op with its full
//! path. ec is set to errno (generic category) when the walk cannot be
//! opened or closed, else cleared.
void WalkDirTree(const std::vector<std::string>& paths,
                 const std::function<bool(std::string_view)>& exclude_fn,
                 const std::function<void(const char*)>& path_op,
                 std::error_code& ec);

//! WalkDirTree over the single root path, skipping block-checksum side
//! files (paths ending in "xsmap").
void WalkFSTree(const std::string& path,
                const std::function<void(const char*)>& op,
                std::error_code& ec);

//! Read the attribute attrName of path, replace its value by f(value) and
//! write it back. False (static error line) when reading or writing fails.
bool TransformAttr(const std::string& path, const char* attrName,
                   const std::function<std::string(const std::string&)>& f);

} // namespace kiv::fst
