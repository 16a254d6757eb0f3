// A TLS front end of a test's HTTP server, as sites put one before it:
// nginx on a reserved loopback port with a certificate for 127.0.0.1 made
// for the test (openssl), passing each request on to the server over plain
// HTTP with its body streamed, not gathered first. Clients verify the front
// end with CertFile(). Stopped by its master's pid when the object goes.
#pragma once

#include "tests/peers/PortReservation.hh"
#include "tests/peers/Spawn.hh"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace testpeers {

class TlsFrontEnd {
public:
  //! dir: a directory of the test for its files; backendPort: the server
  TlsFrontEnd(const std::string& dir, int backendPort)
    : mDir(dir), mBackend(backendPort)
  {
  }
  ~TlsFrontEnd() { StopChild(mPid); }
  TlsFrontEnd(const TlsFrontEnd&) = delete;
  TlsFrontEnd& operator=(const TlsFrontEnd&) = delete;

  //! "" once it answers over TLS, else why not
  std::string Start()
  {
    mkdir(mDir.c_str(), 0700);
    auto [made, out] = RunCollectingOutput(
      {.args = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1", "-keyout", mDir + "/key.pem",
                "-out", CertFile()}});

    if (ExitCode(made) != 0) {
      return "no certificate: " + out;
    }

    if (mPort.port() <= 0) {
      return "no free port";
    }

    {
      std::ofstream c(mDir + "/nginx.conf");
      c << "daemon off;\nworker_processes 1;\nerror_log " << mDir
        << "/error.log;\npid " << mDir << "/nginx.pid;\n"
        << "events { worker_connections 256; }\nhttp {\n access_log off;\n"
        << " client_body_temp_path " << mDir << ";\n proxy_temp_path " << mDir
        << ";\n fastcgi_temp_path " << mDir << ";\n uwsgi_temp_path " << mDir
        << ";\n scgi_temp_path " << mDir << ";\n server {\n"
        << "  listen 127.0.0.1:" << mPort.port() << " ssl;\n"
        << "  ssl_certificate " << CertFile() << ";\n"
        << "  ssl_certificate_key " << mDir << "/key.pem;\n"
        << "  client_max_body_size 0;\n"
        << "  location / {\n   proxy_pass http://127.0.0.1:" << mBackend
        << ";\n   proxy_http_version 1.1;\n   proxy_request_buffering off;\n"
        << "   proxy_buffering off;\n   proxy_set_header Host $http_host;\n"
        << "   proxy_set_header Connection \"\";\n  }\n }\n}\n";
    }

    std::string why;
    // spawned, never forked: see tests/peers/Spawn.hh
    mPid = Spawn({.args = {"nginx", "-c", mDir + "/nginx.conf"},
                  .stdoutFile = mDir + "/nginx.out",
                  .stderrFile = mDir + "/nginx.out"},
                 &why);

    if (mPid < 0) {
      return "nginx did not start: " + why;
    }

    // ready once it answers over TLS, whatever the server behind says
    // (bounded: curl's own retries on refusal)
    auto [status, text] = RunCollectingOutput(
      {.args = {"curl", "-sS", "-o", "/dev/null", "--cacert", CertFile(),
                "--retry", "50", "--retry-connrefused", "--retry-delay", "0",
                "--retry-max-time", "30", Url("/")}});

    if (ExitCode(status) != 0) {
      std::ifstream log(mDir + "/error.log");
      std::string err((std::istreambuf_iterator<char>(log)), {});
      return "front end does not answer: " + text + err;
    }

    return "";
  }

  std::string Url(const std::string& target) const
  {
    return "https://127.0.0.1:" + std::to_string(mPort.port()) + target;
  }

  //! The certificate clients verify the front end with
  std::string CertFile() const { return mDir + "/cert.pem"; }

private:
  std::string mDir;
  int mBackend;
  PortReservation mPort;
  pid_t mPid = -1;
};

} // namespace testpeers
