/*
 * Reads a space-separated list of host:port tokens into endpoints and writes such lists back out.
 * Malformed tokens are skipped one by one, so a bad entry does not discard its neighbours.
 */
#include "tclient/Members.hh"

#include <stdexcept>

#include "tclient/Formatting.hh"

namespace tclient {

// Appends to the members already present and returns true if at least one token was accepted.
bool Members::parse(const std::string& text) {
  bool appended = false;
  for (const std::string& token : split(text, " ")) {
    if (token.empty()) {
      continue;
    }
    size_t colon = token.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string host = token.substr(0, colon);
    std::string portText = token.substr(colon + 1);
    unsigned long port;
    size_t consumed = 0;
    try {
      port = std::stoul(portText, &consumed);
    } catch (const std::exception&) {
      continue;
    }
    // stoul stops at the first non-digit: "80x" converts to 80 with 2 of 3 characters consumed, so
    // the token is refused.
    if (consumed != portText.size()) {
      continue;
    }
    // A port outside 1..65535 would be narrowed into some other port (70000
    // is 4464 on the wire): such a token is malformed too.
    if (port < 1 || port > 65535) {
      continue;
    }
    members.emplace_back(host, static_cast<int32_t>(port));
    appended = true;
  }
  return appended;
}

std::string Members::toString() const {
  std::string out;
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) {
      out += " ";
    }
    out += members[i].toString();
  }
  return out;
}

Members Members::fromString(const std::string& text) {
  Members m;
  m.parse(text);
  return m;
}

}  // namespace tclient
