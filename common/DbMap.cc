//------------------------------------------------------------------------------
// DbMapT: timestamped key-value map over LevelDB.
//------------------------------------------------------------------------------
#include "common/DbMap.hh"

#include <cstdio>
#include <stdexcept>

namespace kiv::common {

using namespace DbMapTypes;

// Number of entries asked of the database per fetch while iterating out of core. It is loaded
// afresh for each fetch, so a change also affects the next chunk of an iteration already open.
std::atomic<size_t> DbMapT::pDbIterationChunkSize {10000};

namespace {

//------------------------------------------------------------------------------
// Class-wide state, built on first use (no static initialisation order issue).
//------------------------------------------------------------------------------
struct ClassState {
  // Guards gNames, the names of the maps alive in this process.
  RWMutex gNamesMutex;
  std::set<std::string> gNames;
  // Guards prevtime and orderinsec, which must change together for now() to give matching pairs.
  RWMutex gTimeMutex;
  time_t prevtime {0};
  unsigned long orderinsec {0};

  ClassState()
  {
    gNamesMutex.SetBlocking(true);
    gTimeMutex.SetBlocking(true);
  }
};

ClassState& State()
{
  static ClassState* s = new ClassState(); // lives until process end
  return *s;
}

//------------------------------------------------------------------------------
// Per-thread iteration state, shared by all maps of the thread.
//------------------------------------------------------------------------------
struct IterState {
  // True between beginIter and the end of the iteration. One flag serves the whole thread, so the
  // map field tells which map it belongs to.
  bool iterating {false};
  const DbMapT* map {nullptr};     //!< map of the open iteration
  const DbMapT* lockedMap {nullptr}; //!< map whose write lock the iteration holds
  // Kept beside lockedMap so that beginIter can release the lock of whichever map the previous
  // iteration was on.
  RWMutex* lockedMutex {nullptr};
  bool outOfCore {false};
  // Position in the memory copy, used when outOfCore is false; otherwise list and pos hold the
  // current chunk and the place in it.
  Tmap::const_iterator it;
  Tmap::const_iterator end;
  TlogentryVec list;
  size_t pos {0};
  // Buffers behind the pointers that iterate hands out in out-of-core mode.
  Tkey key;
  Tval val;
};

thread_local IterState tl;

// Keys that set, get, getStatus and remove turn away before they take the lock. Only the
// single-byte keys match; a longer key starting with the same byte is an ordinary key.
bool IsMarkerKey(const Slice& key)
{
  return key.size() == 1 && (key[0] == '\x01' || key[0] == '\x02');
}

} // namespace

//------------------------------------------------------------------------------
// Scoped guards that do not lock again when the calling thread already holds
// the map's write lock through an iteration begun with lockit.
//------------------------------------------------------------------------------
#define DBMAP_WRITE_GUARD(g)                                                  \
  RWMutexWriteLock g;                                                         \
  if (tl.lockedMap != this) {                                                 \
    g.Grab(pMutex, __FUNCTION__, __FILE__, __LINE__);                         \
  }

// Expands to a declaration and an if, so it needs a block of its own inside a member function.
// Without the lockedMap test, a thread that began an iteration with lockit would wait here for its
// own write lock.
#define DBMAP_READ_GUARD(g)                                                   \
  RWMutexReadLock g;                                                          \
  if (tl.lockedMap != this) {                                                 \
    g.Grab(pMutex, __FUNCTION__, __FILE__, __LINE__);                         \
  }

//------------------------------------------------------------------------------
// Construction and teardown
//------------------------------------------------------------------------------
DbMapT::DbMapT() : pDb(std::make_unique<TDbMapInterface>())
{
  // The dense hash map needs its empty key before any other use and its deleted key before the
  // first erase; neither may ever be stored as a real key.
  pMap.set_empty_key(kEmptyKey);
  pMap.set_deleted_key(kDeletedKey);
  pSetSeqMap.set_empty_key(kEmptyKey);
  pSetSeqMap.set_deleted_key(kDeletedKey);
  pMutex.SetBlocking(true);
  char buf[64];
  // The address keeps the default names of live maps distinct.
  snprintf(buf, sizeof(buf), "dbmap%p", static_cast<void*>(this));
  pName = buf;
  ClassState& st = State();
  {
    RWMutexWriteLock lock(st.gNamesMutex, __FUNCTION__, __FILE__, __LINE__);
    st.gNames.insert(pName);
  }
  pDb->setName(pName);
}

DbMapT::~DbMapT()
{
  ClassState& st = State();
  {
    RWMutexWriteLock lock(st.gNamesMutex, __FUNCTION__, __FILE__, __LINE__);
    st.gNames.erase(pName);
  }

  // An iteration of this thread on this map ends with the map.
  if (tl.map == this) {
    tl.iterating = false;
    tl.map = nullptr;
    tl.list.clear();
  }

  // The iteration's write lock must be given back before pMutex is destroyed. Only the destroying
  // thread's own state can be reached here, because tl is thread-local.
  if (tl.lockedMap == this) {
    tl.lockedMap = nullptr;
    tl.lockedMutex = nullptr;
    pMutex.UnLockWrite();
  }
}

std::set<std::string> DbMapT::getNames()
{
  ClassState& st = State();
  RWMutexReadLock lock(st.gNamesMutex, __FUNCTION__, __FILE__, __LINE__);
  // Returns a copy, so the caller can use it after the lock is gone.
  return st.gNames;
}

bool DbMapT::isIterating()
{
  // Answers for the calling thread and for an iteration on any map, not just this one.
  return tl.iterating;
}

bool DbMapT::syncToDisk()
{
  DBMAP_WRITE_GUARD(lock);
  return pDb && pDb->syncLog();
}

bool DbMapT::isOutOfCore() const
{
  DBMAP_READ_GUARD(lock);
  return !pUseMap;
}

//------------------------------------------------------------------------------
// Time stamps
//------------------------------------------------------------------------------
void DbMapT::now(time_t* timearg, unsigned long* orderarg)
{
  ClassState& st = State();
  RWMutexWriteLock lock(st.gTimeMutex, __FUNCTION__, __FILE__, __LINE__);
  time_t t = time(nullptr);

  // Calls within one second are told apart by a counter: three calls in second t give (t,0), (t,1)
  // and (t,2), and the first call of another second starts at 0 again. The counter is shared by
  // all maps.
  if (t == st.prevtime) {
    ++st.orderinsec;
  } else {
    st.prevtime = t;
    st.orderinsec = 0;
  }

  *timearg = t;
  *orderarg = st.orderinsec;
}

void DbMapT::nowStr(std::string& timestrarg, time_t t, unsigned long order)
{
  thread_local char timestr[64];
  thread_local time_t prevtime = static_cast<time_t>(-1);
  thread_local size_t offset = 0;

  // The date part is formatted only when the second changes; otherwise the thread's buffer is
  // reused and just the digits after '#' are rewritten.
  if (t != prevtime) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    offset = strftime(timestr, sizeof(timestr) - 1, "%Y-%m-%d %H:%M:%S", &tmv);
    timestr[offset++] = '#';
    timestr[offset] = '\0';
    prevtime = t;
  }

