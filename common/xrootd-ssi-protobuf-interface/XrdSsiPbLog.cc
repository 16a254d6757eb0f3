/*
 * Filters log output by a bit mask and passes finished text to one replaceable sink. SetLogLevel()
 * builds the mask from names, the dump methods test it before formatting anything, and Write()
 * delivers the result. The mask is atomic, so testing it takes no lock; gSinkMutex guards the
 * sink.
 */
#include "common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.hh"

#include <google/protobuf/util/json_util.h>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace XrdSsiPb {

std::atomic<uint32_t> Log::sMask{0};

namespace {
std::mutex gSinkMutex;
Log::Sink gSink;

// "error" to "debug" are cumulative, each including the more severe levels, whereas "protobuf" and
// "protoraw" stand alone and do not switch errors on.
const std::map<std::string, uint32_t>& LevelNames()
{
  static const std::map<std::string, uint32_t> names = {
    {"none", Log::NONE},
    {"error", Log::ERROR},
    {"warning", Log::ERROR | Log::WARNING},
    {"info", Log::ERROR | Log::WARNING | Log::INFO},
    {"debug", Log::ERROR | Log::WARNING | Log::INFO | Log::DEBUG},
    {"protobuf", Log::PROTOBUF},
    {"protoraw", Log::PROTORAW},
    {"all", Log::ERROR | Log::WARNING | Log::INFO | Log::DEBUG |
            Log::PROTOBUF | Log::PROTORAW}};
  return names;
}
} // namespace

void Log::SetSink(Sink s)
{
  std::lock_guard<std::mutex> g(gSinkMutex);
  gSink = std::move(s);
}

void Log::Write(const std::string& suffix, const std::string& text)
{
  // The lock is held during the sink call, which keeps lines from different threads apart. The
  // mutex is not recursive, so a sink must not log or call SetSink() itself.
  std::lock_guard<std::mutex> g(gSinkMutex);
  if (gSink) {
    gSink(suffix, text);
  } else {
    std::cerr << suffix << ": " << text << std::endl;
  }
}

std::string Log::Prefix()
{
  return "pid:" + std::to_string(getpid()) + " tid:" +
         std::to_string(static_cast<long>(syscall(SYS_gettid))) + " ";
}

void Log::SetLogLevel(const std::vector<std::string>& levels)
{
  // Levels from an earlier call are dropped, not accumulated: mask 0x80001 is reduced to 0x1, and
  // "warning" then gives 0x30001.
  uint32_t mask = sMask.load() & 0xffffu;

  for (const auto& name : levels) {
    auto it = LevelNames().find(name);
    if (it == LevelNames().end()) {
      // Calls Write() directly, so the notice appears whatever the mask is.
      Write("Pb::Log", "Ignoring unknown option " + name);
      continue;
    }
    mask |= it->second;
  }

  sMask.store(mask);
}

std::string Log::HexDump(const char* buf, int len)
{
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < len; ++i) {
    // A plain char may be negative, and shifting it would then give an index outside the digit
    // table.
    unsigned char c = static_cast<unsigned char>(buf[i]);
    out += hex[c >> 4];
    out += hex[c & 0xf];
    out += ' ';
    if ((i + 1) % 40 == 0 && i + 1 < len) {
      out += '\n';
    }
  }
  return out;
}

void Log::DumpBuffer(uint32_t level, const char* buf, int len)
{
  if (sMask.load() & level) {
    Write("Pb::DumpBuffer", HexDump(buf, len));
  }
}

void Log::DumpProtobuf(uint32_t level, const google::protobuf::Message* m)
{
  if (!(sMask.load() & level) || m == nullptr) {
    return;
  }
  google::protobuf::util::JsonPrintOptions opt;
  opt.add_whitespace = true;
  opt.always_print_primitive_fields = true;
  std::string json;
  (void) google::protobuf::util::MessageToJsonString(*m, &json, opt);
  // The sink gets text without a final line break; the standard error branch of Write() adds its
  // own.
  if (!json.empty() && json.back() == '\n') {
    json.pop_back();
  }
  Write("Pb::DumpProtobuf", json);
}

} // namespace XrdSsiPb
