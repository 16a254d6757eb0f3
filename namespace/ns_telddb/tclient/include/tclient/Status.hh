// Outcome of an operation: errno-style code (0 = success) and a message.
#pragma once

#include <string>

namespace tclient {

class Status {
public:
  Status() = default;
  Status(int errc, std::string msg) : errcode(errc), errorMessage(std::move(msg)) {}

  bool ok() const { return errcode == 0; }
  explicit operator bool() const { return ok(); }
  int getErrc() const { return errcode; }
  const std::string& getMsg() const { return errorMessage; }
  // "(errc): message"
  std::string toString() const { return "(" + std::to_string(errcode) + "): " + errorMessage; }

private:
  int errcode = 0;
  std::string errorMessage;
};

}  // namespace tclient
