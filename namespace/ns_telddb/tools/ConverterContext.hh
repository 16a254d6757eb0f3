#pragma once
//------------------------------------------------------------------------------
// Program-wide settings of the namespace converter, set by its main road and
// read by the conversion services and views: the number of conversion
// chunks, the store's address, the shared client and the options of the
// per-chunk clients.
//------------------------------------------------------------------------------
#include "tclient/Options.hh"

#include <cstdint>
#include <string>

namespace tclient {
class TClient;
}

namespace kiv {

class ConverterContext {
public:
  //! Number of conversion chunks (and of directory mutexes); at least 1
  static uint64_t sThreads;
  //! Store host and port (command-line arguments 3 and 4)
  static std::string sBkndHost;
  static int32_t sBkndPort;
  //! Shared client of the main road (registry tag "default"), not owned
  static tclient::TClient* sTcli;

  //! sThreads as the signed chunk count of the parallel phases
  static int32_t numChunks();

  //! Entries per chunk: every chunk gets total / n, the last one also the
  //! remainder
  static void chunkSizes(uint64_t total, int32_t n, uint64_t& chunk,
                         uint64_t& lastChunk);

  //! Options of the per-chunk clients: transparent redirects, no retries,
  //! back-pressure at 262144 pending requests, no TLS, no handshake, primed
  //! connection, TCP time-out 2 s, exclusive pub/sub
  static tclient::Options workerOptions();

  //! Ends the whole process at once with a failure status after a worker
  //! met an error reply: nothing further is sent to the store
  [[noreturn]] static void abortConversion();
};

} // namespace kiv
