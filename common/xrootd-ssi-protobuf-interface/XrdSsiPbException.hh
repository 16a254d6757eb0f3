#pragma once
//------------------------------------------------------------------------------
// Exceptions of the scalable-service protobuf client.
//------------------------------------------------------------------------------
#include <stdexcept>
#include <string>

namespace XrdSsiPb {

//! Failure reported by the scalable-service framework or by the framing.
class XrdSsiException : public std::runtime_error {
public:
  explicit XrdSsiException(const std::string& what) : std::runtime_error(what) {}
};

//! Failure to serialise or parse a protobuf message.
class PbException : public std::runtime_error {
public:
  explicit PbException(const std::string& what) : std::runtime_error(what) {}
};

} // namespace XrdSsiPb
