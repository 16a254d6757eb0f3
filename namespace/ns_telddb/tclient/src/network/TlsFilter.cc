/*
 * Runs TLS between a caller and a transport given as two callbacks. OpenSSL works on memory
 * buffers alone: recv feeds received ciphertext in and takes plaintext out, while send encrypts
 * and pushes the ciphertext to the transport. Ciphertext that the transport did not take waits in
 * outgoing, and plaintext that OpenSSL could not take yet waits in pendingWrites. One mutex guards
 * the session, so a reading and a writing thread can share it. The handshake starts in the
 * constructor and moves on as recv and send are called.
 */
#include "tclient/network/TlsFilter.hh"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace tclient {

namespace {
std::once_flag opensslFlag;

// OpenSSL 3 initialises itself; loading the error strings explicitly keeps
// the messages readable on every build.
void initOpenSSL() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

bool isIpLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

TlsFilter::TlsFilter(const TlsConfig& config, FilterType type, RecvFunction recvF,
                     SendFunction sendF, const std::string& name)
    : tlsconfig(config),
      filtertype(type),
      peerName(name),
      recvFunc(std::move(recvF)),
      sendFunc(std::move(sendF)) {
  if (tlsconfig.active) {
    // A constructor that throws gets no destructor call, so the OpenSSL objects are freed here.
    try {
      initialize();
    } catch (...) {
      if (ssl != nullptr) {
        SSL_free(ssl);  // with the memory buffers attached to it
      } else {
        if (rbio != nullptr) BIO_free(rbio);
        if (wbio != nullptr) BIO_free(wbio);
      }
      if (ctx != nullptr) SSL_CTX_free(ctx);
      ssl = nullptr;
      ctx = nullptr;
      rbio = nullptr;
      wbio = nullptr;
      throw;
    }
  }
}

TlsFilter::~TlsFilter() {
  close(0);
  if (ssl != nullptr) {
    SSL_free(ssl);  // frees both memory buffers
  } else {
    if (rbio != nullptr) BIO_free(rbio);
    if (wbio != nullptr) BIO_free(wbio);
  }
  if (ctx != nullptr) {
    SSL_CTX_free(ctx);
  }
}

void TlsFilter::initialize() {
  std::call_once(opensslFlag, initOpenSSL);
  wbio = BIO_new(BIO_s_mem());
  rbio = BIO_new(BIO_s_mem());
  // The context is configured before SSL_new, because a session takes over the settings its
  // context has at that moment.
  createContext();
  configureContext();

  ssl = SSL_new(ctx);
  // The names are from the filter's side: OpenSSL reads from wbio, where recv writes ciphertext,
  // and writes to rbio, where pushCiphertext reads it. From here on ssl owns both.
  SSL_set_bio(ssl, wbio, rbio);

  if (filtertype == FilterType::CLIENT && !peerName.empty()) {
    bool ipLiteral = isIpLiteral(peerName);
    if (!ipLiteral) {
      SSL_set_tlsext_host_name(ssl, peerName.c_str());
    }
    if (tlsconfig.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      int rc;
      if (ipLiteral) {
        rc = X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        rc = SSL_set1_host(ssl, peerName.c_str());
      }
      if (rc != 1) {
        throw std::runtime_error("Unable to set the expected peer name: " + peerName);
      }
    }
  }

  if (filtertype == FilterType::SERVER) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  // Cannot finish here, since no peer data has been read. A client gets its first message into
  // rbio, which handleTraffic sends; later SSL_read and SSL_write calls carry on the handshake.
  SSL_do_handshake(ssl);
  handleTraffic();
}

void TlsFilter::createContext() {
  const SSL_METHOD* method =
      filtertype == FilterType::SERVER ? TLS_server_method() : TLS_client_method();
  ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    perror("Unable to create SSL context");
    ERR_print_errors_fp(stderr);
    exit(1);
  }
  // send may offer the caller's buffer first and handleTraffic retry from the copy in
  // pendingWrites. Without this mode OpenSSL rejects a retry from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Returns the length copied, without a terminator. A pass phrase longer than the buffer gives 0
// rather than a cut one.
int TlsFilter::passwordCallback(char* buf, int size, int, void* userdata) {
  const TlsFilter* self = static_cast<const TlsFilter*>(userdata);
  const std::string& pw = self->tlsconfig.decryptionPassword;
  if (size <= 0 || pw.size() > static_cast<size_t>(size)) {
    return 0;
  }
  std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}

void TlsFilter::configureContext() {
  SSL_CTX_ctrl(ctx, 94 /* SSL_CTRL_SET_ECDH_AUTO */, 1, nullptr);
  // An encrypted key is opened with the configured pass phrase, never by
  // asking on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, &TlsFilter::passwordCallback);
  // Has to be set before the key file is loaded below, which is when the callback runs.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

  if (!tlsconfig.certificatePath.empty() &&
      SSL_CTX_use_certificate_file(ctx, tlsconfig.certificatePath.c_str(), SSL_FILETYPE_PEM) <= 0) {
    throw std::runtime_error("Unable to set certificate file: " + tlsconfig.certificatePath);
  }
  if (!tlsconfig.keyPath.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, tlsconfig.keyPath.c_str(), SSL_FILETYPE_PEM) <= 0) {
    throw std::runtime_error("Unable to set certificate key: " + tlsconfig.keyPath);
  }

