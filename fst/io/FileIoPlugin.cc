/*
 * Picks the I/O class from the scheme at the start of a path and returns a new object, keeping no
 * state between calls.
 */
#include "fst/io/FileIoPlugin.hh"

#include "common/Logging.hh"
#include "fst/io/LocalIo.hh"
#include "standin/libKivFstIo/XrdIo.hh"

namespace kiv::fst {

FileIo* FileIoPlugin::GetIoObject(const std::string& path, LocalIoOwner* file,
                                  const XrdSecEntity* client)
{
  auto starts = [&](const char* p) {
    // A search from position 0 backwards can match only at the start.
    return path.rfind(p, 0) == 0;
  };

  if (starts("root:")) {
    return new XrdIo(path);
  }

  if (!starts("http:") && !starts("https:") && !starts("s3:") &&
      !starts("s3s:")) {
    return new LocalIo(path, file, client);
  }

  kiv_static_warning("KIV has been compiled without ZEPIX support.");
  return nullptr;
}

} // namespace kiv::fst
