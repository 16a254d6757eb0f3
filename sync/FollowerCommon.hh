#pragma once
// Pieces shared by file-follower and dir-follower: the command line, the
// logging set-up, the copy window arithmetic and the remote path of a
// destination URL.
#include <cstdint>
#include <string>

namespace kiv::sync {

//! Largest amount read from the source and sent by one write.
inline constexpr int64_t kCopyWindow = 4194304;
//! Alignment of the source mapping's start.
inline constexpr int64_t kMapAlign = 65536;

//! What both followers take from the command line.
struct FollowerArgs {
  std::string source;
  std::string destination;
  bool debug = false;
};

//! Parse "<src> <dst> [--debug|-d]". Returns false when fewer than two
//! arguments are given (the caller prints its usage line and exits with -1).
//! The third word counts only when exactly three arguments are given.
bool ParseFollowerArgs(int argc, const char* const* argv, FollowerArgs& out);

//! Set the logging unit and the priority: notice (5), or debug (7) when
//! asked for.
void SetupFollowerLogging(const char* unit, bool debug);

//! One window of a copy: `amount` bytes (at most kCopyWindow) read from the
//! source at `offset`. `mapOffset` (the offset rounded down to kMapAlign),
//! `module` and `mapSize` = module + amount describe the aligned range that
//! holds the window; the debug log of file-follower reports them.
struct CopyWindow {
  int64_t offset = 0;
  int64_t amount = 0;
  int64_t module = 0;
  int64_t mapOffset = 0;
  int64_t mapSize = 0;
};

//! Plan the window of a copy of `amount` bytes starting at `offset`.
CopyWindow PlanCopyWindow(int64_t offset, int64_t amount);

//! The remote path of a destination URL such as "root://host:port//a/b":
//! the text from the second "//" on, without its first "/" ("/a/b").
//! Returns false when the URL has no second "//" after the protocol's.
bool RemotePathOfDestination(const std::string& destination, std::string& path);

//! The URL as it may appear in a log line: a password in the user part
//! ("root://user:secret@host//p") and the values of opaque parameters that
//! carry credentials ("authz", "token", "pass", "secret", "cap", "sss" in
//! their name, e.g. "?authz=...") are replaced by "<masked:N>" (N = length).
std::string MaskedUrl(const std::string& url);

//! True when the port of a destination URL ("root://host:port//path", also
//! with "user@" or an "[ipv6]" host) is acceptable: no port given, or a port
//! written in decimal digits only whose value lies in 1..65535. The XRootD
//! client itself reads "70000" as port 4464 and "0x10" as 16, so a typing
//! error would reach another service.
bool DestinationPortValid(const std::string& url);

//! True when a directory entry's name cannot be used in a remote URL: a "?"
//! (the XRootD client cuts the path there and reads the rest as opaque
//! options), a "#", or a control character (bytes below 0x20 and 0x7f).
bool IllegalEntryName(const char* name);

//! `text` with every control character shown as "\xNN", so that a name can
//! be logged without breaking or forging log lines.
std::string PrintableName(const std::string& text);

//! Read `length` bytes of `fd` from `offset` into `buffer` with pread,
//! continuing after partial reads. Returns the number of bytes read, which
//! is less than `length` only when the file ended first (it shrank), or -1
//! (errno set) when a read failed.
int64_t ReadSource(int fd, char* buffer, int64_t length, int64_t offset);

} // namespace kiv::sync
