#include "common/Logging.hh"
#include "common/LogBuffer.hh"
#include "common/LineFormat.hh"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace kiv::common {

namespace {

//! Static storage of the process-wide object. The union keeps the object
//! unconstructed until the first initialiser places it there, and lets the
//! global reference be bound at compile time.
union LoggingStorage {
  constexpr LoggingStorage() : raw() {}
  ~LoggingStorage() {}
  char raw;
  Logging obj;
};

constinit LoggingStorage logging_buf;
constinit std::atomic<int> sCounter{0};
//! The object has been built (once per process: it is never destroyed)
constinit std::atomic<bool> sBuilt{false};

const char* const kEsc0 = "\033[0m";

//! Least room a ring slot takes when it grows
constexpr size_t kSlotRoom = 512;

//! Level texts of the priorities a line can have (0..7, then silent)
const char* const kLevels[] = {"EMERG", "ALERT", "CRIT ", "ERROR", "WARN ",
                               "NOTE ", "INFO ", "DEBUG", ""};

//! Local date and time of a second as the 15 characters "YYMMDD HH:MM:SS",
//! then " time=<seconds>.", remembered per thread: converting takes a
//! process-wide lock inside the C library, and most lines of a thread fall
//! into the same second as its previous one.
struct DateStamp {
  bool valid;
  time_t secs;
  size_t len;   // of the whole text
  char text[64];
};

const DateStamp& DateOf(time_t secs)
{
  thread_local DateStamp cached;

  if (secs != cached.secs || !cached.valid) {
    struct tm tm;
    localtime_r(&secs, &tm);
    int n = snprintf(cached.text, sizeof(cached.text),
                     "%02d%02d%02d %02d:%02d:%02d time=%lu.", tm.tm_year % 100,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (unsigned long)secs);
    cached.len = n > 0 ? std::min((size_t)n, sizeof(cached.text) - 1) : 0;
    cached.secs = secs;
    cached.valid = true;
  }

  return cached;
}

const char* DateText(time_t secs)
{
  thread_local char date[16];
  memcpy(date, DateOf(secs).text, 15);
  date[15] = '\0';
  return date;
}

//! The calling thread's id as the 16 characters of "%016lx"
const char* ThreadIdText()
{
  thread_local char text[17] = "";

  if (!text[0]) {
    snprintf(text, sizeof(text), "%016lx", (unsigned long)pthread_self());
  }

  return text;
}

//! Longest unit whose piece a thread keeps
constexpr size_t kUnitMax = 96;

//! " unit=<unit> tid=<thread id>": the same for every line of a thread
//! while the unit stays, kept per thread
struct UnitPiece {
  const void* owner;
  uint32_t generation;
  uint8_t len;
  char text[128];
};

const UnitPiece& UnitOf(const void* owner, uint32_t generation, const std::string& unit)
{
  thread_local UnitPiece piece;

  if (piece.owner != owner || piece.generation != generation || !piece.len) {
    char* p = piece.text;
    memcpy(p, " unit=", 6);
    p += 6;
    memcpy(p, unit.data(), unit.size());
    p += unit.size();
    memcpy(p, " tid=", 5);
    p += 5;
    memcpy(p, ThreadIdText(), 16);
    p += 16;
    piece.len = (uint8_t)(p - piece.text);
    piece.owner = owner;
    piece.generation = generation;
  }

  return piece;
}

// Unchecked writing of a line's prefix into a buffer known to have room for
// it (see Record): fixed-size copies the compiler turns into a few moves.
const char kBlanks[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233"
                      "34353637383940414243444546474849505152535455565758596061626364656667"
                      "6869707172737475767778798081828384858687888990919293949596979899";

template <size_t N>
inline char* Lit(char* p, const char (&s)[N])
{
  memcpy(p, s, N - 1);
  return p + N - 1;
}

inline char* Copy(char* p, const char* s, size_t n)
{
  memcpy(p, s, n);
  return p + n;
}

//! "%-<width>s" for width <= 32
inline char* PadTo(char* p, const char* s, size_t n, size_t width)
{
  if (n < width) {
    memcpy(p, kBlanks, sizeof(kBlanks));
    memcpy(p, s, n);
    return p + width;
  }

  return Copy(p, s, n);
}

//! "%06lu" of a value below 1000000
inline char* Micros(char* p, unsigned v)
{
  memcpy(p, kPairs + 2 * (v / 10000), 2);
  memcpy(p + 2, kPairs + 2 * (v / 100 % 100), 2);
  memcpy(p + 4, kPairs + 2 * (v % 100), 2);
  return p + 6;
}

//! "%d"
inline char* Decimal(char* p, int value)
{
  unsigned long v = (unsigned long)(long)value;

  if (value < 0) {
    *p++ = '-';
    v = 0UL - v;
  }

  // the digits written from the last one back, in place
  size_t n = 1;

  for (unsigned long t = v; t >= 10; t /= 10) {
    ++n;
  }

  char* const e = p + n;
  char* b = e;

  while (v >= 100) {
    b -= 2;
    memcpy(b, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }

  if (v >= 10) {
    b -= 2;
    memcpy(b, kPairs + 2 * v, 2);
  } else {
    *--b = (char)('0' + v);
  }

  return e;
}

//! A string's text, for one that is short: 16 bytes are copied whole (a
//! string's memory holds at least 16, its own buffer or more), then the
//! line goes on at its length
inline char* CopyString(char* p, const std::string& s)
{
  if (s.size() < 16) {
    memcpy(p, s.data(), 16);
    return p + s.size();
  }

  return Copy(p, s.data(), s.size());
}

//! "%-<width>s" of a string, width <= 8
inline char* PadString(char* p, const std::string& s, size_t width)
{
  if (s.size() < 16) {
    memcpy(p, s.data(), 16);
    memcpy(p + s.size(), kBlanks, 8);
    return p + std::max(s.size(), width);
  }

  return PadTo(p, s.data(), s.size(), width);
}

//! Appends to a line that holds at most `max` characters: what does not fit
//! is cut, as snprintf into a buffer of max + 1 bytes would cut it. Builds
//! the fixed prefix of every line without going through printf.
class LineWriter {
public:
  LineWriter(char* start, size_t max) : mStart(start), mPos(start), mEnd(start + max) {}

  size_t size() const { return mPos - mStart; }

  void Put(const char* s, size_t n)
  {
    size_t room = mEnd - mPos;

    if (n > room) {
      n = room;
    }

    memcpy(mPos, s, n);
    mPos += n;
  }

  void Put(const char* s) { Put(s, strlen(s)); }
  template <size_t N>
  void Lit(const char (&s)[N]) { Put(s, N - 1); }

  void Char(char c)
  {
    if (mPos < mEnd) {
      *mPos++ = c;
    }
  }

  //! "%-<width>s"
  void PadRight(const char* s, size_t width)
  {
    size_t n = strlen(s);
    Put(s, n);

    for (; n < width; ++n) {
      Char(' ');
    }
  }

  //! "%0<width>lu" (width 0: "%lu")
  void Unsigned(unsigned long v, int width = 0)
  {
    char tmp[24];
    char* e = tmp + sizeof(tmp);
    char* b = e;

    do {
      *--b = (char)('0' + v % 10);
      v /= 10;
    } while (v);

    while (e - b < width) {
      *--b = '0';
    }

    Put(b, e - b);
  }

  //! "%d"
  void Signed(int v)
  {
    if (v < 0) {
      Char('-');
      Unsigned(0UL - (unsigned long)(long)v);
    } else {
      Unsigned((unsigned long)v);
    }
  }

  //! "%016lx"
  void Hex16(unsigned long v)
  {
    static const char kHex[] = "0123456789abcdef";
    char tmp[16];

    for (int i = 15; i >= 0; --i) {
      tmp[i] = kHex[v & 0xF];
      v >>= 4;
    }

    Put(tmp, 16);
  }

private:
  char* mStart;
  char* mPos;
  char* mEnd;
};

//! Source tag of a path without allocating: file name minus its last three
//! characters.
void TagOf(const char* file, const char*& tag, size_t& len)
{
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  size_t n = strlen(base);
  tag = base;
  len = n > 3 ? n - 3 : 0;
}

//! The text of a line that depends on its log statement alone: the source
//! field "tag:line" and the long layout's pieces " func=%-24s level=%s
//! logid=" and " source=%-30s tident=". A log statement's function and
//! file names are texts that never change, so each thread keeps the pieces
//! of the statements it ran last, found by those pointers.
struct SiteText {
  const char* func;
  const char* file;
  int line;
  int priority;
  uint8_t sourceLen;
  uint8_t funcPieceLen;   // 0: the function's name is too long for it
  uint8_t sourcePieceLen;
  char sourceline[63];
  char funcPiece[96];
  char sourcePiece[80];
};

void BuildSite(SiteText& s, const char* func, const char* file, int line, int priority)
{
  const char* tag;
  size_t taglen;
  TagOf(file, tag, taglen);
  {
    LineWriter sl(s.sourceline, sizeof(s.sourceline) - 1);
    sl.Put(tag, taglen);
    sl.Char(':');
    sl.Signed(line);
    s.sourceLen = (uint8_t)sl.size();
    s.sourceline[s.sourceLen] = '\0';
  }
  const char* level = Logging::GetPriorityString(priority);
  const size_t funcLen = strlen(func);

  if (funcLen <= 64) {
    char* p = Lit(s.funcPiece, " func=");
    p = PadTo(p, func, funcLen, 24);
    p = Lit(p, " level=");
    p = Copy(p, level, strlen(level));
    p = Lit(p, " logid=");
    s.funcPieceLen = (uint8_t)(p - s.funcPiece);
  } else {
    s.funcPieceLen = 0;
  }

  char* p = Lit(s.sourcePiece, " source=");
  p = PadTo(p, s.sourceline, s.sourceLen, 30);
  p = Lit(p, " tident=");
  s.sourcePieceLen = (uint8_t)(p - s.sourcePiece);
  s.func = func;
  s.file = file;
  s.line = line;
  s.priority = priority;
}

//! This thread's pieces of a log statement
const SiteText& StatementSite(const char* func, const char* file, int line, int priority)
{
  thread_local SiteText sites[64];
  const uint64_t key = ((uint64_t)(uintptr_t)file << 16) ^ (uint64_t)line;
  SiteText& s = sites[(key * 0x9e3779b97f4a7c15ULL) >> 58];

  if (s.func != func || s.file != file || s.line != line || s.priority != priority) {
    BuildSite(s, func, file, line, priority);
  }

  return s;
}

//! Split text at commas into set (empty names skipped).
void SplitInto(const std::string& text, std::set<std::string>& out)
{
  size_t pos = 0;

  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);

    if (comma == std::string::npos) {
      comma = text.size();
    }

    if (comma > pos) {
      out.insert(text.substr(pos, comma - pos));
    }

    pos = comma + 1;
  }
}

} // namespace

