//------------------------------------------------------------------------------
// Test helper: opens the record database of one file system through the
// storage node's record store (FmdDbMapHandler) and keeps it open, with its
// LOCK, until standard input ends or says "quit".
//
//   inspector-test-holder <metadir> <fsid>
// Prints "ready" once the database is attached, then answers one line per
// command read from standard input:
//   put <fid>    commit a record (size = disksize = fid)      -> "ok" / "fail"
//   count        number of records                            -> decimal count
//   quit         detach and end
//------------------------------------------------------------------------------
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fst/filemd/FmdDbMapHandler.hh"

int main(int argc, char* argv[])
{
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <metadir> <fsid>" << std::endl;
    return 2;
  }

  const auto fsid = static_cast<kiv::fst::fsid_t>(std::strtoul(argv[2], nullptr, 10));
  kiv::fst::FmdDbMapHandler handler;

  if (!handler.SetDBFile(argv[1], fsid)) {
    std::cout << "attach-failed" << std::endl;
    return 1;
  }

  std::cout << "ready" << std::endl;
  std::string cmd;

  while (std::cin >> cmd) {
    if (cmd == "put") {
      unsigned long long fid = 0;
      std::cin >> fid;
      kiv::common::FmdHelper f(fid, static_cast<int32_t>(fsid));
      f.mProtoFmd.set_size(fid);
      f.mProtoFmd.set_disksize(fid);
      std::cout << (handler.Commit(&f) ? "ok" : "fail") << std::endl;
    } else if (cmd == "count") {
      std::cout << handler.GetNumFiles(fsid) << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }

  handler.ShutdownDB(fsid, true);
  return 0;
}
