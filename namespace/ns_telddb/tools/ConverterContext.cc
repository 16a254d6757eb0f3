/*
 * Keeps the converter's settings in plain statics without a lock, so they must be set before
 * parallel work starts, and derives from them the chunk count and split.
 */
#include "namespace/ns_telddb/tools/ConverterContext.hh"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kiv {

uint64_t ConverterContext::sThreads = 1;
std::string ConverterContext::sBkndHost;
int32_t ConverterContext::sBkndPort = 0;
tclient::TClient* ConverterContext::sTcli = nullptr;

int32_t
ConverterContext::numChunks()
{
  int32_t n = static_cast<int32_t>(sThreads);
  return n < 1 ? 1 : n;
}

void
ConverterContext::chunkSizes(uint64_t total, int32_t n, uint64_t& chunk,
                             uint64_t& lastChunk)
{
  if (n < 1) {
    n = 1;
  }

  chunk = total / static_cast<uint64_t>(n);
  // 10 entries in 4 chunks give 2, 2, 2 and 4; with 3 entries the last chunk takes all.
  lastChunk = chunk + total % static_cast<uint64_t>(n);
}

tclient::Options
ConverterContext::workerOptions()
{
  tclient::Options opts;
  opts.transparentRedirects = true;
  opts.retryStrategy = tclient::RetryStrategy::NoRetries();
  opts.backpressureStrategy =
    tclient::BackpressureStrategy::RateLimitPendingRequests(262144);
  opts.tlsconfig = tclient::TlsConfig();
  opts.tlsconfig.active = false;
  opts.tlsconfig.verify = true;
  opts.handshake.reset();
  opts.ensureConnectionIsPrimed = true;
  opts.tcpTimeout = std::chrono::seconds(2);
  opts.exclusivePubsub = true;
  return opts;
}

void
ConverterContext::abortConversion()
{
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered messages
  // are pushed out first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

} // namespace kiv