constinit Logging& gLogging = logging_buf.obj;

//------------------------------------------------------------------------------
// Initialiser: construct with the first, stop with the last
//------------------------------------------------------------------------------
LoggingInitializer::LoggingInitializer()
{
  if (sCounter.fetch_add(1) == 0 && !sBuilt.exchange(true)) {
    new (&logging_buf.obj) Logging();
    // The process-wide object lies in static storage: threads may keep a
    // presence word of their own in its ring lock
    logging_buf.obj.gMutex.UseThreadMarks();
  }
}

LoggingInitializer::~LoggingInitializer()
{
  // Stopped, never destroyed: threads the process has not ended (a
  // gateway's, a library's) may log until its very end, and find the object
  // and its LogBuffer alive (both stay reachable from static storage)
  if (sCounter.fetch_sub(1) == 1) {
    logging_buf.obj.Stop();
  }
}

Logging& Logging::GetInstance()
{
  return logging_buf.obj;
}

//------------------------------------------------------------------------------
// Construction
//------------------------------------------------------------------------------
Logging::Logging()
  : gZeroVid(VirtualIdentity::Zero()),
    gLogCircularIndex{},
    gCircularIndexSize(10000),
    gLogMask(0),
    gPriorityLevel(0),
    gToSysLog(false),
    gUnit("none"),
    gShortFormat(0),
    gRateLimiter(false),
    LB(nullptr),
    mFilters(std::make_shared<const Filters>()),
    mTimeSource(&DefaultTime)
{
  mUnitGeneration.store(sUnitGenerations.fetch_add(1) + 1);

  for (auto& ring : gLogMemory) {
    ring.resize(gCircularIndexSize);
  }

  ResetSlotWords();

  const char* sl = getenv("KIV_LOG_SYSLOG");

  if (sl && (!strcmp(sl, "1") || !strcmp(sl, "true"))) {
    gToSysLog = true;
  }

  LB = new LogBuffer();
  LB->to_syslog = &gToSysLog;
  LB->UseReservationWord(&mLineBytesReserved);
}

