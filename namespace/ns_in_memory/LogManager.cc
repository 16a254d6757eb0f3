#include "namespace/ns_in_memory/LogManager.hh"
#include "namespace/ns_in_memory/ChangeLogFile.hh"
#include "namespace/utils/Crc32Batch.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/Murmur3.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace kiv {

namespace {

constexpr uint64_t kEmptyKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDeletedKey = 0;

//! id -> number of the id's latest update record. Open addressing with
//! linear probing over a power-of-two table; an erase moves the entries
//! behind it back, so erased slots leave no markers and the table's size
//! follows the most ids alive at once: it starts small and doubles when
//! three quarters are taken. Id 0 marks a free slot, so a fresh table is
//! the zero-filled memory the system hands out; the scanner refuses ids 0
//! and 2^64-1 (the two ids no compaction map can hold).
class RecordMap {
public:
  struct Slot {
    uint64_t id;
    uint64_t value;
  };

  RecordMap() { allocate(kMinCapacity); }
  ~RecordMap() { release(); }
  RecordMap(const RecordMap&) = delete;
  RecordMap& operator=(const RecordMap&) = delete;

  static uint64_t hash(uint64_t id) { return Murmur3::MurmurHasher<uint64_t>()(id); }

  //! Hint that the slot of hash h will be needed soon
  void prefetch(uint64_t h) const { __builtin_prefetch(&pSlots[h & pMask], 1); }

  //! Slot count - 1; the slot of hash h is h & mask()
  uint64_t mask() const { return pMask; }

  void set(uint64_t id, uint64_t h, uint64_t value)
  {
    for (uint64_t i = h & pMask;; i = (i + 1) & pMask) {
      Slot& s = pSlots[i];

      if (s.id == id) {
        s.value = value;
        return;
      }

      if (s.id == kFree) {
        s.id = id;
        s.value = value;

        if (++pSize > pGrowAt) {
          allocate((pMask + 1) * 2);
        }

        return;
      }
    }
  }

  void erase(uint64_t id, uint64_t h)
  {
    uint64_t i = h & pMask;

    while (pSlots[i].id != id) {
      if (pSlots[i].id == kFree) {
        return;
      }

      i = (i + 1) & pMask;
    }

    // Move back every later entry of the run whose home slot does not lie
    // cyclically in (i, j]: it would be unreachable across the hole
    uint64_t j = i;

    while (true) {
      j = (j + 1) & pMask;

      if (pSlots[j].id == kFree) {
        break;
      }

      uint64_t home = hash(pSlots[j].id) & pMask;

      if (((j - home) & pMask) >= ((j - i) & pMask)) {
        pSlots[i] = pSlots[j];
        i = j;
      }
    }

    pSlots[i].id = kFree;
    --pSize;
  }

  size_t size() const { return pSize; }

  //! Calls fn(id, value) for every held id, in no order
  template <typename F>
  void forEach(F&& fn) const
  {
    for (uint64_t i = 0; pSlots && i <= pMask; ++i) {
      if (pSlots[i].id != kFree) {
        fn(pSlots[i].id, pSlots[i].value);
      }
    }
  }

  //! Frees the table
  void release()
  {
    if (pSlots) {
      ::munmap(pSlots, (pMask + 1) * sizeof(Slot));
    }

    pSlots = nullptr;
    pMask = 0;
    pSize = 0;
    pGrowAt = 0;
  }

private:
  static constexpr uint64_t kFree = 0;
  static constexpr uint64_t kMinCapacity = 1024;

  //! A table of capacity slots (a power of two) holding the current entries.
  //! Fresh anonymous memory is zero, that is all slots free; large pages
  //! (where the system allows them) keep the random accesses from missing
  //! the address translation cache. Throws std::bad_alloc when the memory
  //! cannot be had.
  void allocate(uint64_t capacity)
  {
    size_t bytes = capacity * sizeof(Slot);
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mem == MAP_FAILED) {
      throw std::bad_alloc();
    }

    ::madvise(mem, bytes, MADV_HUGEPAGE);
    Slot* old = pSlots;
    uint64_t oldCap = old ? pMask + 1 : 0;
    pSlots = static_cast<Slot*>(mem);
    pMask = capacity - 1;
    pGrowAt = capacity / 4 * 3;

    for (uint64_t k = 0; k < oldCap; ++k) {
      if (old[k].id != kFree) {
        uint64_t i = hash(old[k].id) & pMask;

        while (pSlots[i].id != kFree) {
          i = (i + 1) & pMask;
        }

        pSlots[i] = old[k];
      }
    }

    if (old) {
      ::munmap(old, oldCap * sizeof(Slot));
    }
  }

  Slot* pSlots = nullptr;
  uint64_t pMask = 0;
  uint64_t pSize = 0;
  uint64_t pGrowAt = 0;
};

//! id -> number of the id's latest update record as a plain array indexed
//! by id, for logs whose ids are dense (the usual case: ids are handed out
//! in sequence). One update is then one access to one known place, instead
//! of a probe sequence in a table twice to four times as large. A slot is
//! 32 bits wide (record numbers up to 2^32 - 1; the caller moves the
//! entries to a RecordMap before a larger one). The array is address space
//! reserved for every id below kIdLimit; memory is taken (in large pages)
//! only as ids reach into it, and counted in chunks of 2 MiB. The map
//! serves as long as its memory stays within kBytesPerLive bytes per live
//! id (or the floor given, kFloorBytes by default); the caller moves the entries to a RecordMap when an
//! id lies beyond the array or the ids turn out too sparse. Value 0 marks an
//! absent id.
class DenseIdMap {
public:
  static constexpr uint64_t kIdLimit = uint64_t(1) << 32;
  static constexpr uint64_t kValueLimit = UINT32_MAX;
  static constexpr unsigned kChunkIdBits = 19;   // 2 MiB of slots
  static constexpr uint64_t kChunkBytes = (uint64_t(1) << kChunkIdBits) * 4;
  static constexpr uint64_t kFloorBytes = 32u << 20;
  static constexpr uint64_t kBytesPerLive = 64;

  DenseIdMap() = default;
  ~DenseIdMap() { release(); }
  DenseIdMap(const DenseIdMap&) = delete;
  DenseIdMap& operator=(const DenseIdMap&) = delete;

