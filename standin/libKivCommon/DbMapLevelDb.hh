#pragma once
//------------------------------------------------------------------------------
// LevelDB back end of the timestamped key-value map (DbMapT).
//
// One object attaches at most one LevelDB database. Keys are stored as given;
// a value record (Tval) is laid out in the LevelDB value as described in
// docs/formats.md (EncodeTval / DecodeTval are the only codec).
// A removal deletes the key. Between beginSetSequence and endSetSequence the
// sets and removals are collected in one write batch.
//------------------------------------------------------------------------------
#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/DbMapTypes.hh"

namespace leveldb {
class DB;
class Cache;
class FilterPolicy;
class WriteBatch;
} // namespace leveldb

namespace kiv::common {

//! Encode a record into the bytes of a LevelDB value.
std::string EncodeTval(const DbMapTypes::TvalSlice& val);
//! Decode the bytes of a LevelDB value; false (val untouched) when the bytes
//! are not a complete record of the known format.
bool DecodeTval(const char* data, size_t size, DbMapTypes::Tval* val);

//! Fill a Tval from a listed entry (the text seqid is read as decimal; a text
//! that is not a number gives 0).
void Tlogentry2Tval(const DbMapTypes::Tlogentry& entry, DbMapTypes::Tval& val);

class LvDbInterfaceBase {
public:
  struct Option {
    size_t BloomFilterNbits {0}; //!< bits per key of a bloom filter, 0: none
    size_t CacheSizeMb {0};      //!< block cache in MiB, 0: LevelDB default
  };
  virtual ~LvDbInterfaceBase() = default;
};

class LvDbDbMapInterface : public LvDbInterfaceBase {
public:
  using Option = LvDbInterfaceBase::Option;

  LvDbDbMapInterface();
  ~LvDbDbMapInterface() override;
  LvDbDbMapInterface(const LvDbDbMapInterface&) = delete;
  LvDbDbMapInterface& operator=(const LvDbDbMapInterface&) = delete;

  static const char* getDbType() { return "LevelDB"; }
  void setName(const std::string& name);
  const std::string& getName() const { return mName; }

  //! Start collecting sets and removals into one batch (an earlier batch that
  //! was never ended is dropped).
  bool beginSetSequence();
  //! Write the collected batch; true when written (or nothing to write).
  bool endSetSequence();
  //! Drop the collected batch without writing it.
  void abortSetSequence();

  bool getEntry(const Slice& key, DbMapTypes::Tval* val);
  //! As getEntry, telling why nothing came back: 1 found, 0 absent, -1 a
  //! value that is not a record of the known format, -2 a read failure.
  int getEntryStatus(const Slice& key, DbMapTypes::Tval* val);
  bool setEntry(const Slice& key, const DbMapTypes::TvalSlice& val);
  bool removeEntry(const Slice& key, const DbMapTypes::TvalSlice& val);
  bool clear();
  size_t size();

  //! Open the database directory dbname. An existing database that opens
  //! cleanly or is held by another process is never repaired: repair runs only
  //! when the open reports corruption and `repair` is true. A createperm other
  //! than 0 is applied to the database directory after the open.
  bool attachDb(const std::string& dbname, bool repair = false,
                int createperm = 0, const Option* option = nullptr);
  bool trimDb();
  //! Every write done so far on the disk (the write-ahead log synced)
  bool syncLog();
  std::string getAttachedDbName() const;
  //! Copy every entry into map; true when all were copied.
  bool syncFromDb(DbMapTypes::Tmap* map);
  bool detachDb();
  //! Append at most maxsize entries to list, starting right after startafter
  //! (from the first entry when null); answers the number appended.
  size_t getAll(DbMapTypes::TlogentryVec* list, size_t maxsize,
                const DbMapTypes::Tlogentry* startafter);

  //! Values skipped so far (by getAll and syncFromDb) because they are not
  //! records of the known format.
  uint64_t skippedValues() const { return mSkipped.load(); }

  //! Text of the last failure (for diagnostics and tests).
  std::string getLastError() const;

private:
  void setError(const std::string& err) const;

  std::string mName;
  std::string mDbName;
  leveldb::DB* mDb {nullptr};
  leveldb::Cache* mCache {nullptr};
  const leveldb::FilterPolicy* mFilter {nullptr};
  std::unique_ptr<leveldb::WriteBatch> mBatch;
  mutable std::mutex mErrMutex;
  mutable std::string mLastError;
  std::atomic<uint64_t> mSkipped {0};
};

} // namespace kiv::common
