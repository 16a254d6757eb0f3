// Files that a test's server loads or runs (plug-ins, service libraries,
// scripts) are copied into that server's own scratch directory before it
// starts.
//
// Why: the servers the tests start as root drop to another user ("xrootd -R
// bin" runs as uid 2). That user may not be able to reach the checkout or the
// build folder at all: a clone in root's home (/root, mode 0700) is the
// common case. The scratch directory is made for the server and readable by
// it, so a copy there loads wherever the tree lies.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testpeers {

//! Copy src into dir under its own name (or as name), readable and runnable
//! by every user. Returns the copy's path, or "" with the reason in why.
inline std::string CopyForServer(const std::string& src, const std::string& dir,
                                 std::string* why = nullptr,
                                 const std::string& name = "")
{
  namespace fs = std::filesystem;
  const std::string copy =
    dir + "/" + (name.empty() ? fs::path(src).filename().string() : name);
  std::error_code ec;
  fs::copy_file(src, copy, fs::copy_options::overwrite_existing, ec);

  if (ec) {
    if (why) {
      *why = "cannot copy " + src + " into " + dir + ": " + ec.message();
    }

    return "";
  }

  chmod(copy.c_str(), 0755);
  return copy;
}

//! An xrootd plug-in named in a configuration as "<dir>/libX.so": xrootd
//! first loads "libX-5.so" beside the configured name and falls back to
//! "libX.so". Whichever of the two the build made is copied into dir; the
//! return value is the name to configure ("<dir>/libX.so"), or "" with why.
inline std::string PluginForServer(const std::string& configured,
                                   const std::string& dir,
                                   std::string* why = nullptr)
{
  namespace fs = std::filesystem;
  const fs::path path(configured);
  const std::string stem = path.stem().string();
  const std::string versioned =
    (path.parent_path() / (stem + "-5.so")).string();
  bool copied = false;

  for (const std::string& built : {versioned, configured}) {
    std::error_code ec;

    if (fs::exists(built, ec)) {
      if (CopyForServer(built, dir, why).empty()) {
        return "";
      }

      copied = true;
    }
  }

  if (!copied) {
    if (why) {
      *why = "plug-in not built: " + configured + " (nor " + versioned + ")";
    }

    return "";
  }

  return dir + "/" + path.filename().string();
}

} // namespace testpeers
