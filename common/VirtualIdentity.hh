#pragma once
// Identity record of a caller; log lines print tident, prot, uid, gid, name
// and geolocation of it.
#include "common/Token.hh"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace kiv::common {

struct VirtualIdentity {
  uint32_t uid = 99;   // "nobody"
  uint32_t gid = 99;
  std::string uid_string;
  std::string gid_string;
  std::set<uint32_t> allowed_uids;
  std::set<uint32_t> allowed_gids;
  std::string tident;
  std::string name;
  std::string prot;
  std::string host;
  std::string domain;
  std::string grps;
  std::string role;
  std::string dn;
  std::string geolocation;
  std::string app;
  std::string key;
  std::string email;
  std::string fullname;
  std::string federation;
  std::string scope;
  bool sudoer = false;
  bool gateway = false;
  std::shared_ptr<Token> token;

  VirtualIdentity() = default;
  VirtualIdentity(const VirtualIdentity&) = default;            // token shared
  VirtualIdentity& operator=(const VirtualIdentity&) = default;

  // Moving transfers everything and leaves the source with empty sets and
  // no token (guaranteed here, not left to the library).
  VirtualIdentity(VirtualIdentity&& o) noexcept { *this = std::move(o); }
  VirtualIdentity& operator=(VirtualIdentity&& o) noexcept
  {
    if (this == &o) {
      return *this;
    }
    uid = o.uid;
    gid = o.gid;
    uid_string = std::move(o.uid_string);
    gid_string = std::move(o.gid_string);
    allowed_uids = std::move(o.allowed_uids);
    allowed_gids = std::move(o.allowed_gids);
    tident = std::move(o.tident);
    name = std::move(o.name);
    prot = std::move(o.prot);
    host = std::move(o.host);
    domain = std::move(o.domain);
    grps = std::move(o.grps);
    role = std::move(o.role);
    dn = std::move(o.dn);
    geolocation = std::move(o.geolocation);
    app = std::move(o.app);
    key = std::move(o.key);
    email = std::move(o.email);
    fullname = std::move(o.fullname);
    federation = std::move(o.federation);
    scope = std::move(o.scope);
    sudoer = o.sudoer;
    gateway = o.gateway;
    token = std::move(o.token);
    o.allowed_uids.clear();
    o.allowed_gids.clear();
    o.token.reset();
    return *this;
  }

  //! The static identity of code outside any object: uid/gid 99, name "-".
  static VirtualIdentity Zero()
  {
    VirtualIdentity v;
    v.name = "-";
    return v;
  }
};

} // namespace kiv::common
