// Manager metadata fetch: "getfmd" query, metadata dump, record converters.
#include "fst/filemd/FmdMgmHandler.hh"

#include "common/Logging.hh"
#include "common/ShellCmd.hh"
#include "fst/Config.hh"
#include "fst/utils/ServiceThread.hh"
#include "fst/filemd/FmdLayout.hh"
#include "proto/ConsoleRequest.pb.h"
#include "namespace/interface/MDException.hh"
#include "proto/FileMdProto.pb.h"
#include "standin/libKivCommon/StringConversion.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>
#include <XrdCl/XrdClXRootDResponses.hh>
#include <XrdOuc/XrdOucEnv.hh>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::fst {

using kiv::common::FmdHelper;

// Counts the leading digits by hand, then converts just that span, so a sign or blank in front
// gives 0. "42abc" gives 42, "-5" gives 0, and 18446744073709551616 (2^64) overflows and gives 0
// too. Callers cannot tell a real 0 from unusable text.
uint64_t FmdMgmHandler::LeadingNumber(const char* text)
{
  if (!text) {
    return 0;
  }

  size_t n = 0;

  while (text[n] >= '0' && text[n] <= '9') {
    ++n;
  }

  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text, text + n, value);
  (void) ptr;
  return (ec == std::errc()) ? value : 0;
}

// Splits the text into host and port, checks the host by its form (bracketed or dotted labels),
// then checks the port for both forms together. GetMgmFmd and ExecuteDumpmd both depend on it
// before they build a URL or a shell line, so any character added here must be harmless in both.
bool FmdMgmHandler::IsValidManagerAddress(const std::string& hostport)
{
  if (hostport.empty() || hostport.size() > 261) {
    return false;
  }

  std::string host = hostport;
  std::string port;

  if (host[0] == '[') {
    // [IPv6]:port
    const size_t close = host.find(']');

    // The shortest bracketed form that passes is "[::]", where the closing bracket is at index 3;
    // "[]" and "[:]" are refused.
    if (close == std::string::npos || close < 3) {
      return false;
    }

    for (size_t i = 1; i < close; ++i) {
      const char c = host[i];

      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return false;
      }
    }

    // Nothing but ":port" may follow the bracket: "[::1]" and "[::1]:1094" pass, "[::1]x" and
    // "[::1]:" do not.
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') {
        return false;
      }

      port = host.substr(close + 2);

      if (port.empty()) {
        return false;
      }
    }

    host = host.substr(0, close + 1);
  } else {
    // Splitting at the first colon also refuses an IPv6 address without brackets: "fe80::1" leaves
    // ":1" as port, which fails the digit check below.
    const size_t colon = host.find(':');

    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);

      if (port.empty()) {
        return false;
      }
    }

    if (host.empty() || host.size() > 253) {
      return false;
    }

    // dot-separated labels of letters, digits, "-" and "_"; no label empty
    // or beginning with "-"
    size_t label_len = 0;

    // Runs one step past the last character so that the final label is checked by the same branch
    // as those ended by a dot. Hence "a..b" and "a." are both refused for an empty label.
    for (size_t i = 0; i <= host.size(); ++i) {
      if (i == host.size() || host[i] == '.') {
        if (label_len == 0 || label_len > 63) {
          return false;
        }

        label_len = 0;
        continue;
      }

      const char c = host[i];

      if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' ||
            (c == '-' && label_len > 0))) {
        return false;
      }

      ++label_len;
    }
  }

  if (!port.empty()) {
    // At most five characters, all digits, are left for strtoul, so it cannot overflow or accept a
    // sign or blanks. "00000" and "65536" get this far and are refused by the range check.
    if (port.size() > 5) {
      return false;
    }

    for (char c : port) {
      if (c < '0' || c > '9') {
        return false;
      }
    }

    const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);

    if (p == 0 || p > 65535) {
      return false;
    }
  }

  return true;
}

