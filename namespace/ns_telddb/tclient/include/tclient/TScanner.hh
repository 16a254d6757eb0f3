// Walks the keys that match a glob pattern with SCAN, one page ahead at most.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tclient {

class TClient;

class TScanner {
public:
  // Fetches the first page at once. Throws std::runtime_error when a page
  // cannot be fetched or is malformed.
  TScanner(TClient& client, const std::string& pattern, uint32_t count = 100);

  bool valid() const { return !results.empty(); }
  const std::string& getValue() const { return results.front(); }
  void next();
  size_t requestsSoFar() const { return reqs; }

private:
  void fillFromBackend();

  TClient& tcli;
  std::string pattern;
  uint32_t count;
  std::string cursor = "0";
  bool reachedEnd = false;
  std::deque<std::string> results;
  size_t reqs = 0;
};

}  // namespace tclient
