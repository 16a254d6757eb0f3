/*
 * Collects quota usage and per-file-system file lists in memory while files are converted, then
 * writes both to the key-value store. The add methods may be called from several threads, each
 * view guarding its maps with its own mutex. The two commitToBackend methods read those maps
 * without locking, so they must run after the last add. Quota hashes go out over the shared
 * client, while the file-system sets are split among workers with their own clients. An error
 * reply ends the conversion.
 */
#include "namespace/ns_telddb/tools/ConvertViews.hh"

#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "namespace/ns_telddb/tools/ConverterContext.hh"
#include "namespace/utils/Parallel.hh"
#include "tclient/AsyncHandler.hh"
#include "tclient/TClient.hh"
#include "tclient/THash.hh"
#include "tclient/TSet.hh"

#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <memory>

namespace kiv {

namespace {

// Layout types (bits 4-7 of a layout id)
enum eLayoutType {
  kPlain = 0, kReplica = 1, kArchive = 2, kRaidDP = 3, kRaid6 = 4,
  kQrain = 5, kRaid5 = 6
};

// Limits the size of a single SADD; the next constant limits how many requests go out between
// waits, counted in SADDs in exportSet and in file systems in commitToBackend.
constexpr size_t kMaxSaddMembers = 1000;
constexpr uint64_t kWaitEvery = 20;

} // namespace

// Bytes stored per byte of file data, read from the bit fields of the layout id. 0x00000110 is a
// replica layout with 2 stripes and gives 2.0. 0x20000540 has type 4, 6 stripes and redundancy 2,
// so 6 / (6 - 2) = 1.5. Types without a case count as 1.0.
double
LayoutSizeFactor(uint32_t lid)
{
  uint32_t type = (lid >> 4) & 0xf;
  // The field holds the stripe count less one, so 0 means one stripe.
  double stripes = static_cast<double>(((lid >> 8) & 0xff) + 1);
  double excess = static_cast<double>((lid >> 24) & 0xf);
  double redundancy = static_cast<double>((lid >> 28) & 0x7);

  switch (type) {
  case kReplica:
    return stripes + excess;

  case kArchive:
  case kRaidDP:
  case kRaid6:
    // Keeps the division below valid: 2 stripes with redundancy 2 would divide by zero, and with
    // redundancy 3 the factor would be negative.
    if (stripes <= redundancy) {
      // No data stripe left: count the stored stripes as they are
      return stripes + excess;
    }

    return excess + stripes / (stripes - redundancy);

  default:
    return 1.0;
  }
}

//------------------------------------------------------------------------------
// Quota view
//------------------------------------------------------------------------------
void
ConvertQuotaView::addQuotaInfo(IFileMD* file)
{
  // Starts at the file's directory and climbs to the nearest quota node, so a file is charged to
  // that node alone and not to nodes further up. Errors on the way are printed and leave the file
  // uncounted, without stopping the worker.
  IContainerMDPtr cont;

  try {
    cont = mContSvc->getContainerMD(file->getContainerId());

    if (!cont) {
      throw MDException(ENOENT, "Container #" +
                        std::to_string(file->getContainerId()) +
                        " has no record");
    }

    unsigned level = 0;

    while (cont->getId() != 1 && !(cont->getFlags() & QUOTA_NODE_FLAG)) {
      if (cont->getParentId() == 0) {
        std::cerr << "addQuotaInfo" << "Cotainer id:" << cont->getId()
                  << " has a 0 parent id - skip";
        return;
      }

      // A chain deeper than the walk's limit (or a loop in a damaged
      // tree) ends the walk: the file is not counted
      if (++level >= QUOTA_WALK_MAX_LEVELS) {
        return;
      }

      uint64_t parent = cont->getParentId();
      cont = mContSvc->getContainerMD(parent);

      // A null parent is raised as an exception too, so it takes the same way out as a lookup that
      // throws.
      if (!cont) {
        throw MDException(ENOENT, "Container #" + std::to_string(parent) +
                          " has no record");
      }
    }
  } catch (const MDException& e) {
    std::cerr << "addQuotaInfo" << e.what() << std::endl;
    return;
  }

  // The walk stops at the root whether or not it is a quota node; if it is one, the file is
  // charged to it.
  if (!(cont->getFlags() & QUOTA_NODE_FLAG)) {
    return; // reached the root, which is no quota node
  }

  uint64_t size = file->getSize();
  // The fraction is cut off: 1001 bytes at a factor of 1.5 give 1501. A double is exact only up to
  // 2^53, so larger sizes may be slightly rounded.
  uint64_t physical = static_cast<uint64_t>(static_cast<int64_t>(
                        static_cast<double>(size) *
                        LayoutSizeFactor(file->getLayoutId())));
  std::string node = fmt::to_string(cont->getId());
  std::string uid = fmt::to_string(file->getCUid());
  std::string gid = fmt::to_string(file->getCGid());
  // Taken only now, so the walk up the tree and the string building do not hold up other workers.
  std::lock_guard<std::mutex> lock(mMutex);
  auto& entry = mQuotaMap[node];

  // Each file is added twice, once under its owner and once under its group, so the two maps are
  // separate totals and must not be summed.
  for (UsageInfo* info : {&entry.first[uid], &entry.second[gid]}) {
    info->physicalSpace += physical;
    info->space += size;
    info->files += 1;
  }
}

void
ConvertQuotaView::commitToBackend()
{
  tclient::AsyncHandler ah;
  tclient::TClient* client = ConverterContext::sTcli;
  uint64_t count = 0;
  auto failed = [] {
    std::cerr << "commitToBackend" << " Got error response from the backend "
              << "while exporting the quota view" << std::endl;
    ConverterContext::abortConversion();
  };

  for (const auto& node : mQuotaMap) {
    const std::pair<const UsageMap*, const std::string*> kinds[] = {
      {&node.second.first, &quota::sUidsSuffix},
      {&node.second.second, &quota::sGidsSuffix}
    };

    for (const auto& kind : kinds) {
      // One hash per node and kind, with three fields for each uid or gid in it. A node therefore
      // queues up to two hashes' worth of fields before the count below is checked.
      tclient::THash hash(*client, quota::sPrefix + node.first + ":" +
                          *kind.second);

      for (const auto& usage : *kind.first) {
        hash.hset_async(usage.first + quota::sPhysicalSize,
                        fmt::to_string(usage.second.physicalSpace), &ah);
        hash.hset_async(usage.first + quota::sLogicalSize,
                        fmt::to_string(usage.second.space), &ah);
        hash.hset_async(usage.first + quota::sNumFiles,
                        fmt::to_string(usage.second.files), &ah);
      }
    }

    // Waits after every 100 quota nodes; the wait after the loop takes the rest, so 250 nodes give
    // waits at 100, 200 and the end.
    if (++count % 100 == 0 && !ah.Wait()) {
      failed();
    }
  }

  if (!ah.Wait()) {
    failed();
  }

  std::cout << "Quota view successfully committed" << std::endl;
}

// Returns a copy made under the lock, so the caller can read it while files are still being added.
ConvertQuotaView::QuotaMap
ConvertQuotaView::getQuotaMap()
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mQuotaMap;
}