std::string FmdMgmHandler::ExcludeUnlinkedLoc(const std::string& slocations)
{
  std::vector<std::string> pieces;
  kiv::common::StringConversion::Tokenize(slocations, pieces, ",");
  std::string out;

  // "3,!7,12" becomes "3,12,": an entry marked with "!" is dropped whole, not just stripped of its
  // mark.
  for (const auto& piece : pieces) {
    if (!piece.empty() && piece[0] != '!') {
      out += piece;
      out += ",";
    }
  }

  return out;
}

bool FmdMgmHandler::EnvMgmToFmd(XrdOucEnv& env, FmdHelper& fmd)
{
  // "location" is not in this list because a file may have none; its absence gives an empty
  // location text further down.
  static const char* const required[] = {
    "id", "cid", "ctime", "ctime_ns", "mtime", "mtime_ns", "size", "checksum",
    "lid", "uid", "gid"
  };

  // All keys are looked up before the first field is set; this is what leaves fmd untouched when
  // the answer is false. Only presence is tested, so a value without leading digits still passes
  // and is stored as 0.
  for (const char* key : required) {
    if (!env.Get(key)) {
      return false;
    }
  }

  auto& f = fmd.mProtoFmd;
  f.set_fid(LeadingNumber(env.Get("id")));
  f.set_cid(LeadingNumber(env.Get("cid")));
  f.set_ctime(static_cast<uint32_t>(LeadingNumber(env.Get("ctime"))));
  f.set_ctime_ns(static_cast<uint32_t>(LeadingNumber(env.Get("ctime_ns"))));
  f.set_mtime(static_cast<uint32_t>(LeadingNumber(env.Get("mtime"))));
  f.set_mtime_ns(static_cast<uint32_t>(LeadingNumber(env.Get("mtime_ns"))));
  // The manager's size goes to mgmsize; size and disksize are not touched here, so they keep what
  // the caller's record held.
  f.set_mgmsize(LeadingNumber(env.Get("size")));
  f.set_mgmchecksum(env.Get("checksum"));
  f.set_lid(static_cast<uint32_t>(LeadingNumber(env.Get("lid"))));
  f.set_uid(static_cast<uint32_t>(LeadingNumber(env.Get("uid"))));
  f.set_gid(static_cast<uint32_t>(LeadingNumber(env.Get("gid"))));
  const char* loc = env.Get("location");
  f.set_locations(ExcludeUnlinkedLoc(loc ? loc : ""));
  // The cut takes its length from the record's lid, so it has to come after set_lid. With a
  // checksum length of 4 bytes, the first 8 characters are kept.
  f.set_mgmchecksum(fmdlayout::CutChecksum(f.mgmchecksum(), f.lid()));
  return true;
}

namespace {
//! Seconds and nanoseconds of a 16-byte namespace time value (two 64-bit
//! numbers in host byte order); a shorter value gives what it holds of them,
//! the missing part 0.
void NsTime(const std::string& value, uint64_t& sec, uint64_t& nsec)
{
  // Clearing both outputs first matters because NsFileProtoToFmd reuses the same two variables:
  // without it, a short mtime value would inherit the numbers of ctime.
  sec = nsec = 0;

  if (value.size() >= sizeof(uint64_t)) {
    memcpy(&sec, value.data(), sizeof(uint64_t));
  }

  // A value of 8 to 15 bytes gives the seconds only. The bytes are copied with memcpy because
  // string data need not be aligned for a 64-bit read.
  if (value.size() >= 2 * sizeof(uint64_t)) {
    memcpy(&nsec, value.data() + sizeof(uint64_t), sizeof(uint64_t));
  }
}
}