  // The order is padded with zeros to nine digits, so stamps of one second sort as text in call
  // order: order 7 gives a stamp ending in "#000000007".
  snprintf(timestr + offset, sizeof(timestr) - offset, "%9.9lu", order);
  timestrarg = timestr;
}

std::string DbMapT::makeTimeStamp()
{
  time_t t;
  unsigned long order;
  now(&t, &order);
  std::string s;
  nowStr(s, t, order);
  return s;
}

//------------------------------------------------------------------------------
// Attach, modes and maintenance
//------------------------------------------------------------------------------
bool DbMapT::attachDb(const std::string& dbname, bool repair, int createperm,
                      const Toption* option)
{
  DBMAP_WRITE_GUARD(lock);

  if (!pDb->attachDb(dbname, repair, createperm, option)) {
    return false;
  }

  if (pUseMap) {
    // The memory copy mirrors the attached database: nothing of an earlier
    // database (or of unattached work) stays in it.
    pMap.clear();

    // A failed load leaves neither a partial memory copy nor an attached database behind.
    if (!pDb->syncFromDb(&pMap)) {
      pMap.clear();
      pDb->detachDb();
      return false;
    }
  }

  return true;
}

bool DbMapT::attachDbOutOfCore(const std::string& dbname, bool repair,
                               int createperm, const Toption* option)
{
  {
    DBMAP_WRITE_GUARD(lock);

    if (!pDb->getAttachedDbName().empty()) {
      return pDb->attachDb(dbname, repair, createperm, option); // refused
    }

    // Nothing attached: the memory copy holds only unattached work, which
    // attachDb would drop as well.
    pMap.clear();
    // Set before attachDb runs, so that it skips loading the memory copy. The block ends first
    // because attachDb takes the write lock itself.
    pUseMap = false;
  }
  return attachDb(dbname, repair, createperm, option);
}

