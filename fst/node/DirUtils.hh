#pragma once
//------------------------------------------------------------------------------
// Directory preparation done in-process (no shell text, so any path works):
// create a directory with its parents, change the owner of a tree without
// following symbolic links, open a path below a root without passing
// through a symbolic link.
//------------------------------------------------------------------------------
#include <string>
#include <sys/types.h>
#include <vector>

namespace kiv::fst {

//! Create path and its missing parents (mode for new ones); 0 or an errno.
//! An existing non-directory (or a symbolic link) in the way is ENOTDIR.
int MakeDirs(const std::string& path, mode_t mode);

//! Change the owner of path and everything below it; symbolic links are
//! changed themselves, never followed. gid (gid_t) -1 keeps the group.
//! 0 or the first errno met (the walk goes on after a failure).
int ChownTree(const std::string& path, uid_t uid, gid_t gid);

//! Open path for inspection only (O_PATH) without following any symbolic
//! link below root. root is opened as it stands; every further component is
//! opened relative to the directory before it with O_NOFOLLOW, so a
//! directory swapped for a link between two steps is never passed through.
//! path must be root itself or lie below it, without "." or ".." components.
//! The descriptor (the caller closes it), or -1 with errno: EPERM when path
//! is not below root, ELOOP when a component is a symbolic link, ENOTDIR,
//! ENOENT, EACCES as the walk met them.
int OpenBeneath(const std::string& root, const std::string& path);

//! OpenBeneath below the longest of the local roots ("/..." paths) that
//! holds path lexically; -1 with errno EPERM when none does
int OpenBeneathAny(const std::vector<std::string>& roots,
                   const std::string& path);

//! uid and gid of a named account; false when the account is unknown
bool LookupAccount(const char* name, uid_t& uid, gid_t& gid);

} // namespace kiv::fst