// Counterpart of EnvMgmToFmd for a namespace record: it fills the same set of fields, but the
// times arrive as binary values and the checksum as raw bytes, so both are converted first.
bool FmdMgmHandler::NsFileProtoToFmd(kiv::ns::FileMdProto&& filemd,
                                     FmdHelper& fmd)
{
  auto& f = fmd.mProtoFmd;
  f.set_fid(filemd.id());
  f.set_cid(filemd.cont_id());
  uint64_t sec, nsec;
  NsTime(filemd.ctime(), sec, nsec);
  f.set_ctime(static_cast<uint32_t>(sec));
  f.set_ctime_ns(static_cast<uint32_t>(nsec));
  NsTime(filemd.mtime(), sec, nsec);
  f.set_mtime(static_cast<uint32_t>(sec));
  f.set_mtime_ns(static_cast<uint32_t>(nsec));
  f.set_mgmsize(filemd.size());
  f.set_lid(filemd.layout_id());
  f.set_uid(static_cast<uint32_t>(filemd.uid()));
  f.set_gid(static_cast<uint32_t>(filemd.gid()));
  static const char hex[] = "0123456789abcdef";
  std::string xs;
  xs.reserve(filemd.checksum().size() * 2);

  // The unsigned loop variable keeps the shift result within 0 to 15 for bytes of 0x80 and above;
  // a signed char could give a negative index.
  for (unsigned char c : filemd.checksum()) {
    xs += hex[c >> 4];
    xs += hex[c & 0xF];
  }

  // CutChecksum counts hex characters, not bytes, so it must be given the converted text.
  f.set_mgmchecksum(fmdlayout::CutChecksum(xs, filemd.layout_id()));
  std::string locations;

  // Ids are joined as "3,7" with no comma at the end, while the getfmd path yields "3,7,". Compare
  // parsed locations, not the two texts.
  for (int i = 0; i < filemd.locations_size(); ++i) {
    if (i) {
      locations += ",";
    }

    locations += std::to_string(filemd.locations(i));
  }

  f.set_locations(locations);
  return true;
}