  if (tlsconfig.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int rc;
    if (tlsconfig.capath.empty()) {
      rc = SSL_CTX_set_default_verify_paths(ctx);
    } else if (isDirectory(tlsconfig.capath)) {
      rc = SSL_CTX_load_verify_locations(ctx, nullptr, tlsconfig.capath.c_str());
    } else {
      rc = SSL_CTX_load_verify_locations(ctx, tlsconfig.capath.c_str(), nullptr);
    }
    if (rc != 1) {
      throw std::runtime_error("Unable to set certificate authority location: " +
                               (tlsconfig.capath.empty() ? std::string("system default")
                                                         : tlsconfig.capath));
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
}

// Sends leftovers in outgoing first, then drains rbio in chunks: 20000 bytes go as 8192, 8192 and
// 3616. Returns 1 when all is out, 0 when the transport is full and -1 on failure. Callers hold
// the mutex, except during construction.
LinkStatus TlsFilter::pushCiphertext() {
  char chunk[8192];
  while (true) {
    if (outgoingOffset < outgoing.size()) {
      int len = static_cast<int>(outgoing.size() - outgoingOffset);
      LinkStatus n = sendFunc(outgoing.data() + outgoingOffset, len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return 0;
        }
        // Stays set, so handleTraffic fails at once from now on.
        socketErrno = errno;
        return -1;
      }
      // If 5000 of 8192 bytes went out, the next call starts with the other 3192, which keeps the
      // TLS records in order.
      outgoingOffset += static_cast<size_t>(n);
      if (n < len) {
        return 0;  // the socket is full; the rest goes first next time
      }
      outgoing.clear();
      outgoingOffset = 0;
    }
    if (BIO_ctrl_pending(rbio) == 0) {
      return 1;
    }
    int got = BIO_read(rbio, chunk, sizeof(chunk));
    if (got < 0) {
      std::cerr << "BIO_read from a TLS connection not successful" << std::endl;
      return -1;
    }
    outgoing.assign(chunk, static_cast<size_t>(got));
    outgoingOffset = 0;
  }
}

LinkStatus TlsFilter::handleTraffic() {
  if (socketErrno != 0) {
    return -1;
  }
  LinkStatus rc = pushCiphertext();
  if (rc < 0) {
    return rc;
  }
  while (!pendingWrites.empty()) {
    const std::string& first = pendingWrites.front();
    int written = SSL_write(ssl, first.data(), static_cast<int>(first.size()));
    if (written <= 0) {
      break;  // not ready (handshake running) or failed: reading reports it
    }
    // Partial writes are not enabled, so SSL_write takes the whole buffer or fails.
    if (written != static_cast<int>(first.size())) {
      std::cerr << "tclient: CRITICAL - wrong size by SSL_write: " << written
                << ", expected: " << first.size() << std::endl;
      exit(1);
    }
    pendingWrites.pop_front();
  }
  return pushCiphertext();
}

// With TLS, returning length means accepted, not sent: data may still sit in pendingWrites or
// outgoing. -1 with EAGAIN means that nothing was taken and the caller has to offer the bytes
// again.
LinkStatus TlsFilter::send(const char* buffer, int length) {
  if (!tlsconfig.active) {
    return sendFunc(buffer, length);
  }
  std::lock_guard<std::mutex> lock(mtx);
  LinkStatus rc = handleTraffic();
  if (rc < 0) {
    errno = socketErrno != 0 ? socketErrno : EIO;
    return -1;
  }
  if (outgoingOffset < outgoing.size()) {
    // Ciphertext of earlier writes is not out yet: take nothing new.
    errno = EAGAIN;
    return -1;
  }
  // Earlier plaintext goes first: while pendingWrites holds any, new data joins its end. The copy
  // is needed because the caller's buffer may be reused once send returns.
  if (pendingWrites.empty() && SSL_write(ssl, buffer, length) == length) {
    if (pushCiphertext() < 0) {
      errno = socketErrno != 0 ? socketErrno : EIO;
      return -1;
    }
  } else {
    pendingWrites.emplace_back(buffer, static_cast<size_t>(length));
  }
  return length;
}

// Plaintext in pendingWrites is not counted, as flushPendingOutput moves ciphertext alone;
// handleTraffic encrypts it in a later recv or send.
bool TlsFilter::hasPendingOutput() {
  if (!tlsconfig.active) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mtx);
  return outgoingOffset < outgoing.size() || BIO_ctrl_pending(rbio) > 0;
}

