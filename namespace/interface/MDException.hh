//------------------------------------------------------------------------------
// The namespace exception: an errno-style code and a streamed message
//------------------------------------------------------------------------------
#pragma once

#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace kiv {

class MDException : public std::exception {
public:
  explicit MDException(int errorNo = 0, const std::string& message = "")
    : pErrorNo(errorNo)
  {
    pMessage << message;
  }

  MDException(const MDException& other)
    : std::exception(other), pErrorNo(other.pErrorNo)
  {
    pMessage << other.pMessage.str();
  }

  MDException& operator=(const MDException& other)
  {
    if (this != &other) {
      pMessage.str(other.pMessage.str());
      pMessage.seekp(0, std::ios_base::end);
      pErrorNo = other.pErrorNo;
      pTmpMessage.reset();
    }

    return *this;
  }

  ~MDException() override = default;

  //! The text accumulated so far. The pointer stays valid until the next
  //! call of what() on this exception or its destruction.
  const char* what() const noexcept override
  {
    try {
      std::string text = pMessage.str();
      auto copy = std::make_unique<char[]>(text.size() + 1);
      std::memcpy(copy.get(), text.c_str(), text.size() + 1);
      pTmpMessage = std::move(copy);
      return pTmpMessage.get();
    } catch (...) {
      return "MDException (out of memory formatting the message)";
    }
  }

  std::ostringstream& getMessage() { return pMessage; }
  int getErrno() const { return pErrorNo; }

private:
  std::ostringstream pMessage;
  int pErrorNo;
  mutable std::unique_ptr<char[]> pTmpMessage;
};

} // namespace kiv
