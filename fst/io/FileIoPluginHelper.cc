/*
 * Selects remote or local access from a path's first characters alone, holding no state.
 */
#include "fst/io/FileIoPluginHelper.hh"
#include "common/Logging.hh"
#include "standin/libKivFstIo/FsIo.hh"
#include "standin/libKivFstIo/XrdIo.hh"

namespace kiv::fst {

FileIo* FileIoPluginHelper::GetIoObject(const std::string& path,
                                        XrdFstOfsFile*, const void*)
{
  auto starts = [&](const char* p) {
    // Position 0 is the only place tested, so "/data/root:x" counts as a local path.
    return path.rfind(p, 0) == 0;
  };

  if (starts("root:")) {
    return new XrdIo(path);
  }

  if (!starts("http:") && !starts("https:") && !starts("s3:") &&
      !starts("s3s:")) {
    return new FsIo(path);
  }

  kiv_static_warning("msg=\"KIV has been compiled without ZEPIX support\"");
  return nullptr;
}

} // namespace kiv::fst
