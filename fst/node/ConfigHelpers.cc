/*
 * Reads a password file after checking its type and mode, and accepts a geotag only in its exact
 * canonical form. Both report a refusal through their result, false or an empty string, and keep
 * no state.
 */
#include "fst/node/ConfigHelpers.hh"

#include "common/Logging.hh"
#include "fst/utils/StringTokenizer.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kiv::common {

bool PasswordHandler::readPasswordFile(const std::string& path,
                                       std::string& contents)
{
  // O_NOFOLLOW: a symbolic link in place of the password file is refused
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // From here the stream owns the descriptor, and fclose closes both. Only when fdopen fails is a
  // separate close needed.
  FILE* in = (fd >= 0) ? fdopen(fd, "rb") : nullptr;

  if (in == nullptr) {
    if (fd >= 0) {
      ::close(fd);
    }

    kiv_static_crit("Could not read pasword file: %s", path.c_str());
    return false;
  }

  struct stat buf;

  // Examines the opened file and not the path, so the file checked is the very one that is read.
  if (fstat(fileno(in), &buf) != 0) {
    fclose(in);
    kiv_static_crit("Could not fstat %s after opening (should never happen?!)",
                    path.c_str());
    return false;
  }

  // The comparison is exact, so even 0600 is refused.
  if (!S_ISREG(buf.st_mode) || (buf.st_mode & 0777) != 0400) {
    kiv_static_crit("Refusing to read %s, bad file permissions, should be "
                    "0400.", path.c_str());
    fclose(in);
    return false;
  }

  std::string out;
  char block[1024];
  size_t n;

  do {
    n = fread(block, 1, sizeof(block), in);
    // A short block ends the loop, so a file of exactly 1024 bytes takes a second read that
    // returns 0.
    out.append(block, n);
  } while (n == sizeof(block));

  // Must be asked before fclose. It tells the end of the file from a read error; in the latter
  // case contents holds the partial text although the result is false.
  const bool at_end = feof(in);
  fclose(in);
  contents = out;
  rightTrimWhitespace(contents);
  return at_end;
}

void PasswordHandler::rightTrimWhitespace(std::string& text)
{
  const size_t last = text.find_last_not_of(" \t\n\r\f\v");
  // With nothing but white space the whole text is erased.
  text.erase(last == std::string::npos ? 0 : last + 1);
}

std::string SanitizeGeoTag(const std::string& geotag)
{
  if (geotag.empty()) {
    return "";
  }

  auto pieces = StringTokenizer::split(geotag, ':');

  for (const auto& piece : pieces) {
    if (piece.size() > 8) {
      kiv_static_err("msg=\"token in geotag longer than 8 chars\" "
                     "geotag=\"%s\"", geotag.c_str());
      return "";
    }
  }

  if (pieces.empty()) {
    kiv_static_err("%s", "msg=\"empty geotag\"");
    return "";
  }

  std::string joined;

  for (const auto& piece : pieces) {
    if (!joined.empty()) {
      joined += "::";
    }

    joined += piece;
  }

  // Joining the pieces again and comparing exposes wrong separators: "a:b" is rebuilt as "a::b",
  // differs from the input and is refused.
  return (joined == geotag) ? geotag : "";
}

} // namespace kiv::common
