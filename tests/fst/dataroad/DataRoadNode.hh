#pragma once
// Test harness of the data road: the scripted manager, a real xrootd with
// the node plug-in and the loopback test broker, the node key set through
// the node's hash, and one file system (id 7) defined by the manager and
// booted. Hands out capabilities sealed under the node key and the URLs and
// replica paths that go with them. Used by the server tests and the xrdcp
// benchmark.
#include "fst/filemd/FmdMgmHandler.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/fst/filemd/resync_MgmPeer.hh"
#include "tests/fst/node/NodeLauncher.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kiv::test {

//! The whole content of a file, bytes as they are
inline std::string Slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

//! Adler-32 of data as the node writes it: eight lower-case hex digits
inline std::string Adler(const std::string& data)
{
  uLong a = adler32(0L, Z_NULL, 0);
  a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), data.size());
  char buf[16];
  snprintf(buf, sizeof(buf), "%08lx", a);
  return buf;
}

//! How often needle stands in text (matches do not overlap)
inline size_t Count(const std::string& text, const std::string& needle)
{
  size_t n = 0;

  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }

  return n;
}

//! The manager's answer to "getfmd" for a file committed with size and
//! checksum, listed on the data road's file system (7), with its layout id
//! (plain, Adler-32 by default)
inline std::string CommittedFileReply(uint64_t fid, const std::string& size,
                                      const std::string& checksum,
                                      const std::string& lid = "2")
{
  return std::string(kiv::fst::FmdMgmHandler::sGetFmdOkPrefix) +
         "id=" + std::to_string(fid) +
         "&cid=5&ctime=1700000001&ctime_ns=1&mtime=1700000002&mtime_ns=2"
         "&size=" +
         size + "&checksum=" + checksum + "&lid=" + lid +
         "&uid=0&gid=0&location=7";
}

//! The same for a file committed with data
inline std::string CommittedFileReply(uint64_t fid, const std::string& data)
{
  return CommittedFileReply(fid, std::to_string(data.size()), Adler(data));
}