  //! Reserves the address space; false when the system refuses it. The
  //! map serves while its memory stays within floorBytes or the bytes the
  //! live ids allow.
  bool reserve(uint64_t floorBytes = kFloorBytes)
  {
    pFloor = floorBytes;
    void* mem = ::mmap(nullptr, kIdLimit * 4, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

    if (mem == MAP_FAILED) {
      return false;
    }

    ::madvise(mem, kIdLimit * 4, MADV_HUGEPAGE);
    pSlots = static_cast<uint32_t*>(mem);
    pTouched.assign((kIdLimit >> kChunkIdBits) / 64, 0);
    return true;
  }

  bool active() const { return pSlots != nullptr; }
  static bool holds(uint64_t id) { return id < kIdLimit; }
  void prefetch(uint64_t id) const { __builtin_prefetch(&pSlots[id], 1); }

  void set(uint64_t id, uint64_t value)
  {
    uint64_t chunk = id >> kChunkIdBits;

    if (!(pTouched[chunk / 64] >> (chunk % 64) & 1)) {
      pTouched[chunk / 64] |= uint64_t(1) << (chunk % 64);
      ++pChunks;
    }

    uint32_t& s = pSlots[id];
    pLive += s == 0;
    s = static_cast<uint32_t>(value);
  }

  void erase(uint64_t id)
  {
    uint64_t chunk = id >> kChunkIdBits;

    if (pTouched[chunk / 64] >> (chunk % 64) & 1) {
      uint32_t& s = pSlots[id];
      pLive -= s != 0;
      s = 0;
    }
  }

  //! True when the memory taken exceeds what the live ids allow
  bool tooSparse() const
  {
    return pChunks * kChunkBytes > std::max(pFloor, kBytesPerLive * pLive);
  }

  size_t size() const { return pLive; }

  //! Calls fn(id, value) for every held id, in id order
  template <typename F>
  void forEach(F&& fn) const
  {
    for (uint64_t w = 0; w < pTouched.size(); ++w) {
      for (uint64_t bits = pTouched[w]; bits; bits &= bits - 1) {
        uint64_t chunk = w * 64 + __builtin_ctzll(bits);
        uint64_t first = chunk << kChunkIdBits;
        uint64_t last = first + (uint64_t(1) << kChunkIdBits);

        for (uint64_t id = first; id < last; ++id) {
          if (pSlots[id]) {
            fn(id, pSlots[id]);
          }
        }
      }
    }
  }

  void release()
  {
    if (pSlots) {
      ::munmap(pSlots, kIdLimit * 4);
    }

    pSlots = nullptr;
    pTouched.clear();
    pTouched.shrink_to_fit();
    pChunks = 0;
    pLive = 0;
  }

private:
  uint32_t* pSlots = nullptr;
  std::vector<uint64_t> pTouched;
  uint64_t pChunks = 0;
  uint64_t pLive = 0;
  uint64_t pFloor = kFloorBytes;
};

//! An array of numbers in fresh anonymous memory on large pages where the
//! system allows them: a fault per small page of a large array costs more
//! than the work done on it
class LargeArray {
public:
  LargeArray() = default;
  ~LargeArray() { release(); }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;

  uint64_t* allocate(size_t count)
  {
    release();
    size_t bytes = std::max<size_t>(count, 1) * sizeof(uint64_t);
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mem == MAP_FAILED) {
      throw std::bad_alloc();
    }

    ::madvise(mem, bytes, MADV_HUGEPAGE);
    pData = static_cast<uint64_t*>(mem);
    pBytes = bytes;
    return pData;
  }

  void release()
  {
    if (pData) {
      ::munmap(pData, pBytes);
    }

    pData = nullptr;
    pBytes = 0;
  }

private:
  uint64_t* pData = nullptr;
  size_t pBytes = 0;
};

//! Sorts n numbers ascending: least-significant-digit radix sort over the
//! significant bits (the two lowest bits are skipped when they are all
//! zero). tmp has room for n numbers. Returns where the sorted numbers are:
//! v or tmp.
uint64_t*
sortNumbers(uint64_t* v, size_t n, uint64_t* tmp)
{
  if (n < 4096) {
    std::sort(v, v + n);
    return v;
  }

  uint64_t all = 0;
  uint64_t low = 0;

  for (size_t i = 0; i < n; ++i) {
    all |= v[i];
    low |= v[i] & 3;
  }

  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t(1) << kBits;
  unsigned shift = low ? 0 : 2;
  unsigned top = 64 - __builtin_clzll(all | 1);
  std::vector<size_t> count(kBuckets);

  for (; shift < top; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);

    for (size_t i = 0; i < n; ++i) {
      ++count[(v[i] >> shift) & (kBuckets - 1)];
    }

    size_t sum = 0;

    for (auto& c : count) {
      size_t k = c;
      c = sum;
      sum += k;
    }

    for (size_t i = 0; i < n; ++i) {
      tmp[count[(v[i] >> shift) & (kBuckets - 1)]++] = v[i];
    }

    std::swap(v, tmp);
  }

  return v;
}