Logging::~Logging()
{
  delete LB;
  LB = nullptr;
}

void Logging::Stop()
{
  // Threads that see the flag drop their lines before they take anything;
  // one that passed it already meets the buffer's own refusal (nothing is
  // handed out once it shuts down) or gets its line printed by the stop
  mStopped.store(true);
  LB->shutdown();
}

//------------------------------------------------------------------------------
// Priorities
//------------------------------------------------------------------------------
void Logging::SetLogPriority(int p)
{
  int shift = ((p + 1) % 32 + 32) % 32;
  gLogMask.store(static_cast<int>((1u << shift) - 1));
  gPriorityLevel.store(p);
}

int Logging::GetPriorityByString(const char* text)
{
  static const struct {
    const char* name;
    int value;
  } kNames[] = {
    {"info", LOG_INFO}, {"debug", LOG_DEBUG}, {"err", LOG_ERR},
    {"emerg", LOG_EMERG}, {"alert", LOG_ALERT}, {"crit", LOG_CRIT},
    {"warning", LOG_WARNING}, {"notice", LOG_NOTICE}, {"silent", LOG_SILENT},
  };

  if (!text) {
    return -1;
  }

  for (const auto& n : kNames) {
    if (!strcmp(text, n.name)) {
      return n.value;
    }
  }

  return -1;
}

