#include "fst/utils/Path.hh"

#include <cerrno>
#include <sys/stat.h>

namespace kiv::common {

void Path::Init(const char* path)
{
  fullPath = path ? path : "";
  parentPath = "/";
  lastPath.clear();
  subPath.clear();

  size_t pos;

  while ((pos = fullPath.find("//")) != std::string::npos) {
    fullPath.erase(pos, 1);
  }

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

  while ((pos = fullPath.find("/./")) != std::string::npos) {
    fullPath.erase(pos, 2);
  }

  while ((pos = fullPath.find("/../")) != std::string::npos) {
    if (pos == 0) {
      fullPath.erase(0, 3);
      continue;
    }

    size_t slash = fullPath.rfind('/', pos - 1);

    if (slash == std::string::npos) {
      fullPath = "/";
      break;
    }

    // drop "/../" and the name between the previous "/" and it
    fullPath.erase(slash + 1, pos - slash - 1 + 4);
  }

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
