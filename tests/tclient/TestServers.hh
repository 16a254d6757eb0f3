// Loopback peers for client tests: a real redis-server (plain and TLS
// ports), the scripted key-value peer of tests/peers, a listener that never
// accepts, and a throw-away certificate authority made with openssl.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/PortReservation.hh"
#include "tests/peers/Spawn.hh"

extern char** environ;

namespace testpeers {

// True when something on the port answers a PING with any reply.
inline bool answersPing(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    const char ping[] = "*1\r\n$4\r\nPING\r\n";
    if (send(fd, ping, sizeof(ping) - 1, MSG_NOSIGNAL) > 0) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      ok = poll(&p, 1, 1000) == 1 && recv(fd, buf, sizeof(buf), 0) > 0;
    }
  }
  close(fd);
  return ok;
}

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/tclient-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

// Stopping a peer never hangs a test: SIGTERM, then SIGKILL after 30 s.
inline void stopChild(pid_t& pid) { StopChild(pid); }

class RedisServer {
public:
  struct Config {
    std::string password;
    // TLS: all three set enables the tls port.
    std::string certFile, keyFile, caFile;
  };

  ~RedisServer() { stop(); }

  bool start(const Config& cfg = Config()) {
    config = cfg;
    port = portHold.port();
    tlsPort = config.certFile.empty() ? 0 : tlsHold.port();
    return port > 0 && (config.certFile.empty() || tlsPort > 0) && launch();
  }

  // Starts again on the same ports (held for this server all along).
  bool restart() { return launch(); }

  void stop() { stopChild(pid); }
  // Immediate death (no goodbye to clients).
  void kill9() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  bool running() const { return pid > 0; }

  int port = -1;
  int tlsPort = 0;

private:
  bool launch() {
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir.path.string(), "--logfile",
                                     dir.file("redis.log"), "--daemonize", "no"};
    if (!config.password.empty()) {
      args.insert(args.end(), {"--requirepass", config.password});
    }
    if (tlsPort > 0) {
      args.insert(args.end(), {"--tls-port", std::to_string(tlsPort), "--tls-cert-file",
                               config.certFile, "--tls-key-file", config.keyFile,
                               "--tls-ca-cert-file", config.caFile, "--tls-auth-clients", "no"});
    }
    pid = Spawn({.args = args});
    if (pid < 0) return false;
    for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      if (answersPing(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }

  Config config;
  TempDir dir;
  PortReservation portHold;
  PortReservation tlsHold;
  pid_t pid = -1;
};

#ifdef KIV_KV_PEER
// The scripted peer (tests/peers/kv_peer.py); options as in its --help.
class ScriptedPeer {
public:
  ~ScriptedPeer() { stop(); }

  bool start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", KIV_KV_PEER};
    args.insert(args.end(), options.begin(), options.end());
    auto [child, line] = SpawnAndReadLine({.args = args}, std::chrono::seconds(10));
    pid = child;
    port = PortOfLine(line);
    if (port < 0) {
      stop();
      return false;
    }
    return true;
  }

  void stop() { stopChild(pid); }

  int port = -1;

private:
  pid_t pid = -1;
};
#endif

// A loopback listener whose accept queue is full: connection attempts to it
// stay pending until their time-out, like a member that does not answer.
class BlackHole {
public:
  BlackHole() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(listener, 0);
    socklen_t len = sizeof(sa);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Fill the queue with connections that are never accepted.
    for (int i = 0; i < 8; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~BlackHole() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
  int port = -1;

private:
  int listener = -1;
  std::vector<int> fillers;
};

// A test CA, a server certificate for "localhost" and 127.0.0.1, a second
// unrelated CA, and an encrypted copy of a client key.
struct TestCertificates {
  explicit TestCertificates(const TempDir& d) : dir(d) {}

  bool generate() {
    std::string cmd =
        "cd '" + dir.path.string() +
        "' && ( "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj /CN=tclient-test-ca && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=tclient-other-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=tclient-test-server && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile san.ext && "
        "openssl pkey -in server.key -aes256 -passout pass:" +
        kPassPhrase +
        " -out server-encrypted.key && "
        "mkdir cadir && cp ca.crt cadir/ && openssl rehash cadir";
    cmd += " ) > openssl.log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string caFile() const { return dir.file("ca.crt"); }
  std::string caDir() const { return dir.file("cadir"); }
  std::string otherCaFile() const { return dir.file("other-ca.crt"); }
  std::string serverCert() const { return dir.file("server.crt"); }
  std::string serverKey() const { return dir.file("server.key"); }
  std::string encryptedKey() const { return dir.file("server-encrypted.key"); }

  static constexpr const char* kPassPhrase = "test-pass-phrase";
  const TempDir& dir;
};

}  // namespace testpeers
