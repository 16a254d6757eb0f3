// Process-wide rewriting of one host:port into another before resolution
// (a test facility shared by every client of the process).
#pragma once

#include "tclient/Members.hh"

namespace tclient {

class GlobalInterceptor {
public:
  static void addIntercept(const Endpoint& from, const Endpoint& to);
  static void clearIntercepts();
  // One lookup only: a rewritten endpoint is not looked up again.
  static Endpoint translate(const Endpoint& target);
};

}  // namespace tclient
