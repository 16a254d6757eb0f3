#pragma once
// Process-wide logging facility.
//
// One Logging object per process (gLogging) takes every log line: priority
// mask and function filters, long/short line format, rate limiting of
// repeated error lines, one in-memory ring per priority, fan-out streams and
// a writer thread that prints on standard error (and syslog when enabled).
//
// Log statements (each tests the priority bit of the mask before anything is
// formatted):
//   inside a class deriving from LogId:  kiv_debug(fmt, ...), kiv_info, ...
//   anywhere (static identity):          kiv_static_debug(fmt, ...), ...
#include "common/LogId.hh"
#include "common/VirtualIdentity.hh"

#include <syslog.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

//! Priority of lines that are kept in the debug ring but never printed.
#ifndef LOG_SILENT
#define LOG_SILENT 0xffff
#endif

namespace kiv::common {

class LogBuffer;

//! The lock of the in-memory rings (`Logging::gMutex`).
//!
//! Ring readers and the rate limiter take it like a mutex (lock, try_lock,
//! unlock; std::lock_guard and std::unique_lock work with it): while one of
//! them holds it no line is stored, and every line whose store began before
//! is complete. Logging threads store their lines without excluding one
//! another: each only marks itself present on a word of its own cache line
//! and checks that no holder is there. So threads logging at the same time
//! share no lock word; what they share per line is the ring's counter,
//! which hands out slots with one atomic add.
class LogRingMutex {
public:
  LogRingMutex() = default;
  LogRingMutex(const LogRingMutex&) = delete;
  LogRingMutex& operator=(const LogRingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  //! A thread's presence word
  struct Mark;
  //! A logging thread begins to store a line (waits while a holder is in)
  //! and gets its presence word (null: the shared count)...
  Mark* EnterStore();
  //! ... and is done with it
  void LeaveStore(Mark* mark);

  //! Let threads keep a presence word of their own in this object (only
  //! for an object in static storage: a thread gives its word back when it
  //! ends, which may be after the object's destruction).
  void UseThreadMarks() { mThreadMarks = true; }

private:
  static constexpr int kMarks = 256;

public:
  struct alignas(64) Mark {
    //! Written by its thread only: 1 while it stores a line
    std::atomic<uint32_t> in{0};
    std::atomic<bool> taken{false};
  };

private:

  //! This thread's own word, null when it has none (it then counts on
  //! mShared)
  Mark* MyMark();
  //! Waits until no store is in progress; the caller has set mHeld.
  void WaitForStores();

  //! Serialises holders; a store that finds a holder in waits on it.
  std::mutex mHolders;
  bool mThreadMarks = false;
  //! Read by every store, written by holders only: its own cache line
  alignas(64) std::atomic<bool> mHeld{false};
  //! Threads without a word of their own
  alignas(64) std::atomic<uint64_t> mShared{0};
  //! Words handed out so far (high-water mark)
  std::atomic<int> mMarksUsed{0};
  std::array<Mark, kMarks> mMarks;
};

//! Log id of code outside any LogId object ("static" + 30 dots).
inline constexpr const char* kStaticLogId = "static..............................";

class Logging {
public:
  static constexpr int kNumRings = 8;
  static constexpr size_t kLineMax = 8142;       // longest stored line
  static constexpr int kSilent = LOG_SILENT;

  using LogCircularIndex = std::array<uint64_t, kNumRings>;
  using LogArray = std::array<std::vector<std::string>, kNumRings>;

  //! Both function filter sets, replaced as one immutable unit.
  struct Filters {
    std::set<std::string> allow;
    std::set<std::string> deny;
  };

  //! Time source used by log() (settable for tests).
  using TimeSource = void (*)(struct timeval*);

  static Logging& GetInstance();

