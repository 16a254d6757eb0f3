#pragma once
//------------------------------------------------------------------------------
// Level filter and message formatting of the scalable-service client log.
// The mask keeps the framework's own bits (low 16) and adds this client's
// levels above them.
//------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace XrdSsiPb {

class Log {
public:
  enum LogLevel : uint32_t {
    NONE = 0,
    XRD_LOGIN = 1u << 0,
    XRD_DISC = 1u << 1,
    RESERVED_03 = 1u << 2,
    RESERVED_04 = 1u << 3,
    RESERVED_05 = 1u << 4,
    RESERVED_06 = 1u << 5,
    RESERVED_07 = 1u << 6,
    RESERVED_08 = 1u << 7,
    ERROR = 1u << 16,
    WARNING = 1u << 17,
    INFO = 1u << 18,
    DEBUG = 1u << 19,
    PROTOBUF = 1u << 20,
    PROTORAW = 1u << 21
  };

  //! Where finished log lines go: (prefix, text). Default: standard error.
  using Sink = std::function<void(const std::string&, const std::string&)>;

  //! Keep the low 16 bits of the current mask and add each known level name;
  //! unknown names are reported as "Ignoring unknown option <name>".
  static void SetLogLevel(const std::vector<std::string>& levels);

  static uint32_t GetMask() { return sMask.load(); }
  static void SetMask(uint32_t m) { sMask.store(m); }
  static void SetSink(Sink s);

  template <typename... Args>
  static void Msg(uint32_t level, const std::string& suffix, Args&&... parts)
  {
    if (!(sMask.load() & level)) {
      return;
    }
    std::ostringstream os;
    os << Prefix();
    (os << ... << parts);
    Write(suffix, os.str());
  }

  //! Two lower-case hex digits and a blank per byte, a line break after every
  //! 40 bytes except after the last byte.
  static std::string HexDump(const char* buf, int len);
  static void DumpBuffer(uint32_t level, const char* buf, int len);
  static void DumpProtobuf(uint32_t level, const google::protobuf::Message* m);

private:
  static std::string Prefix();
  static void Write(const std::string& suffix, const std::string& text);
  static std::atomic<uint32_t> sMask;
};

} // namespace XrdSsiPb