const char* Logging::GetPriorityString(int p)
{
  switch (p) {
  case LOG_EMERG:   return "EMERG";
  case LOG_ALERT:   return "ALERT";
  case LOG_CRIT:    return "CRIT ";
  case LOG_ERR:     return "ERROR";
  case LOG_WARNING: return "WARN ";
  case LOG_NOTICE:  return "NOTE ";
  case LOG_INFO:    return "INFO ";
  case LOG_DEBUG:   return "DEBUG";
  case LOG_SILENT:  return "";
  default:          return "NONE ";
  }
}

const char* Logging::GetLogColour(const char* leveltext)
{
  if (!leveltext) {
    return "";
  }

  if (!strcmp(leveltext, "INFO ")) return "\033[49;32m";
  if (!strcmp(leveltext, "ERROR")) return "\033[49;31m";
  if (!strcmp(leveltext, "WARN ")) return "\033[49;33m";
  if (!strcmp(leveltext, "NOTE ")) return "\033[49;34m";
  if (!strcmp(leveltext, "CRIT ")) return "\033[47;31m\033[5m";
  if (!strcmp(leveltext, "EMERG")) return "\033[47;34m\033[5m";
  if (!strcmp(leveltext, "ALERT")) return "\033[47;31m\033[5m";
  return "";
}

//------------------------------------------------------------------------------
// Filters
//------------------------------------------------------------------------------
void Logging::SetFilter(const char* text)
{
  auto f = std::make_shared<Filters>();
  std::string s = text ? text : "";
  size_t pass = s.find("PASS:");

  if (pass != std::string::npos) {
    SplitInto(s.substr(pass + 5), f->allow);
  } else {
    SplitInto(s, f->deny);
  }

  // Readers keep their own reference to the old sets until they are done.
  const bool any = !f->allow.empty() || !f->deny.empty();
  std::shared_ptr<const Filters> old;
  {
    std::lock_guard<std::mutex> g(mFilterMutex);
    old = std::move(mFilters);
    mFilters = std::move(f);
    mHasFilters.store(any);
  }
}

std::shared_ptr<const Logging::Filters> Logging::GetFilters() const
{
  std::lock_guard<std::mutex> g(mFilterMutex);
  return mFilters;
}

bool Logging::shouldlog(const char* func, int priority)
{
  if (priority == LOG_SILENT) {
    return true;
  }

  if (priority < 0 || priority > 31 ||
      !(GetLogMask() & (1u << priority))) {
    return false;
  }

  if (priority > LOG_NOTICE && mHasFilters.load()) {
    auto f = GetFilters();

    if (!f->deny.empty() && f->deny.count(func ? func : "")) {
      return false;
    }
  }

  return true;
}

void Logging::AddFanOut(const char* key, FILE* stream)
{
  if (key) {
    gLogFanOut[key] = stream;
  }
}

std::string Logging::SourceTag(const char* file)
{
  if (!file) {
    return "";
  }

  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  size_t len = strlen(base);
  return std::string(base, len > 3 ? len - 3 : 0);
}

//------------------------------------------------------------------------------
// Rate limiter
//------------------------------------------------------------------------------
bool Logging::rate_limit(struct timeval& tv, int priority, const char* file,
                         int line)
{
  if (!gRateLimiter) {
    return false;
  }

  if (line == mRlLine && priority == mRlPriority && priority <= LOG_ERR &&
      mRlFile == (file ? file : "")) {
    double elapsed = (double)(tv.tv_sec - mRlTime.tv_sec) +
                     (double)(tv.tv_usec - mRlTime.tv_usec) / 1000000.0;

    if ((float)elapsed < 5.0f) {
      if (!mRlLimiting) {
        fputs("                 ---- high rate error messages suppressed ----\n",
              stderr);
      }

      mRlLimiting = true;
      return true;
    }
  }

  mRlLimiting = false;
  mRlLine = line;
  mRlTime = tv;
  mRlFile = file ? file : "";
  mRlPriority = priority;
  return false;
}

//------------------------------------------------------------------------------
// Ring lock
//------------------------------------------------------------------------------
namespace {
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
} // namespace

