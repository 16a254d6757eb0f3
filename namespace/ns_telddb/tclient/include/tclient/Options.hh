// Settings a caller hands to a client: retry and back-pressure strategies,
// TLS, handshake, logger, listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tclient/Handshake.hh"
#include "tclient/Logger.hh"
#include "tclient/MessageListener.hh"
#include "tclient/PerfCallback.hh"

namespace tclient {

// Small value types each hold one choice, and two move-only bundles gather them for a client or a
// subscription. Retry and back-pressure choices are built through named factories, which set a
// mode together with its parameter, so a reader looks at getMode() or active() first and only then
// at the number. The inline code stores values without checking them. A default-built bundle has
// no retries, TLS off, and a null handshake and logger.
class RetryStrategy {
public:
  enum class Mode : int32_t {
    kNoRetries = 0,
    kRetryWithTimeout = 1,
    kInfiniteRetries = 2,
    kNRetries = 3,
  };

  RetryStrategy() = default;

  static RetryStrategy NoRetries() { return RetryStrategy(); }
  static RetryStrategy WithTimeout(std::chrono::seconds tm) {
    RetryStrategy r;
    r.mode = Mode::kRetryWithTimeout;
    r.timeout = tm;
    return r;
  }
  static RetryStrategy InfiniteRetries() {
    RetryStrategy r;
    r.mode = Mode::kInfiniteRetries;
    return r;
  }
  // Stores n as given, zero and negative values included; timeout stays at 0 and has no meaning in
  // this mode.
  static RetryStrategy NRetries(int64_t n) {
    RetryStrategy r;
    r.mode = Mode::kNRetries;
    r.retries = n;
    return r;
  }

  Mode getMode() const { return mode; }
  std::chrono::seconds getTimeout() const { return timeout; }
  int64_t getRetries() const { return retries; }

private:
  Mode mode = Mode::kNoRetries;
  int64_t retries = 0;
  std::chrono::seconds timeout{0};
};

class BackpressureStrategy {
public:
  // Enabled, 262144 pending requests.
  static BackpressureStrategy Default() { return RateLimitPendingRequests(1u << 18); }
  static BackpressureStrategy RateLimitPendingRequests(size_t limit) {
    BackpressureStrategy b;
    b.enabled = true;
    b.pendingRequestLimit = limit;
    return b;
  }
  // The limit of 0 is a filler, not a cap of zero requests: code must test active() before
  // comparing against getRequestLimit().
  static BackpressureStrategy InfinitePendingRequests() {
    BackpressureStrategy b;
    b.enabled = false;
    b.pendingRequestLimit = 0;
    return b;
  }

  bool active() const { return enabled; }
  size_t getRequestLimit() const { return pendingRequestLimit; }

private:
  // Private, so outside code obtains a strategy from a factory or by copying one.
  BackpressureStrategy() = default;
  bool enabled = true;
  size_t pendingRequestLimit = 1u << 18;
};

class TlsConfig {
public:
  TlsConfig() = default;
  // Sets the five fields; `active` is set as well.
  TlsConfig(std::string certificate, std::string key, std::string password, std::string ca,
            bool verifyPeer = true)
      : active(true),
        certificatePath(std::move(certificate)),
        keyPath(std::move(key)),
        decryptionPassword(std::move(password)),
        capath(std::move(ca)),
        verify(verifyPeer) {}

  // Stays false when the fields are assigned one by one on a default-built object; only the
  // five-argument constructor sets it, even if every path is empty.
  bool active = false;
  std::string certificatePath;
  std::string keyPath;
  std::string decryptionPassword;
  std::string capath;
  bool verify = true;
};

class Options {
public:
  Options() = default;
  // Moving hands over the handshake and leaves the source's pointer null, while the mode, limit
  // and flag values are merely copied.
  Options(Options&&) = default;
  Options& operator=(Options&&) = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  bool transparentRedirects = true;
  RetryStrategy retryStrategy;
  BackpressureStrategy backpressureStrategy = BackpressureStrategy::Default();
  TlsConfig tlsconfig;
  std::unique_ptr<Handshake> handshake;
  bool ensureConnectionIsPrimed = true;
  std::chrono::seconds tcpTimeout{2};
  // May stay null: TCLIENT_LOG then skips the line without evaluating its message.
  std::shared_ptr<Logger> logger;
  std::shared_ptr<MessageListener> messageListener;
  bool exclusivePubsub = true;
  std::shared_ptr<TPerfCallback> mPerfCb;

  // Appends a handshake after the current one (or installs it).
  Options& chainHandshake(std::unique_ptr<Handshake> next);
  // Chains an HmacAuthHandshake with the password; nothing for an empty one.
  Options& chainHmacHandshake(const std::string& password);
  Options& withTransparentRedirects();
  Options& withoutTransparentRedirects();
  Options& withBackpressureStrategy(const BackpressureStrategy& strategy);
  Options& withRetryStrategy(const RetryStrategy& strategy);
};

class SubscriptionOptions {
public:
  SubscriptionOptions() = default;
  SubscriptionOptions(SubscriptionOptions&&) = default;
  // Declaring the moves suppresses the implicit copies, so this type is move-only like Options.
  SubscriptionOptions& operator=(SubscriptionOptions&&) = default;

  TlsConfig tlsconfig;
  std::unique_ptr<Handshake> handshake;
  std::shared_ptr<Logger> logger;
  bool usePushTypes = false;
  RetryStrategy retryStrategy;
};

}  // namespace tclient
