#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Murmur3.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sparsehash/dense_hash_map>
#include <vector>

namespace kiv {

namespace {

//! id -> offset of the id's latest update record. The empty-key and
//! deleted-key markers make ids 2^64-1 and 0 unusable as keys.
using RecordMap = google::dense_hash_map<uint64_t, uint64_t,
                                         Murmur3::MurmurHasher<uint64_t>>;

constexpr uint64_t kEmptyKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDeletedKey = 0;

std::string
hexStr(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

class CompactingScanner : public ILogRecordScanner {
public:
  CompactingScanner(RecordMap& map, ILogCompactingFeedback* feedback,
                    LogCompactingStats& stats, time_t time)
    : pMap(map), pFeedback(feedback), pStats(stats), pTime(time) {}

  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override
  {
    if (buffer.getSize() < 8) {
      MDException e(ENODATA);
      e.getMessage() << "Record at 0x" << hexStr(offset)
                     << " is corrupted. Repair it first.";
      throw e;
    }

    uint64_t id;
    std::memcpy(&id, buffer.getDataPtr(), 8);

    // The map cannot hold its two marker ids: an update or delete naming
    // one of them is a damaged record, not a reason to crash
    if ((type == UPDATE_RECORD_MAGIC || type == DELETE_RECORD_MAGIC) &&
        (id == kEmptyKey || id == kDeletedKey)) {
      MDException e(ENODATA);
      e.getMessage() << "Record at 0x" << hexStr(offset)
                     << " has an invalid id " << id << ". Repair it first.";
      throw e;
    }

    pStats.recordsTotal++;

    if (type == UPDATE_RECORD_MAGIC) {
      pMap[id] = offset;
      pStats.recordsUpdated++;
    } else if (type == DELETE_RECORD_MAGIC) {
      auto it = pMap.find(id);

      if (it != pMap.end()) {
        pMap.erase(it);
      }

      pStats.recordsDeleted++;
    }

    pStats.timeElapsed = time(nullptr) - pTime;

    if (pFeedback) {
      pFeedback->reportProgress(pStats, ILogCompactingFeedback::InitialScan);
    }

    return true;
  }

private:
  RecordMap& pMap;
  ILogCompactingFeedback* pFeedback;
  LogCompactingStats& pStats;
  time_t pTime;
};

} // namespace

void
LogManager::compactLog(const std::string& oldLogName,
                       const std::string& newLogName,
                       LogCompactingStats& stats,
                       ILogCompactingFeedback* feedback, size_t expectedIds)
{
  ChangeLogFile oldLog;
  ChangeLogFile newLog;
  oldLog.open(oldLogName, ChangeLogFile::ReadOnly, 0);
  newLog.open(newLogName, ChangeLogFile::Create, oldLog.getContentFlag());
  uint16_t content = oldLog.getContentFlag();

  if (content != FILE_LOG_MAGIC && content != CONTAINER_LOG_MAGIC) {
    MDException e(ENODATA);
    e.getMessage() << "Cannot repack content: " << std::hex << content;
    throw e;
  }

  // Size the map once before the scan so that it does not rehash while it
  // fills: for expectedIds ids, or for as many ids as the log can hold
  // (every id-carrying record takes at least 32 bytes) when that is fewer.
  uint64_t logSize = oldLog.getNextOffset();
  uint64_t maxIds = logSize > 8 ? (logSize - 8) / 32 + 1 : 1;
  RecordMap map;
  map.set_empty_key(kEmptyKey);
  map.set_deleted_key(kDeletedKey);
  map.resize(std::min<uint64_t>(expectedIds, maxIds));
  time_t start = time(nullptr);
  CompactingScanner scanner(map, feedback, stats, start);
  oldLog.scanAllRecords(&scanner, false);
  stats.recordsKept = map.size();

  if (feedback) {
    feedback->reportProgress(stats, ILogCompactingFeedback::CopyPreparation);
  }

  std::vector<uint64_t> offsets;
  offsets.reserve(map.size());

  for (const auto& entry : map) {
    offsets.push_back(entry.second);
  }

  std::sort(offsets.begin(), offsets.end());
  map.clear();
  map.resize(0);
  Buffer buffer(512);

  // The offsets ascend, so the read window serves the copy front to back
  // with one read call per window instead of two per record
  for (uint64_t offset : offsets) {
    char type = static_cast<char>(oldLog.readRecord(offset, buffer, true));
    newLog.storeRecord(type, buffer);
    stats.recordsWritten++;
    stats.timeElapsed = time(nullptr) - start;

    if (feedback) {
      feedback->reportProgress(stats, ILogCompactingFeedback::RecordCopying);
    }
  }

  newLog.addCompactionMark();
  oldLog.close();
  newLog.close();
}

} // namespace kiv
