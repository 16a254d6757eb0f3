/*
 * Setters that return the object itself so that calls can be chained. Handshakes accumulate in the
 * order they are added, while the other settings are overwritten by the latest call.
 */
#include "tclient/Options.hh"

namespace tclient {

Options& Options::chainHandshake(std::unique_ptr<Handshake> next) {
  if (!next) {
    return *this;
  }
  if (!handshake) {
    handshake = std::move(next);
  } else {
    // Nests to the left: adding A, B and C gives chain(chain(A, B), C), which still runs A, B, C.
    handshake = std::make_unique<HandshakeChainer>(std::move(handshake), std::move(next));
  }
  return *this;
}

Options& Options::chainHmacHandshake(const std::string& password) {
  // An empty password means no authentication step is added.
  if (!password.empty()) {
    chainHandshake(std::make_unique<HmacAuthHandshake>(password));
  }
  return *this;
}

Options& Options::withTransparentRedirects() {
  transparentRedirects = true;
  return *this;
}

Options& Options::withoutTransparentRedirects() {
  transparentRedirects = false;
  return *this;
}

Options& Options::withBackpressureStrategy(const BackpressureStrategy& strategy) {
  backpressureStrategy = strategy;
  return *this;
}

Options& Options::withRetryStrategy(const RetryStrategy& strategy) {
  retryStrategy = strategy;
  return *this;
}

}  // namespace tclient
