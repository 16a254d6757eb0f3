/*
 * Formats log messages with level, function and line, and writes them to standard error.
 */
#include "tclient/Logger.hh"

#include <iostream>

namespace tclient {

std::string Logger::logLevelToString(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "FATAL";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
  }
  // Reached when an integer outside the enumerators was cast to LogLevel.
  return "UNKNOWN";
}

void StandardErrorLogger::print(LogLevel level, int line, const std::string& function,
                                const std::string& message) {
  // Held for the whole line, so threads sharing this logger cannot mix their output.
  std::lock_guard<std::mutex> lock(mtx);
  std::cerr << "[TCLIENT - " << logLevelToString(level) << " - " << function << ":" << line
            << "] " << message << std::endl;
}

}  // namespace tclient
