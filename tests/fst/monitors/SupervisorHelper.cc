// Test helper carrying the node library: a storage service without threads
// and the file systems named on the command line ("<status>:<configstatus>",
// status "down" or "booted"), whose supervisor runs with sleeps that return
// at once. SIGQUIT, the node's stop signal, ends the helper with status 42;
// a supervisor that never sends it leaves the helper running.
#include "fst/storage/FileSystem.hh"
#include "fst/storage/StorageService.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <csignal>
#include <string>
#include <unistd.h>

namespace {

void OnQuit(int)
{
  _exit(42);
}

} // namespace

int main(int argc, char** argv)
{
  signal(SIGQUIT, OnQuit);
  XrdMqSharedObjectManager som;
  kiv::mq::MessagingRealm realm(&som, nullptr, nullptr, nullptr);
  kiv::fst::Storage storage("", kiv::fst::Storage::NoThreads{});
  storage.mWatchdogSleep = [](std::chrono::seconds) {};

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    auto* fs = new kiv::fst::FileSystem(kiv::common::FileSystemLocator(
                                          "localhost", 1095, "/srv/fs" + std::to_string(i)), &realm);
    fs->SetLocalId(i);
    fs->SetString("configstatus", arg.substr(colon + 1), false);

    if (arg.substr(0, colon) == "booted") {
      fs->SetStatus(kiv::common::BootStatus::kBooted);
    }

    storage.mFsVect.push_back(fs);
    storage.mFsMap[i] = fs;
  }

  storage.Supervisor();
  return 0;
}
