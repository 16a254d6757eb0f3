/*
 * Builds the commands of a handshake and judges the replies. A caller alternates provideHandshake
 * and validateResponse: VALID_INCOMPLETE asks for another round, VALID_COMPLETE ends the exchange
 * and INVALID rejects it. The HMAC and chained variants keep progress between rounds, so each
 * needs restart before it is run again from the beginning. Clones are built from the
 * configuration, not from the progress made.
 */
#include "tclient/Handshake.hh"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

namespace tclient {

namespace {

constexpr size_t kChallengeRandomBytes = 64;

bool isStatusOk(const redisReplyPtr& reply) {
  return reply && reply->type == REDIS_REPLY_STATUS &&
         std::string_view(reply->str, reply->len) == "OK";
}

// The reply must be non-null and of a type that carries text. Building from pointer and length
// keeps embedded zero bytes, which a binary challenge may contain.
std::string replyText(const redisReplyPtr& reply) { return std::string(reply->str, reply->len); }

}  // namespace

// ----------------------------------------------------------------- Ping
PingHandshake::PingHandshake(const std::string& text)
    : pingToSend(text.empty() ? "tclient-connection-initialization" : text) {}

std::vector<std::string> PingHandshake::provideHandshake() { return {"PING", pingToSend}; }

Handshake::Status PingHandshake::validateResponse(const redisReplyPtr& reply) {
  // Redis answers a PING that has an argument with a bulk string echoing it, not with the PONG
  // status, so a status reply is refused here.
  if (reply && reply->type == REDIS_REPLY_STRING &&
      std::string_view(reply->str, reply->len) == pingToSend) {
    return Status::VALID_COMPLETE;
  }
  return Status::INVALID;
}

std::unique_ptr<Handshake> PingHandshake::clone() const {
  return std::make_unique<PingHandshake>(pingToSend);
}

// ----------------------------------------------------------------- Auth
AuthHandshake::AuthHandshake(const std::string& pw) : password(pw) {}

std::vector<std::string> AuthHandshake::provideHandshake() { return {"AUTH", password}; }

Handshake::Status AuthHandshake::validateResponse(const redisReplyPtr& reply) {
  return isStatusOk(reply) ? Status::VALID_COMPLETE : Status::INVALID;
}

std::unique_ptr<Handshake> AuthHandshake::clone() const {
  return std::make_unique<AuthHandshake>(password);
}

// ----------------------------------------------------------------- HMAC
HmacAuthHandshake::HmacAuthHandshake(const std::string& pw) : password(pw) {}

// Returns exactly nbytes bytes or ends the process: a short or predictable challenge would
// undermine the authentication. A failing fclose is merely logged, since the bytes have been read
// by then.
std::string HmacAuthHandshake::generateSecureRandomBytes(size_t nbytes) {
  FILE* in = std::fopen("/dev/urandom", "rb");
  if (in == nullptr) {
    std::cerr << "unable to open /dev/urandom" << std::endl;
    std::terminate();
  }
  std::string buf(nbytes, '\0');
  size_t bytesRead = std::fread(buf.data(), 1, nbytes, in);
  if (bytesRead != nbytes) {
    std::cerr << "tclient: assertion violation, bytes_read != nbytes. " << std::endl;
    std::terminate();
  }
  if (std::fclose(in) != 0) {
    std::cerr << "assertion violation, condition is not true: " << "fclose(in) == 0"
              << ". Location: " << __FILE__ << ":" << __LINE__ << std::endl;
  }
  return buf;
}

// Returns the raw HMAC-SHA256 digest, 32 bytes and not hex text, so the result can contain zero
// bytes and has to be handled by length.
std::string HmacAuthHandshake::generateSignature(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLen);
  return std::string(reinterpret_cast<const char*>(digest), digestLen);
}

// The first call sends fresh random bytes and later calls sign the server's challenge. Between the
// two, validateResponse must have accepted that challenge, because it is what fills stringToSign.
std::vector<std::string> HmacAuthHandshake::provideHandshake() {
  if (!initiated) {
    initiated = true;
    randomBytes = generateSecureRandomBytes(kChallengeRandomBytes);
    return {"HMAC-AUTH-GENERATE-CHALLENGE", randomBytes};
  }
  return {"HMAC-AUTH-VALIDATE-CHALLENGE", generateSignature(password, stringToSign)};
}

