#pragma once
//------------------------------------------------------------------------------
// Compaction state and steps shared by the file and directory services: the
// live records of a snapshot, their copy into the new log in old-log order,
// and the scanner that copies the records appended since the snapshot.
//------------------------------------------------------------------------------
#include "namespace/interface/MDException.hh"
#include "namespace/ns_in_memory/ChangeLogConstants.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Buffer.hh"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kiv::compaction {

//! The id at the start of a record payload (0 when the payload is shorter)
inline uint64_t payloadId(const Buffer& buffer)
{
  uint64_t id = 0;

  if (buffer.getSize() >= 8) {
    std::memcpy(&id, buffer.getDataPtr(), 8);
  }

  return id;
}

//! One live record: its place in the old log, in the new log, and its id
struct Record {
  uint64_t offset = 0;
  uint64_t newOffset = 0;
  uint64_t id = 0;
};

//! What a compaction carries from prepare to commit; owns the new log
struct Data {
  ~Data() { delete newLog; }
  std::string logFileName;
  ChangeLogFile* newLog = nullptr;
  ChangeLogFile* originalLog = nullptr;
  std::vector<Record> records;
  uint64_t newRecord = 0;
};

//! Copies the records appended since the snapshot and notes their new place
class UpdateHandler : public ILogRecordScanner {
public:
  UpdateHandler(std::map<uint64_t, Record>& updates, ChangeLogFile* newLog)
    : pUpdates(updates), pNewLog(newLog) {}

  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override
  {
    Buffer copy;
    copy.putData(buffer.getDataPtr(), buffer.getSize());
    uint64_t newOffset = pNewLog->storeRecord(type, copy);
    uint64_t id = payloadId(buffer);

    if (type == UPDATE_RECORD_MAGIC) {
      pUpdates[id] = Record{offset, newOffset, id};
    } else if (type == DELETE_RECORD_MAGIC) {
      pUpdates.erase(id);
    }

    return true;
  }

private:
  std::map<uint64_t, Record>& pUpdates;
  ChangeLogFile* pNewLog;
};

//! The compaction step: copy the snapshot's live records into the new log in
//! old-log order. On failure the new log is closed, the data freed and
//! compactingData cleared before the exception goes on.
inline void copyLiveRecords(void*& compactingData)
{
  auto* data = static_cast<Data*>(compactingData);

  if (!data) {
    throw MDException(EINVAL, "Compacting data incorrect");
  }

  std::sort(data->records.begin(), data->records.end(),
  [](const Record& a, const Record& b) {
    return a.offset < b.offset;
  });

  try {
    for (auto& rec : data->records) {
      Buffer buffer(512);
      char type = static_cast<char>(data->originalLog->readRecord(rec.offset,
                                    buffer, false));
      rec.newOffset = data->newLog->storeRecord(type, buffer);
    }
  } catch (MDException&) {
    data->newLog->close();
    delete data;
    compactingData = nullptr;
    throw;
  }
}

} // namespace kiv::compaction