std::string
logHexStr(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

//! Record offsets at which the copy's windows start (a window runs to the
//! next one), and how many records lie before each
struct Mark {
  uint64_t offset;
  uint64_t before;
};

//! Bytes a copy window holds at least, except the last
constexpr uint64_t kCopyWindow = 1 << 20;

//! The id map of one share of the ids: changes go to an array indexed by id
//! while it serves, else (and after the entries moved over from the array)
//! to the table. Changes are gathered and applied a run at a time.
class IdShare {
public:
  static constexpr uint64_t kDeleteBit = uint64_t(1) << 63;

  //! floorBytes: the memory the array may take whatever the live ids
  explicit IdShare(uint64_t floorBytes)
  {
    if (!pDense.reserve(floorBytes)) {
      pBatch.reserve(kBatch);
    }
  }

  IdShare(const IdShare&) = delete;
  IdShare& operator=(const IdShare&) = delete;

  //! A change: a record number, with kDeleteBit for a deletion
  void queue(uint64_t id, uint64_t value)
  {
    Change c{id, 0, value};

    if (pDense.active()) {
      if (DenseIdMap::holds(id) && (value & ~kDeleteBit) <= DenseIdMap::kValueLimit) {
        // Gathered, and applied a run at a time in log order: the slots a
        // few changes ahead are fetched while one is applied, so that the
        // misses of a run overlap
        pRing[pRingCount++] = c;

        if (pRingCount == kDenseRun) {
          drainDense();
        }

        return;
      }

      // An id beyond the array, or a record number too large for it
      moveToTable();
    }

    toTable(c);
  }

  //! Changes in log order (with members id and value), taken as queue()
  //! would take them one by one: while the array serves, they are applied
  //! straight from the run, the slots a few changes ahead fetched while one
  //! is applied
  template <typename P>
  void queueRun(const P* run, size_t n)
  {
    size_t i = 0;

    if (pDense.active() && pRingCount == 0) {
      for (; i < n; ++i) {
        if (i + kDenseAhead < n && DenseIdMap::holds(run[i + kDenseAhead].id)) {
          pDense.prefetch(run[i + kDenseAhead].id);
        }

        const P& c = run[i];

        if (!DenseIdMap::holds(c.id) ||
            (c.value & ~kDeleteBit) > DenseIdMap::kValueLimit || pDense.tooSparse()) {
          break;
        }

        applyDense(Change{c.id, 0, c.value});
      }
    }

    for (; i < n; ++i) {
      queue(run[i].id, run[i].value);
    }
  }

  //! Applies the changes still gathered
  void finish()
  {
    drainDense();
    applyBatch();
  }

  //! Ids alive after the changes applied so far
  uint64_t size() const { return pDense.active() ? pDense.size() : pMap.size(); }

  //! Calls fn(id, record number) for every live id, in no order
  template <typename F>
  void forEach(F&& fn) const
  {
    if (pDense.active()) {
      pDense.forEach(fn);
    } else {
      pMap.forEach(fn);
    }
  }

  void release()
  {
    pDense.release();
    pMap.release();
  }

private:
  //! Map changes for the table are gathered in batches and applied in the
  //! order of the table's memory rather than in the order of the log, so
  //! that the table is walked front to back once per batch instead of hit
  //! at random (a cache and address-translation miss per record). Changes
  //! of one id keep their log order (the reordering is stable and one id
  //! has one slot), and changes of different ids do not depend on each
  //! other, so the map ends the same.
  struct Change {
    uint64_t id;
    uint64_t hash;
    uint64_t value;    // record number, with kDeleteBit set for a deletion
  };

  static constexpr size_t kBatch = size_t(1) << 16;
  static constexpr unsigned kRegionBits = 12;
  static constexpr size_t kAhead = 16;
  static constexpr size_t kDenseAhead = 16;
  static constexpr size_t kDenseRun = 1024;

  void toTable(Change c)
  {
    c.hash = RecordMap::hash(c.id);
    pBatch.push_back(c);

    if (pBatch.size() == kBatch) {
      applyBatch();
    }
  }

  //! The entries of the array move to the table, which takes every change
  //! from now on
  void moveToTable()
  {
    drainDense();

    if (!pDense.active()) {
      return;
    }

    pDense.forEach([this](uint64_t key, uint64_t v) {
      pMap.set(key, RecordMap::hash(key), v);
    });
    pDense.release();
    pBatch.reserve(kBatch);
  }

  void applyDense(const Change& c)
  {
    if (c.value & kDeleteBit) {
      pDense.erase(c.id);
    } else {
      pDense.set(c.id, c.value);
    }
  }

  //! Applies the gathered changes to the array; should the ids prove too
  //! sparse for it on the way, the entries move to the table and so do the
  //! rest of the changes
  void drainDense()
  {
    size_t n = pRingCount;
    size_t i = 0;
    pRingCount = 0;

    for (; i < n && !pDense.tooSparse(); ++i) {
      if (i + kDenseAhead < n) {
        pDense.prefetch(pRing[i + kDenseAhead].id);
      }

      applyDense(pRing[i]);
    }

    if (i < n) {
      moveToTable();

      for (; i < n; ++i) {
        toTable(pRing[i]);
      }
    }
  }

  void applyBatch()
  {
    if (pBatch.empty()) {
      return;
    }

    // The order follows the table as it is now; should it grow during the
    // batch, only the rest of the walk loses its order, not its result
    uint64_t mask = pMap.mask();
    unsigned bits = 64 - __builtin_clzll(mask);
    unsigned shift = bits > kRegionBits ? bits - kRegionBits : 0;
    // Stable counting sort by the region of the table a change touches
    std::fill(pCount.begin(), pCount.end(), 0);

    for (const Change& c : pBatch) {
      ++pCount[(c.hash & mask) >> shift];
    }

    size_t sum = 0;

    for (auto& n : pCount) {
      size_t k = n;
      n = sum;
      sum += k;
    }

    pSorted.resize(pBatch.size());

    for (const Change& c : pBatch) {
      pSorted[pCount[(c.hash & mask) >> shift]++] = c;
    }

    size_t n = pSorted.size();

    for (size_t i = 0; i < n; ++i) {
      // The slots a few changes ahead are fetched while this one is applied
      if (i + kAhead < n) {
        pMap.prefetch(pSorted[i + kAhead].hash);
      }

      const Change& c = pSorted[i];

      if (c.value & kDeleteBit) {
        pMap.erase(c.id, c.hash);
      } else {
        pMap.set(c.id, c.hash, c.value);
      }
    }

    pBatch.clear();
  }

  RecordMap pMap;
  DenseIdMap pDense;
  Change pRing[kDenseRun];
  size_t pRingCount = 0;
  std::vector<Change> pBatch;
  std::vector<Change> pSorted;
  std::vector<size_t> pCount = std::vector<size_t>(size_t(1) << kRegionBits);
};

//! Map threads of later compactions: -1 (the default) as the machine's load
//! allows, else that many (0: the scanning thread changes the map itself)
std::atomic<int> sMapThreads{-1};
constexpr int kMaxMapThreads = 16;

//! The scan's side of a compaction: numbers the records, notes where the
//! copy's windows start and keeps per live id the number of its latest
//! update record.
//!
//! The ids are split into shares by the 2 MiB piece of the array indexed by
//! id they fall into (the pieces dealt out in turn; ids in sequence so
//! spread evenly), each share with a map of its own. With map threads, each
//! share is changed on a thread of its own while the scan goes on: the
//! scanning thread hands the changes over in runs, every map thread walks
//! every run in log order and applies the changes of its share's ids. An id
//! belongs to one share, so its changes keep their log order and the maps
//! end as one map would; a piece of the array is taken by one share only,
//! so the memory stays what one map takes.
class CompactingScanner : public ILogRecordScanner {
public:
  //! mapThreads: 0 applies the changes on the scanning thread
  CompactingScanner(ILogCompactingFeedback* feedback,
                    LogCompactingStats& stats, time_t time, unsigned mapThreads)
    : pFeedback(feedback), pStats(stats), pTime(time)
  {
    unsigned shares = std::max(1u, mapThreads);

    for (unsigned s = 0; s < shares; ++s) {
      pShares.push_back(std::make_unique<IdShare>(
                          std::max<uint64_t>(DenseIdMap::kFloorBytes / shares,
                                             DenseIdMap::kChunkBytes)));
    }

    for (uint64_t c = 0; c < kOwnerTable; ++c) {
      pOwner[c] = static_cast<uint8_t>(c % shares);
    }

    if (mapThreads) {
      try {
        pRuns.reset(new Post[kRuns * kRun]);
        pDone.assign(shares, 0);

        for (unsigned s = 0; s < shares; ++s) {
          pPicked.emplace_back(new Post[kRun]);
        }

        for (unsigned s = 0; s < shares; ++s) {
          pMappers.emplace_back([this, s] { mapLoop(s); });
        }
      } catch (std::exception&) {
        // Applied on the scanning thread, whose share gets every id
        stopMappers();
        pRuns.reset();
        std::fill(std::begin(pOwner), std::end(pOwner), 0);
        pShares.resize(1);
      }
    }
  }

  ~CompactingScanner() override { stopMappers(); }

  CompactingScanner(const CompactingScanner&) = delete;
  CompactingScanner& operator=(const CompactingScanner&) = delete;

  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override
  {
    take(offset, type, buffer.getDataPtr(), buffer.getSize());
    return true;
  }

  //! A run of records in one loop, without a call per record
  bool processRecords(uint64_t& offset, const char* data,
                      const ScannedRecord* recs, size_t count) override
  {
    for (size_t i = 0; i < count; ++i) {
      take(offset, recs[i].type, data + 20, recs[i].size);
      offset += recs[i].size + 24;
      data += recs[i].size + 24;
    }

    return true;
  }

  //! Applies the changes still gathered; the maps are complete afterwards.
  //! Throws what applying a change on a map thread threw.
  void flush()
  {
    if (!pMappers.empty()) {
      storeFence();
      std::unique_lock<std::mutex> lock(pMutex);

      if (pFill) {
        pRunLen[pPostSeq % kRuns] = pFill;
        ++pPostSeq;
        pFill = 0;
        pWork.notify_all();
      }

      pScanWaiting = true;
      pRoom.wait(lock, [&] { return doneLocked() == pPostSeq || pFailure; });
      pScanWaiting = false;
      lock.unlock();
      stopMappers();
    }

    if (pFailure) {
      std::rethrow_exception(pFailure);
    }

    for (auto& s : pShares) {
      s->finish();
    }

    pStats.timeElapsed = time(nullptr) - pTime;
  }

  //! Records seen
  uint64_t records() const { return pRecords; }

  //! Bytes of the update records seen
  uint64_t updateBytes() const { return pUpdateBytes; }

  //! Live ids (after flush)
  uint64_t size() const
  {
    uint64_t n = 0;

    for (auto& s : pShares) {
      n += s->size();
    }

    return n;
  }

  //! Calls fn(id, record number) for every live id, in no order (after
  //! flush)
  template <typename F>
  void forEach(F&& fn) const
  {
    for (auto& s : pShares) {
      s->forEach(fn);
    }
  }

  //! Frees the maps
  void release()
  {
    for (auto& s : pShares) {
      s->release();
    }
  }

  //! While the scan goes on, the new log's pages are made ready for about
  //! the bytes the ids alive so far would take (see prepareAppend)
  void prepareOutputIn(ChangeLogFile* log, unsigned threads)
  {
    pOutput = log;
    pOutputThreads = threads;
  }

  //! Where the copy's windows start, in log order
  const std::vector<Mark>& marks() const { return pMarks; }

private:
  static constexpr uint64_t kDeleteBit = IdShare::kDeleteBit;

  [[gnu::cold, gnu::noinline]] static void refuseShort(uint64_t offset)
  {
    MDException e(ENODATA);
    e.getMessage() << "Record at 0x" << logHexStr(offset)
                   << " is corrupted. Repair it first.";
    throw e;
  }

  [[gnu::cold, gnu::noinline]] static void refuseId(uint64_t offset, uint64_t id)
  {
    MDException e(ENODATA);
    e.getMessage() << "Record at 0x" << logHexStr(offset)
                   << " has an invalid id " << id << ". Repair it first.";
    throw e;
  }

  [[gnu::cold, gnu::noinline]] static void refuseGap(uint64_t offset)
  {
    MDException e(EIO);
    e.getMessage() << "Record at 0x" << logHexStr(offset)
                   << " does not follow the record before it";
    throw e;
  }

  //! Where the copy's windows start: the first record at or behind each
  //! step of a window's length, and the records before it
  [[gnu::noinline]] void mark(uint64_t offset)
  {
    pMarks.push_back(Mark{offset, pRecords});
    pNextMark = offset + kCopyWindow;
    prepareOutput();
  }

  //! One record: its offset, type and payload
  __attribute__((always_inline)) void
  take(uint64_t offset, char type, const char* payload, size_t size)
  {
    if (size < 8) {
      refuseShort(offset);
    }

    uint64_t id;
    std::memcpy(&id, payload, 8);

    // The map cannot hold its two marker ids: an update or delete naming
    // one of them is a damaged record, not a reason to crash
    if ((type == UPDATE_RECORD_MAGIC || type == DELETE_RECORD_MAGIC) &&
        (id == kEmptyKey || id == kDeletedKey)) {
      refuseId(offset, id);
    }

    // Records are numbered in log order from 1; the copy frames the log
    // again and finds a record by its number. That needs every record from
    // the first on, back to back, which a scan without autorepair hands over
    if (offset != pNextOffset) {
      refuseGap(offset);
    }

    if (offset >= pNextMark) {
      mark(offset);
    }

    pNextOffset = offset + size + 24;
    uint64_t number = ++pRecords;
    pStats.recordsTotal++;

    if (type == UPDATE_RECORD_MAGIC) {
      post(id, number);
      pUpdateBytes += size + 24;
      pStats.recordsUpdated++;
    } else if (type == DELETE_RECORD_MAGIC) {
      post(id, number | kDeleteBit);
      pStats.recordsDeleted++;
    }

    // The clock is read every few thousand records (a few microseconds
    // apart), not for each: progress is reported by the second
    if ((number & kClockMask) == 1) {
      pStats.timeElapsed = time(nullptr) - pTime;
    }

    if (pFeedback) {
      pFeedback->reportProgress(pStats, ILogCompactingFeedback::InitialScan);
    }
  }

  static constexpr uint64_t kClockMask = 4095;
  //! Pieces of the array whose share is looked up rather than computed
  static constexpr uint64_t kOwnerTable = DenseIdMap::kIdLimit >> DenseIdMap::kChunkIdBits;

  //! The share of an id
  unsigned owner(uint64_t id) const
  {
    uint64_t piece = id >> DenseIdMap::kChunkIdBits;
    return piece < kOwnerTable ? pOwner[piece]
           : static_cast<unsigned>(piece % pShares.size());
  }

  //! Ids alive after the changes applied so far
  uint64_t live() const
  {
    if (pRuns) {
      return pLive.load(std::memory_order_relaxed);
    }

    return pShares[0]->size();
  }

  void prepareOutput()
  {
    if (!pOutput || pStats.recordsUpdated == 0) {
      return;
    }

    unsigned __int128 estimate = static_cast<unsigned __int128>(pUpdateBytes) *
                                 live() / pStats.recordsUpdated;

    if (estimate >= pPrepared + kPrepareStep) {
      pPrepared = static_cast<uint64_t>(estimate);
      pOutput->prepareAppend(pPrepared, pOutputThreads);
    }
  }

  //! A change for the maps: a record number, with kDeleteBit for a
  //! deletion
  struct Post {
    uint64_t id;
    uint64_t value;
  };

  static constexpr size_t kRun = 16384;
  static constexpr size_t kRuns = 4;

  void post(uint64_t id, uint64_t value)
  {
    if (!pRuns) {
      pShares[0]->queue(id, value);
      return;
    }

    // Written past the caches: the map threads read the run from memory,
    // and the scanning thread does not wait for the lines they hold
    Post* p = &pRuns[(pPostSeq % kRuns) * kRun + pFill];
#if defined(__x86_64__)
    _mm_stream_si64(reinterpret_cast<long long*>(&p->id), static_cast<long long>(id));
    _mm_stream_si64(reinterpret_cast<long long*>(&p->value), static_cast<long long>(value));
#else
    *p = Post{id, value};
#endif

    if (++pFill == kRun) {
      handOver();
    }
  }

  //! The run filled goes to the map threads; the next one waits for room
  [[gnu::noinline]] void handOver()
  {
    storeFence();
    std::unique_lock<std::mutex> lock(pMutex);
    pRunLen[pPostSeq % kRuns] = pFill;
    ++pPostSeq;
    pFill = 0;
    pWork.notify_all();
    pScanWaiting = true;
    pRoom.wait(lock, [&] { return pPostSeq < doneLocked() + kRuns || pFailure; });
    pScanWaiting = false;

    if (pFailure) {
      std::rethrow_exception(pFailure);
    }
  }

  //! Orders the run's writes past the caches before its hand-over (the
  //! mutex orders cached writes only)
  static void storeFence()
  {
#if defined(__x86_64__)
    _mm_sfence();
#endif
  }

  //! Runs every map thread has applied (under the mutex)
  uint64_t doneLocked() const
  {
    return *std::min_element(pDone.begin(), pDone.end());
  }

  //! Map thread of share s: applies the changes of its ids from the runs
  //! handed over, in order
  void mapLoop(unsigned s)
  {
    IdShare& share = *pShares[s];
    Post* mine = pPicked[s].get();
    std::unique_lock<std::mutex> lock(pMutex);

    while (true) {
      pWork.wait(lock, [&] { return pQuit || pDone[s] < pPostSeq; });

      if (pQuit) {
        return;
      }

      const Post* run = &pRuns[(pDone[s] % kRuns) * kRun];
      size_t n = pRunLen[pDone[s] % kRuns];
      lock.unlock();

      try {
        // The run's changes of this share, picked without a branch per
        // change (which share an id has is not predictable)
        size_t m = 0;

        for (size_t i = 0; i < n; ++i) {
          mine[m] = run[i];
          m += owner(run[i].id) == s;
        }

        share.queueRun(mine, m);
      } catch (...) {
        lock.lock();

        if (!pFailure) {
          pFailure = std::current_exception();
        }

        pRoom.notify_all();
        return;
      }

      lock.lock();
      pShareLive[s] = share.size();
      uint64_t live = 0;

      for (size_t k = 0; k < pDone.size(); ++k) {
        live += pShareLive[k];
      }

      pLive.store(live, std::memory_order_relaxed);
      ++pDone[s];

      // Only the scanning thread waits for runs to be applied
      if (pScanWaiting) {
        pRoom.notify_one();
      }
    }
  }

  void stopMappers()
  {
    if (pMappers.empty()) {
      return;
    }

    {
      std::lock_guard<std::mutex> lock(pMutex);
      pQuit = true;
      pWork.notify_all();
    }

    for (auto& t : pMappers) {
      t.join();
    }

    pMappers.clear();
  }

  std::vector<std::unique_ptr<IdShare>> pShares;
  uint8_t pOwner[kOwnerTable];
  ILogCompactingFeedback* pFeedback;
  LogCompactingStats& pStats;
  time_t pTime;
  uint64_t pRecords = 0;
  uint64_t pNextOffset = 8;
  uint64_t pNextMark = 8;
  uint64_t pUpdateBytes = 0;
  // The new log's preparation
  static constexpr uint64_t kPrepareStep = 4u << 20;
  ChangeLogFile* pOutput = nullptr;
  unsigned pOutputThreads = 1;
  uint64_t pPrepared = 0;
  std::atomic<uint64_t> pLive{0};   //!< live ids, published by the map threads
  std::vector<Mark> pMarks;
  // Hand-over to the map threads
  std::unique_ptr<Post[]> pRuns;
  std::vector<std::unique_ptr<Post[]>> pPicked;   //!< per map thread
  size_t pFill = 0;                 //!< changes in the run being filled
  size_t pRunLen[kRuns] = {};
  std::vector<std::thread> pMappers;
  std::mutex pMutex;
  std::condition_variable pWork;    //!< map threads wait for runs here
  std::condition_variable pRoom;    //!< the scanning thread waits here
  // Under the mutex
  uint64_t pPostSeq = 0;            //!< runs handed over
  std::vector<uint64_t> pDone;      //!< runs applied, per map thread
  uint64_t pShareLive[256] = {};    //!< live ids, per share
  bool pScanWaiting = false;        //!< the scanning thread waits on pRoom
  bool pQuit = false;
  std::exception_ptr pFailure;
};


//! The numbers (1 on) of the records to copy, taken in ascending order: a
//! bit per record of the log, or the sorted numbers when those take less
//! memory (few live ids in a long log)
class KeptRecords {
public:
  //! From a map of id -> record number holding `kept` ids, of a log of
  //! `records` records
  template <typename M>
  void build(uint64_t records, uint64_t kept, const M& map)
  {
    pRecords = records;

    if (records / 64 + 1 <= 2 * kept + 1) {
      pBits = pMem.allocate(records / 64 + 1);
      map.forEach([this](uint64_t, uint64_t n) {
        pBits[n / 64] |= uint64_t(1) << (n % 64);
      });
      return;
    }

    pBits = nullptr;
    uint64_t* v = pMem.allocate(2 * kept + 1);
    size_t n = 0;
    map.forEach([&](uint64_t, uint64_t number) { v[n++] = number; });
    pList = sortNumbers(v, n, v + n);
    pCount = n;
  }

  //! True when a record numbered from first to last is kept
  bool any(uint64_t first, uint64_t last) const
  {
    last = std::min(last, pRecords);

    if (first > last) {
      return false;
    }

    if (pBits) {
      uint64_t w0 = first / 64, w1 = last / 64;
      uint64_t lowMask = ~uint64_t(0) << (first % 64);
      uint64_t highMask = ~uint64_t(0) >> (63 - last % 64);

      if (w0 == w1) {
        return pBits[w0] & lowMask & highMask;
      }

      if (pBits[w0] & lowMask || pBits[w1] & highMask) {
        return true;
      }

      for (uint64_t w = w0 + 1; w < w1; ++w) {
        if (pBits[w]) {
          return true;
        }
      }

      return false;
    }

    size_t c = cursor(first);
    return c < pCount && pList[c] <= last;
  }

  //! Where looking up numbers from n on starts
  size_t cursor(uint64_t n) const
  {
    return pBits ? 0 : std::lower_bound(pList, pList + pCount, n) - pList;
  }

  //! True when record number n is kept; n ascends from call to call with
  //! the same cursor
  bool has(uint64_t n, size_t& cursor) const
  {
    if (pBits) {
      return pBits[n / 64] >> (n % 64) & 1;
    }

    while (cursor < pCount && pList[cursor] < n) {
      ++cursor;
    }

    return cursor < pCount && pList[cursor] == n;
  }

  void release() { pMem.release(); }

private:
  LargeArray pMem;
  uint64_t* pBits = nullptr;
  const uint64_t* pList = nullptr;
  size_t pCount = 0;
  uint64_t pRecords = 0;
};

//! Helper threads for the copy: no more than the machine's cores left idle
//! by its load (the copying thread counts), at most three
std::atomic<int> sCopyHelpers{-1};

unsigned
copyHelpers()
{
  if (sCopyHelpers >= 0) {
    return static_cast<unsigned>(sCopyHelpers);
  }

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned helpers = std::min(3u, cores - 1);
  double load[1];

  if (getloadavg(load, 1) == 1) {
    double idle = cores - load[0] - 1;
    helpers = std::min<unsigned>(helpers, idle > 0 ? static_cast<unsigned>(idle) : 0);
  }

  return helpers;
}

//! Finds the kept records of the old log, window by window, for the copy.
//! The windows are the stretches between the marks the scan left, so each
//! can be framed on its own from its first record, whose number the mark
//! tells: the n-th record framed is the one the scan numbered n, and a
//! window's records must end exactly where the next window starts (or where
//! the scan stopped). A kept record framed as the record writer frames it
//! (sequence 0, type byte widened with its sign, size padded to 4 bytes)
//! whose stored checksums fit its bytes (checked here whatever the
//! verification switch says: only such a record is its own copy) goes over
//! as it is, in runs of such records lying back to back; any other kept
//! record is left to copyRecord, which frames it afresh or raises the read
//! errors of a damaged record. Windows are read, framed and checked on
//! helper threads ahead of the copying thread, which takes them in log
//! order and prepares the next one itself when no helper has taken it.
class KeptWindows {
public:
  //! A stretch of a window: `len` bytes from `at` holding `records` kept
  //! records that go over as they are, or (own false) one kept record at
  //! `at` for copyRecord. A window's stretches that go over as they are
  //! lie at its front, in order (see gather).
  struct Segment {
    uint32_t at;
    uint32_t len;
    uint32_t records;
    bool own;
  };

  struct Window {
    char* data = nullptr;
    uint64_t from = 0;              //!< file offset of data[0]
    uint64_t seq = 0;               //!< which window of the copy this is
    Segment* segs = nullptr;
    uint32_t* kept = nullptr;       //!< scratch: kept record starts
    size_t count = 0;               //!< segments
    bool ready = false;
    int err = 0;                    //!< after the segments: this error
    std::string message;
  };

  KeptWindows(ChangeLogFile& log, uint64_t end, const std::vector<Mark>& marks,
              const KeptRecords& set, unsigned helpers)
    : mLog(log), mSet(set), mMarks(marks), mEnd(end)
  {
    mSlotCount = helpers ? 2 * helpers + 2 : 1;
    mSlots.resize(mSlotCount);
    size_t maxRecords = kBytes / kFrame + 1;
    // The segments behind the bytes, aligned for them
    size_t dataBytes = (kBytes + 63) & ~size_t(63);
    size_t slotBytes = dataBytes + maxRecords * (sizeof(Segment) + sizeof(uint32_t));
    slotBytes = (slotBytes + 4095) & ~size_t(4095);
    char* mem = reinterpret_cast<char*>(mMem.allocate(slotBytes * mSlotCount / 8));

    for (size_t i = 0; i < mSlotCount; ++i) {
      Window& w = mSlots[i];
      w.data = mem + i * slotBytes;
      w.segs = reinterpret_cast<Segment*>(w.data + dataBytes);
      w.kept = reinterpret_cast<uint32_t*>(w.segs + maxRecords);
    }

    try {
      for (unsigned i = 0; i < helpers && i + 1 < mMarks.size(); ++i) {
        mThreads.emplace_back([this] { work(); });
      }
    } catch (std::exception&) {
      // Fewer helpers: the copying thread prepares what they do not
    }
  }

  ~KeptWindows()
  {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQuit = true;
      mCv.notify_all();
    }

    for (auto& t : mThreads) {
      t.join();
    }
  }

  KeptWindows(const KeptWindows&) = delete;
  KeptWindows& operator=(const KeptWindows&) = delete;

  //! The next window in log order, or null after the last one
  Window* next()
  {
    std::unique_lock<std::mutex> lock(mMutex);

    if (mCur) {
      mCur->ready = false;
      mCur = nullptr;
      ++mConsumeSeq;
      mCv.notify_all();
    }

    if (mConsumeSeq >= mMarks.size()) {
      return nullptr;
    }

    Window& w = mSlots[mConsumeSeq % mSlotCount];

    while (!(w.ready && w.seq == mConsumeSeq)) {
      if (mProduceSeq == mConsumeSeq) {
        // No helper has taken it (they may get no core): prepared here
        produceLocked(lock);
        continue;
      }

      mCv.wait(lock);
    }

    mCur = &w;
    return mCur;
  }

private:
  static constexpr size_t kHead = 20;
  static constexpr size_t kFrame = 24;
  //! A window: its length, and one record that starts before it ends
  static constexpr size_t kBytes = kCopyWindow + kHead + 0xFFFF + 4;

  void work()
  {
    std::unique_lock<std::mutex> lock(mMutex);

    while (true) {
      mCv.wait(lock, [&] {
        return mQuit || mProduceSeq >= mMarks.size() ||
               mProduceSeq < mConsumeSeq + mSlotCount;
      });

      if (mQuit || mProduceSeq >= mMarks.size()) {
        return;
      }

      produceLocked(lock);
    }
  }

  //! Claims the next window and prepares it (the lock is held on entry and
  //! exit, and let go meanwhile)
  void produceLocked(std::unique_lock<std::mutex>& lock)
  {
    uint64_t seq = mProduceSeq++;
    Window& w = mSlots[seq % mSlotCount];
    w.seq = seq;
    w.ready = false;
    lock.unlock();
    produce(w, seq);
    lock.lock();
    w.ready = true;
    mCv.notify_all();
  }

  static void fail(Window& w, int err, const std::string& message)
  {
    w.err = err;
    w.message = message;
  }

  //! Reads window seq, frames its records and finds the kept ones and how
  //! they go over
  void produce(Window& w, uint64_t seq)
  {
    const Mark& m = mMarks[seq];
    uint64_t to = seq + 1 < mMarks.size() ? mMarks[seq + 1].offset : mEnd;
    w.from = m.offset;
    w.count = 0;
    w.err = 0;

    if (!mSet.any(m.before + 1, seq + 1 < mMarks.size() ? mMarks[seq + 1].before
                  : std::numeric_limits<uint64_t>::max())) {
      // Nothing to copy from here: the scan framed these records already
      return;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - m.offset, kBytes));
    errno = 0;
    ssize_t r = mLog.readBytes(m.offset, w.data, want);
    size_t len = r > 0 ? static_cast<size_t>(r) : 0;
    int readErr = errno ? errno : EIO;
    size_t p = 0;
    size_t nKept = 0;
    uint64_t number = m.before;
    size_t cursor = mSet.cursor(number + 1);

    // Framing: the window's records, which must end where it ends
    while (p < want) {
      if (len - std::min(p, len) < kHead) {
        fail(w, readErr, "Read: Error reading at offset: " +
             std::to_string(m.offset + p));
        break;
      }

      const char* rec = w.data + p;
      uint16_t magic, size;
      std::memcpy(&magic, rec, 2);
      std::memcpy(&size, rec + 2, 2);

      if (magic != RECORD_MAGIC) {
        fail(w, EFAULT, "Read: Record's magic number is wrong at offset: " +
             std::to_string(m.offset + p));
        break;
      }

      size_t total = kHead + size + 4;

      if (len - p < total || p + total > want) {
        fail(w, len - p < total ? readErr : EIO,
             "Read: Error reading at offset: " + std::to_string(m.offset + p + 9));
        break;
      }

      if (mSet.has(++number, cursor)) {
        w.kept[nKept++] = static_cast<uint32_t>(p);
      }

      p += total;
    }

    // Checks, four records at a time, and the segments
    for (size_t i = 0; i < nKept; i += crc32batch::kLanes) {
      const char* data[crc32batch::kLanes];
      uint32_t crcLen[crc32batch::kLanes];
      uint32_t crc[crc32batch::kLanes];
      int lanes = static_cast<int>(std::min<size_t>(crc32batch::kLanes, nKept - i));

      for (int l = 0; l < crc32batch::kLanes; ++l) {
        const char* rec = w.data + w.kept[i + (l < lanes ? l : 0)];
        uint16_t size;
        std::memcpy(&size, rec + 2, 2);
        data[l] = rec + 8;
        crcLen[l] = l < lanes ? 12u + size : 0u;
      }

      crc32batch::compute(data, crcLen, crc);

      for (int l = 0; l < lanes; ++l) {
        uint32_t at = w.kept[i + l];
        const char* rec = w.data + at;
        uint16_t size;
        uint32_t checksum, copy, type;
        uint64_t sequence;
        std::memcpy(&size, rec + 2, 2);
        std::memcpy(&checksum, rec + 4, 4);
        std::memcpy(&sequence, rec + 8, 8);
        std::memcpy(&type, rec + 16, 4);
        std::memcpy(&copy, rec + kHead + size, 4);
        uint32_t wideType = static_cast<uint32_t>(static_cast<int32_t>(
                              static_cast<char>(type & 0xff)));
        bool own = sequence == 0 && type == wideType && (size & 3) == 0 &&
                   copy == checksum && crc[l] == checksum;
        uint32_t total = static_cast<uint32_t>(kHead + size + 4);

        if (own && w.count && w.segs[w.count - 1].own &&
            w.segs[w.count - 1].at + w.segs[w.count - 1].len == at) {
          Segment& s = w.segs[w.count - 1];
          s.len += total;
          ++s.records;
        } else {
          w.segs[w.count++] = Segment{at, total, 1, own};
        }
      }
    }

    gather(w);
  }

  //! Moves the bytes of the records that go over as they are to the front
  //! of the window, in order, so that those between two records left to
  //! copyRecord lie together and go over in one piece (the copying thread
  //! then makes a few large copies per window instead of one per run of
  //! adjacent kept records). A record left to copyRecord keeps its place:
  //! copyRecord reads it from the log.
  static void gather(Window& w)
  {
    uint32_t to = 0;
    size_t n = 0;

    for (size_t i = 0; i < w.count; ++i) {
      Segment s = w.segs[i];

      if (!s.own) {
        w.segs[n++] = s;
        continue;
      }

      // Never behind the bytes still to move: the pieces keep their order
      std::memmove(w.data + to, w.data + s.at, s.len);

      if (n && w.segs[n - 1].own && w.segs[n - 1].at + w.segs[n - 1].len == to) {
        w.segs[n - 1].len += s.len;
        w.segs[n - 1].records += s.records;
      } else {
        w.segs[n++] = Segment{to, s.len, s.records, true};
      }

      to += s.len;
    }

    w.count = n;
  }

  ChangeLogFile& mLog;
  const KeptRecords& mSet;
  const std::vector<Mark>& mMarks;
  uint64_t mEnd;
  LargeArray mMem;
  size_t mSlotCount = 0;
  std::vector<Window> mSlots;
  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::condition_variable mCv;
  // Under the mutex
  uint64_t mProduceSeq = 0;   //!< next window to claim
  uint64_t mConsumeSeq = 0;   //!< window being copied
  bool mQuit = false;
  // The copying thread's own
  Window* mCur = nullptr;
};

