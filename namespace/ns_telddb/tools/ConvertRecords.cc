/*
 * Turns change-log file and directory records into protobuf messages and key-value requests. A
 * record's fields are copied into its message by updateInternal, and only then does serializeToStr
 * yield the value to write. Directories also gather name to id maps of their children, which the
 * commit methods send in batches under keys that updateInternal rebuilds. The last batches stay
 * queued on the caller's AsyncHandler, so the caller owes the final wait. On the way, user and
 * group names in ACL attributes become numbers through the system databases.
 */
#include "namespace/ns_telddb/tools/ConvertRecords.hh"

#include "common/Logging.hh"
#include "namespace/ns_telddb/persistency/RecordValue.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "namespace/ns_telddb/tools/ConverterContext.hh"
#include "standin/libKivCommon/StringConversion.hh"
#include "tclient/AsyncHandler.hh"

#include <fmt/format.h>

#include <cctype>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <shared_mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kiv {

namespace {

//! The 16 bytes of a time: seconds, then nanoseconds, both signed 64-bit
//! little-endian
std::string
timeBytes(const struct timespec& ts)
{
  std::string out(16, '\0');
  // Going through int64_t first sign-extends a narrower time type, so a time before 1970 keeps its
  // two's complement form: -1 second becomes eight 0xff bytes.
  uint64_t parts[2] = {static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec)),
                       static_cast<uint64_t>(static_cast<int64_t>(ts.tv_nsec))
                      };

  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 8; ++i) {
      // Shifting makes the byte order independent of the host. For 258 seconds (0x102) the first
      // bytes are 02 01 and the other six of that half are 0.
      out[8 * p + i] = static_cast<char>((parts[p] >> (8 * i)) & 0xff);
    }
  }

  return out;
}

size_t
bufferSize(long which)
{
  // sysconf returns -1 when the system states no limit; 16384 is then just a starting size, since
  // the lookups grow the buffer on ERANGE.
  long n = sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

//! HMSETs of up to 100 pairs of map into key; a wait after every 10
template <typename Map>
void
commitMap(const Map& map, const std::string& key, const char* function,
          tclient::AsyncHandler& ah, tclient::TClient& client)
{
  const size_t kPairs = 100;
  const uint64_t kWaitEvery = 10;
  std::vector<std::string> cmd;
  // The two fixed words, HMSET and the key, plus 100 pairs of two strings make 202 entries, so the
  // vector does not reallocate while it fills.
  cmd.reserve(202);
  cmd.push_back("HMSET");
  cmd.push_back(key);
  uint64_t batches = 0;

  for (auto it = map.begin(); it != map.end(); ++it) {
    cmd.push_back(it->first);
    cmd.push_back(fmt::to_string(it->second));

    // A map of 250 entries sends two full commands here and the remaining 50 pairs after the loop;
    // an empty map sends nothing.
    if (cmd.size() == 2 + 2 * kPairs) {
      ah.Register(&client, cmd);
      // Keeps HMSET and the key, so the next batch only appends its pairs.
      cmd.resize(2);

      if (++batches % kWaitEvery == 0 && !ah.Wait()) {
        std::cerr << function << " Got error response from the backend"
                  << std::endl;
        ConverterContext::abortConversion();
      }
    }
  }

  // The remainder is registered without a wait. Its reply, and those of up to nine full batches
  // before it, show up at the caller's next Wait.
  if (cmd.size() > 2) {
    ah.Register(&client, cmd);
  }
}

} // namespace

//------------------------------------------------------------------------------
// Name mapping
//------------------------------------------------------------------------------
uid_t
NameMapping::UserNameToUid(const std::string& name, int& errc)
{
  std::vector<char> buf(bufferSize(_SC_GETPW_R_SIZE_MAX));
  struct passwd pw, *result = nullptr;

  while (true) {
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);

    // ERANGE means the entry did not fit, so the call is repeated with twice the space. From 16384
    // bytes that allows six doublings, up to 1 MiB; an ERANGE at that size leaves the loop and is
    // reported through errc.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }

    // An unknown name gives rc 0 with a null result, which is why it is mapped to EINVAL. The 99
    // returned on failure can also be a real id, so callers must test errc and not the return
    // value.
    errc = result ? 0 : (rc ? rc : EINVAL);
    return result ? result->pw_uid : 99;
  }
}

