#pragma once
// Log identity of an object: a log id, a client identity text and the
// caller's identity record, printed in every line the object logs.
#include "common/VirtualIdentity.hh"

class XrdSecEntity;

namespace kiv::common {

class LogId {
public:
  //! Fresh time-based UUID as log id, cident "<service>", the process's
  //! real uid/gid in vid.
  LogId();
  virtual ~LogId();

  //! Copy newlogid (cut to 39 characters) into logId.
  void SetLogId(const char* newlogid);
  //! As above, then td into cident (when given); then name, host and prot
  //! of vid from the security entity (when given).
  void SetLogId(const char* newlogid, const XrdSecEntity* client,
                const char* td = nullptr);
  //! logId as in the first form, vid becomes a copy of identity, cident td;
  //! a valid token's voucher then becomes the log id.
  void SetLogId(const char* newlogid, const VirtualIdentity& identity,
                const char* td);
  //! The same, identity moved into vid (no copy of its sets and texts)
  void SetLogId(const char* newlogid, VirtualIdentity&& identity,
                const char* td);

  //! Text form (36 characters and NUL) of a fresh time-based UUID, as the
  //! constructor makes it: built in process from the clock, without asking
  //! libuuid (and the uuidd daemon) for every id.
  static void NewTimeBasedId(char out[37]);

  static constexpr size_t kLogIdSize = 40;
  static constexpr size_t kCidentSize = 256;

  char logId[kLogIdSize];
  char cident[kCidentSize];
  VirtualIdentity vid;
};

} // namespace kiv::common