//! Copies the kept records of oldLog into newLog, in log order (see
//! KeptWindows)
void
copyKept(ChangeLogFile& oldLog, ChangeLogFile& newLog, uint64_t end,
         const std::vector<Mark>& marks, const KeptRecords& kept, bool verify,
         LogCompactingStats& stats, ILogCompactingFeedback* feedback,
         time_t start)
{
  Buffer buffer(512);
  uint64_t written = 0;

  if (stats.recordsKept) {
    KeptWindows windows(oldLog, end, marks, kept, copyHelpers());

    while (KeptWindows::Window* w = windows.next()) {
      for (size_t i = 0; i < w->count; ++i) {
        const KeptWindows::Segment& s = w->segs[i];

        if (s.own) {
          newLog.appendFramedRecords(w->data + s.at, s.len);
        } else {
          oldLog.copyRecord(w->from + s.at, newLog, verify, buffer);
        }

        written += s.records;

        if (feedback) {
          for (uint32_t k = 0; k < s.records; ++k) {
            stats.recordsWritten++;

            // The clock is read every few thousand records, not for each
            if ((stats.recordsWritten & 4095) == 1) {
              stats.timeElapsed = time(nullptr) - start;
            }

            feedback->reportProgress(stats, ILogCompactingFeedback::RecordCopying);
          }
        } else {
          stats.recordsWritten += s.records;
        }
      }

      if (w->err) {
        MDException e(w->err);
        e.getMessage() << w->message;
        throw e;
      }
    }
  }

  stats.timeElapsed = time(nullptr) - start;

  // The scan and the copy frame the same records: anything else means the
  // old log changed under the compaction
  if (written != stats.recordsKept) {
    MDException e(EIO);
    e.getMessage() << "Read: Error reading at offset: " << end;
    throw e;
  }
}