// Works in three stages: query until the manager answers or the error is final, check the reply's
// prefix, then parse the rest and compare its file id. On a non-zero result fmd must not be used,
// as a reply about another file has already been written into it when the mismatch is noticed.
int FmdMgmHandler::GetMgmFmd(const std::string& manager, fileid_t fid,
                             FmdHelper& fmd)
{
  if (fid == 0) {
    return EINVAL;
  }

  const std::string query = "/?mgm.pcmd=getfmd&mgm.getfmd.fid=" +
                            std::to_string(fid);
  std::string mgr;
  std::unique_ptr<XrdCl::Buffer> response;

  while (true) {
    // The configured manager is read on every try: a manager that changes
    // while we retry is followed.
    mgr = manager.empty() ? gConfig.GetManager() : manager;

    if (mgr.empty()) {
      kiv_static_err("msg=\"no manager info available\"");
      return EINVAL;
    }

    const std::string address = "root://" + mgr + "//dummy?xrd.wantprot=sss";
    XrdCl::URL url(address);

    // Only a plain host[:port] may reach the URL: anything else could change
    // the path or the options of the request.
    if (!IsValidManagerAddress(mgr) || !url.IsValid()) {
      kiv_static_err("msg=\"invalid URL=%s\"", address.c_str());
      return EINVAL;
    }

    XrdCl::XRootDStatus status;
    {
      // The file system object and the argument live for one try only, so each retry starts from a
      // fresh object for the manager read above.
      XrdCl::FileSystem fs(url, true);
      XrdCl::Buffer arg;
      arg.FromString(query);
      XrdCl::Buffer* raw = nullptr;
      status = fs.Query(XrdCl::QueryCode::OpaqueFile, arg, raw, 10);
      // The query hands over a buffer that the caller must free; the unique_ptr takes it at once,
      // so every later return releases it.
      response.reset(raw);
    }

    if (status.IsOK()) {
      kiv_static_debug("msg=\"got metadata from mgm\" manager=%s fid=%08llx",
                       mgr.c_str(), (unsigned long long) fid);
      break;
    }

    kiv_static_err("msg=\"query error\" fid=%08llx status=%d code=%d",
                   (unsigned long long) fid, (int) status.status,
                   (int) status.code);

    // Codes from 100 to 300 lead to another try, with no limit on their number, so this call can
    // block for as long as the manager stays unreachable. Any other failure code ends in EIO.
    if (status.code >= 100 && status.code <= 300) {
      response.reset();
      // a boot's stop ends its retries here
      CancellableSleep(std::chrono::seconds(1));
      kiv_static_info("msg=\"retry query\" fid=%08llx query=\"%s\"",
                      (unsigned long long) fid, query.c_str());
      continue;
    }

    kiv_static_err("msg=\"failed to retrieve metadata from mgm\" manager=%s "
                   "fid=%08llx", mgr.c_str(), (unsigned long long) fid);
    return EIO;
  }

  if (!response || !response->GetBuffer()) {
    kiv_static_err("msg=\"empty response buffer\" manager=%s fxid=%08llx",
                   mgr.c_str(), (unsigned long long) fid);
    return ENODATA;
  }

  // Built with the explicit size, since the buffer need not end with a NUL byte.
  const std::string reply(response->GetBuffer(), response->GetSize());
  const std::string prefix = sGetFmdOkPrefix;

  // A reply shorter than the prefix compares as different and ends here, so the offset used below
  // always lies within the text.
  if (reply.compare(0, prefix.size(), prefix) != 0) {
    kiv_static_info("msg=\"no metadata info at the mgm\" manager=%s "
                    "fxid=%08llx  resp_buff=\"%s\"", mgr.c_str(),
                    (unsigned long long) fid, reply.c_str());
    return ENODATA;
  }

  // The text up to a NUL byte is what the environment parser sees
  const std::string record = std::string(reply.c_str() + prefix.size());
  XrdOucEnv env(record.c_str());

  if (!EnvMgmToFmd(env, fmd)) {
    kiv_static_err("msg=\"failed to parse metadata info\" data=\"%s\" "
                   "fxid=%08llx", record.c_str(), (unsigned long long) fid);
    return EIO;
  }

  // Guards against taking over another file's metadata; this also catches an id that did not
  // parse, which reads as 0 and can never equal fid here.
  if (fmd.mProtoFmd.fid() != fid) {
    kiv_static_err("msg=\"received wrong meta data from mgm\" fid=%08llx "
                   "recv_fid=%08llx", (unsigned long long) fid,
                   (unsigned long long) fmd.mProtoFmd.fid());
    return EIO;
  }

  return 0;
}

namespace {
//! Run one command line through the shell runner; its exit code, or -1
//! when it did not exit normally (killed, timed out)
int RunDumpCommand(const std::string& cmdline)
{
  // An exit code is only meaningful after a normal exit; otherwise -1 is answered, which
  // ExecuteDumpmd treats like any other non-zero code, as a failed dump.
  kiv::common::ShellCmd cmd(cmdline);
  kiv::common::cmd_status st = cmd.wait(1800);

  if (st.exited) {
    return st.exit_code;
  }

  return -1;
}
}