bool DbMapT::detachDb()
{
  DBMAP_WRITE_GUARD(lock);

  if (pDb->getAttachedDbName().empty()) {
    return true;
  }

  return pDb->detachDb();
}

bool DbMapT::trimDb()
{
  DBMAP_WRITE_GUARD(lock);
  return pDb->trimDb();
}

bool DbMapT::outOfCore(bool ofc)
{
  {
    DBMAP_READ_GUARD(rlock);

    // The two flags are opposites: ofc true with pUseMap false means the map is already out of
    // core, so differing values mean nothing is left to do.
    if (ofc != pUseMap) {
      return true; // already in the asked mode
    }
  }

  // Exactly one write lock is held from here: our own, or the one that an
  // open iteration of this thread took; ending that iteration releases it.
  const bool heldByIter = (tl.lockedMap == this);

  if (!heldByIter) {
    pMutex.LockWrite();
    pMutex.SetWriterTag(__FUNCTION__, __FILE__, __LINE__);
  }

  bool rc = true;

  if (pDb->getAttachedDbName().empty()) {
    rc = false;
  } else {
    if (pSetSequence) {
      // Forces the count to the outermost level, so the next call writes the queue however deep
      // the nesting was. At depth 3 it would otherwise only count down to 2 and leave the entries
      // queued.
      pNestedSetSeq = 1;
      endSetSequenceLocked();
    }

    // The iteration's position belongs to the mode being left: iterators into the memory copy, or
    // a chunk read from the database.
    if (tl.iterating && tl.map == this) {
      tl.iterating = false;
      tl.map = nullptr;
      tl.list.clear();
    }

    if (ofc) {
      pMap.clear();
      pMap.resize(0);
      pUseMap = false;
    } else {
      // pUseMap turns true only after a complete load; on failure the map stays out of core with
      // an empty copy.
      if (pDb->syncFromDb(&pMap)) {
        pUseMap = true;
      } else {
        pMap.clear();
        rc = false;
      }
    }
  }

  // Forget the lock before releasing it, or a later beginIter or the destructor would unlock it a
  // second time.
  if (heldByIter) {
    tl.lockedMap = nullptr;
    tl.lockedMutex = nullptr;
  }

  pMutex.UnLockWrite();
  return rc;
}

size_t DbMapT::size() const
{
  DBMAP_READ_GUARD(lock);

  if (pDb->getAttachedDbName().empty()) {
    return pMap.size();
  }

  return pDb->size();
}

bool DbMapT::clear()
{
  DBMAP_WRITE_GUARD(lock);

  // The database goes first, so a failure leaves the memory copy as it was.
  if (!pDb->clear()) {
    return false;
  }

  pMap.clear();
  pMap.resize(0);
  return true;
}

//------------------------------------------------------------------------------
// Entries
//------------------------------------------------------------------------------
unsigned long DbMapT::set(const Slice& key, const Slice& value,
                          const Slice& comment)
{
  std::string ts = makeTimeStamp();
  long rc = set(Slice(ts), key, value, comment);
  // 1 means stored; 0 covers a refused key, a failed write and an entry merely queued in an open
  // set sequence.
  return rc > 0 ? static_cast<unsigned long>(rc) : 0;
}

long DbMapT::set(const Slice& timestr, const Slice& key, const Slice& value,
                 const Slice& comment)
{
  if (IsMarkerKey(key)) {
    return 0;
  }

  DBMAP_WRITE_GUARD(lock);
  Tval v(timestr.ToString(), 1, pName, value.ToString(), comment.ToString());

  if (pUseSeqId) {
    Tval cur;

    // A new key keeps seqid 1 and an existing one counts up, so 4 becomes 5. doGet also sees
    // queued values, so a second set in the same sequence gives 6. If the sum wraps to 0, the
    // value keeps 1, because 0 marks a removal.
    if (doGet(key, &cur) && cur.seqid + 1 != 0) {
      v.seqid = cur.seqid + 1;
    }
  }

  if (pSetSequence) {
    queueSet(key, v);
    return 0;
  }

  return doSet(key, v) ? 1 : 0;
}

long DbMapT::set(const Slice& key, const TvalSlice& val)
{
  if (IsMarkerKey(key)) {
    return 0;
  }

  DBMAP_WRITE_GUARD(lock);
  // The caller's value is stored as given, with its own time stamp and seqid; nothing is counted
  // up here.
  Tval v = val;

  if (pSetSequence) {
    queueSet(key, v);
    return 0;
  }

  return doSet(key, v) ? 1 : 0;
}

