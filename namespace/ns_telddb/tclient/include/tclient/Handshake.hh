// Handshakes run at the start of every connection before ordinary traffic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tclient/Reply.hh"

namespace tclient {

class Handshake {
public:
  enum class Status { INVALID = 0, VALID_INCOMPLETE = 1, VALID_COMPLETE = 2 };

  virtual ~Handshake() = default;
  // Chunks of the next command to send.
  virtual std::vector<std::string> provideHandshake() = 0;
  virtual Status validateResponse(const redisReplyPtr& reply) = 0;
  // Back to the initial state, before a new connection.
  virtual void restart() = 0;
  virtual std::unique_ptr<Handshake> clone() const = 0;
};

class PingHandshake : public Handshake {
public:
  explicit PingHandshake(const std::string& text = "");
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override {}
  std::unique_ptr<Handshake> clone() const override;

private:
  std::string pingToSend;
};

class AuthHandshake : public Handshake {
public:
  explicit AuthHandshake(const std::string& password);
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override {}
  std::unique_ptr<Handshake> clone() const override;

private:
  std::string password;
};

class HmacAuthHandshake : public Handshake {
public:
  explicit HmacAuthHandshake(const std::string& password);
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override;
  std::unique_ptr<Handshake> clone() const override;

  // HMAC-SHA256 of `data` keyed with `key`: the 32 raw digest bytes.
  static std::string generateSignature(const std::string& key, const std::string& data);
  // Exactly `nbytes` bytes from /dev/urandom; ends the process on failure.
  static std::string generateSecureRandomBytes(size_t nbytes);

  // Current random bytes and string to sign (for inspection).
  const std::string& getRandomBytes() const { return randomBytes; }
  const std::string& getStringToSign() const { return stringToSign; }

private:
  bool initiated = false;
  bool receivedChallenge = false;
  std::string password;
  std::string randomBytes;
  std::string stringToSign;
};

class SetClientNameHandshake : public Handshake {
public:
  SetClientNameHandshake(const std::string& name, bool ignoreFailures = false);
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override {}
  std::unique_ptr<Handshake> clone() const override;

private:
  std::string clientName;
  bool ignoreFailures;
};

class ActivatePushTypesHandshake : public Handshake {
public:
  ActivatePushTypesHandshake() = default;
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override {}
  std::unique_ptr<Handshake> clone() const override;
};

// Runs `first` to completion, then `second`.
class HandshakeChainer : public Handshake {
public:
  HandshakeChainer(std::unique_ptr<Handshake> first, std::unique_ptr<Handshake> second);
  std::vector<std::string> provideHandshake() override;
  Status validateResponse(const redisReplyPtr& reply) override;
  void restart() override;
  std::unique_ptr<Handshake> clone() const override;

private:
  bool firstDone = false;
  std::unique_ptr<Handshake> first;
  std::unique_ptr<Handshake> second;
};

}  // namespace tclient
