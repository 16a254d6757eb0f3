/*
 * Lets scanner tests run without a key-value store or a manager. RecordingServices is given to a
 * ScanDir as its node services: it answers from tables the test fills beforehand and appends
 * requests to vectors the test reads afterwards. Its recording is guarded by mtx, and WaitFor lets
 * a test block on a scanner thread's progress. The sets, containers and fetchFails tables are read
 * without that lock, so fill them before a scanner thread starts. ScanRecordingHandler keeps scan
 * results in memory, HookLoad runs test code from inside a rate query, and the free functions
 * prepare the files and attributes to scan.
 */
#pragma once
// Test helpers of the scanner: a recording implementation of the node
// services, a record store that records scan results, data files with real
// checksums and block maps.
#include "console/commands/FsHelper.hh"
#include "fst/Load.hh"
#include "fst/ScanDir.hh"
#include "fst/ScanDirServices.hh"
#include "fst/checksum/ChecksumPlugins.hh"
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/utils/FSPathHandler.hh"
#include "fst/utils/FileId.hh"
#include "namespace/interface/MDException.hh"
#include "tests/fst/filemd/XattrDir.hh"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

using kiv::fst::fsid_t;

//! Node services that record what the scanner asks and answer from tables
class RecordingServices : public kiv::fst::ScanDirServices {
public:
  struct Push {
    fsid_t fsid;
    FidSetMap fidset;
  };
  struct Deletion {
    fsid_t fsid;
    uint64_t fid;
    std::string prefix;
  };
  struct Command {
    std::string subcmd;
    uint64_t fsid;
    std::vector<uint64_t> fids;
  };

  bool IsBooting(fsid_t) override { return booting.load(); }

  // Counts the call under the lock and notifies after releasing it, so a woken waiter does not
  // block on mtx at once. The result is a separate atomic that a test can flip during a run.
  bool UpdateInconsistencyInfo(fsid_t) override
  {
    {
      std::lock_guard<std::mutex> lock(mtx);
      ++updateInfoCalls;
    }
    cv.notify_all();
    return updateInfoResult.load();
  }

  // Stores a copy of the map, so later changes by the caller do not alter the recorded push. It
  // reports success whatever the content.
  bool PushToTdr(fsid_t fsid, const FidSetMap& fidset) override
  {
    {
      std::lock_guard<std::mutex> lock(mtx);
      pushes.push_back({fsid, fidset});
    }
    cv.notify_all();
    return true;
  }

  void ForgetDamagedReplica(fsid_t fsid, uint64_t fid) override
  {
    std::lock_guard<std::mutex> lock(mtx);
    forgotten.push_back({fsid, fid});
  }

  void AddDeletion(fsid_t fsid, uint64_t fid, const std::string& prefix) override
  {
    std::lock_guard<std::mutex> lock(mtx);
    deletions.push_back({fsid, fid, prefix});
  }

  // Stays null even when hasClient is true: the flag only steers what the scanner is told, and the
  // overrides here need no client.
  std::shared_ptr<tclient::TClient> GetFsckClient() override { return nullptr; }
  bool HasFsckClient() override { return hasClient.load(); }
  kiv::fst::FmdHandler* GetFmdHandler() override { return handler; }
  bool FmdOnDb() override { return false; }

  bool IsOpenForWriting(fsid_t fsid, uint64_t fid) override
  {
    std::lock_guard<std::mutex> lock(mtx);
    return openForWriting.count({fsid, fid}) != 0;
  }

  // Records the path whatever the outcome, then lets the base class do the real removal, so tests
  // can check that files are gone. The lock is released first because mtx is not recursive and an
  // override reached from the base call could need it.
  int RemoveReplica(const std::string& fstpath, uint64_t fid, fsid_t fsid,
                    std::string& err_msg) override
  {
    {
      std::lock_guard<std::mutex> lock(mtx);
      removals.push_back(fstpath);
    }
    return kiv::fst::ScanDirServices::RemoveReplica(fstpath, fid, fsid, err_msg);
  }

