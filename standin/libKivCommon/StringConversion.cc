/*
 * Independent helpers that read files and command output into strings, split text and parse sizes.
 * They share no state; the size parser reports its errors through errno, the others through their
 * results.
 */
#include "standin/libKivCommon/StringConversion.hh"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace kiv::common {

// An empty file still gives a non-null pointer, which tells it from a failure. The pointer belongs
// to out and is valid only until out changes.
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

  // Collected apart from out, so a read error halfway leaves no partial text there.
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

// With the default separators, "a=1;;;b=x=y;;;c" stores a as "1" and b as "x=y", and answers false
// because of "c".
bool StringConversion::GetKeyValueMap(const std::string& text,
                                      std::map<std::string, std::string>& map,
                                      const std::string& delimiter,
                                      const std::string& split)
{
  map.clear();

  if (delimiter.empty() || split.empty()) {
    return false;
  }

  bool ok = true;
  size_t start = 0;

  while (start <= text.size()) {
    size_t end = text.find(split, start);

    if (end == std::string::npos) {
      end = text.size();
    }

    const std::string piece = text.substr(start, end - start);

    if (!piece.empty()) {
      const size_t at = piece.find(delimiter);

      if (at == std::string::npos) {
        ok = false;
      } else {
        map[piece.substr(0, at)] = piece.substr(at + delimiter.size());
      }
    }

    start = end + split.size();
  }

  return ok;
}

void StringConversion::Tokenize(const std::string& str,
                                std::vector<std::string>& tokens,
                                const std::string& delimiters)
{
  tokens.clear();
  std::string::size_type last = str.find_first_not_of(delimiters, 0);
  std::string::size_type pos = str.find_first_of(delimiters, last);

  while (pos != std::string::npos || last != std::string::npos) {
    // For the last token pos is npos, and substr cuts the huge count at the end of the text.
    tokens.push_back(str.substr(last, pos - last));
    last = str.find_first_not_of(delimiters, pos);
    pos = str.find_first_of(delimiters, last);
  }
}

uint64_t StringConversion::GetDataSizeFromString(const std::string& text)
{
  // Reset so that a caller can tell a real 0 from a failed parse.
  errno = 0;

  if (text.empty()) {
    return 0;
  }

  size_t pos = 0;
  uint64_t value = 0;

  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    uint64_t digit = text[pos] - '0';

    // Tested before multiplying, because unsigned arithmetic would wrap silently.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      errno = ERANGE;
      return 0;
    }

    value = value * 10 + digit;
    ++pos;
  }

  if (pos == 0) {
    errno = EINVAL;
    return 0;
  }

  std::string unit = text.substr(pos);

  // The "B" goes first, so "GiB" and "Gi" take the same path. For "2GiB" the base is 1024 and "G"
  // at index 2 gives power 3, so the result is 2147483648.
  if (!unit.empty() && unit.back() == 'B') {
    unit.pop_back();
  }

  uint64_t base = 1000;

  if (unit.size() == 2 && unit[1] == 'i') {
    base = 1024;
    unit.pop_back();
  }

  int power = 0;

  if (unit.empty()) {
    if (base == 1024) {
      errno = EINVAL;
      return 0;
    }
  } else if (unit.size() == 1) {
    static const std::string units = "KMGTPE";
    char u = (unit[0] == 'k') ? 'K' : unit[0];
    size_t idx = units.find(u);

    if (idx == std::string::npos) {
      errno = EINVAL;
      return 0;
    }

    power = (int) idx + 1;
  } else {
    errno = EINVAL;
    return 0;
  }

  // Each step is checked: "16E" still fits, while "16Ei" would be 2^64 and ends in ERANGE at the
  // sixth step.
  for (int i = 0; i < power; ++i) {
    if (value > std::numeric_limits<uint64_t>::max() / base) {
      errno = ERANGE;
      return 0;
    }

    value *= base;
  }

  return value;
}

// The exit status is not looked at, so a failing command still yields whatever it printed.
std::string StringConversion::StringFromShellCmd(const char* cmd)
{
  std::string out;

  if (cmd == nullptr) {
    return out;
  }

  FILE* fp = ::popen(cmd, "r");

  if (fp == nullptr) {
    return out;
  }

  char buf[4096];
  size_t n;

  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
  }

  ::pclose(fp);
  return out;
}

} // namespace kiv::common
