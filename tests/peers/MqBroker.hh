// The loopback test broker (tests/peers/mq_broker.py): started on a
// loopback port reserved for the object's life, stopped by its pid, and a
// control connection through which a test plays the manager's side of the
// shared hashes. Spawned without a fork of the (threaded) test process: see
// Spawn.hh.
#pragma once

#include "standin/libXrdMqClient/XrdMqClient.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/Spawn.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testpeers {

class MqBroker {
public:
  ~MqBroker() { stop(); }

  //! Start the broker on the port this object holds for its whole life: a
  //! stopped broker started again comes back at the same address, and no
  //! other test's server can take the port meanwhile. The broker's first
  //! output line says which port it listens on.
  bool start(const std::string& script)
  {
    if (mPortHold.port() <= 0) {
      return false;
    }

    const std::vector<std::string> args = {"/usr/bin/python3", script,
                                           std::to_string(mPortHold.port())};
    // the first line may take a while on a loaded machine
    auto [pid, line] = SpawnAndReadLine({.args = args}, std::chrono::seconds(30));
    mPid = pid;

    if (line.rfind("PORT ", 0) != 0 ||
        std::atoi(line.c_str() + 5) != mPortHold.port()) {
      stop();
      return false;
    }

    port = mPortHold.port();
    return true;
  }

  void stop() {
    if (mCtl >= 0) {
      close(mCtl);
      mCtl = -1;
    }
    StopChild(mPid);
  }

  //! Broker URL for a client whose queue is queue (e.g. "/kiv/")
  std::string url(const std::string& queue = "/kiv/") const {
    return "root://127.0.0.1:" + std::to_string(port) + "/" + queue;
  }

  //! Control requests (manager side)
  bool hset(const std::string& s, const std::string& k, const std::string& v) {
    return send({"HSET", s, k, v}) && ping();
  }
  bool hdel(const std::string& s, const std::string& k) {
    return send({"HDEL", s, k}) && ping();
  }
  //! Remove a whole shared hash (subject deletion)
  bool hdrop(const std::string& s) {
    return send({"HDROP", s}) && ping();
  }
  //! Value of a key as the broker holds it; false when absent
  bool hget(const std::string& s, const std::string& k, std::string& v) {
    if (!send({"HGET", s, k})) return false;
    auto f = reply();
    if (f.size() == 2 && f[0] == "VALUE") {
      v = f[1];
      return true;
    }
    return false;
  }
  //! Send a message from the control queue to receiver
  bool sendMessage(const std::string& receiver, const std::string& body) {
    return send({"SEND", receiver, body}) && ping();
  }
  //! Every (sender, receiver, body) sent through the broker so far
  std::vector<std::vector<std::string>> sent() { return list("SENT"); }
  //! Every (queue, subject pattern) a client subscribed to
  std::vector<std::vector<std::string>> subscriptions() { return list("SUBS"); }

  //! Messages sent by other clients travel on their own connections: wait
  //! up to 60 s (a loaded machine is slow) until the broker handled at
  //! least n of them
  std::vector<std::vector<std::string>> waitSent(size_t n) {
    auto s = sent();
    for (int i = 0; i < 3000 && s.size() < n; ++i) {
      usleep(20000);
      s = sent();
    }
    return s;
  }
  //! Wait up to 60 s (a loaded machine is slow: a node publishes after its
  //! shell helpers answered) until the broker holds key with a value; false
  //! when it never appears
  bool waitValue(const std::string& s, const std::string& k, std::string& v) {
    for (int i = 0; i < 3000; ++i) {
      if (hget(s, k, v)) return true;
      usleep(20000);
    }
    return false;
  }

  int port = -1;

private:
  bool connectCtl() {
    if (mCtl >= 0) return true;
    mCtl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mCtl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(mCtl);
      mCtl = -1;
      return false;
    }
    return send({"HELLO", "/kiv/test/mgm"}) && reply() ==
           std::vector<std::string>{"WELCOME"};
  }
  bool send(const std::vector<std::string>& fields) {
    if (!connectCtl()) return false;
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : " ") + MqEncodeField(f);
    line += '\n';
    return ::send(mCtl, line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
  }
  // a request answered in order proves every earlier one was handled
  bool ping() {
    return send({"HGET", "", ""}) && !reply().empty();
  }
  std::vector<std::string> reply() {
    std::vector<std::string> fields;
    // messages routed to the control queue are not replies: skip them
    while (true) {
      size_t at = mBuf.find('\n');
      if (at != std::string::npos && mBuf.compare(0, 4, "MSG ") == 0) {
        mBuf.erase(0, at + 1);
        continue;
      }
      if (at != std::string::npos) break;
      pollfd p{mCtl, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return fields;
      char buf[4096];
      ssize_t n = read(mCtl, buf, sizeof(buf));
      if (n <= 0) return fields;
      mBuf.append(buf, static_cast<size_t>(n));
    }
    size_t nl = mBuf.find('\n');
    std::string line = mBuf.substr(0, nl);
    mBuf.erase(0, nl + 1);
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      std::string f;
      MqDecodeField(line.substr(pos, sp - pos), f);
      fields.push_back(f);
      pos = sp + 1;
    }
    return fields;
  }
  std::vector<std::vector<std::string>> list(const std::string& what) {
    std::vector<std::vector<std::string>> out;
    if (!send({what})) return out;
    auto head = reply();
    if (head.size() != 2 || head[0] != "COUNT") return out;
    int n = std::atoi(head[1].c_str());
    for (int i = 0; i < n; i++) {
      auto f = reply();
      if (f.empty()) break;
      f.erase(f.begin());
      out.push_back(f);
    }
    return out;
  }

  // Held for the broker's whole life; the broker binds it beside this
  // socket (both with SO_REUSEADDR)
  PortReservation mPortHold;
  pid_t mPid = -1;
  int mCtl = -1;
  std::string mBuf;
};

} // namespace testpeers