// Works as UserNameToUid does, on the group database: the same growth on ERANGE, the same EINVAL
// for an unknown name and the same 99 on failure.
gid_t
NameMapping::GroupNameToGid(const std::string& name, int& errc)
{
  std::vector<char> buf(bufferSize(_SC_GETGR_R_SIZE_MAX));
  struct group gr, *result = nullptr;

  while (true) {
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result);

    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }

    errc = result ? 0 : (rc ? rc : EINVAL);
    return result ? result->gr_gid : 99;
  }
}

//------------------------------------------------------------------------------
// File record
//------------------------------------------------------------------------------
void
ConvertFileMD::updateInternal()
{
  mFile.set_id(pId);
  mFile.set_cont_id(pContainerId);
  mFile.set_uid(pCUid);
  mFile.set_gid(pCGid);
  mFile.set_size(pSize);
  mFile.set_layout_id(pLayoutId);
  mFile.set_flags(pFlags);
  mFile.set_name(pName);
  mFile.set_link_name(pLinkName);
  mFile.set_ctime(timeBytes(pCTime));
  mFile.set_mtime(timeBytes(pMTime));
  mFile.set_checksum(pChecksum.getDataPtr(), pChecksum.getSize());
  // Repeated fields only grow through add, so both lists are emptied first; otherwise a second
  // call would list each location twice.
  mFile.clear_locations();
  mFile.clear_unlink_locations();

  for (auto loc : pLocation) {
    mFile.add_locations(loc);
  }

  for (auto loc : pUnlinkedLocation) {
    mFile.add_unlink_locations(loc);
  }

  auto* xattrs = mFile.mutable_xattrs();

  for (const auto& attr : pXAttrs) {
    (*xattrs)[attr.first] = attr.second;
  }
}

void
ConvertFileMD::serializeToStr(std::string& buffer)
{
  RecordValue::serialize(mFile, buffer);
}

//------------------------------------------------------------------------------
// Directory record
//------------------------------------------------------------------------------
ConvertContainerMD::ConvertContainerMD(id_t id, IFileMDSvc* fileMDSvc,
                                       IContainerMDSvc* contMDSvc)
  : ContainerMD(id, fileMDSvc, contMDSvc),
    pFilesKey(fmt::to_string(id) + constants::sMapFilesSuffix),
    pDirsKey(fmt::to_string(id) + constants::sMapDirsSuffix)
{
}

void
ConvertContainerMD::addContainer(IContainerMD* container)
{
  std::string name;
  {
    // The name is handed out by reference: copy it under the child's lock
    std::shared_lock<std::shared_timed_mutex> lock(container->getMutex());
    name = container->getName();
  }
  // (getId takes the child's lock itself)
  mSubcontainers.insert(std::make_pair(name, container->getId()));
}

void
ConvertContainerMD::addFile(IFileMD* file)
{
  // The id is set before the record is written, because updateInternal copies it into the message
  // as cont_id.
  file->setContainerId(pId);
  // Both getters take the file's shared lock themselves
  std::string name = file->getName();
  mFiles.insert(std::make_pair(name, file->getId()));
}

// Takes no lock here. The file workers call it and addFile under one hold of the directory's pool
// mutex, so the answer still stands when the entry is made.
bool
ConvertContainerMD::hasFileName(const std::string& name) const
{
  return mFiles.find(name) != mFiles.end();
}

bool
ConvertContainerMD::hasContainerName(const std::string& name) const
{
  return mSubcontainers.find(name) != mSubcontainers.end();
}

