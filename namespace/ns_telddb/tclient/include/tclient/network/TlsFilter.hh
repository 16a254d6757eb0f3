// TLS over memory buffers: the OpenSSL engine never touches the socket; the
// filter moves ciphertext between the engine and the socket through the two
// functions it is given.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "tclient/Options.hh"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace tclient {

// Result of a receive: whether the connection can still be used, the code
// explaining its state, and the bytes placed in the caller's buffer.
struct RecvStatus {
  RecvStatus() = default;
  RecvStatus(bool alive, int err, int bytes)
      : connectionAlive(alive), errcode(err), bytesRead(bytes) {}
  bool connectionAlive = false;
  int32_t errcode = 0;
  int32_t bytesRead = 0;
};

// Byte count of a send (negative: failure with errno set).
using LinkStatus = int32_t;
using RecvFunction = std::function<RecvStatus(char* buffer, int length, int timeout)>;
using SendFunction = std::function<LinkStatus(const char* buffer, int length)>;

enum class FilterType : int32_t { CLIENT = 0, SERVER = 1 };

class TlsFilter {
public:
  // `peerName` is the name the peer is expected to prove (client side, with
  // verification on): a host name is sent as SNI and checked against the
  // certificate's names; an IP literal is checked against its IP addresses.
  // Throws std::runtime_error when the certificate, key or CA location cannot
  // be loaded.
  TlsFilter(const TlsConfig& config, FilterType type, RecvFunction recvFunc,
            SendFunction sendFunc, const std::string& peerName = "");
  ~TlsFilter();
  TlsFilter(const TlsFilter&) = delete;
  TlsFilter& operator=(const TlsFilter&) = delete;

  // Takes all `length` plaintext bytes (queued while the handshake runs) and
  // returns `length`. Returns -1 with errno EAGAIN, taking nothing, while
  // ciphertext of earlier writes still waits for room in the socket; -1 with
  // the socket's errno when the socket failed.
  LinkStatus send(const char* buffer, int length);
  RecvStatus recv(char* buffer, int length, int timeout);
  // Sends the close alert.
  LinkStatus close(int unused = 0);

  // Ciphertext produced but not yet taken whole by the socket.
  bool hasPendingOutput();
  // Writes on what is pending: 1 when nothing is left, 0 when the socket is
  // full, -1 on a socket failure (errno set).
  LinkStatus flushPendingOutput();

private:
  void initialize();
  void createContext();
  void configureContext();
  LinkStatus handleTraffic();
  LinkStatus pushCiphertext();
  void reportHandshakeFailure(int sslError);
  static int passwordCallback(char* buf, int size, int rwflag, void* userdata);

  std::mutex mtx;
  TlsConfig tlsconfig;
  FilterType filtertype;
  std::string peerName;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  RecvFunction recvFunc;
  SendFunction sendFunc;
  std::deque<std::string> pendingWrites;
  // Ciphertext read from the engine that the socket has not taken yet.
  std::string outgoing;
  size_t outgoingOffset = 0;
  int socketErrno = 0;
  bool reportedFailure = false;
};

}  // namespace tclient
