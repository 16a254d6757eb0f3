// Logging interface of the key-value client and its standard-error logger.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace tclient {

enum class LogLevel : int32_t { kFatal = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

class Logger {
public:
  virtual ~Logger() = default;
  virtual void print(LogLevel level, int line, const std::string& function,
                     const std::string& message) = 0;

  LogLevel getLogLevel() const { return logLevel.load(); }
  void setLogLevel(LogLevel level) { logLevel.store(level); }
  // "FATAL", "ERROR", "WARN", "INFO", "DEBUG"; "UNKNOWN" otherwise.
  static std::string logLevelToString(LogLevel level);

protected:
  explicit Logger(LogLevel level = LogLevel::kInfo) : logLevel(level) {}

private:
  std::atomic<LogLevel> logLevel;
};

// Lines "[TCLIENT - LEVEL - function:line] message" on standard error.
class StandardErrorLogger : public Logger {
public:
  StandardErrorLogger() : Logger(LogLevel::kInfo) {}
  void print(LogLevel level, int line, const std::string& function,
             const std::string& message) override;

private:
  std::mutex mtx;
};

}  // namespace tclient

// A line is built and handed over only when a logger is set and its level
// admits it; the message expression is not evaluated otherwise.
#define TCLIENT_LOG(loggerPtr, level, message)                                  \
  do {                                                                          \
    ::tclient::Logger* tclientLogger_ = (loggerPtr);                            \
    if (tclientLogger_ != nullptr && tclientLogger_->getLogLevel() >= (level)) { \
      tclientLogger_->print((level), __LINE__, __func__, (message));            \
    }                                                                           \
  } while (0)
