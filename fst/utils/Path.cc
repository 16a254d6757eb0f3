#include "fst/utils/Path.hh"

namespace kiv::common {

void Path::Init(const char* path)
{
  mPath.clear();
  mName.clear();
  mParent.clear();
  mSubPaths.clear();

  if (path == nullptr) {
    return;
  }

  const std::string in = path;
  const bool absolute = !in.empty() && in[0] == '/';
  std::vector<std::string> comps;
  size_t pos = 0;

  while (pos <= in.size()) {
    size_t end = in.find('/', pos);

    if (end == std::string::npos) {
      end = in.size();
    }

    std::string comp = in.substr(pos, end - pos);
    pos = end + 1;

    if (comp.empty() || comp == ".") {
      continue;
    }

    if (comp == "..") {
      if (!comps.empty() && comps.back() != "..") {
        comps.pop_back();
      } else if (!absolute) {
        comps.push_back(comp); // relative path above its start
      }

      continue;
    }

    comps.push_back(comp);
  }

  std::string prefix = absolute ? "/" : "";

  for (size_t i = 0; i < comps.size(); ++i) {
    if (i + 1 == comps.size()) {
      mName = comps[i];
      break;
    }

    if (!prefix.empty()) {
      mSubPaths.push_back(prefix);
    }

    prefix += comps[i];
    prefix += '/';
  }

  if (!prefix.empty()) {
    mSubPaths.push_back(prefix);
  }

  // "/" alone: one prefix "/" and no name
  if (comps.empty() && absolute) {
    mSubPaths.assign(1, "/");
  }

  mParent = prefix;
  mPath = prefix + mName;

  if (mPath.empty() && absolute) {
    mPath.assign(1, '/');
  }
}

} // namespace kiv::common