  //---------------------------------------------------------------------------
  // Priorities, mask, unit, filters
  //---------------------------------------------------------------------------
  int GetLogMask() const { return gLogMask.load(std::memory_order_relaxed); }
  int GetPriorityLevel() const { return gPriorityLevel.load(); }
  //! Priorities 0..p on; silent (65535) and -1 switch everything off.
  void SetLogPriority(int p);
  //! "emerg".."debug", "silent" -> value; anything else -> -1.
  static int GetPriorityByString(const char* text);
  //! Five-character level text ("INFO ", "ERROR", ...), "" for silent,
  //! "NONE " for unknown values.
  static const char* GetPriorityString(int p);
  //! Terminal colour for a level text ("" for DEBUG and unknown).
  static const char* GetLogColour(const char* leveltext);

  void SetUnit(const char* unit)
  {
    gUnit = unit ? unit : "";
    mUnitGeneration.store(sUnitGenerations.fetch_add(1) + 1, std::memory_order_release);
  }
  const std::string& GetUnit() const { return gUnit; }

  //! "a,b" -> deny {a,b}; "x,PASS:a,b" -> allow {a,b}. Safe while others log.
  void SetFilter(const char* text);
  //! Current filter sets (a consistent snapshot).
  std::shared_ptr<const Filters> GetFilters() const;

  //! Mask and deny-set test (the allow set is applied by log() only).
  bool shouldlog(const char* func, int priority);

  void SetSysLog(bool on) { gToSysLog = on; }
  void EnableRateLimiter() { gRateLimiter = true; }
  //! Enter a fan-out stream under key "*", a source tag or "#".
  void AddFanOut(const char* key, FILE* stream);

  //---------------------------------------------------------------------------
  // Logging
  //---------------------------------------------------------------------------
  //! Format, filter, store and queue one line. Returns the stored line, or ""
  //! when the line was dropped.
  std::string log(const char* func, const char* file, int line,
                  const char* logid, const VirtualIdentity& vid,
                  const char* cident, int priority, const char* format, ...)
      __attribute__((format(printf, 9, 10)));
  std::string vlog(const char* func, const char* file, int line,
                   const char* logid, const VirtualIdentity& vid,
                   const char* cident, int priority, const char* format,
                   va_list ap) __attribute__((format(printf, 9, 0)));
  //! As log(), without handing the line back: the log statements use it,
  //! so that a written line costs no copy and no allocation of its own.
  //! func and file are the statement's __FUNCTION__ and __FILE__: texts
  //! that never change (the pieces of the line made from them are kept
  //! per statement).
  void write(const char* func, const char* file, int line, const char* logid,
             const VirtualIdentity& vid, const char* cident, int priority,
             const char* format, ...) __attribute__((format(printf, 9, 10)));

  //! True when the line is to be suppressed (same error line again within 5
  //! seconds). Caller holds gMutex.
  bool rate_limit(struct timeval& tv, int priority, const char* file, int line);

  //! Replace the clock of log() (nullptr restores gettimeofday).
  void SetTimeSource(TimeSource ts) { mTimeSource.store(ts ? ts : &DefaultTime); }

  //! Hook run by a logging thread once its line has its number n in ring r,
  //! before the line is copied into its slot (tests use it to hold a
  //! thread there; a line to print is in the writer's line ring by then, so
  //! a held thread does not hold the writer); nullptr for none.
  using RingStoreHook = void (*)(int r, uint64_t n);
  void SetRingStoreHook(RingStoreHook h) { mRingStoreHook.store(h); }

  //! Source tag of a path: file name without its last three characters.
  static std::string SourceTag(const char* file);

  //! Ends the facility for good: the writer prints every line logged
  //! before and ends, later lines are dropped. The object and its LogBuffer
  //! stay usable, so threads that still log (while the process ends) find
  //! both alive; the process-wide object is stopped this way and never
  //! destroyed.
  void Stop();