// Tries the protobuf form of the dump command first and the classic opaque form second, both
// writing to the same temporary file. The file name is handed out only after an exit code of 0.
bool FmdMgmHandler::ExecuteDumpmd(const std::string& mgm_host, fsid_t fsid,
                                  std::string& fn_output)
{
  // Cleared before any check, so each early return leaves the caller with an empty name.
  fn_output.clear();
  const std::string host = mgm_host.empty() ? gConfig.GetManager() : mgm_host;

  if (host.empty()) {
    kiv_static_err("msg=\"no manager info available\"");
    return false;
  }

  // The host goes into a shell command line: only a plain host[:port] passes
  if (!IsValidManagerAddress(host)) {
    kiv_static_err("msg=\"invalid manager address for dumpmd\" manager=\"%s\"",
                   host.c_str());
    return false;
  }

  // Must be a writable array: mkstemp replaces the X characters in place. It also creates the
  // file, which reserves the name; only the name is needed afterwards, since xrdcp opens the file
  // itself and overwrites it because of "-f".
  char tmpfile[] = "/tmp/kfstd.XXXXXX";
  const int tmp_fd = mkstemp(tmpfile);

  if (tmp_fd == -1) {
    kiv_static_err("failed to create a temporary file");
    return false;
  }

  (void) close(tmp_fd);
  const std::string fn = tmpfile;
  kiv::console::RequestProto request;
  request.set_format(kiv::console::RequestProto::FUSE);
  auto* dumpmd = request.mutable_fs()->mutable_dumpmd();
  dumpmd->set_fsid(fsid);
  dumpmd->set_display(kiv::console::DumpMdProto::MONITOR);
  std::string b64;

  if (kiv::common::SymKey::ProtobufBase64Encode(&request, b64)) {
    std::string cmdline = "env XrdSecPROTOCOL=sss XRD_REQUESTTIMEOUT=14400 ";
    // The double quotes around the URL keep the shell from interpreting "?" and, in the classic
    // command below, "&", which would otherwise end the command and run it in the background.
    cmdline += "xrdcp -f -s \"root://";
    cmdline += host;
    cmdline += "/";
    cmdline += "/proc/admin/?mgm.cmd.proto=";
    cmdline += b64;
    cmdline += "\" ";
    cmdline += fn;
    const int rc = RunDumpCommand(cmdline);

    if (rc == 0) {
      kiv_static_debug("%s executed successfully", cmdline.c_str());
      fn_output = fn;
      return true;
    }

    kiv_static_err("%s returned %d", cmdline.c_str(), rc);
  } else {
    kiv_static_err("msg=\"failed to serialize protobuf request for dumpmd\"");
  }

  // Reached both when the request could not be encoded and when the first command failed. Whatever
  // the first attempt left in the file is overwritten by the second.
  kiv_static_info("msg=\"falling back to classic dumpmd command\"");
  std::string cmdline = "env XrdSecPROTOCOL=sss XRD_STREAMTIMEOUT=600 "
                        "xrdcp -f -s \"";
  cmdline += "root://";
  cmdline += host;
  cmdline += "/";
  cmdline += "/proc/admin/?&mgm.format=fuse&mgm.cmd=fs&mgm.subcmd=dumpmd&";
  cmdline += "mgm.dumpmd.option=m&mgm.fsid=";
  cmdline += std::to_string(fsid);
  cmdline += "\" ";
  cmdline += fn;
  const int rc = RunDumpCommand(cmdline);

  if (rc == 0) {
    kiv_static_debug("%s executed successfully", cmdline.c_str());
    fn_output = fn;
    return true;
  }

  kiv_static_err("%s returned %d", cmdline.c_str(), rc);
  // Nobody will read the file: do not leave it behind in /tmp
  (void) unlink(fn.c_str());
  return false;
}

int FmdMgmHandler::WaitNsRecord(std::future<kiv::ns::FileMdProto>& pending,
                                fileid_t fid, FmdHelper& fmd, std::string& err)
{
  try {
    // get() rethrows whatever ended the fetch, so the conversion runs only for a delivered record
    // and fmd stays unchanged on failure. It also uses the future up: a second call with the same
    // one is not allowed.
    FmdMgmHandler::NsFileProtoToFmd(pending.get(), fmd);
    return 0;
  } catch (const kiv::MDException& e) {
    err = e.what();
    // An exception carrying error number 0 is turned into EIO, because returning 0 would report
    // success with an unfilled record.
    return e.getErrno() ? e.getErrno() : EIO;
  } catch (const std::exception& e) {
    err = std::string("fetch of fxid ") + std::to_string(fid) + " failed: " +
          e.what();
    return EIO;
  } catch (...) {
    // Catches thrown values outside the std::exception family, which have no text to pass on, so
    // that nothing leaves this function as an exception.
    err = "fetch of fxid " + std::to_string(fid) + " failed";
    return EIO;
  }
}


} // namespace kiv::fst
