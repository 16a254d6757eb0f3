// Test logger that keeps every line it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tclient/Logger.hh"

// One captured print call. The int argument of print is not kept, so two calls that differ only in
// it compare equal.
struct LoggedLine {
  tclient::LogLevel level;
  std::string function;
  std::string message;
  bool operator==(const LoggedLine& o) const {
    return level == o.level && function == o.function && message == o.message;
  }
};

inline std::ostream& operator<<(std::ostream& os, const LoggedLine& l) {
  return os << "[" << tclient::Logger::logLevelToString(l.level) << " " << l.function << "] "
            << l.message;
}

class RecordingLogger : public tclient::Logger {
public:
  explicit RecordingLogger(tclient::LogLevel level = tclient::LogLevel::kDebug) {
    setLogLevel(level);
  }
  void print(tclient::LogLevel level, int, const std::string& function,
             const std::string& message) override {
    std::lock_guard<std::mutex> lock(mtx);
    lines.push_back({level, function, message});
  }
  // Swaps the stored lines out under the lock that print also takes, so a line lands either in
  // this result or in the next one. A second call with nothing printed in between returns an empty
  // vector.
  std::vector<LoggedLine> take() {
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<LoggedLine> out;
    out.swap(lines);
    return out;
  }

private:
  std::mutex mtx;
  std::vector<LoggedLine> lines;
};
