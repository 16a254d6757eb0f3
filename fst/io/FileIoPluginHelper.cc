#include "fst/io/FileIoPluginHelper.hh"
#include "common/Logging.hh"
#include "standin/libKivFstIo/FsIo.hh"

namespace kiv::fst {

FileIo* FileIoPluginHelper::GetIoObject(const std::string& path,
                                        XrdFstOfsFile*, const void*)
{
  auto starts = [&](const char* p) {
    return path.rfind(p, 0) == 0;
  };

  if (starts("root:")) {
    kiv_static_warning("msg=\"no remote IO plug-in available\" path=\"%s\"",
                       path.c_str());
    return nullptr;
  }

  if (starts("http:") || starts("https:") || starts("s3:") || starts("s3s:")) {
    kiv_static_warning("msg=\"no http/s3 IO plug-in available\" path=\"%s\"",
                       path.c_str());
    return nullptr;
  }

  return new FsIo(path);
}

} // namespace kiv::fst