  std::string GetManager() override { return ""; }

  // A key absent from sets stands for an unreadable store: false, with members untouched. A key
  // mapped to an empty vector is a successful read of an empty set.
  bool CollectSetMembers(const std::string& key,
                         std::vector<uint64_t>& members) override
  {
    auto it = sets.find(key);

    if (it == sets.end()) {
      return false;
    }

    members = it->second;
    return true;
  }

  // fetchFails is checked first, so it wins over an entry in containers. The three outcomes drive
  // the namespace pass: in the AccountMissing test 0x26 gives EIO and is skipped, 0x25 gives
  // ENOENT and is dropped as a ghost, and 0x24 returns container 0 and is removed as being
  // deleted.
  uint64_t GetContainerId(uint64_t fid) override
  {
    if (fetchFails.count(fid)) {
      throw kiv::MDException(EIO, "store unavailable");
    }

    auto it = containers.find(fid);

    if (it == containers.end()) {
      throw kiv::MDException(ENOENT, "no such file");
    }

    return it->second;
  }

  int ExecuteManagerCommand(ICmdHelper& cmd) override
  {
    const auto& req = cmd.GetRequest();
    const bool ghosts = req.fs().subcmd_case() ==
                        kiv::console::FsProto::kDropghosts;
    // For any other subcommand protobuf returns the default message here, so the command is
    // recorded with fsid 0 and no fids.
    const auto& dg = req.fs().dropghosts();
    std::lock_guard<std::mutex> lock(mtx);
    commands.push_back({ghosts ? "dropghosts" : "other", dg.fsid(),
                        {dg.fids().begin(), dg.fids().end()}});
    return commandRc;
  }

  //! Wait (bounded) until pred() holds under the lock
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30))
  {
    std::unique_lock<std::mutex> lock(mtx);
    // In this class only UpdateInconsistencyInfo and PushToTdr notify, so a predicate on other
    // records may not be rechecked until the limit. pred runs with mtx held and must not lock it
    // again. False means pred still failed at the limit.
    return cv.wait_for(lock, limit, pred);
  }

  std::mutex mtx;
  std::condition_variable cv;
  std::atomic<bool> booting{false};
  std::atomic<bool> hasClient{false};
  std::atomic<bool> updateInfoResult{true};
  int updateInfoCalls = 0;
  std::vector<Push> pushes;
  std::vector<Deletion> deletions;
  //! Replicas whose flag a scan cleared (file system, file)
  std::vector<std::pair<fsid_t, uint64_t>> forgotten;
  std::vector<std::string> removals;
  std::vector<Command> commands;
  std::set<std::pair<fsid_t, uint64_t>> openForWriting;
  // Not owned: the test keeps the handler alive for as long as the scanner may use it.
  kiv::fst::FmdHandler* handler = nullptr;
  std::map<std::string, std::vector<uint64_t>> sets;
  std::map<uint64_t, uint64_t> containers;
  std::set<uint64_t> fetchFails;
  int commandRc = 0;
};

//! Attribute record store that records every scan result it is given
class ScanRecordingHandler : public kiv::fst::FmdAttrHandler {
public:
  struct ScanInfo {
    uint64_t fid;
    fsid_t fsid;
    std::string path;
    uint64_t size;
    std::string xs_hex;
  };

  explicit ScanRecordingHandler(const std::string& root)
    : FmdAttrHandler(std::make_unique<kiv::fst::FixedFSPathHandler>(root)) {}

  // Does not call the base class, so a scan leaves the stored record as it was. scans has no lock;
  // read it once the scanning thread is done.
  void UpdateWithScanInfo(kiv::fst::fileid_t fid, fsid_t fsid,
                          const std::string& fpath, uint64_t scan_sz,
                          const std::string& scan_xs_hex,
                          std::shared_ptr<tclient::TClient>) override
  {
    scans.push_back({fid, fsid, fpath, scan_sz, scan_xs_hex});
  }