void
ConvertContainerMD::updateInternal()
{
  // loadContainer constructs records with id 0, so the keys built by the constructor do not fit
  // the id read from the log. The commit methods use these keys and must run after this call.
  pFilesKey = fmt::to_string(pId) + constants::sMapFilesSuffix;
  pDirsKey = fmt::to_string(pId) + constants::sMapDirsSuffix;
  mCont.set_id(pId);
  mCont.set_parent_id(pParentId);
  mCont.set_uid(pCUid);
  mCont.set_gid(pCGid);
  mCont.set_tree_size(pTreeSize.load());
  // An exclusive or on the record's own mode: a second call would flip the bit back, so call this
  // once per record that is exported.
  pMode ^= 0x400;
  mCont.set_mode(static_cast<uint32_t>(pMode));
  mCont.set_flags(pFlags);
  mCont.set_name(pName);
  // The change time also serves as modification and sync time in the message.
  std::string ctime = timeBytes(pCTime);
  mCont.set_ctime(ctime);
  mCont.set_mtime(ctime);
  mCont.set_stime(ctime);
  mCont.clear_xattrs();
  auto* xattrs = mCont.mutable_xattrs();

  // Taken by non-const reference on purpose: the ACL is rewritten in the record's own attribute
  // and then copied, so both hold the numeric form.
  for (auto& attr : pXAttrs) {
    if (attr.first == "sys.acl" || attr.first == "user.acl") {
      convertAclToNumeric(attr.second);
    }

    (*xattrs)[attr.first] = attr.second;
  }
}

void
ConvertContainerMD::serializeToStr(std::string& buffer)
{
  RecordValue::serialize(mCont, buffer);
}

void
ConvertContainerMD::convertAclToNumeric(std::string& acl_val)
{
  if (acl_val.empty()) {
    return;
  }

  std::vector<std::string> rules;
  common::StringConversion::Tokenize(acl_val, rules, ",");

  if (rules.empty()) {
    rules.push_back(acl_val);
  }

  std::ostringstream out;

  for (const auto& rule : rules) {
    std::vector<std::string> tokens;
    common::StringConversion::Tokenize(rule, tokens, ":");
    kiv_static_debug("rule=%s, tokens.size=%i", rule.c_str(),
                     static_cast<int>(tokens.size()));

    // Only three-part u and g rules carry a name to map. Others, such as a two-part "z:rx", pass
    // through unchanged and in their place.
    if (tokens.size() != 3 || (tokens[0] != "u" && tokens[0] != "g")) {
      out << rule << ",";
      continue;
    }

    bool isName = false;

    // One letter is enough to make it a name: "1001" is kept as it is, "user1" is looked up. The
    // unsigned char matters because isalpha is undefined for negative values.
    for (unsigned char ch : tokens[1]) {
      if (std::isalpha(ch)) {
        isName = true;
        break;
      }
    }

    if (!isName) {
      out << rule << ",";
      continue;
    }

    int errc = 0;
    std::string id;

    if (tokens[0] == "u") {
      id = fmt::to_string(NameMapping::UserNameToUid(tokens[1], errc));
    } else {
      id = fmt::to_string(NameMapping::GroupNameToGid(tokens[1], errc));
    }

    if (errc) {
      std::string msg = "failed to convert id: \"" + tokens[1] +
                        "\" to numeric format";
      kiv_static_err("%s", msg.c_str());
      // The rule is dropped: handing its rights to some fixed id would
      // grant them to whoever holds that id
      continue;
    }

    // If the user name maps to 1234, "u:NAME:rx" is written as "u:1234:rx".
    out << tokens[0] << ":" << id << ":" << tokens[2] << ",";
  }

  acl_val = out.str();

  // Each rule was written with a comma behind it, so one is left over at the end. When every rule
  // was dropped the value is empty and back() must not be called.
  if (!acl_val.empty() && acl_val.back() == ',') {
    acl_val.pop_back();
  }
}

void
ConvertContainerMD::commitSubcontainers(tclient::AsyncHandler& ah,
                                        tclient::TClient& client)
{
  commitMap(mSubcontainers, pDirsKey, "commitSubcontainers", ah, client);
}

void
ConvertContainerMD::commitFiles(tclient::AsyncHandler& ah,
                                tclient::TClient& client)
{
  commitMap(mFiles, pFilesKey, "commitFiles", ah, client);
}

} // namespace kiv