void DbMapT::queueSet(const Slice& key, const Tval& val)
{
  std::string k = key.ToString();
  // The list keeps every operation in order for the replay, while the map keeps just the latest
  // value of each key for doGet.
  pSetSeqList.emplace_back(k, val);
  pSetSeqMap[k] = val;
}

bool DbMapT::get(const Slice& key, Tval* val) const
{
  if (IsMarkerKey(key) || !val) {
    return false;
  }

  DBMAP_READ_GUARD(lock);
  return doGet(key, val);
}

DbMapT::GetStatus DbMapT::getStatus(const Slice& key, Tval* val) const
{
  if (IsMarkerKey(key) || !val) {
    return GetStatus::kAbsent;
  }

  DBMAP_READ_GUARD(lock);

  // Unlike get, a miss in the memory copy is not final here: the database is asked as well.
  if (doGet(key, val)) {
    return GetStatus::kFound;
  }

  if (!pDb) {
    return GetStatus::kAbsent;
  }

  // Not in the queue or the memory copy: the database tells an absent key
  // from a value it cannot decode.
  switch (pDb->getEntryStatus(key, val)) {
  case 1:
    return GetStatus::kFound;

  case 0:
    return GetStatus::kAbsent;

  case -1:
    return GetStatus::kUndecodable;

  default:
    return GetStatus::kFailed;
  }
}

uint64_t DbMapT::skippedValues() const
{
  return pDb ? pDb->skippedValues() : 0;
}

long DbMapT::remove(const Slice& key)
{
  std::string ts = makeTimeStamp();
  // The seqid of 0 is what processSetSeqList later recognises as a removal.
  Tval v(ts, 0, pName, "", "!DELETE");
  return remove(key, TvalSlice(v));
}

long DbMapT::remove(const Slice& key, const TvalSlice& val)
{
  if (IsMarkerKey(key)) {
    return 0;
  }

  DBMAP_WRITE_GUARD(lock);
  Tval v = val;

  if (pSetSequence) {
    std::string k = key.ToString();
    pSetSeqList.emplace_back(k, v);
    pSetSeqMap.erase(k);
    return 0;
  }

  return doRemove(key, v) ? 1 : 0;
}