  Logging();
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  //---------------------------------------------------------------------------
  // Members (public: ring readers of other parts take gMutex and copy)
  //---------------------------------------------------------------------------
  //
  // Fields that every log call reads (mask, unit, format, ring vectors) sit
  // on other cache lines than the ones written for every line (the ring
  // counters and gMutex): otherwise each line stored by one thread would
  // evict them from every other logging thread's cache.
  VirtualIdentity gZeroVid;
  //! Bytes reserved so far in the writer's line ring (LogBuffer): on one
  //! cache line with the counters of rings 0..6, the counter of ring 7
  //! (debug and silent lines) on the next. A printed line adds to this word
  //! and to its ring's counter right after it: threads logging at the same
  //! time then pass one cache line between them per line, not two.
  alignas(64) std::atomic<uint64_t> mLineBytesReserved{0};
  LogCircularIndex gLogCircularIndex;
  alignas(64) LogArray gLogMemory;
  uint64_t gCircularIndexSize;
  std::atomic<int> gLogMask;
  std::atomic<int> gPriorityLevel;
  bool gToSysLog;
  //! Set by Stop(): every line is dropped at once (read with the mask)
  std::atomic<bool> mStopped{false};
  alignas(64) LogRingMutex gMutex;
  alignas(64) std::string gUnit;
  //! Changes with every SetUnit (threads keep text made of the unit); no
  //! two units of any Logging objects share a value
  std::atomic<uint32_t> mUnitGeneration{0};
  static inline std::atomic<uint32_t> sUnitGenerations{0};
  int gShortFormat;
  std::map<std::string, FILE*> gLogFanOut;
  bool gRateLimiter;
  LogBuffer* LB;

private:
  static void DefaultTime(struct timeval* tv) { gettimeofday(tv, nullptr); }

  //! The work of vlog(); the stored line is copied to `out` when given.
  //! statement: func and file never change (see write())
  void Record(const char* func, const char* file, int line, const char* logid,
              const VirtualIdentity& vid, const char* cident, int priority,
              const char* format, va_list ap, std::string* out, bool statement)
      __attribute__((format(printf, 9, 0)));

  //! Filter sets are never changed in place: SetFilter builds new sets and
  //! swaps the pointer under mFilterMutex; readers copy the pointer under it
  //! and then read without a lock. mHasFilters lets the common case (no
  //! filters at all) skip the lock.
  alignas(64) mutable std::mutex mFilterMutex;
  std::shared_ptr<const Filters> mFilters;
  std::atomic<bool> mHasFilters{false};
  std::atomic<TimeSource> mTimeSource;
  std::atomic<RingStoreHook> mRingStoreHook{nullptr};

  // Ring store. A line takes its number n in its ring (the ring's counter)
  // with one atomic add and copies itself into slot n mod size. The lines of
  // one slot are stored in the order of their numbers: each slot has a word
  // that holds the number after the one of its last stored line, and line n
  // waits until that word has reached n - size + 1 (the line one ring
  // before it is stored: in practice at once, a thread a whole ring behind
  // has lost its processor) and sets it to n + 1 once stored. So no two
  // threads copy into one slot at a time and a slot keeps its newest line,
  // with one load and one store per line and no locked instruction. The
  // words of neighbouring slots lie on different cache lines (see SlotWord),
  // so threads storing consecutive lines do not share them.
  //
  // A line to print (print true) goes into the writer's line ring as well:
  // it takes its place there (LogBuffer::ring_reserve) right before its
  // number, the two adds on one cache line, and is copied there before its
  // slot. When it gets no place (shutdown), nothing is stored and false
  // returned. text[len] is used for the line ring's newline (and restored).
  bool StoreInRing(int r, char* text, size_t len, bool print);
  //! Sets the slot words up for rings of gCircularIndexSize slots, every
  //! line stored so far counted as stored (under gMutex)
  void ResetSlotWords();
  std::atomic<uint64_t>& SlotWord(int r, uint64_t slot)
  {
    return mSlotWords[r * mSlotCap + (slot % mSlotStride) * 8 + slot / mSlotStride];
  }
  std::unique_ptr<std::atomic<uint64_t>[]> mSlotWords;
  uint64_t mSlotCap = 0;      // words per ring: 8 * mSlotStride
  uint64_t mSlotStride = 1;   // slots covered: up to mSlotCap
  uint64_t mSlotSize = 0;     // the ring size the words are set up for

