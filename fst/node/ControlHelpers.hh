#pragma once
//------------------------------------------------------------------------------
// Small pieces of the node's control channel that do not need a running
// node: reply forms, value formatting, number parsing, path checks, the
// text of the consistency report and the recent-log collection.
//------------------------------------------------------------------------------
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class XrdOucErrInfo;
class XrdOucBuffPool;

namespace kiv::fst::control {

//! Text reply: code = length + 1, message = text; returns SFS_DATA
int TextReply(XrdOucErrInfo& err, const std::string& text);
//! Error reply: code = errc, message = text; returns SFS_ERROR
int ErrorReply(XrdOucErrInfo& err, int errc, const std::string& text);
//! Buffer reply from pool (size: the length + 1 rounded up to a power of
//! two, at least 1024); false when the pool has no such buffer
bool BufferReply(XrdOucErrInfo& err, XrdOucBuffPool& pool,
                 const std::string& text, int& rc);
//! Length + 1 rounded up to a power of two, at least 1024
uint64_t ReplyBufferSize(uint64_t length);

//! Attribute value as answered by "getxattr": the checksum attribute as
//! lower-case hex (4 bytes printed last byte first), others as text up to a
//! NUL
std::string XattrReplyText(const std::string& key, const std::string& value);

//! Whole text is an unsigned decimal number that fits 64 bits
bool ParseDecimalWhole(const std::string& text, uint64_t& out);
//! Leading unsigned number in base (strtoull rules); 0 when none
uint64_t ParseLeading(const std::string& text, int base);

//! True when protocol names an sss-authenticated client
bool IsSssProtocol(const char* prot);

//! True when path is a plain absolute path (no "." or ".." components, no
//! empty text) lying strictly below the storage path prefix
bool PathUnderPrefix(const std::string& path, const std::string& prefix);

//! Log mask of a priority level: the lowest (level + 1) bits, the shift
//! taken modulo 32 (silent 65535 gives 0)
int LogMaskForLevel(int level);

//! One file system's part of the consistency report
struct FsckSource {
  uint32_t fsid {0};
  std::map<std::string, std::set<uint64_t>> sets;
};

//! Consistency report lines "<set>@<fsid>:<%08llx>...\n", ids for which
//! is_open(fsid, fid) is true left out. When limit > 0, a file system stops
//! after the line that made the text reach limit (warned is set then).
std::string FsckText(const std::vector<FsckSource>& sources,
                     const std::function<bool(uint32_t, uint64_t)>& is_open,
                     size_t limit, bool& warned);

//! Consistency report cut into message bodies: a body is closed with "\n"
//! once it exceeds max_len, the current line then goes on in the next body
//! under its head
std::vector<std::string>
FsckMessages(const std::vector<FsckSource>& sources,
             const std::function<bool(uint32_t, uint64_t)>& is_open,
             size_t max_len);

//! Recent log lines of priorities 0..max_prio, at most lines per priority,
//! newest first, containing filter; chunk (when set) receives the text
//! whenever it exceeds chunk_len and collection restarts empty
std::string RecentLogLines(int max_prio, int lines, const std::string& filter,
                           size_t chunk_len = 0,
                           const std::function<void(const std::string&)>&
                           chunk = nullptr);

} // namespace kiv::fst::control
