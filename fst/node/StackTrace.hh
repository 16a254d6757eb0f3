#pragma once
//------------------------------------------------------------------------------
// Debugger stack traces of a running process: run gdb on it, keep its output
// in a file and on standard error, and find the thread that received a
// signal.
//------------------------------------------------------------------------------
#include <string>
#include <sys/types.h>

#define KIV_DEFAULT_STACKTRACE_PATH "/var/kiv/md/stacktrace"

namespace kiv::common {

class StackTrace {
public:
  //! Run the debugger on pid with the command what; its output goes to file
  //! (the default path gets "-" and the UTC time appended) and to standard
  //! error, and into ret_dump when given. The debugger runs with an argument
  //! vector (no shell), at most 120 seconds.
  static void GdbTrace(const char* executable, pid_t pid, const char* what,
                       const char* file, std::string* ret_dump);

  //! Print the block of the thread that received the signal
  static void GdbSignaledTrace(const std::string& trace);

  //! Debugger program to use
  static std::string Debugger();
};

} // namespace kiv::common
