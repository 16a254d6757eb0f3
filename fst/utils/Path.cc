#include "fst/utils/Path.hh"

#include <cerrno>
#include <sys/stat.h>

#include <string_view>

namespace kiv::common {

namespace {

//! Replace, in one pass, every occurrence of pattern by its first keep
//! characters, also those that a replacement forms with what precedes it:
//! the same result as replacing the leftmost occurrence again and again,
//! in time linear in the length (a path comes from the client)
void CollapseAll(std::string& text, std::string_view pattern, size_t keep)
{
  size_t out = 0;

  for (size_t in = 0; in < text.size(); ++in) {
    text[out++] = text[in];

    if (out >= pattern.size() &&
        std::string_view(text.data() + out - pattern.size(), pattern.size()) ==
          pattern) {
      out -= pattern.size() - keep;
    }
  }

  text.resize(out);
}

//! Resolve every "/../" of an absolute path in one pass: "/<name>/../"
//! becomes "/", a leading "/../" becomes "/" (also those that a step forms
//! with what precedes it)
void DropParentSteps(std::string& path)
{
  size_t out = 0;

  for (size_t in = 0; in < path.size(); ++in) {
    path[out++] = path[in];

    if (out >= 4 && path.compare(out - 4, 4, "/../") == 0) {
      // the previous "/" before the step (the path begins with one)
      const size_t slash = (out == 4) ? 0 : path.rfind('/', out - 5);
      out = (slash == std::string::npos) ? 1 : slash + 1;
    }
  }

  path.resize(out);
}

} // namespace

void Path::Init(const char* path)
{
  fullPath = path ? path : "";
  parentPath = "/";
  lastPath.clear();
  subPath.clear();

  CollapseAll(fullPath, "//", 1);

  if (fullPath == "/" || fullPath == "/." || fullPath == "/.." ||
      fullPath == "/./" || fullPath == "/../") {
    fullPath = "/";
    return;
  }

  auto ends_with = [this](const char* tail) {
    const std::string t = tail;
    return fullPath.size() >= t.size() &&
           fullPath.compare(fullPath.size() - t.size(), t.size(), t) == 0;
  };

  if (ends_with("/")) {
    fullPath.pop_back();
  }

  if (ends_with("/.")) {
    fullPath.erase(fullPath.size() - 2);
  }

  if (ends_with("/..")) {
    fullPath += "/";
  }

  if (fullPath.empty() || fullPath[0] != '/') {
    lastPath = fullPath;
    return;
  }

  CollapseAll(fullPath, "/./", 1);

  DropParentSteps(fullPath);

  if (fullPath.empty()) {
    fullPath = "/";
  }

  size_t last = 0;

  for (size_t i = 0; i < fullPath.size(); ++i) {
    if (fullPath[i] == '/') {
      subPath.push_back(fullPath.substr(0, i + 1));
      last = i;
    }
  }

  parentPath = fullPath.substr(0, last + 1);
  lastPath = fullPath.substr(last + 1);
}

bool Path::MakeParentPath(mode_t mode) const
{
  for (const auto& dir : subPath) {
    struct stat buf;

    if (::lstat(dir.c_str(), &buf) == 0) {
      if (!S_ISDIR(buf.st_mode)) {
        return false;
      }

      continue;
    }

    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
      return false;
    }
  }

  return true;
}

} // namespace kiv::common