Handshake::Status HmacAuthHandshake::validateResponse(const redisReplyPtr& reply) {
  if (!reply) {
    return Status::INVALID;
  }
  // Errors are handled ahead of the two stages, since the server can refuse either command.
  if (reply->type == REDIS_REPLY_ERROR) {
    std::cerr << "tclient: HmacAuthHandshake failed with error " << replyText(reply) << std::endl;
    return Status::INVALID;
  }
  // Stage one expects the challenge as a bulk string; stage two, further down, expects the status
  // OK. The flag tells which of the two replies this is.
  if (!receivedChallenge) {
    if (reply->type != REDIS_REPLY_STRING) {
      std::cerr << "tclient: Received invalid response type in HmacAuthHandshake" << std::endl;
      return Status::INVALID;
    }
    // The challenge is stored before it is checked, so a caller must not go on to sign after
    // INVALID. The length test on randomBytes also rejects a challenge that arrives before any
    // bytes were generated, when an empty prefix would match everything.
    stringToSign = replyText(reply);
    receivedChallenge = true;
    // The challenge must be built from our own random bytes; otherwise a
    // peer could make us sign anything it likes.
    if (randomBytes.size() == kChallengeRandomBytes &&
        stringToSign.size() >= randomBytes.size() &&
        std::memcmp(stringToSign.data(), randomBytes.data(), randomBytes.size()) == 0) {
      // Our bytes lead the string, but the password is not proven yet: one more round sends the
      // signature.
      return Status::VALID_INCOMPLETE;
    }
    std::cerr << "tclient: HmacAuthHandshake: My random bytes were not used by the server for the "
                 "construction of string-to-sign"
              << std::endl;
    return Status::INVALID;
  }
  if (reply->type == REDIS_REPLY_STATUS) {
    if (replyText(reply) == "OK") {
      return Status::VALID_COMPLETE;
    }
    std::cerr << "tclient: HmacAuthHandshake received invalid response - " << replyText(reply)
              << std::endl;
    return Status::INVALID;
  }
  std::cerr << "tclient: Received invalid response type in HmacAuthHandshake" << std::endl;
  return Status::INVALID;
}

// Clears both stage flags along with the data, so the next attempt uses new random bytes and
// cannot reuse a challenge from an earlier one.
void HmacAuthHandshake::restart() {
  initiated = false;
  receivedChallenge = false;
  randomBytes.clear();
  stringToSign.clear();
}

// Only the password is carried over; the copy begins with its own challenge.
std::unique_ptr<Handshake> HmacAuthHandshake::clone() const {
  return std::make_unique<HmacAuthHandshake>(password);
}

// ----------------------------------------------------------------- client name
SetClientNameHandshake::SetClientNameHandshake(const std::string& name, bool ignore)
    : clientName(name), ignoreFailures(ignore) {}

std::vector<std::string> SetClientNameHandshake::provideHandshake() {
  return {"CLIENT", "SETNAME", clientName};
}

Handshake::Status SetClientNameHandshake::validateResponse(const redisReplyPtr& reply) {
  // With failures ignored, even an error or a null reply completes the handshake, so the name is
  // treated as optional.
  if (ignoreFailures) {
    return Status::VALID_COMPLETE;
  }
  return isStatusOk(reply) ? Status::VALID_COMPLETE : Status::INVALID;
}

std::unique_ptr<Handshake> SetClientNameHandshake::clone() const {
  return std::make_unique<SetClientNameHandshake>(clientName, ignoreFailures);
}

// ----------------------------------------------------------------- push types
std::vector<std::string> ActivatePushTypesHandshake::provideHandshake() {
  return {"ACTIVATE-PUSH-TYPES"};
}

Handshake::Status ActivatePushTypesHandshake::validateResponse(const redisReplyPtr& reply) {
  if (reply && reply->type == REDIS_REPLY_STATUS) {
    if (replyText(reply) == "OK") {
      return Status::VALID_COMPLETE;
    }
    std::cerr << "tclient: ActivatePushTypesHandshake received invalid response - "
              << replyText(reply) << std::endl;
    return Status::INVALID;
  }
  std::cerr << "tclient: Received invalid response type in ActivatePushTypesHandshake"
            << std::endl;
  return Status::INVALID;
}

std::unique_ptr<Handshake> ActivatePushTypesHandshake::clone() const {
  return std::make_unique<ActivatePushTypesHandshake>();
}

// ----------------------------------------------------------------- chainer
HandshakeChainer::HandshakeChainer(std::unique_ptr<Handshake> f, std::unique_ptr<Handshake> s)
    : first(std::move(f)), second(std::move(s)) {}

std::vector<std::string> HandshakeChainer::provideHandshake() {
  return firstDone ? second->provideHandshake() : first->provideHandshake();
}

// Completion of the first handshake is reported as VALID_INCOMPLETE, because the second one has
// yet to run; the caller then asks for the next command and gets it from the second. With AUTH
// followed by PING, the OK for AUTH yields VALID_INCOMPLETE and the echoed PING text yields
// VALID_COMPLETE. An INVALID from either passes through unchanged.
Handshake::Status HandshakeChainer::validateResponse(const redisReplyPtr& reply) {
  if (firstDone) {
    return second->validateResponse(reply);
  }
  Status st = first->validateResponse(reply);
  if (st == Status::VALID_COMPLETE) {
    firstDone = true;
    return Status::VALID_INCOMPLETE;
  }
  return st;
}

// Both parts are reset, as the second may have stopped midway through its own rounds.
void HandshakeChainer::restart() {
  firstDone = false;
  first->restart();
  second->restart();
}

std::unique_ptr<Handshake> HandshakeChainer::clone() const {
  return std::make_unique<HandshakeChainer>(first->clone(), second->clone());
}

}  // namespace tclient
