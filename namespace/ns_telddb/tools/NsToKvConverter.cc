//------------------------------------------------------------------------------
// ns-to-kv-converter: moves a whole namespace out of its two change logs
// (files and directories) into the key-value store: every record, every
// directory listing, the quota totals, the per-file-system file sets and
// the id counters, then ends the store's bulk-load mode.
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/BackendClient.hh"
#include "namespace/ns_telddb/accounting/ContainerAccounting.hh"
#include "namespace/ns_telddb/accounting/SyncTimeAccounting.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "namespace/ns_telddb/tools/ConvertSvc.hh"
#include "namespace/ns_telddb/tools/ConvertViews.hh"
#include "namespace/ns_telddb/tools/ConverterContext.hh"
#include "standin/libKivCommon/RWMutex.hh"
#include "tclient/TClient.hh"
#include "tclient/THash.hh"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <time.h>

using namespace kiv;

namespace {

//! Upper bound of the chunk count (each chunk opens a store connection)
constexpr int64_t kMaxChunks = 65536;

void
usage()
{
  std::cerr << std::left << std::setw(50) << "Usage:" << std::endl
            << "  ./ns-to-kv-converter <file_chlog> <dir_chlog> <bknd_host> "
               "<bknd_port>" << std::endl
            << std::setw(50) << "    file_chlog - file changelog" << std::endl
            << std::setw(50) << "    dir_chlog  - directory changelog" << std::endl
            << std::setw(50) << "    bknd_host  - Backend host destination"
            << std::endl
            << std::setw(50) << "    bknd_port  - Backend port destination"
            << std::endl << std::endl;
}

//! The chunk count: the hardware thread count, or CONVERSION_THREADS
uint64_t
chunkCount()
{
  // The library may report 0 when the count is unknown; the lower bound below turns that into 1.
  int64_t n = std::thread::hardware_concurrency();
  const char* env = getenv("CONVERSION_THREADS");

  if (env) {
    // A long cut to a signed 32-bit int, widened with its sign
    n = static_cast<int32_t>(strtol(env, nullptr, 10));
  }

  // Every phase divides its entries by the chunk count
  if (n < 1) {
    n = 1;
  }

  // Text without a number reads as 0 and ends as 1, -4 also ends as 1, and 100000 is cut to 65536.
  // The lower bound comes first, so the unsigned cast cannot wrap.
  return static_cast<uint64_t>(std::min(n, kMaxChunks));
}

//! The port argument: a decimal number from 1 to 65535, nothing else
bool
parsePort(const char* text, int32_t& port)
{
  // strtoull would skip leading blanks and accept a sign, so the first character must be a digit:
  // " 80" and "+80" are refused here. The cast keeps isdigit defined for negative char values.
  if (!text || !*text || !isdigit(static_cast<unsigned char>(*text))) {
    return false;
  }

  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good port.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);

  // "8080x" fails because parsing stops at the x, "0" and "65536" fail the range. The caller's
  // port is left untouched on every failure.
  if (errno == ERANGE || *end != '\0' || v < 1 || v > 65535) {
    return false;
  }

  port = static_cast<int32_t>(v);
  return true;
}

//! Objects of the main road, released in this order
struct Owned {
  std::unique_ptr<ConvertFileMDSvc> fileSvc;
  std::unique_ptr<ConvertContainerMDSvc> contSvc;
  std::unique_ptr<ConvertQuotaView> quotaView;
  std::unique_ptr<ConvertFsView> fsView;
  std::unique_ptr<common::RWMutex> nsMutex;

  // Goes against the order of declaration, as the implicit destruction on an early return does.
  // The quota view holds a raw pointer to the container service, so it has to go before that
  // service.
  void release()
  {
    nsMutex.reset();
    fsView.reset();
    quotaView.reset();
    contSvc.reset();
    fileSvc.reset();
  }
};

