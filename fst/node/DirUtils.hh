#pragma once
//------------------------------------------------------------------------------
// Directory preparation done in-process (no shell text, so any path works):
// create a directory with its parents, change the owner of a tree without
// following symbolic links.
//------------------------------------------------------------------------------
#include <string>
#include <sys/types.h>

namespace kiv::fst {

//! Create path and its missing parents (mode for new ones); 0 or an errno.
//! An existing non-directory (or a symbolic link) in the way is ENOTDIR.
int MakeDirs(const std::string& path, mode_t mode);

//! Change the owner of path and everything below it; symbolic links are
//! changed themselves, never followed. gid (gid_t) -1 keeps the group.
//! 0 or the first errno met (the walk goes on after a failure).
int ChownTree(const std::string& path, uid_t uid, gid_t gid);

//! uid and gid of a named account; false when the account is unknown
bool LookupAccount(const char* name, uid_t& uid, gid_t& gid);

} // namespace kiv::fst
