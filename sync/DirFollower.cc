// dir-follower: mirrors the regular files of one local directory (not
// recursively) into a remote directory reached through the XRootD client.
// Every 10 seconds it looks at the directory's modification time; when it
// changed, every regular file whose remote copy has another size is sent
// again as a whole.
#include "common/Logging.hh"
#include "sync/FollowerCommon.hh"
#include "sync/ForwardFile.hh"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace kiv::sync;

int main(int argc, char* argv[])
{
  FollowerArgs args;

  if (!ParseFollowerArgs(argc, argv, args)) {
    fprintf(stderr, "usage: %s <src-dir> <dst-url-dir> [--debug]\n", "dir-follower");
    exit(-1);
  }

  SetupFollowerLogging("dir-follower", args.debug);
  kiv_static_notice("starting %s=>%s", args.source.c_str(),
                    MaskedUrl(args.destination).c_str());
  const char* srcdir = args.source.c_str();
  struct stat last;
  std::memset(&last, 0, sizeof(last));

  while (true) {
    struct stat present;

    if (stat(srcdir, &present)) {
      kiv_static_err("cannot stat source directory %s - errno=%d - retry in 1 minute ...",
                     srcdir, errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(60000));
      continue;
    }

    bool complete = true;

    if (present.st_mtime != last.st_mtime) {
      DIR* dir = opendir(srcdir);

      if (!dir) {
        kiv_static_err("cannot open source directory %s - errno=%d - retry in 1 minute ...",
                       srcdir, errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(60000));
        continue;
      }

      while (struct dirent* entry = readdir(dir)) {
        std::string local = args.source + "/" + entry->d_name;
        std::string remote = args.destination + "/" + entry->d_name;

        // A "?" or "#" would cut the remote path (the rest reads as options
        // or reaches another remote file); control characters have no place
        // in a URL or a log line. Such names are reported, never sent.
        if (IllegalEntryName(entry->d_name)) {
          kiv_static_err("skipping %s [illegal name]", PrintableName(local).c_str());
          continue;
        }

        // lstat: a symbolic link is never followed, whatever it points to,
        // so nothing outside the followed directory is ever sent.
        struct stat st;

        if (lstat(local.c_str(), &st)) {
          kiv_static_err("cannot stat file %s", local.c_str());
          continue;
        }

        if (S_ISREG(st.st_mode)) {
          if (!forwardFile(XrdOucString(local.c_str()), XrdOucString(remote.c_str()))) {
            kiv_static_err("cannot sync file %s => %s", local.c_str(), MaskedUrl(remote).c_str());
            complete = false;
          }
        } else {
          kiv_static_info("skipping %s [not a file]", local.c_str());
        }
      }

      closedir(dir);
    }

    // A pass in which a file could not be sent keeps the old status, so the
    // next check walks the directory again instead of waiting for the
    // directory to change.
    if (complete) {
      last = present;
    }

    std::this_thread::sleep_for(std::chrono::microseconds(10000000));
  }
}