// The accountings live until the process ends (their destructors touch
// neither the services nor the lock)
std::unique_ptr<TeldSyncTimeAccounting> gSyncAcc;
std::unique_ptr<TeldContainerAccounting> gContAcc;

} // namespace

// Returns 0 only after the store confirmed the end of the bulk load, 5 when a change log cannot be
// accessed, and 1 for the other failures handled here.
int
main(int argc, char* argv[])
{
  ConverterContext::sThreads = chunkCount();
  std::cerr << "Using " << ConverterContext::sThreads
            << " parallel threads for conversion" << std::endl;

  if (argc != 5) {
    usage();
    return 1;
  }

  for (const char* var : {"KIV_NS_BOOT_NOCRC32", "KIV_NS_CONVERT_NOCRC32",
                          "KIV_NS_BOOT_PARALLEL"}) {
    // The last argument makes setenv replace a value inherited from the caller. This happens
    // before the client and the services are created.
    if (setenv(var, "1", 1)) {
      std::cerr << "ERROR: failed to set " << var << " env variable"
                << std::endl;
      return 1;
    }
  }

  std::string fileLog = argv[1];
  std::string dirLog = argv[2];
  // Declared outside the try block so that the handler at the end can still release whatever was
  // built.
  Owned owned;

  try {
    ConverterContext::sBkndHost = argv[3];

    if (!parsePort(argv[4], ConverterContext::sBkndPort)) {
      std::cerr << "ERROR: invalid backend port: " << argv[4]
                << " (expected a number from 1 to 65535)" << std::endl;
      return 1;
    }

    tclient::Members members;
    members.push_back(ConverterContext::sBkndHost, ConverterContext::sBkndPort);
    TdrContactDetails details(members, "");
    ConverterContext::sTcli = BackendClient::getInstance(details, "default");

    struct stat info;

    // Both paths are checked before any service exists, so a mistyped name ends the run before
    // loading starts. Only the result of stat counts; info is not read.
    for (const std::string& path : {fileLog, dirLog}) {
      if (::stat(path.c_str(), &info)) {
        std::cerr << "Unable to access file: " << path << std::endl;
        return 5;
      }
    }

    time_t startConversion = time(nullptr);
    owned.fileSvc = std::make_unique<ConvertFileMDSvc>();
    owned.contSvc = std::make_unique<ConvertContainerMDSvc>();
    ServiceConfig contConfig{{"changelog_path", dirLog}, {"slave_mode", "false"}};
    ServiceConfig fileConfig{{"changelog_path", fileLog}, {"slave_mode", "false"}};
    std::cout << "Initialize the container meta-data service" << std::endl;
    // The two services refer to each other by raw pointer, so both objects are created before
    // either is wired or configured.
    owned.contSvc->setFileMDService(owned.fileSvc.get());
    owned.contSvc->configure(contConfig);
    owned.quotaView = std::make_unique<ConvertQuotaView>(owned.contSvc.get());
    owned.fsView = std::make_unique<ConvertFsView>();
    // The file workers fill both views during the load, so they must be attached before the file
    // service is initialized.
    owned.fileSvc->setViews(owned.quotaView.get(), owned.fsView.get());

    time_t start = time(nullptr);
    // Directories are loaded before files because the quota view finds a file's quota node by
    // walking up its parent directories.
    owned.contSvc->initialize();
    time_t end = time(nullptr);
    uint64_t numConts = owned.contSvc->getNumContainers();

    // Times are whole seconds, so a load within one second could give a difference of 0 and a
    // division by zero; the line is then left out. 3000 containers in 2 seconds print as ~1500 Hz.
    if (end - start != 0) {
      std::cout << "Container init: " << numConts << " containers in "
                << (end - start) << " seconds at ~"
                << static_cast<double>(numConts) / static_cast<double>(end - start)
                << " Hz" << std::endl;
    }

    std::cout << "Initialize the file meta-data service" << std::endl;
    owned.fileSvc->setContMDService(owned.contSvc.get());
    owned.nsMutex = std::make_unique<common::RWMutex>(false);
    // Both accountings share the one namespace lock and the container service, and are handed to
    // the file service before its load begins.
    gSyncAcc = std::make_unique<TeldSyncTimeAccounting>(owned.contSvc.get(),
               owned.nsMutex.get(), 0);
    gContAcc = std::make_unique<TeldContainerAccounting>(owned.contSvc.get(),
               owned.nsMutex.get(), 0);
    owned.fileSvc->setSyncTimeAcc(gSyncAcc.get());
    owned.fileSvc->setContainerAcc(gContAcc.get());
    owned.fileSvc->configure(fileConfig);
    start = time(nullptr);
    owned.fileSvc->initialize();
    end = time(nullptr);
    std::cout << "File init: " << (end - start) << " seconds" << std::endl;

    std::cout << "Commit quota and file system view ..." << std::endl;
    start = time(nullptr);
    // The totals are complete only once the file load has returned, so neither view may be
    // committed earlier.
    owned.quotaView->commitToBackend();
    end = time(nullptr);
    std::cout << "Quota init: " << (end - start) << " seconds" << std::endl;
    start = end;
    owned.fsView->commitToBackend();
    end = time(nullptr);
    std::cout << "FsView init: " << (end - start) << " seconds" << std::endl;

    std::cout << "Commit container info to backend: " << std::endl;
    start = end;

    // This handler covers the container commit alone. Exceptions of other types pass on to the
    // outer handler, which also releases the objects and returns 1.
    try {
      owned.contSvc->commitToBackend();
    } catch (const MDException& e) {
      std::cerr << "Exception thrown: " << e.what() << std::endl;
      owned.release();
      return 1;
    }

    end = time(nullptr);
    std::cout << "Container init: " << owned.contSvc->getNumContainers()
              << " containers in " << (end - start) << " seconds" << std::endl;

    // The counters hold the last used id, not the next free one: a first free id of 101 is stored
    // as 100. They are read after both logs have been loaded.
    tclient::THash meta(*ConverterContext::sTcli, constants::sMapMetaInfoKey);
    (void) meta.hset(constants::sLastUsedFid,
                     fmt::to_string(owned.fileSvc->getFirstFreeId() - 1));
    (void) meta.hset(constants::sLastUsedCid,
                     fmt::to_string(owned.contSvc->getFirstFreeId() - 1));

    start = time(nullptr);
    tclient::redisReplyPtr reply;

    try {
      // Sent after all the other writes of the conversion, as it ends bulk-load mode. get() blocks
      // until the reply arrives or the request fails; the local handler turns an exception into an
      // empty reply, so both kinds of failure share the check below.
      reply = ConverterContext::sTcli->exec("telddb_bulkload_finalize").get();
    } catch (const std::exception&) {
      reply.reset(); // the client gave up on the request: no reply
    }

    // The store stays in bulk-load mode unless it confirmed the end: a
    // conversion it did not confirm is no success
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      std::cerr << "ERROR: TeldDB bulkload finalization failed: "
                << (reply ? std::string(reply->str ? reply->str : "", reply->len)
                    : std::string("no reply")) << std::endl;
      owned.release();
      return 1;
    }

    end = time(nullptr);
    std::cout << "TeldDB bulkload finalization: " << (end - start)
              << " seconds" << std::endl;
    // Counted from just before the services were created, so connection setup and the path checks
    // are not included.
    std::cout << "Conversion duration: " << (end - startConversion)
              << std::endl;
  } catch (const std::exception& e) {
    // Runtime errors of the store client and namespace errors of the loads
    std::cerr << "Exception thrown: " << e.what() << std::endl;
    // An exception may arrive before some members were filled; resetting an empty unique_ptr does
    // nothing, so this works at any stage.
    owned.release();
    return 1;
  }

  owned.release();
  return 0;
}