LinkStatus TlsFilter::flushPendingOutput() {
  if (!tlsconfig.active) {
    return 1;
  }
  std::lock_guard<std::mutex> lock(mtx);
  LinkStatus rc = pushCiphertext();
  if (rc < 0) {
    errno = socketErrno != 0 ? socketErrno : EIO;
  }
  return rc;
}

void TlsFilter::reportHandshakeFailure(int sslError) {
  if (reportedFailure) {
    return;
  }
  reportedFailure = true;
  std::string reason;
  long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult != X509_V_OK) {
    reason = std::string("certificate verification failed: ") +
             X509_verify_cert_error_string(verifyResult);
  } else {
    unsigned long e = ERR_peek_last_error();
    char text[256] = "";
    if (e != 0) ERR_error_string_n(e, text, sizeof(text));
    reason = std::string("engine error ") + std::to_string(sslError) + (e ? std::string(": ") + text : "");
  }
  std::cerr << "tclient: TLS connection" << (peerName.empty() ? "" : " to " + peerName)
            << " failed: " << reason << std::endl;
}

// With TLS the mutex is held across recvFunc, so a callback that blocks would hold up send too.
RecvStatus TlsFilter::recv(char* buffer, int length, int timeout) {
  if (!tlsconfig.active) {
    return recvFunc(buffer, length, timeout);
  }
  std::lock_guard<std::mutex> lock(mtx);
  if (handleTraffic() < 0) {
    return RecvStatus(false, socketErrno, 0);
  }
  char chunk[8192];
  RecvStatus st = recvFunc(chunk, sizeof(chunk), 0);
  if (!st.connectionAlive) {
    return st;
  }
  if (st.bytesRead > 0) {
    int taken = BIO_write(wbio, chunk, st.bytesRead);
    if (taken != st.bytesRead) {
      std::cerr << "tclient: 'should never happen' error when calling BIO_write (" << taken << ")"
                << std::endl;
      return RecvStatus(false, 0, 0);
    }
  }
  // SSL_get_error also looks at the thread's error queue, so stale entries would distort its
  // answer.
  ERR_clear_error();
  // Called even when no bytes came in, since an earlier call with a small buffer may have left
  // data behind.
  int got = SSL_read(ssl, buffer, length);
  RecvStatus out;
  if (got > 0) {
    out = RecvStatus(true, 0, got);
  } else {
    int err = SSL_get_error(ssl, got);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      out = RecvStatus(true, 0, 0);
    } else {
      // SSL_ERROR_ZERO_RETURN is the peer's orderly close and is not printed.
      if (err != SSL_ERROR_ZERO_RETURN) {
        reportHandshakeFailure(err);
      }
      out = RecvStatus(false, err, 0);
    }
  }
  // SSL_read may have produced handshake replies or made pendingWrites sendable. Plaintext already
  // read is still delivered if this push fails.
  if (handleTraffic() < 0 && out.connectionAlive && out.bytesRead == 0) {
    out = RecvStatus(false, socketErrno, 0);
  }
  return out;
}

LinkStatus TlsFilter::close(int) {
  if (!tlsconfig.active) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mtx);
  if (ssl != nullptr) {
    // Writes the close alert into rbio; handleTraffic tries once to send it, and the result is
    // ignored.
    SSL_shutdown(ssl);
    handleTraffic();
  }
  return 0;
}

}  // namespace tclient