  // Rate limiter state, guarded by gMutex.
  alignas(64) std::string mRlFile;
  int mRlPriority = 0;
  int mRlLine = 0;
  struct timeval mRlTime = {0, 0};
  bool mRlLimiting = false;
};

extern Logging& gLogging;

//! Builds the Logging object before the first user in every unit that logs
//! and stops the facility with the last one (printing what was logged). The
//! object is never destroyed: threads may still log while the process ends
//! (after the last static destructor of a unit that logs), and their lines
//! are then dropped.
class LoggingInitializer {
public:
  LoggingInitializer();
  ~LoggingInitializer();
};

static LoggingInitializer sLoggingInit;

} // namespace kiv::common

//-----------------------------------------------------------------------------
// Log statements. Arguments are only evaluated when the priority is on.
//-----------------------------------------------------------------------------
#define KIV_LOG_ENABLED_(prio)                                                \
  ((prio) == LOG_SILENT ||                                                    \
   ((prio) >= 0 && (prio) < 32 &&                                             \
    (kiv::common::gLogging.GetLogMask() & (1u << ((prio) & 31)))))

//! Log as the enclosing LogId object.
#define kiv_log(prio, ...)                                                    \
  do {                                                                        \
    if (KIV_LOG_ENABLED_(prio)) {                                             \
      kiv::common::gLogging.write(__FUNCTION__, __FILE__, __LINE__,           \
                                  this->logId, this->vid, this->cident,       \
                                  (prio), __VA_ARGS__);                       \
    }                                                                         \
  } while (0)

//! Log with the static identity.
#define kiv_static_log(prio, ...)                                             \
  do {                                                                        \
    if (KIV_LOG_ENABLED_(prio)) {                                             \
      kiv::common::gLogging.write(__FUNCTION__, __FILE__, __LINE__,           \
                                  kiv::common::kStaticLogId,                  \
                                  kiv::common::gLogging.gZeroVid, "", (prio), \
                                  __VA_ARGS__);                               \
    }                                                                         \
  } while (0)

#define kiv_debug(...)   kiv_log(LOG_DEBUG, __VA_ARGS__)
#define kiv_info(...)    kiv_log(LOG_INFO, __VA_ARGS__)
#define kiv_notice(...)  kiv_log(LOG_NOTICE, __VA_ARGS__)
#define kiv_warning(...) kiv_log(LOG_WARNING, __VA_ARGS__)
#define kiv_err(...)     kiv_log(LOG_ERR, __VA_ARGS__)
#define kiv_crit(...)    kiv_log(LOG_CRIT, __VA_ARGS__)
#define kiv_alert(...)   kiv_log(LOG_ALERT, __VA_ARGS__)
#define kiv_emerg(...)   kiv_log(LOG_EMERG, __VA_ARGS__)
#define kiv_silent(...)  kiv_log(LOG_SILENT, __VA_ARGS__)

#define kiv_static_debug(...)   kiv_static_log(LOG_DEBUG, __VA_ARGS__)
#define kiv_static_info(...)    kiv_static_log(LOG_INFO, __VA_ARGS__)
#define kiv_static_notice(...)  kiv_static_log(LOG_NOTICE, __VA_ARGS__)
#define kiv_static_warning(...) kiv_static_log(LOG_WARNING, __VA_ARGS__)
#define kiv_static_err(...)     kiv_static_log(LOG_ERR, __VA_ARGS__)
#define kiv_static_crit(...)    kiv_static_log(LOG_CRIT, __VA_ARGS__)
#define kiv_static_alert(...)   kiv_static_log(LOG_ALERT, __VA_ARGS__)
#define kiv_static_emerg(...)   kiv_static_log(LOG_EMERG, __VA_ARGS__)
#define kiv_static_silent(...)  kiv_static_log(LOG_SILENT, __VA_ARGS__)