  //! Records a LevelDB-like store would still hold for files gone from
  //! disk: answered (once) by LocalGetFmd with do_create
  std::unique_ptr<kiv::common::FmdHelper>
  LocalGetFmd(kiv::fst::fileid_t fid, fsid_t fsid, bool force_retrieve,
              bool do_create, uid_t uid, gid_t gid,
              kiv::fst::layoutid_t layoutid) override
  {
    auto it = kept.find(fid);

    // Lookups without do_create leave the entry in place. The record is copied before erase, which
    // invalidates the iterator; a later call falls through to the attribute store.
    if (do_create && it != kept.end()) {
      auto rec = std::make_unique<kiv::common::FmdHelper>(it->second);
      kept.erase(it);
      return rec;
    }

    return FmdAttrHandler::LocalGetFmd(fid, fsid, force_retrieve, do_create,
                                       uid, gid, layoutid);
  }

  std::vector<ScanInfo> scans;
  std::map<uint64_t, kiv::common::FmdHelper> kept;
};

//! Load source whose disk rate answer runs a hook (to act during a read)
class HookLoad : public kiv::fst::Load {
public:
  double GetDiskRate(const char*, const char*) override
  {
    ++calls;

    // Runs on the caller's thread after the count is raised, so a hook can act on the n-th query
    // by looking at calls. It can also set rate, which is read afterwards.
    if (hook) {
      hook();
    }

    return rate;
  }

  std::function<void()> hook;
  double rate = 0;
  int calls = 0;
};

inline std::string RandomBytes(size_t n, unsigned seed)
{
  // The standard fixes the output of mt19937, so a given seed and size yield the same bytes on
  // every run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');

  for (auto& c : s) {
    c = static_cast<char>(gen() & 0xFF);
  }

  return s;
}

inline std::string XAttr(const std::string& path, const char* name)
{
  char buf[256];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

inline void SetXAttr(const std::string& path, const char* name,
                     const std::string& value)
{
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name;
}

//! Binary and hex checksum of content for a checksum type name
inline std::pair<std::string, std::string>
Checksum(const std::string& type, const std::string& content)
{
  std::unique_ptr<kiv::fst::CheckSum> xs(kiv::fst::ChecksumPlugins::GetXsObj(
      kiv::common::LayoutId::GetChecksumFromString(type)));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one; hence the explicit check below.
  EXPECT_TRUE(xs) << type;

  if (!xs) {
    return {};
  }

  xs->Add(content.data(), content.size(), 0);
  xs->Finalize();
  int len = 0;
  const char* bin = xs->GetBinChecksum(len);
  // Built with the length, as a binary checksum may contain zero bytes.
  std::string b(bin, len);
  std::string h = xs->GetHexChecksum();
  return {b, h};
}

//! Data file <root>/<fid/10000 as %08llx>/<%08llx fid> with content
inline std::string MakeDataFile(const std::string& root, uint64_t fid,
                                const std::string& content)
{
  const std::string path = kiv::common::FileId::FidPrefix2FullPath(
                             kiv::common::FileId::Fid2Hex(fid).c_str(),
                             root.c_str());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Replaces any earlier content; the stream is closed on return, so the caller finds the data
  // written.
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << content;
  return path;
}

//! Block map "<path>.xsmap" of content with the given block checksum type
inline void WriteBlockMap(const std::string& path, const std::string& type,
                          const std::string& content, size_t block)
{
  // The sums come from content, not from the file at path, so passing other bytes than the file
  // holds gives a map that does not match it. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  std::unique_ptr<kiv::fst::CheckSum> xs(kiv::fst::ChecksumPlugins::GetXsObj(
      kiv::common::LayoutId::GetChecksumFromString(type)));
  ASSERT_TRUE(xs);
  const std::string map = path + ".xsmap";
  ASSERT_TRUE(xs->OpenMap(map.c_str(), content.size(), block, true));
  ASSERT_TRUE(xs->AddBlockSum(0, content.data(), content.size()));
  ASSERT_TRUE(xs->CloseMap());
}

} // namespace kiv::test