//! Percent-encode a query, keeping its "&" and "=" structure.
inline std::string EncodeQuery(const std::string& q)
{
  std::string out;
  for (unsigned char c : q) {
    if (isalnum(c) || strchr("&=._-~", c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      snprintf(b, sizeof(b), "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class DataRoadNode {
public:
  static constexpr uint32_t kFsid = 7;

  DataRoadNode() = default;
  DataRoadNode(const DataRoadNode&) = delete;
  DataRoadNode& operator=(const DataRoadNode&) = delete;

  ~DataRoadNode()
  {
    if (mRootMounted) {
      // the node lets go of the file system before it goes
      mNode.Stop(SIGTERM);
      umount2(mRoot.c_str(), MNT_DETACH);
    }
  }

  //! Give the file system a memory file system of this many bytes of its
  //! own (a disk that fills up), mounted before the node boots it
  void SetSmallFileSystem(uint64_t bytes) { mRootBytes = bytes; }

  //! The same as a loop-mounted ext4 image whose inodes hold no attributes
  //! of their own: every extended attribute then takes a block of the disk
  void SetSmallExt4FileSystem(uint64_t bytes)
  {
    mRootBytes = bytes;
    mRootExt4 = true;
  }

  //! Load the node's plug-in from this configured name ("<dir>/libkivfst.so")
  //! instead of the build's
  void SetNodePlugin(const std::string& configured) { mNodePlugin = configured; }

  //! "" when the node runs with a booted file system, else the reason;
  //! "exited" when the node refused to start
  std::string Start()
  {
    std::string err = mMgm.Start();

    if (!err.empty()) {
      return err;
    }

    err = mNode.Start(mNodePlugin);

    if (!err.empty()) {
      return err;
    }

    const std::string tail = ":" + std::to_string(mNode.Port()) + "/fst";

    for (const auto& s : mNode.Broker().subscriptions()) {
      if (s[0].size() > tail.size() && s[0].rfind("/kiv/", 0) == 0 &&
          s[0].compare(s[0].size() - tail.size(), tail.size(), tail) == 0) {
        mHostPort = s[0].substr(5, s[0].size() - 5 - 4);
      }
    }

    if (mHostPort.empty()) {
      return "node queue not found";
    }

    auto& broker = mNode.Broker();
    const std::string nodeHash = "/config/testinst/node/" + mHostPort;
    std::random_device rd;

    for (int i = 0; i < 32; ++i) {
      mKey += static_cast<char>(rd() & 0xff);
    }

    if (!broker.hset(nodeHash, "manager", mMgm.HostPort()) ||
        !broker.hset(nodeHash, "symkey",
                     kiv::common::SymKey::Base64Encode(mKey)) ||
        !mNode.WaitForText("manager=" + mMgm.HostPort(),
                           std::chrono::seconds(20))) {
      return "node settings not taken";
    }

    mRoot = mNode.Dir() + "/data/fs07";
    const std::string uuid = "6a1f0c2e-93b4-4d3a-9c55-0e1f2a3b4c5d";

    if (mkdir(mRoot.c_str(), 0700) ||
        chown(mRoot.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid)) {
      return "cannot make the file-system root";
    }

    if (mRootBytes && mRootExt4) {
      const std::string image = mNode.Dir() + "/fs07.img";
      std::string out;

      if (truncate(image.c_str(), 0) && errno != ENOENT) {
        return "cannot reset the file-system image";
      }

      {
        std::ofstream(image, std::ios::binary | std::ios::app);
      }

      if (truncate(image.c_str(), static_cast<off_t>(mRootBytes)) ||
          RunCmd({"mkfs.ext4", "-q", "-F", "-I", "128", "-O", "^has_journal",
                  image}, &out) ||
          RunCmd({"mount", "-o", "loop", image, mRoot}, &out)) {
        return "cannot make the small ext4 file system: " + out;
      }

      mRootMounted = true;

      if (chown(mRoot.c_str(), NodeLauncher::kNodeUid, NodeLauncher::kNodeGid) ||
          chmod(mRoot.c_str(), 0700)) {
        return "cannot hand the small ext4 file system to the node";
      }
    } else if (mRootBytes) {
      const std::string opts = "size=" + std::to_string(mRootBytes) +
                               ",mode=0700,uid=" +
                               std::to_string(NodeLauncher::kNodeUid) +
                               ",gid=" + std::to_string(NodeLauncher::kNodeGid);

      if (mount("tmpfs", mRoot.c_str(), "tmpfs", 0, opts.c_str())) {
        return std::string("cannot mount the small file system: ") +
               strerror(errno);
      }

      mRootMounted = true;
    }

    {
      std::ofstream label(mRoot + "/.kivfsuuid", std::ios::binary);
      label << uuid << '\0';
    }

    mFsQueue = "/kiv/" + mHostPort + "/fst" + mRoot;

    if (!broker.hset(mFsQueue, "configstatus", "rw") ||
        !broker.hset(mFsQueue, "id", std::to_string(kFsid)) ||
        !broker.hset(mFsQueue, "uuid", uuid) ||
        !broker.hset(mFsQueue, "bootsenttime", "1700000000")) {
      return "file-system definition not taken";
    }

    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      broker.hget(mFsQueue, "stat.boot", status);
    }

    if (status != "booted") {
      return "file system not booted (" + status + ")";
    }

    mScratch = mNode.Dir() + "/client";
    mkdir(mScratch.c_str(), 0755);
    return "";
  }

  //! Capability text for fid with access and more keys (plain layout,
  //! Adler-32)
  std::string Cap(uint64_t fid, const std::string& access,
                  const std::string& extra = "") const
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long) fid);
    std::string cap = "mgm.path=/kiv/test/f" + std::to_string(fid) +
                      "&mgm.manager=" + mMgm.HostPort() + "&mgm.fid=" + hex +
                      "&mgm.cid=5&mgm.sec=unix|root|localhost|||||xrdcp"
                      "&mgm.lid=2&mgm.ruid=0&mgm.rgid=0&mgm.uid=0&mgm.gid=0"
                      "&mgm.fsid=7&mgm.bookingsize=0";

    if (!access.empty()) {
      cap += "&mgm.access=" + access;
    }

    return cap + extra;
  }

  //! URL of fid at the node with the capability sealed under the node key
  std::string Url(uint64_t fid, const std::string& cap,
                  const std::string& opaque = "") const
  {
    kiv::common::SymKey key(mKey, 0);
    return "root://" + mNode.HostPort() + "//kiv/test/f" +
           std::to_string(fid) + "?" +
           kiv::common::SymKey::SealCapability(cap, key, time(nullptr) + 600) +
           opaque;
  }

  std::string ReplicaPath(uint64_t fid) const
  {
    char buf[64];
    snprintf(buf, sizeof(buf), "/%08llx/%08llx",
             (unsigned long long)(fid / 10000), (unsigned long long) fid);
    return mRoot + buf;
  }

  //! Kill the node with SIGKILL (as a power cut or the OOM killer would end
  //! it) and start it again on its port and file system, calling whileDown
  //! in between; "" once its file system booted again
  std::string CrashAndRestart(const std::function<void()>& whileDown = {})
  {
    mNode.Stop(SIGKILL, std::chrono::seconds(0));

    if (whileDown) {
      whileDown();
    }

    // the boot of the new server publishes "booted" again
    mNode.Broker().hset(mFsQueue, "stat.boot", "down");
    const size_t boots = mNode.CountText(NodeLauncher::kBootDone);
    const std::string why = mNode.Start(mNodePlugin);

    if (!why.empty()) {
      return why;
    }

    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mNode.Broker().hget(mFsQueue, "stat.boot", status);
    }

    // the killed run's last message may have set the status after the reset
    return status == "booted" &&
           mNode.WaitForMoreText(NodeLauncher::kBootDone, boots,
                                 std::chrono::seconds(60))
           ? "" : "file system not booted again";
  }

  //! Run a command without a shell; its exit status, combined output in out
  static int RunCmd(const std::vector<std::string>& args,
                    std::string* out = nullptr)
  {
    auto [status, text] = testpeers::RunCollectingOutput({.args = args});

    if (out) {
      *out = text;
    }

    return testpeers::ExitCode(status);
  }

  //! Files the test (root) made or changed under the node's record store
  //! while the node was stopped belong to the node's user again; false when
  //! one could not be given back
  bool GiveRecordStoreBack() const
  {
    std::error_code ec;
    bool ok = true;

    for (const auto& entry : std::filesystem::recursive_directory_iterator(
           mNode.Dir() + "/md", ec)) {
      ok = lchown(entry.path().c_str(), NodeLauncher::kNodeUid,
                  NodeLauncher::kNodeGid) == 0 &&
           ok;
    }

    return ok && !ec;
  }

  //! Upload text as a file with xrdcp; exit status, output in out
  int Upload(const std::string& url, const std::string& data,
             std::string* out = nullptr) const
  {
    const std::string local = mScratch + "/up";
    {
      std::ofstream o(local, std::ios::binary);
      o << data;
    }
    return RunCmd({"xrdcp", "-f", "-s", local, url}, out);
  }

  std::string mNodePlugin = KIV_NODE_PLUGIN;
  uint64_t mRootBytes = 0;
  bool mRootExt4 = false;
  bool mRootMounted = false;
  MgmPeer mMgm;
  NodeLauncher mNode;
  std::string mHostPort;
  std::string mKey;
  std::string mRoot;
  std::string mFsQueue;
  std::string mScratch;
};

//! A client program the test owns: killed and reaped at the latest when the
//! object ends
struct Child {
  pid_t pid = -1;
  ~Child() { Kill(); }
  void Kill()
  {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

//! Both ends of a pipe, closed when the object ends
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe()
  {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
};

} // namespace kiv::test
