// kiv-capability: seals manager capabilities for a storage node, for
// scripts and tests.
//
//   kiv-capability seal   KEY [--valid SECONDS | --expires UNIX] CAPABILITY
//   kiv-capability open   KEY OPAQUE
//   kiv-capability digest KEY
//
// KEY is one of
//   --key-file FILE   file holding the node key as Base64 text (the value
//                     given to the node as "symkey"); surrounding blanks
//                     and line ends are ignored
//   --key-env NAME    environment variable holding that text
//   --key64 TEXT      the text itself (visible to other users in the
//                     process list: prefer the two forms above)
//
// "seal" prints "cap.sym=<digest>&cap.msg=<sealed>" for the capability text
// (default validity 3600 seconds). "open" prints the capability text of an
// opaque holding such a pair and exits with 0 or the error number of the
// refusal (22 malformed, 126 unknown key, 127 expired, 129 rejected).
// "digest" prints the digest naming the key. The key is never printed.
#include "standin/libKivCommon/SymKey.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using kiv::common::SymKey;
using kiv::common::SymKeyStore;

namespace {

int Usage()
{
  std::cerr << "usage: kiv-capability seal   KEY [--valid SECONDS | --expires UNIX] CAPABILITY\n"
            << "       kiv-capability open   KEY OPAQUE\n"
            << "       kiv-capability digest KEY\n"
            << "KEY: --key-file FILE | --key-env NAME | --key64 TEXT\n";
  return 64;
}

std::string Trim(const std::string& s)
{
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);

  if (b == std::string::npos) {
    return std::string();
  }

  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

//! Strict decimal number; false on anything else
bool ParseNumber(const std::string& s, long long& v)
{
  if (s.empty() || s.size() > 18) {
    return false;
  }

  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }

  v = std::stoll(s);
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    return Usage();
  }

  const std::string cmd = argv[1];
  std::string key64;
  bool have_key = false;
  long long valid = 3600;
  long long expires = -1;
  std::vector<std::string> rest;

  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;

    if (a == "--key-file" && has_value) {
      std::ifstream in(argv[++i], std::ios::binary);

      if (!in) {
        std::cerr << "error: cannot read key file " << argv[i] << "\n";
        return 2;
      }

      std::ostringstream ss;
      ss << in.rdbuf();
      key64 = Trim(ss.str());
      have_key = true;
    } else if (a == "--key-env" && has_value) {
      const char* v = getenv(argv[++i]);

      if (!v) {
        std::cerr << "error: environment variable " << argv[i]
                  << " is not set\n";
        return 2;
      }

      key64 = Trim(v);
      have_key = true;
    } else if (a == "--key64" && has_value) {
      key64 = Trim(argv[++i]);
      have_key = true;
    } else if (a == "--valid" && has_value) {
      if (!ParseNumber(argv[++i], valid)) {
        std::cerr << "error: --valid takes a number of seconds\n";
        return 64;
      }
    } else if (a == "--expires" && has_value) {
      if (!ParseNumber(argv[++i], expires)) {
        std::cerr << "error: --expires takes Unix seconds\n";
        return 64;
      }
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }

  if (!have_key) {
    return Usage();
  }

  SymKeyStore store;
  const SymKey* key = store.SetKey64(key64.c_str(), 0);

  if (!key) {
    std::cerr << "error: the key is not valid Base64 text\n";
    return 2;
  }

  if (cmd == "digest" && rest.empty()) {
    std::cout << key->GetDigest64() << "\n";
    return 0;
  }

  if (cmd == "seal" && rest.size() == 1) {
    const time_t exp = expires >= 0 ? static_cast<time_t>(expires)
                       : time(nullptr) + static_cast<time_t>(valid);
    const std::string sealed = SymKey::SealCapability(rest[0], *key, exp);

    if (sealed.empty()) {
      std::cerr << "error: sealing failed\n";
      return 1;
    }

    std::cout << sealed << "\n";
    return 0;
  }

  if (cmd == "open" && rest.size() == 1) {
    XrdOucEnv env(rest[0].c_str());
    std::unique_ptr<XrdOucEnv> cap;
    const int rc = SymKey::ExtractCapability(&env, cap, store, time(nullptr));

    if (rc) {
      std::cerr << "error: capability refused: " << strerror(rc) << "\n";
      return rc;
    }

    int len = 0;
    const char* text = cap ? cap->Env(len) : nullptr;
    std::string out = text ? std::string(text, len) : std::string();

    if (!out.empty() && out[0] == '&') {
      out.erase(0, 1);
    }

    std::cout << out << "\n";
    return 0;
  }

  return Usage();
}