LogRingMutex::Mark* LogRingMutex::MyMark()
{
  // A thread's claim on a word; given back when the thread ends
  struct Claim {
    LogRingMutex* owner = nullptr;
    Mark* mark = nullptr;
    ~Claim()
    {
      if (mark) {
        mark->taken.store(false, std::memory_order_release);
      }
    }
  };
  thread_local Claim claim;

  if (claim.owner == this) {
    return claim.mark;
  }

  if (claim.owner || !mThreadMarks) {
    return nullptr;   // another object's word, or none to hand out here
  }

  claim.owner = this;

  for (int i = 0; i < kMarks; ++i) {
    Mark& m = mMarks[i];
    bool free = false;

    if (!m.taken.load(std::memory_order_relaxed) &&
        m.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      int used = mMarksUsed.load();

      while (used < i + 1 && !mMarksUsed.compare_exchange_weak(used, i + 1)) {
      }

      claim.mark = &m;
      break;
    }
  }

  return claim.mark;
}

LogRingMutex::Mark* LogRingMutex::EnterStore()
{
  Mark* mark = MyMark();

  for (;;) {
    // Marked present first, then the holder flag looked at; a holder sets
    // its flag first, then looks at the marks (all sequentially
    // consistent): either this thread sees the holder, or the holder sees
    // this thread and waits for it.
    if (mark) {
      mark->in.exchange(1, std::memory_order_seq_cst);
    } else {
      mShared.fetch_add(1, std::memory_order_seq_cst);
    }

    if (!mHeld.load(std::memory_order_seq_cst)) {
      return mark;
    }

    if (mark) {
      mark->in.store(0, std::memory_order_release);
    } else {
      mShared.fetch_sub(1, std::memory_order_release);
    }

    // Readers copy a few lines: wait a little, then block on the holder
    for (int spins = 0; mHeld.load(std::memory_order_acquire); ++spins) {
      if (spins < 256) {
        CpuRelax();
      } else {
        std::lock_guard<std::mutex> g(mHolders);
      }
    }
  }
}

void LogRingMutex::LeaveStore(Mark* mark)
{
  // A plain store for a thread's own word: no locked instruction behind the
  // line's copy, which would have to wait until the copy's memory is owned
  if (mark) {
    mark->in.store(0, std::memory_order_release);
  } else {
    mShared.fetch_sub(1, std::memory_order_release);
  }
}