//------------------------------------------------------------------------------
// File-system view
//------------------------------------------------------------------------------
void
ConvertFsView::addFileInfo(IFileMD* file)
{
  // The record is read before the view's mutex is taken, so no call into the file is made while
  // other workers wait for the view.
  IFileMD::LocationVector live = file->getLocations();
  IFileMD::LocationVector unlinked = file->getUnlinkedLocations();
  std::string id = fmt::to_string(file->getId());
  std::lock_guard<std::mutex> lock(mMutex);

  // A file with locations 3 and 7 is listed under both file systems.
  for (auto loc : live) {
    mFsView[fmt::to_string(loc)].first.push_back(id);
  }

  for (auto loc : unlinked) {
    mFsView[fmt::to_string(loc)].second.push_back(id);
  }

  // A file that still has unlinked locations is not listed here; both lists have to be empty.
  if (live.empty() && unlinked.empty()) {
    mFileNoReplica.push_back(id);
  }
}

namespace {

//! SADDs of up to 1000 members of list on set; a wait after every 20th
void
exportSet(tclient::TSet& set, const std::list<std::string>& list,
          tclient::AsyncHandler& ah)
{
  uint64_t sent = 0;
  auto it = list.begin();

  while (it != list.end()) {
    // List iterators cannot jump ahead, so the end of the batch is found step by step. 2500
    // members give batches of 1000, 1000 and 500; an empty list sends nothing.
    auto end = it;
    size_t n = 0;

    while (end != list.end() && n < kMaxSaddMembers) {
      ++end;
      ++n;
    }

    set.sadd_async(it, end, &ah);
    it = end;

    // The count starts anew with each call, so up to 19 requests can stay pending on return and
    // are left to the caller's wait.
    if (++sent % kWaitEvery == 0 && !ah.Wait()) {
      std::cerr << "operator()" << " Got error response from the backend"
                << std::endl;
      ConverterContext::abortConversion();
    }
  }
}

} // namespace

void
ConvertFsView::commitToBackend()
{
  int32_t nthreads = ConverterContext::numChunks();
  uint64_t chunk, lastChunk;
  ConverterContext::chunkSizes(mFsView.size(), nthreads, chunk, lastChunk);
  auto work = [&](int64_t i) {
    uint64_t n = (i == nthreads - 1) ? lastChunk : chunk;
    tclient::AsyncHandler ah;
    tclient::TClient client(ConverterContext::sBkndHost,
                            ConverterContext::sBkndPort,
                            ConverterContext::workerOptions());
    tclient::TSet set(client, "");
    auto failed = [] {
      std::cerr << "operator()" << " Got error response from the backend"
                << std::endl;
      ConverterContext::abortConversion();
    };
    auto it = mFsView.begin();
    // Each worker has its own stretch of the map, so no file system is exported by two of them.
    // The map must not change while they run.
    std::advance(it, static_cast<int64_t>(i) * static_cast<int64_t>(chunk));

    for (uint64_t c = 1; c <= n; ++c, ++it) {
      // The keys were made from numeric locations in addFileInfo, so they convert back without
      // loss.
      uint32_t fsid = static_cast<uint32_t>(std::stoul(it->first));
      // The one set object is pointed at a new key before each export; a missing setKey would add
      // members to the previous set.
      set.setKey(RequestBuilder::keyFilesystemFiles(fsid));
      exportSet(set, it->second.first, ah);
      set.setKey(RequestBuilder::keyFilesystemUnlinked(fsid));
      exportSet(set, it->second.second, ah);

      if (c % kWaitEvery == 0 && !ah.Wait()) {
        failed();
      }
    }

    // The list belongs to no file system, so one worker writes it. Worker 0 does so even when its
    // own stretch is empty.
    if (i == 0) {
      set.setKey(fsview::sNoReplicaPrefix);
      exportSet(set, mFileNoReplica, ah);
    }

    // Collects the replies still pending from exportSet and must come before this worker's client
    // goes out of scope.
    if (!ah.Wait()) {
      failed();
    }
  };
  Parallel::For(0, nthreads, work);
}

ConvertFsView::FsMap
ConvertFsView::getFsView()
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mFsView;
}

std::list<std::string>
ConvertFsView::getNoReplica()
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mFileNoReplica;
}

} // namespace kiv
