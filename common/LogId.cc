#include "common/LogId.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <uuid/uuid.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace kiv::common {

namespace {

//! Copy src into a fixed buffer of size n, cut to n-1 characters.
void CopyCut(char* dst, size_t n, const char* src)
{
  size_t len = strnlen(src, n - 1);
  memmove(dst, src, len);
  dst[len] = '\0';
}

//------------------------------------------------------------------------------
// Time-based log ids without a system call per object
//
// libuuid's time-based generator asks the uuidd daemon over a socket and then
// reads and locks its clock file on every call. A log id only has to be a
// time-based UUID text that is unique in practice, so the library is asked
// once per process, for the node (the 48-bit host part of its id); every id
// after that is built here from the real-time clock (read without a system
// call) in the same layout (version 1, RFC 4122 variant):
// - each thread keeps its own last timestamp and never repeats it (it counts
//   on by one 100 ns tick when the clock has not moved or went back);
// - each thread gets its own 14-bit clock sequence (a random start for the
//   process plus the thread's number), so two threads that hit the same tick
//   still make different ids.
//------------------------------------------------------------------------------
// A forked child continues with a copy of its parent's counters: it starts a
// new generation with a clock-sequence base mixed from its own process id.
std::atomic<uint32_t> sThreadCount{0};
std::atomic<uint32_t> sSeqBase{0};
std::atomic<uint32_t> sGeneration{0};

//------------------------------------------------------------------------------
// The process's real user and group id, read at most once a second
//
// Reading them is a system call each, which costs more than the rest of a
// LogId on a virtual machine. The pair is kept (packed into one word) with
// the time it was read and read again when it is older than a second, so a
// process that changes its ids shows the new ones within a second.
//------------------------------------------------------------------------------
std::atomic<uint64_t> sRealIds{0};
std::atomic<int64_t> sRealIdsStamp{INT64_MIN};
constexpr int64_t kRealIdsMaxAge = 1000000000;   // ns

int64_t MonotonicNs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void RealIds(uid_t& uid, gid_t& gid)
{
  const int64_t now = MonotonicNs();
  const int64_t stamp = sRealIdsStamp.load(std::memory_order_acquire);

  if (stamp == INT64_MIN || now - stamp > kRealIdsMaxAge || now < stamp) {
    uid = getuid();
    gid = getgid();
    sRealIds.store(((uint64_t)uid << 32) | (uint32_t)gid, std::memory_order_relaxed);
    sRealIdsStamp.store(now, std::memory_order_release);
    return;
  }

  const uint64_t ids = sRealIds.load(std::memory_order_relaxed);
  uid = (uid_t)(ids >> 32);
  gid = (gid_t)(uint32_t)ids;
}

void AfterForkInChild()
{
  sRealIdsStamp.store(INT64_MIN);
  const uint32_t pid = (uint32_t)getpid();
  sSeqBase.store(sSeqBase.load() ^ (pid * 0x9E3779B1u) ^ (pid >> 7));
  sThreadCount.store(0);
  sGeneration.fetch_add(1);
}

//! The 48-bit node of the process (from one libuuid id).
const uint8_t* ProcessNode()
{
  struct Node {
    uint8_t node[6];
  };
  static const Node n = [] {
    Node r{};
    uuid_t u;
    uuid_generate_time(u);
    memcpy(r.node, u + 10, 6);
    uint32_t noise;

    try {
      std::random_device rd;
      noise = (uint32_t)rd();
    } catch (...) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      noise = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() * 0x9E3779B1u);
    }

    sSeqBase.store((((uint32_t)u[8] << 8) | u[9]) ^ noise);
    pthread_atfork(nullptr, nullptr, &AfterForkInChild);
    return r;
  }();
  return n.node;
}

//! 100 ns ticks since 1582-10-15, the start of the UUID calendar.
uint64_t UuidTicksNow()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 10000000ULL + (uint64_t)ts.tv_nsec / 100 +
         0x01B21DD213814000ULL;
}

void NewTimeUuidText(char out[37])
{
  struct ThreadState {
    uint64_t last = 0;
    uint32_t generation = 0;
    uint16_t seq = 0;
    bool ready = false;
  };
  thread_local ThreadState st;
  const uint8_t* node = ProcessNode();
  const uint32_t generation = sGeneration.load(std::memory_order_relaxed);

  if (!st.ready || st.generation != generation) {
    st.seq = static_cast<uint16_t>((sSeqBase.load() + sThreadCount.fetch_add(1)) & 0x3FFF);
    st.generation = generation;
    st.ready = true;
  }

  uint64_t t = UuidTicksNow();

  if (t <= st.last) {
    t = st.last + 1;
  }

  st.last = t;
  uint8_t u[16];
  const uint32_t timeLow = (uint32_t)t;
  const uint16_t timeMid = (uint16_t)(t >> 32);
  const uint16_t timeHi = (uint16_t)(((t >> 48) & 0x0FFF) | 0x1000);
  const uint16_t seq = (uint16_t)((st.seq & 0x3FFF) | 0x8000);
  u[0] = timeLow >> 24;
  u[1] = timeLow >> 16;
  u[2] = timeLow >> 8;
  u[3] = timeLow;
  u[4] = timeMid >> 8;
  u[5] = timeMid;
  u[6] = timeHi >> 8;
  u[7] = timeHi;
  u[8] = seq >> 8;
  u[9] = seq;
  memcpy(u + 10, node, 6);
  static const char kHex[] = "0123456789abcdef";
  char* o = out;

  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      *o++ = '-';
    }

    *o++ = kHex[u[i] >> 4];
    *o++ = kHex[u[i] & 0xF];
  }

  *o = '\0';
}

} // namespace

void LogId::NewTimeBasedId(char out[37])
{
  NewTimeUuidText(out);
}

LogId::LogId()
{
  NewTimeUuidText(logId);
  memcpy(cident, "<service>", sizeof("<service>"));
  uid_t uid;
  gid_t gid;
  RealIds(uid, gid);
  vid.uid = uid;
  vid.gid = gid;
  vid.name = "";
  vid.tident = "";
  vid.prot = "";
}

LogId::~LogId() = default;

void LogId::SetLogId(const char* newlogid)
{
  if (newlogid && newlogid != logId) {
    CopyCut(logId, sizeof(logId), newlogid);
  }
}

void LogId::SetLogId(const char* newlogid, const XrdSecEntity* client,
                     const char* td)
{
  if (newlogid) {
    SetLogId(newlogid);

    if (td) {
      CopyCut(cident, sizeof(cident), td);
    }
  }

  if (client) {
    vid.name = client->name ? client->name : "";
    vid.host = client->host ? client->host : "";
    vid.prot = std::string(client->prot, strnlen(client->prot, sizeof(client->prot)));
  }
}

void LogId::SetLogId(const char* newlogid, const VirtualIdentity& identity,
                     const char* td)
{
  if (&identity != &vid) {
    vid = identity;
  }

  SetLogId(newlogid, std::move(vid), td);
}

void LogId::SetLogId(const char* newlogid, VirtualIdentity&& identity,
                     const char* td)
{
  SetLogId(newlogid);

  if (&identity != &vid) {
    vid = std::move(identity);
  }

  CopyCut(cident, sizeof(cident), td ? td : "");

  if (vid.token && vid.token->Valid()) {
    std::string voucher = vid.token->Voucher();
    CopyCut(logId, sizeof(logId), voucher.c_str());
  }
}

} // namespace kiv::common
