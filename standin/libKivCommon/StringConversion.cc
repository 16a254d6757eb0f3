#include "standin/libKivCommon/StringConversion.hh"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kiv::common {

const char* StringConversion::LoadFileIntoString(const char* path,
    std::string& out)
{
  out.clear();

  if (path == nullptr) {
    return nullptr;
  }

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);

  if (fd < 0) {
    return nullptr;
  }

  std::string content;
  char buf[65536];

  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));

    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }

      ::close(fd);
      return nullptr; // unreadable (e.g. a directory): out stays empty
    }

    if (n == 0) {
      break;
    }

    content.append(buf, static_cast<size_t>(n));
  }

  ::close(fd);
  out = std::move(content);
  return out.c_str();
}

void StringConversion::Tokenize(const std::string& str,
                                std::vector<std::string>& tokens,
                                const std::string& delimiters)
{
  tokens.clear();
  std::string::size_type last = str.find_first_not_of(delimiters, 0);
  std::string::size_type pos = str.find_first_of(delimiters, last);

  while (pos != std::string::npos || last != std::string::npos) {
    tokens.push_back(str.substr(last, pos - last));
    last = str.find_first_not_of(delimiters, pos);
    pos = str.find_first_of(delimiters, last);
  }
}

} // namespace kiv::common