bool DbMapT::doSet(const Slice& key, const Tval& val)
{
  // The memory copy is written first; if it cannot grow, the database is left untouched.
  if (pUseMap) {
    try {
      pMap[key.ToString()] = val;
    } catch (const std::length_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  return pDb->setEntry(key, TvalSlice(val));
}

bool DbMapT::doGet(const Slice& key, Tval* val) const
{
  // Lookup order is queue, memory copy, database. With the memory copy in use, a miss there is the
  // answer and the database is not asked. The caller holds the lock.
  if (pSetSequence) {
    auto it = pSetSeqMap.find(key.ToString());

    if (it != pSetSeqMap.end()) {
      *val = it->second;
      return true;
    }
  }

  if (pUseMap) {
    auto it = pMap.find(key.ToString());

    if (it == pMap.end()) {
      return false;
    }

    *val = it->second;
    return true;
  }

  return pDb->getEntry(key, val);
}

bool DbMapT::doRemove(const Slice& key, const Tval& val)
{
  if (pUseMap) {
    pMap.erase(key.ToString());
  }

  return pDb->removeEntry(key, TvalSlice(val));
}

//------------------------------------------------------------------------------
// Set sequences
//------------------------------------------------------------------------------
void DbMapT::beginSetSequence()
{
  DBMAP_WRITE_GUARD(lock);
  ++pNestedSetSeq;
  pSetSequence = true;
}

size_t DbMapT::endSetSequence()
{
  DBMAP_WRITE_GUARD(lock);
  return endSetSequenceLocked();
}

size_t DbMapT::endSetSequenceLocked()
{
  if (!pSetSequence) {
    return 0;
  }

  // Only the outermost end writes: after two begins, the first end returns 0 and the second
  // replays the queue.
  if (--pNestedSetSeq > 0) {
    return 0;
  }

  pSetSeqMap.clear();
  size_t rc = processSetSeqList();
  // The queue is dropped after a failure too, so a failed sequence is not retried by a later one.
  pSetSeqList.clear();
  pSetSequence = false;
  return rc;
}

size_t DbMapT::processSetSeqList()
{
  pDb->beginSetSequence();

  for (const auto& [key, val] : pSetSeqList) {
    // Replay in call order, so the last operation on a key wins.
    bool ok = val.seqid ? doSet(Slice(key), val) : doRemove(Slice(key), val);

    if (!ok) {
      // Nothing of a failed sequence reaches the database, and the back end
      // must not stay in batch mode (later writes would never be stored).
      pDb->abortSetSequence();

      // Entries replayed before the failing one are already in the memory copy; reloading from the
      // database takes them out again.
      if (pUseMap && !pDb->getAttachedDbName().empty()) {
        pMap.clear();
        pDb->syncFromDb(&pMap);
      }

      return kSeqFailed;
    }
  }

  if (!pDb->endSetSequence()) {
    // The batch was not written: the memory copy follows the database again.
    if (pUseMap && !pDb->getAttachedDbName().empty()) {
      pMap.clear();
      pDb->syncFromDb(&pMap);
    }

    return kSeqFailed;
  }

  // Counts operations, not keys: two sets of one key count as 2.
  return pSetSeqList.size();
}

//------------------------------------------------------------------------------
// Iteration
//------------------------------------------------------------------------------
void DbMapT::beginIter(bool lockit)
{
  // A thread runs one iteration at a time: an unfinished earlier one ends.
  if (tl.lockedMutex) {
    // The lock may belong to another map, hence the stored pointer. If it is this map's, LockWrite
    // below would otherwise wait for the thread's own lock.
    RWMutex* m = tl.lockedMutex;
    tl.lockedMap = nullptr;
    tl.lockedMutex = nullptr;
    m->UnLockWrite();
  }

  tl.iterating = false;
  tl.map = nullptr;
  tl.list.clear();
  RWMutexReadLock rlock;

  if (lockit) {
    // Stays held after this method returns; the guards of this thread's later calls on the map see
    // lockedMap and skip locking.
    pMutex.LockWrite();
    pMutex.SetWriterTag(__FUNCTION__, __FILE__, __LINE__);
    tl.lockedMap = this;
    tl.lockedMutex = &pMutex;
  } else {
    rlock.Grab(pMutex, __FUNCTION__, __FILE__, __LINE__);
  }

  tl.outOfCore = !pUseMap;

  if (pUseMap) {
    tl.it = pMap.begin();
    tl.end = pMap.end();
  } else {
    tl.pos = 0;
    pDb->getAll(&tl.list, pDbIterationChunkSize.load(), nullptr);
  }

  tl.map = this;
  tl.iterating = true;
}

bool DbMapT::iterate(const Tkey** keyOut, const Tval** valOut, bool unlockit)
{
  if (!tl.iterating || tl.map != this) {
    return false;
  }

  // With unlockit false the write lock outlives the iteration, and the thread keeps it until its
  // next beginIter, a mode change by outOfCore or the map's destruction.
  auto finish = [this, unlockit]() {
    tl.iterating = false;
    tl.map = nullptr;
    tl.list.clear();

    if (unlockit && tl.lockedMap == this) {
      tl.lockedMap = nullptr;
      tl.lockedMutex = nullptr;
      pMutex.UnLockWrite();
    }

    return false;
  };

  if (!tl.outOfCore) {
    if (tl.it == tl.end) {
      return finish();
    }

    *keyOut = &tl.it->first;
    *valOut = &tl.it->second;
    ++tl.it;
    return true;
  }

  // The chunk is used up, for example when pos reaches 10000 in a list of 10000. An empty list
  // means the first fetch found nothing, and has no last key to go on from.
  if (tl.pos >= tl.list.size()) {
    if (tl.list.empty()) {
      return finish();
    }

    Tlogentry last(kLogFieldCount);
    // Copied before the list is cleared; it tells getAll where to continue.
    last[kLogKey] = tl.list.back()[kLogKey];
    tl.list.clear();
    tl.pos = 0;

    if (pDb->getAll(&tl.list, pDbIterationChunkSize.load(), &last) == 0) {
      return finish();
    }
  }

  Tlogentry& e = tl.list[tl.pos];
  // Copied into the thread's buffers, so the pointers handed out hold only until this thread's
  // next out-of-core step, on whichever map.
  tl.key = e[kLogKey];
  Tlogentry2Tval(e, tl.val);
  *keyOut = &tl.key;
  *valOut = &tl.val;
  ++tl.pos;
  return true;
}

} // namespace kiv::common