//! Map threads of a compaction: as set, else, when the load leaves two or
//! more cores idle besides the copying thread, one more than the copy's
//! helpers
unsigned
mapThreads()
{
  if (sMapThreads >= 0) {
    return static_cast<unsigned>(sMapThreads);
  }

  unsigned helpers = copyHelpers();
  return helpers >= 2 ? helpers + 1 : 0;
}

//! Bytes of new-log records gathered before one write
constexpr size_t kWriteBlock = 4 << 20;

} // namespace

void
LogManager::setCopyHelpers(int helpers)
{
  sCopyHelpers = helpers < 0 ? -1 : helpers;
}

void
LogManager::setMapThreads(int threads)
{
  sMapThreads = threads < 0 ? -1 : std::min(threads, kMaxMapThreads);
}

void
LogManager::compactLog(const std::string& oldLogName,
                       const std::string& newLogName,
                       LogCompactingStats& stats,
                       ILogCompactingFeedback* feedback)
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

  // Dense ids go to an array indexed by id; otherwise (or once the ids
  // prove sparse) the table starts small and grows with the ids alive
  // during the scan
  time_t start = time(nullptr);
  CompactingScanner scanner(feedback, stats, start, mapThreads());
  // The new log is written by this run alone: its records are gathered and
  // written in large blocks rather than one write each, and its pages are
  // made ready ahead of the copy, during the scan already
  newLog.setWriteBehind(kWriteBlock);
  // Two threads: taking fresh pages costs the system about as much CPU as
  // the scan with its helpers takes, and one thread alone is not done by
  // the time the copy writes there
  unsigned prepareThreads = 2;
  scanner.prepareOutputIn(&newLog, prepareThreads);
  uint64_t end = oldLog.scanAllRecords(&scanner, false);
  scanner.flush();
  stats.recordsKept = scanner.size();

  if (feedback) {
    feedback->reportProgress(stats, ILogCompactingFeedback::CopyPreparation);
  }

  // The numbers of the kept records, as a bit per record or sorted,
  // whichever takes less memory; the maps go first
  KeptRecords kept;
  kept.build(scanner.records(), stats.recordsKept, scanner);
  scanner.release();

  // The new log's size is about the kept records' share of the update
  // records' bytes
  if (stats.recordsUpdated && stats.recordsKept) {
    unsigned __int128 estimate = static_cast<unsigned __int128>(
                                   scanner.updateBytes()) * stats.recordsKept /
                                 stats.recordsUpdated;
    newLog.prepareAppend(static_cast<uint64_t>(std::min<unsigned __int128>(estimate, end)),
                         prepareThreads);
  }

  // The verification switch of record reads, taken once for the copy
  bool verify = getenv("KIV_NS_CONVERT_NOCRC32") == nullptr;
  copyKept(oldLog, newLog, end, scanner.marks(), kept, verify, stats, feedback,
           start);
  kept.release();
  newLog.addCompactionMark();
  oldLog.close();
  newLog.close();
}

} // namespace kiv