void LogRingMutex::WaitForStores()
{
  auto wait_zero = [](auto& word) {
    for (unsigned spins = 0; word.load(std::memory_order_seq_cst) != 0; ++spins) {
      // A store is a copy's time; its thread may have lost its processor
      if (spins < 1024) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
  };
  const int used = mMarksUsed.load(std::memory_order_seq_cst);

  for (int i = 0; i < used; ++i) {
    wait_zero(mMarks[i].in);
  }

  wait_zero(mShared);
}

void LogRingMutex::lock()
{
  mHolders.lock();
  mHeld.store(true, std::memory_order_seq_cst);
  WaitForStores();
}

bool LogRingMutex::try_lock()
{
  if (!mHolders.try_lock()) {
    return false;
  }

  mHeld.store(true, std::memory_order_seq_cst);
  WaitForStores();
  return true;
}

void LogRingMutex::unlock()
{
  mHeld.store(false, std::memory_order_release);
  mHolders.unlock();
}

//------------------------------------------------------------------------------
// Ring store
//------------------------------------------------------------------------------
void Logging::ResetSlotWords()
{
  const uint64_t size = gCircularIndexSize;

  if (size > mSlotCap) {
    // Neighbouring slots map to words 8 apart (one cache line): slot s of
    // a ring lies at (s mod stride) * 8 + s / stride
    const uint64_t stride = (size + 7) / 8;
    mSlotWords.reset(new std::atomic<uint64_t>[kNumRings * stride * 8]);
    mSlotCap = stride * 8;
    mSlotStride = stride;
  }

  for (int r = 0; r < kNumRings; ++r) {
    for (uint64_t slot = 0; slot < mSlotCap; ++slot) {
      SlotWord(r, slot).store(gLogCircularIndex[r], std::memory_order_relaxed);
    }
  }

  mSlotSize = size;
}

bool Logging::StoreInRing(int r, char* text, size_t len, bool print)
{
  LogRingMutex::Mark* mark;

  for (;;) {
    mark = gMutex.EnterStore();

    if (gCircularIndexSize == mSlotSize) {
      break;
    }

    // The ring was resized (under gMutex): set the words up for it first
    gMutex.LeaveStore(mark);
    std::lock_guard g(gMutex);

    if (gCircularIndexSize != mSlotSize) {
      ResetSlotWords();
    }
  }

  // The place in the line ring and the line's number: two adds on one
  // cache line, one right after the other
  uint64_t place = LogBuffer::kNoPlace;

  if (print) {
    place = LB->ring_reserve(len + 1);

    if (place == LogBuffer::kNoPlace) {
      gMutex.LeaveStore(mark);
      return false;
    }
  }

  const uint64_t size = gCircularIndexSize;
  const uint64_t n = std::atomic_ref<uint64_t>(gLogCircularIndex[r])
                     .fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string>& ring = gLogMemory[r];
  const uint64_t slot = size ? n % size : 0;
  const bool stored = size && slot < ring.size();

  if (stored) {
    // The slot's word and text were last written by whichever thread
    // stored a line there a ring ago: fetched while the line is copied
    // into the line ring
    __builtin_prefetch(&SlotWord(r, slot), 1);
    __builtin_prefetch(&ring[slot], 1);
  }

  if (place != LogBuffer::kNoPlace) {
    // The writer prints the line ring in order and waits at a place that
    // is not filled yet: it is filled first, so that it stays open for a
    // copy's time only
    text[len] = '\n';
    LB->ring_fill(place, text, len + 1);
    text[len] = '\0';
  }

  if (RingStoreHook hook = mRingStoreHook.load(std::memory_order_relaxed)) {
    hook(r, n);
  }

  if (stored) {
    std::atomic<uint64_t>& word = SlotWord(r, slot);

    for (unsigned spins = 0; word.load(std::memory_order_acquire) + size < n + 1; ++spins) {
      // The line one ring before is still being copied: its thread lost
      // its processor in the middle of the copy
      if (spins < 64) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }

    // The slot's text usually holds a line of about this length already:
    // its length set and the bytes copied over it, which costs less than
    // the general assignment
    std::string& held = ring[slot];

    if (len <= held.capacity()) {
      held.resize(len);
      memcpy(held.data(), text, len);
    } else {
      // A slot that grows takes room for most lines at once: the slots of
      // a running node soon hold lines of every length and copy without
      // allocating
      held.reserve(std::max(len, kSlotRoom));
      held.assign(text, len);
    }

    word.store(n + 1, std::memory_order_release);
  }

  gMutex.LeaveStore(mark);
  return true;
}

//------------------------------------------------------------------------------
// log
//------------------------------------------------------------------------------
std::string Logging::log(const char* func, const char* file, int line,
                         const char* logid, const VirtualIdentity& vid,
                         const char* cident, int priority, const char* format,
                         ...)
{
  va_list ap;
  va_start(ap, format);
  std::string out = vlog(func, file, line, logid, vid, cident, priority,
                         format, ap);
  va_end(ap);
  return out;
}

std::string Logging::vlog(const char* func, const char* file, int line,
                          const char* logid, const VirtualIdentity& vid,
                          const char* cident, int priority, const char* format,
                          va_list ap)
{
  std::string out;
  Record(func, file, line, logid, vid, cident, priority, format, ap, &out, false);
  return out;
}

void Logging::write(const char* func, const char* file, int line,
                    const char* logid, const VirtualIdentity& vid,
                    const char* cident, int priority, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  Record(func, file, line, logid, vid, cident, priority, format, ap, nullptr, true);
  va_end(ap);
}

void Logging::Record(const char* func, const char* file, int line,
                     const char* logid, const VirtualIdentity& vid,
                     const char* cident, int priority, const char* format,
                     va_list ap, std::string* out, bool statement)
{
  const bool silent = (priority == LOG_SILENT);
  func = func ? func : "";
  logid = logid ? logid : "";
  cident = cident ? cident : "";

  // 1. Filter
  if (!silent) {
    if (priority < 0 || priority > LOG_DEBUG) {
      return;
    }

    if (!(GetLogMask() & (1u << priority))) {
      return;
    }
  }

  if (mStopped.load(std::memory_order_relaxed)) {
    return;
  }

  if (!silent) {
    if (priority > LOG_NOTICE && mHasFilters.load()) {
      auto f = GetFilters();

      if (!f->allow.empty()) {
        if (!f->allow.count(func)) {
          return;
        }
      } else if (!f->deny.empty() && f->deny.count(func)) {
        return;
      }
    }
  }

  // 2. Buffer: the line is built in a buffer of this thread, so that
  //    formatting holds no lock and takes nothing from the shared pool; the
  //    pool buffer is taken (with its place in the queue) once the line is
  //    known to be printed, and filled with one copy
  static_assert(sizeof(LogBuffer::log_buffer::buffer) >= kLineMax + 2,
                "a buffer holds a whole line, its end and a fan-out start");
  thread_local LogBuffer::log_buffer scratch;
  LogBuffer::log_buffer* const buff = &scratch;
  char* const text = buff->buffer;
  const size_t cap = kLineMax + 1;   // line plus its NUL

  // 3. The statement's own pieces (source field at most 62 characters)
  SiteText own;
  const SiteText& site = statement ? StatementSite(func, file ? file : "", line, priority)
                                   : (BuildSite(own, func, file ? file : "", line, priority),
                                      own);
  const char* const sourceline = site.sourceline;

  // 4. Time
  struct timeval tv;
  mTimeSource.load()(&tv);

  // 5. Name: at most its last 16 characters
  const char* name = vid.name.c_str();
  size_t nameLen = vid.name.size();

  if (nameLen > 16) {
    name += nameLen - 16;
    nameLen = 16;
  }

  // 6. Prefix (the same text as the printf formats of the line layout, cut
  //    at kLineMax as they would be). The long layout is written unchecked
  //    when its fields leave the line room to spare (always, but for
  //    absurd identities), field by field otherwise.
  const size_t logidLen = strlen(logid);
  const size_t cidentLen = strlen(cident);
  size_t len;

  if (!gShortFormat && site.funcPieceLen && tv.tv_usec >= 0 && tv.tv_usec < 1000000 &&
      gUnit.size() <= kUnitMax && logidLen + cidentLen + nameLen + vid.prot.size() +
      vid.geolocation.size() + 512 < kLineMax) {
    // "%s time=%lu.%06lu func=%-24s level=%s logid=%s unit=%s tid=%016lx
    //  source=%-30s " then the identity part
    // "tident=%s sec=%-5s uid=%d gid=%d name=%s geo=\"%s\"" and a blank
    // The kept pieces are copied whole (a fixed size the compiler copies
    // in a few moves; the 512 bytes to spare take what lies past their
    // ends), then the line goes on at their lengths
    const DateStamp& date = DateOf(tv.tv_sec);
    memcpy(text, date.text, sizeof(date.text));
    char* p = text + date.len;
    p = Micros(p, (unsigned)tv.tv_usec);
    memcpy(p, site.funcPiece, sizeof(site.funcPiece));
    p += site.funcPieceLen;
    p = Copy(p, logid, logidLen);
    const UnitPiece& unit = UnitOf(this, mUnitGeneration.load(std::memory_order_acquire),
                                   gUnit);
    memcpy(p, unit.text, sizeof(unit.text));
    p += unit.len;
    memcpy(p, site.sourcePiece, sizeof(site.sourcePiece));
    p += site.sourcePieceLen;
    p = Copy(p, cident, cidentLen);
    p = Lit(p, " sec=");
    p = PadString(p, vid.prot, 5);
    p = Lit(p, " uid=");
    p = Decimal(p, (int)vid.uid);
    p = Lit(p, " gid=");
    p = Decimal(p, (int)vid.gid);
    p = Lit(p, " name=");
    // the name's last 16 characters at most: 16 bytes of the string end
    // there or hold the whole name
    memcpy(p, name, 16);
    p += nameLen;
    p = Lit(p, " geo=\"");
    p = CopyString(p, vid.geolocation);
    p = Lit(p, "\" ");
    len = p - text;
  } else {
    // field by field, each cut where the line ends
    const char* const level = kLevels[priority == LOG_SILENT ? 8 : priority];
    const unsigned long tid = (unsigned long)pthread_self();
    LineWriter w(text, kLineMax);
    w.Put(DateText(tv.tv_sec));

    if (!gShortFormat) {
      // "%s time=%lu.%06lu func=%-24s level=%s logid=%s unit=%s tid=%016lx
      //  source=%-30s " then the identity part
      // "tident=%s sec=%-5s uid=%d gid=%d name=%s geo=\"%s\"" and a blank
      w.Lit(" time=");
      w.Unsigned((unsigned long)tv.tv_sec);
      w.Char('.');
      w.Unsigned((unsigned long)tv.tv_usec, 6);
      w.Lit(" func=");
      w.PadRight(func, 24);
      w.Lit(" level=");
      w.Put(level);
      w.Lit(" logid=");
      w.Put(logid);
      w.Lit(" unit=");
      w.Put(gUnit.c_str(), gUnit.size());
      w.Lit(" tid=");
      w.Hex16(tid);
      w.Lit(" source=");
      w.PadRight(sourceline, 30);
      w.Lit(" tident=");
      w.Put(cident);
      w.Lit(" sec=");
      w.PadRight(vid.prot.c_str(), 5);
      w.Lit(" uid=");
      w.Signed((int)vid.uid);
      w.Lit(" gid=");
      w.Signed((int)vid.gid);
      w.Lit(" name=");
      w.Put(name);
      w.Lit(" geo=\"");
      w.Put(vid.geolocation.c_str(), vid.geolocation.size());
      w.Lit("\" ");
    } else {
      // "%s t=%lu.%06lu f=%-16s l=%s %s s=%-24s " with the log id behind
      // "logid:", else "... l=%s tid=%016lx s=%-24s "
      w.Lit(" t=");
      w.Unsigned((unsigned long)tv.tv_sec);
      w.Char('.');
      w.Unsigned((unsigned long)tv.tv_usec, 6);
      w.Lit(" f=");
      w.PadRight(func, 16);
      w.Lit(" l=");
      w.Put(level);

      if (!strncmp(logid, "logid:", 6)) {
        w.Char(' ');
        w.Put(logid + 6);
      } else {
        w.Lit(" tid=");
        w.Hex16(tid);
      }

      w.Lit(" s=");
      w.PadRight(sourceline, 24);
      w.Char(' ');
    }

    len = w.size();
  }

  text[len] = '\0';

  // 7. Message behind the prefix, the whole line cut to kLineMax
  char* msg = text + len;
  int mlen = format ? FormatLine(msg, cap - len, format, ap) : 0;

  if (mlen > 0) {
    len = std::min(len + (size_t)mlen, kLineMax);
  }

  text[len] = '\0';
  buff->h.ptr = msg;
  buff->h.priority = priority;
  buff->h.fanOutS = nullptr;
  buff->h.fanOut = nullptr;
  buff->h.fanOutBuffer = nullptr;
  buff->h.fanOutBufLen = 0;

  if (!silent) {
    // 9. Rate limit (its state needs the lock only when it is on at all)
    bool suppress = false;

    if (gRateLimiter) {
      std::lock_guard g(gMutex);
      suppress = rate_limit(tv, priority, file ? file : "", line);
    }

    if (suppress) {
      return;
    }

    // 10. Fan-out texts behind the line
    if (!gLogFanOut.empty()) {
      const char* const level = kLevels[priority == LOG_SILENT ? 8 : priority];
      char* fo = text + len + 1;
      int space = (int)(sizeof(buff->buffer) - (len + 1));
      fo[0] = '\0';
      auto star = gLogFanOut.find("*");

      if (star != gLogFanOut.end()) {
        buff->h.fanOutS = star->second;
      }

      const char* tag;
      size_t taglen;
      TagOf(file ? file : "", tag, taglen);
      auto tagged = gLogFanOut.find(std::string(tag, taglen));
      char when[16];
      memcpy(when, text, 15);
      when[15] = '\0';

      if (tagged != gLogFanOut.end()) {
        buff->h.fanOut = tagged->second;
        snprintf(fo, space, "%s %s%s%s %-30s %s \n", when, GetLogColour(level),
                 level, kEsc0, sourceline, msg);
      } else {
        auto hash = gLogFanOut.find("#");

        if (hash != gLogFanOut.end()) {
          buff->h.fanOut = hash->second;
          snprintf(fo, space, "%s %s%s%s [%05d/%05d] %16s ::%-16s %s \n", when,
                   GetLogColour(level), level, kEsc0, (int)vid.uid,
                   (int)vid.gid, name, func, msg);
        }
      }

      if (buff->h.fanOutS || buff->h.fanOut) {
        buff->h.fanOutBuffer = fo;
        buff->h.fanOutBufLen = space;
      }
    }
  }

  // 11. Place in the queue (silent lines are never printed), taken before
  //     the ring store so that a line the pool or the line ring refuses is
  //     dropped as a whole. A line for standard error alone goes into the
  //     writer's line ring (no pooled buffer, no lock: see StoreInRing);
  //     one with syslog or fan-out copies travels in a pooled buffer that
  //     carries them.
  LogBuffer::log_buffer* queued = nullptr;
  const bool to_ring = !silent && !buff->h.fanOutBuffer && !gToSysLog;

  if (!silent && !to_ring) {
    queued = LB->log_reserve_queued_buffer();

    if (!queued) {
      return;
    }
  }

  // 12. Ring: the line is copied into its slot (see StoreInRing), a line
  //     for the line ring into that as well
  if (!StoreInRing(silent ? LOG_DEBUG : priority, text, len, to_ring)) {
    return;
  }

  if (out) {
    out->assign(text, len);
  }

  // 13. Hand over to the writer: the line, and the fan-out text behind it,
  //     into the queued buffer with the header's pointers moved along
  if (queued) {
    size_t used = len + 1;

    if (buff->h.fanOutBuffer) {
      used = (size_t)(buff->h.fanOutBuffer - text) + strlen(buff->h.fanOutBuffer) + 1;
    }

    memcpy(queued->buffer, text, used);
    queued->h.priority = buff->h.priority;
    queued->h.fanOutS = buff->h.fanOutS;
    queued->h.fanOut = buff->h.fanOut;
    queued->h.fanOutBuffer = buff->h.fanOutBuffer ?
                             queued->buffer + (buff->h.fanOutBuffer - text) : nullptr;
    queued->h.fanOutBufLen = buff->h.fanOutBufLen;
    LogBuffer::log_publish_buffer(queued, queued->buffer + (buff->h.ptr - text));
  }
}

} // namespace kiv::common
