#pragma once
//------------------------------------------------------------------------------
// DbMapT: a map from byte-string keys to timestamped value records (Tval)
// that can be attached to one LevelDB database.
//
// In memory mode (the default) every entry is also held in a hash map that
// answers reads and iteration; out of core every read and write goes to the
// database and iteration fetches entries in chunks. Between the outermost
// beginSetSequence and endSetSequence writes and removals are only queued
// (reads see queued writes); the outermost end applies the queue in call
// order as one database batch.
//
// Locking: pMutex (write for changes, read for get/size). The stamp counter
// has its own class-wide lock. Iteration state is per thread: a thread runs
// at most one iteration at a time, several threads may iterate one map at
// once (each with its own cursor and current entry).
//------------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "common/DbMapTypes.hh"
#include "common/LogId.hh"
#include "standin/libKivCommon/DbMapLevelDb.hh"
#include "standin/libKivCommon/RWMutex.hh"

namespace kiv::common {

class DbMapT : public LogId {
public:
  using Tkey = DbMapTypes::Tkey;
  using Tval = DbMapTypes::Tval;
  using TvalSlice = DbMapTypes::TvalSlice;
  using Tlogentry = DbMapTypes::Tlogentry;
  using TlogentryVec = DbMapTypes::TlogentryVec;
  using Tmap = DbMapTypes::Tmap;
  using Tlist = DbMapTypes::Tlist;
  using TDbMapInterface = LvDbDbMapInterface;
  using Toption = LvDbInterfaceBase::Option;

  //! Unsigned result of endSetSequence when applying the queue failed.
  static constexpr size_t kSeqFailed = static_cast<size_t>(-1);

  DbMapT();
  virtual ~DbMapT();
  DbMapT(const DbMapT&) = delete;
  DbMapT& operator=(const DbMapT&) = delete;

  //----------------------------------------------------------------------------
  // Attach, modes and maintenance
  //----------------------------------------------------------------------------
  //! Attach the database dbname and load its entries into the memory copy.
  //! option null selects the back end's defaults.
  bool attachDb(const std::string& dbname, bool repair = false,
                int createperm = 0, const Toption* option = nullptr);
  //! attachDb straight into out-of-core work: the database is never copied
  //! into memory, so attaching costs no memory per entry (a later
  //! outOfCore(false) still loads the copy).
  bool attachDbOutOfCore(const std::string& dbname, bool repair = false,
                         int createperm = 0, const Toption* option = nullptr);
  bool detachDb();
  bool trimDb();
  //! true: work out of core (drop the memory copy); false: load the whole
  //! database into memory. Answers false without an attached database.
  bool outOfCore(bool ofc);
  static const char* getDbType() { return "LevelDB"; }
  size_t size() const;
  bool clear();

  //----------------------------------------------------------------------------
  // Entries
  //----------------------------------------------------------------------------
  //! Stamp and write one entry; answers non-zero when stored, 0 when queued
  //! in an open set sequence or failed.
  unsigned long set(const Slice& key, const Slice& value, const Slice& comment);
  //! The same with a given time stamp.
  long set(const Slice& timestr, const Slice& key, const Slice& value,
           const Slice& comment);
  //! Write the given record unchanged.
  long set(const Slice& key, const TvalSlice& val);
  bool get(const Slice& key, Tval* val) const;
  //! What a get found
  enum class GetStatus { kFound, kAbsent, kUndecodable, kFailed };
  //! As get, telling an absent key from a stored value that is not a record
  //! of the known format (such values are left out of the memory copy and of
  //! iterations) and from a read failure.
  GetStatus getStatus(const Slice& key, Tval* val) const;
  //! Stored values left out so far (of the memory copy and of iterations)
  //! because they are not records of the known format.
  uint64_t skippedValues() const;
  //! Stamp a removal record and remove key.
  long remove(const Slice& key);
  //! Remove with the given removal record.
  long remove(const Slice& key, const TvalSlice& val);

  //----------------------------------------------------------------------------
  // Set sequences
  //----------------------------------------------------------------------------
  void beginSetSequence();
  //! Ends one nesting level; the outermost end applies the queue and answers
  //! the number of applied operations, or kSeqFailed. Inner ends and an end
  //! without an open sequence answer 0.
  size_t endSetSequence();

  //----------------------------------------------------------------------------
  // Iteration (one open iteration per thread)
  //----------------------------------------------------------------------------
  //! lockit: hold the map's write lock until the finishing iterate(.., true).
  void beginIter(bool lockit = true);
  //! Next entry; the pointers stay valid until the thread's next iterate.
  //! false at the end (after releasing the lock when unlockit).
  bool iterate(const Tkey** keyOut, const Tval** valOut, bool unlockit = true);

  //----------------------------------------------------------------------------
  // Settings and diagnostics
  //----------------------------------------------------------------------------
  const std::string& getName() const { return pName; }
  //! Entries per chunk of out-of-core iteration (class-wide).
  static void setDbIterationChunkSize(size_t n) { pDbIterationChunkSize.store(n ? n : 1); }
  static size_t getDbIterationChunkSize() { return pDbIterationChunkSize.load(); }
  //! Names of all live maps of the process.
  static std::set<std::string> getNames();
  //! Whether the calling thread has an open iteration.
  static bool isIterating();
  bool isOutOfCore() const;
  //! Text of the back end's last failure.
  std::string getLastError() const { return pDb->getLastError(); }
  //! Every value set so far on the disk; false when the sync failed
  bool syncToDisk();

  //! Make a time stamp "YYYY-MM-DD HH:MM:SS#NNNNNNNNN" (class-wide counter
  //! within a second).
  static std::string makeTimeStamp();

private:
  bool doSet(const Slice& key, const Tval& val);
  bool doGet(const Slice& key, Tval* val) const;
  bool doRemove(const Slice& key, const Tval& val);
  size_t processSetSeqList();
  size_t endSetSequenceLocked();
  void queueSet(const Slice& key, const Tval& val);
  static void now(time_t* timearg, unsigned long* orderarg);
  static void nowStr(std::string& timestrarg, time_t t, unsigned long order);

  std::string pName;
  bool pUseMap {true};
  bool pUseSeqId {true};
  Tmap pMap;
  Tmap pSetSeqMap;
  Tlist pSetSeqList;
  bool pSetSequence {false};
  std::unique_ptr<TDbMapInterface> pDb;
  mutable RWMutex pMutex;
  std::atomic<uint64_t> pNestedSetSeq {0};

  static std::atomic<size_t> pDbIterationChunkSize;
};

} // namespace kiv::common
