// Exception raised by the shell command runner (executor child and commands).
#pragma once

#include <exception>
#include <string>

namespace kiv::common {

class ShellException : public std::exception {
public:
  explicit ShellException(std::string m) : msg(std::move(m)) {}
  const char* what() const noexcept override { return msg.c_str(); }

  const std::string msg;
};

} // namespace kiv::common
