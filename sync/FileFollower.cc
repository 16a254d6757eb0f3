// file-follower: mirrors one growing local file (typically a log) to a
// remote file reached through the XRootD client. Every new byte of the
// source is appended to the remote copy; a replaced source (new inode, as
// after a rotation) moves the old remote copy aside and starts a new one; a
// source that shrank below the remote copy is sent again from offset 0.
// Sources whose name ends in ".dump" are rewritten as a whole and are sent
// again as a whole every 5 seconds. The program runs until a fatal error.
#include "common/Logging.hh"
#include "sync/FollowerCommon.hh"

#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kiv::sync;

namespace {

void SleepMs(long ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const XrdCl::Access::Mode kMode = XrdCl::Access::UR | XrdCl::Access::UW |
                                  XrdCl::Access::GR | XrdCl::Access::GW |
                                  XrdCl::Access::OR;

class FileFollower {
public:
  FileFollower(std::string source, std::string destination)
    : mSource(std::move(source)), mDestination(std::move(destination)),
      mDump(mSource.size() >= 5 &&
            mSource.compare(mSource.size() - 5, 5, ".dump") == 0)
  {
  }

  [[noreturn]] void Run()
  {
    kiv_static_notice("starting %s=>%s", mSource.c_str(), MaskedUrl(mDestination).c_str());

    // The client would read a port such as 70000 as another one (4464):
    // refuse it before anything is opened.
    if (!DestinationPortValid(mDestination)) {
      kiv_static_err("invalid port in destination %s - a port must lie in 1..65535",
                     MaskedUrl(mDestination).c_str());
      exit(-1);
    }

    mStart = std::chrono::steady_clock::now();
    mInotify = inotify_init();

    if (mInotify < 0) {
      fprintf(stderr, "error: unable to initialize inotify interface - will use polling\n");
    }

    while ((mFd = open(mSource.c_str(), O_RDONLY)) < 0) {
      SleepMs(1000);
    }

    while (true) {
      OpenRemote();
      Passes();
    }
  }

private:
  //! Start of a cycle: a fresh remote file object and a fresh watch.
  void OpenRemote()
  {
    mFile = std::make_unique<XrdCl::File>(true);

    if (mWatch >= 0) {
      inotify_rm_watch(mInotify, mWatch);
      mWatch = -1;
    }

    if (mInotify >= 0) {
      // IN_ATTRIB also reports a removal of the path (the link count drops),
      // so a source deleted and created anew wakes the follower too.
      mWatch = inotify_add_watch(mInotify, mSource.c_str(),
                                 IN_MODIFY | IN_MOVE_SELF | IN_ATTRIB);
    }

    if (!mFile->Open(mDestination, XrdCl::OpenFlags::Update | XrdCl::OpenFlags::MakePath,
                     kMode).IsOK()) {
      kiv_static_info("Creating the file...");
      RetireRemote();
      mFile = std::make_unique<XrdCl::File>(true);

      if (!mFile->Open(mDestination, XrdCl::OpenFlags::New | XrdCl::OpenFlags::MakePath,
                       kMode).IsOK()) {
        kiv_static_err("cannot open remote file %s", MaskedUrl(mDestination).c_str());
        RetireRemote();
        exit(-1);
      }
    }
  }

  //! Close (when open) and give up the remote file object. It is destroyed
  //! only by DropRetired, after a later call on a new file object completed.
  void RetireRemote()
  {
    if (mFile && mFile->IsOpen()) {
      XrdCl::XRootDStatus st = mFile->Close();
      (void) st;
    }

    if (mFile) {
      mRetired.push_back(std::move(mFile));
    }
  }

  //! Destroy the file objects given up earlier. Called once a call on the
  //! current file object has completed: the client's workers finished with
  //! the older objects (their last callbacks) long before that reply came.
  void DropRetired()
  {
    mRetired.clear();
  }

  //! Move the remote copy aside to "<path>.<unix time>", so that the next
  //! cycle starts a new, empty one.
  void RenameRemote()
  {
    XrdCl::URL url(mDestination);
    std::string path;

    if (!RemotePathOfDestination(mDestination, path)) {
      path = "/" + url.GetPath();
    }

    std::string target = path + "." + std::to_string(static_cast<long long>(time(nullptr)));
    XrdCl::FileSystem fs(url);

    if (!fs.Mv(path, target).IsOK()) {
      kiv_static_crit("couldn't rename %s=>%s\n", path.c_str(), target.c_str());
    }
  }

  bool TruncateRemote()
  {
    return mFile->Truncate(0).IsOK();
  }

  void FstatSource(struct stat& buf)
  {
    while (fstat(mFd, &buf)) {
      kiv_static_err("cannot stat source file %s - retry in 1 minute ...", mSource.c_str());
      SleepMs(60000);
    }
  }

  //! Passes of one cycle; returns when a new cycle has to begin.
  void Passes()
  {
    while (true) {
      struct stat local;
      FstatSource(local);

      struct stat bypath;

      while (stat(mSource.c_str(), &bypath)) {
        SleepMs(1000);
      }

      if (bypath.st_ino != local.st_ino || bypath.st_dev != local.st_dev) {
        kiv_static_notice("source file has been replaced");
        close(mFd);

        while ((mFd = open(mSource.c_str(), O_RDONLY)) < 0) {
          SleepMs(1000);
        }

        FstatSource(local);
        kiv_static_notice("re-opened source file");

        if (mDump) {
          if (!TruncateRemote()) {
            kiv_static_crit("couldn't truncate remote file");
            SleepMs(60000);
            RetireRemote();
            return;
          }
        } else {
          kiv_static_notice("re-opened source file");
          RetireRemote();
          RenameRemote();
          return;
        }
      }

      XrdCl::StatInfo* info = nullptr;
      XrdCl::XRootDStatus st = mFile->Stat(true, info);
      std::unique_ptr<XrdCl::StatInfo> remote(info);

      if (!st.IsOK() || !remote) {
        kiv_static_crit("cannot stat destination file %s", MaskedUrl(mDestination).c_str());
        RetireRemote();
        exit(-1);
      }

      DropRetired();
      const int64_t lsize = local.st_size;
      int64_t offset = 0;
      int64_t amount = 0;

      if (mDump) {
        if (!TruncateRemote()) {
          kiv_static_crit("couldn't truncate remote file");
          SleepMs(60000);
          RetireRemote();
          return;
        }

        amount = lsize;
      } else {
        const int64_t rsize = static_cast<int64_t>(remote->GetSize());

        if (lsize < rsize) {
          kiv_static_err("remote file is longer than local file - force truncation\n");

          if (!TruncateRemote()) {
            kiv_static_crit("couldn't truncate remote file");
            SleepMs(60000);
            RetireRemote();
            RenameRemote();
            return;
          }

          amount = lsize;
        } else {
          offset = rsize;
          amount = lsize - rsize;
        }
      }

      if (amount == 0) {
        WaitForChange();
      } else {
        // A dump file is sent whole in one pass, window after window; a
        // followed file gets one window per pass (the next pass continues
        // from the remote size).
        do {
          CopyWindow w = PlanCopyWindow(offset, amount);

          if (!SendWindow(w)) {
            break;
          }

          offset += w.amount;
          amount -= w.amount;
        } while (mDump && amount > 0);
      }

      if (std::chrono::steady_clock::now() - mStart > std::chrono::milliseconds(1000)) {
        if (!mFile->Sync().IsOK()) {
          kiv_static_crit("cannot sync remote file");
          RetireRemote();
          exit(-1);
        }
      }

      if (mDump) {
        SleepMs(5000);
      }
    }
  }

  //! Nothing new: block until the source changes (inotify) or poll.
  void WaitForChange()
  {
    if (mInotify >= 0 && mWatch >= 0) {
      char buffer[32768];
      ssize_t n = read(mInotify, buffer, sizeof(buffer));

      if (n < 0) {
        kiv_static_crit("read via inotify returned errno=%d", errno);
      }
    } else {
      usleep(1000);
    }
  }

  //! Read one window of the source with pread and write it at its offset.
  //! A source that ended before the window's end (it shrank since its size
  //! was taken) gives a short read: nothing is written and the pass ends,
  //! so the next pass compares the sizes again; zeros are never sent in
  //! place of data. A failed write is logged and waited for; the next pass
  //! starts again from the remote size.
  bool SendWindow(const CopyWindow& w)
  {
    kiv_static_debug("remoteoffset=%llu module=%llu mapoffset=%llu mapsize =%lu",
                     static_cast<unsigned long long>(w.offset),
                     static_cast<unsigned long long>(w.module),
                     static_cast<unsigned long long>(w.mapOffset),
                     static_cast<unsigned long>(w.mapSize));

    if (!mBuffer) {
      mBuffer.reset(new char[static_cast<size_t>(kCopyWindow)]);
    }

    const int64_t got = ReadSource(mFd, mBuffer.get(), w.amount, w.offset);

    if (got < 0) {
      kiv_static_crit("cannot read source file at %llu - errno=%d",
                      static_cast<unsigned long long>(w.offset), errno);
      RetireRemote();
      exit(-1);
    }

    if (got < w.amount) {
      kiv_static_err("source file shrank while being read at %llu (%lld of %lld bytes) - "
                     "nothing sent",
                     static_cast<unsigned long long>(w.offset), static_cast<long long>(got),
                     static_cast<long long>(w.amount));
      return false;
    }

    if (!mFile->Write(static_cast<uint64_t>(w.offset), static_cast<uint32_t>(w.amount),
                      mBuffer.get()).IsOK()) {
      kiv_static_err("cannot write remote block at %llu/%lu",
                     static_cast<unsigned long long>(w.offset),
                     static_cast<unsigned long>(w.amount));
      SleepMs(60000);
      return false;
    }

    return true;
  }

  const std::string mSource;
  const std::string mDestination;
  const bool mDump;
  int mFd = -1;
  int mInotify = -1;
  int mWatch = -1;
  std::unique_ptr<XrdCl::File> mFile;
  //! File objects given up (a failed open, a closed copy), kept until a
  //! later call on the current file has completed: a client worker can
  //! still hold the old object's state for a moment after the call that
  //! used it returned.
  std::vector<std::unique_ptr<XrdCl::File>> mRetired;
  std::unique_ptr<char[]> mBuffer;
  std::chrono::steady_clock::time_point mStart;
};

} // namespace

int main(int argc, char* argv[])
{
  FollowerArgs args;

  if (!ParseFollowerArgs(argc, argv, args)) {
    fprintf(stderr, "usage: %s <src-path> <dst-url> [--debug]\n", "file-follower");
    exit(-1);
  }

  SetupFollowerLogging("file-follower", args.debug);
  FileFollower follower(args.source, args.destination);
  follower.Run();
}
