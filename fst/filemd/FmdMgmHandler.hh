#pragma once
//------------------------------------------------------------------------------
// Manager's and namespace's view of a file as a replica record: the "getfmd"
// query of one file, the metadata dump of a whole file system, and the
// converters of the manager's opaque record text and of the namespace record
// into record fields. Class functions only; all log lines use the static
// identity.
//------------------------------------------------------------------------------
#include "fst/filemd/FmdHelper.hh"

#include <cstdint>
#include <future>
#include <string>

class XrdOucEnv;

namespace kiv::ns {
class FileMdProto;
}

namespace kiv::fst {

class FmdMgmHandler {
public:
  using fileid_t = uint64_t;
  using fsid_t = uint32_t;
  using FmdHelper = kiv::common::FmdHelper;

  //! Prefix of a successful "getfmd" reply
  static constexpr const char* sGetFmdOkPrefix = "getfmd: retc=0 ";
  //! Template of the temporary dump file
  static constexpr const char* sDumpTemplate = "/tmp/kfstd.XXXXXX";

  //! Ask the manager (host:port, "" = the configured one) for the record of
  //! file fid and fill fmd with it.
  //! @return 0 on success; EINVAL for fid 0, no manager or a bad address; EIO
  //!         for a failed query outside the retried range, a reply that
  //!         cannot be converted or one about another file; ENODATA when the
  //!         manager does not know the file. Connection and protocol errors
  //!         (client codes 100 to 300) are retried once per second, without
  //!         limit.
  static int GetMgmFmd(const std::string& manager, fileid_t fid,
                       FmdHelper& fmd);

  //! Manager record text (already parsed into env) into record fields.
  //! @return false, fmd unchanged, when a required key is absent
  static bool EnvMgmToFmd(XrdOucEnv& env, FmdHelper& fmd);

  //! Namespace record into record fields; always true
  static bool NsFileProtoToFmd(kiv::ns::FileMdProto&& filemd, FmdHelper& fmd);

  //! Wait for a pending namespace fetch of file fid and convert its record
  //! into fmd. Never throws: answers 0, ENOENT when the namespace does not
  //! know the file, or another error number (EIO when the failure carried
  //! none) for any other failure, with its text in err: an error reply, a
  //! damaged value, a lost connection, or any other exception leaving the
  //! fetch, a broken promise included. Only ENOENT means "no such file".
  static int WaitNsRecord(std::future<kiv::ns::FileMdProto>& pending,
                          fileid_t fid, FmdHelper& fmd, std::string& err);

  //! Dump all files of file system fsid from the manager mgm_host (host:port,
  //! "" = the configured one) into a new temporary file whose name is put
  //! into fn_output; the caller owns (and removes) that file. On failure no
  //! file is left behind and fn_output is empty.
  static bool ExecuteDumpmd(const std::string& mgm_host, fsid_t fsid,
                            std::string& fn_output);

  //! Location list without unlinked ("!...") and empty entries; every kept
  //! entry is followed by ","
  static std::string ExcludeUnlinkedLoc(const std::string& slocations);

  //! True for a manager address that is safe to put into a URL or a shell
  //! command: a host name (letters, digits, "-", "." and "_" in dot-separated
  //! labels), an IPv4 address or a bracketed IPv6 address, optionally
  //! followed by ":" and a port 1..65535.
  static bool IsValidManagerAddress(const std::string& hostport);

  //! Leading decimal digits of text as a number; 0 when there are none or
  //! they overflow 64 bits
  static uint64_t LeadingNumber(const char* text);
};

} // namespace kiv::fst
