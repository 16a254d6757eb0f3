/*
 * Carves reply nodes out of reference-counted memory chunks, so that a short top-level reply needs
 * no heap allocation of its own. The reader callbacks place a node through newNode(); wrap() then
 * makes it a shared pointer whose control block lies in the same slot, and freeing that block
 * drops one reference on the chunk. A chunk whose count reaches zero goes back to its pool, from
 * which the arena refills its spares. The pool is counted as well, so replies may outlive the
 * arena.
 */
#include "tclient/ReplyArena.hh"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tclient {

namespace {

constexpr size_t kSlotAlign = 16;

// The mask works because kSlotAlign is a power of two: 0 stays 0, 1 and 16 give 16, and 17 gives
// 32.
constexpr size_t roundUp(size_t n) {
  return (n + kSlotAlign - 1) & ~(kSlotAlign - 1);
}

constexpr size_t kNodeRoom = roundUp(sizeof(redisReply));

// The node itself is released with its chunk: nothing to do per reply.
struct KeepNode {
  void operator()(redisReply*) const noexcept {}
};

// Places the control block of one reply's shared pointer in the room kept
// for it in front of the node; freeing the control block drops the reply's
// reference on its chunk.
template <typename T>
struct SlotAllocator {
  using value_type = T;

  SlotAllocator(ReplyChunk* c, void* s) : chunk(c), slot(s) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U>& other) : chunk(other.chunk), slot(other.slot) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= ReplyArena::kControlBlockRoom, "control block does not fit");
    static_assert(alignof(T) <= kSlotAlign, "control block alignment");
    // The room in front of a node fits a single control block, so a request for several objects
    // cannot be met.
    if (n != 1) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(slot);
  }
  void deallocate(T*, size_t) noexcept { chunk->release(); }

  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slot == other.slot;
  }

  ReplyChunk* chunk;
  void* slot;
};

redisReply* nodeOf(const redisReadTask* task, int type, size_t len) {
  auto* arena = static_cast<ReplyArena*>(task->privdata);
  return arena->newNode(type, len);
}

void* createArenaString(const redisReadTask* task, const char* str, size_t len) {
  // Array elements, strings over the inline limit and replies without an arena use the default
  // functions. An array is thus a plain heap tree that freeReplyObject can release as a whole.
  if (task->parent != nullptr || task->privdata == nullptr || len > ReplyArena::kMaxInlineString) {
    return defaultReplyObjectFunctions()->createString(task, str, len);
  }
  // The extra byte is for the terminator, which newNode() writes.
  redisReply* r = nodeOf(task, task->type, len + 1);
  if (r == nullptr) {
    return nullptr;
  }
  if (len > 0) {
    std::memcpy(r->str, str, len);
  }
  r->len = len;
  return r;
}

void* createArenaArray(const redisReadTask* task, size_t elements, int type) {
  return defaultReplyObjectFunctions()->createArray(task, elements, type);
}

void* createArenaInteger(const redisReadTask* task, long long value) {
  if (task->parent != nullptr || task->privdata == nullptr) {
    return defaultReplyObjectFunctions()->createInteger(task, value);
  }
  redisReply* r = nodeOf(task, REDIS_REPLY_INTEGER, 0);
  if (r != nullptr) {
    r->integer = value;
  }
  return r;
}

void* createArenaNil(const redisReadTask* task) {
  if (task->parent != nullptr || task->privdata == nullptr) {
    return defaultReplyObjectFunctions()->createNil(task);
  }
  return nodeOf(task, REDIS_REPLY_NIL, 0);
}

std::atomic<int64_t> liveChunks{0};

redisReplyObjectFunctions arenaFunctions = {createArenaString, createArenaArray, createArenaInteger,
                                            createArenaNil, freeReplyObject};

}  // namespace

ReplyChunk* ReplyChunk::create(size_t capacity, ChunkPool* pool) {
  static_assert(sizeof(ReplyChunk) <= kHeaderSize, "chunk header");
  void* block = std::malloc(kHeaderSize + capacity);
  if (block == nullptr) {
    return nullptr;
  }
  liveChunks.fetch_add(1, std::memory_order_relaxed);
  // Each chunk keeps its pool alive, because the last reply may go after the arena and release()
  // still needs the pool then.
  pool->retain();
  return new (block) ReplyChunk(capacity, pool);
}

void ReplyChunk::destroy(ReplyChunk* chunk) {
  // Read before the chunk is freed; drop() comes last because it may delete the pool.
  ChunkPool* pool = chunk->pool;
  chunk->~ReplyChunk();
  std::free(chunk);
  liveChunks.fetch_sub(1, std::memory_order_relaxed);
  pool->drop();
}

int64_t ReplyChunk::live() {
  return liveChunks.load();
}

void ReplyChunk::release(int64_t n) {
  // fetch_sub returns the count from before the subtraction, so a match with n means it is now
  // zero and exactly one thread hands the chunk back.
  if (references.fetch_sub(n, std::memory_order_acq_rel) == n) {
    pool->giveBack(this);
  }
}

void ChunkPool::drop() {
  if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

// Pushes onto a lock-free list, on whichever thread dropped the last reference. A failed exchange
// reloads head, so the closed mark is tested on each attempt and no chunk lands on a closed list.
void ChunkPool::giveBack(ReplyChunk* chunk) {
  ReplyChunk* head = returned.load(std::memory_order_acquire);
  do {
    if (head == closedMark()) {
      ReplyChunk::destroy(chunk);
      return;
    }
    chunk->nextFree = head;
  } while (!returned.compare_exchange_weak(head, chunk, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
}

// Detaches the whole list at once; with no single pops, a chunk that leaves and returns in between
// cannot mix up the links. Must not follow close(), whose mark it would overwrite.
ReplyChunk* ChunkPool::takeAll() {
  return returned.exchange(nullptr, std::memory_order_acq_rel);
}

void ChunkPool::close() {
  ReplyChunk* list = returned.exchange(closedMark(), std::memory_order_acq_rel);
  while (list != nullptr) {
    ReplyChunk* next = list->nextFree;
    ReplyChunk::destroy(list);
    list = next;
  }
  drop();
}

ReplyArena::~ReplyArena() {
  // Goes first, while the pool still accepts returns. Chunks with live replies are destroyed
  // later, by giveBack() finding the closed mark.
  closeChunk();
  while (spares != nullptr) {
    ReplyChunk* next = ChunkPool::next(spares);
    ReplyChunk::destroy(spares);
    spares = next;
  }
  pool->close();
}

ReplyChunk* ReplyArena::spareChunk() {
  if (spares == nullptr) {
    // Keep a bounded number of what came back; free the rest.
    spares = pool->takeAll();
    ReplyChunk* last = spares;
    // With a bound of 4 and 6 returned chunks, last stops at the fourth and the other two are
    // destroyed.
    for (size_t kept = 1; last != nullptr && kept < kMaxSpareChunks; kept++) {
      last = ChunkPool::next(last);
    }
    if (last != nullptr) {
      ReplyChunk* extra = ChunkPool::next(last);
      ChunkPool::link(last, nullptr);
      while (extra != nullptr) {
        ReplyChunk* next = ChunkPool::next(extra);
        ReplyChunk::destroy(extra);
        extra = next;
      }
    }
  }
  ReplyChunk* chunk = spares;
  if (chunk != nullptr) {
    spares = ChunkPool::next(chunk);
    ChunkPool::link(chunk, nullptr);
  }
  return chunk;
}

bool ReplyArena::startChunk() {
  closeChunk();
  ReplyChunk* chunk = spareChunk();
  if (chunk == nullptr) {
    chunk = ReplyChunk::create(kChunkSize, pool);
    if (chunk == nullptr) {
      return false;
    }
  }
  // This credit is taken once for all replies to come, so wrap() only bumps a plain counter.
  chunk->hold(kCredit);
  current = chunk;
  used = 0;
  handedOut = 0;
  return true;
}

void ReplyArena::closeChunk() {
  if (current == nullptr) {
    return;
  }
  ReplyChunk* chunk = current;
  current = nullptr;
  // Leaves one reference per wrapped reply still alive: with 3 wrapped and 1 already freed, the
  // count falls from kCredit - 1 to 2.
  chunk->release(kCredit - handedOut);
}
redisReply* ReplyArena::newNode(int type, size_t stringBytes) {
  // A slot is control block, node, then string. The size is not tested again after startChunk(),
  // so the longest inline string must fit an empty chunk.
  const size_t need = kControlBlockRoom + kNodeRoom + roundUp(stringBytes);
  if (current == nullptr || used + need > current->capacity()) {
    if (!startChunk()) {
      return nullptr;
    }
  }
  char* slot = current->begin() + used;
  used += need;
  auto* node = reinterpret_cast<redisReply*>(slot + kControlBlockRoom);
  std::memset(node, 0, sizeof(redisReply));
  node->type = type;
  if (stringBytes > 0) {
    node->str = slot + kControlBlockRoom + kNodeRoom;
    node->str[stringBytes - 1] = '\0';
  }
  return node;
}

// The node must lie in the current chunk: wrap it before newNode() runs again and possibly starts
// another.
redisReplyPtr ReplyArena::wrap(redisReply* node) {
  void* slot = reinterpret_cast<char*>(node) - kControlBlockRoom;
  handedOut++;
  return redisReplyPtr(node, KeepNode(), SlotAllocator<redisReply>(current, slot));
}

redisReplyObjectFunctions* ReplyArena::objectFunctions() {
  return &arenaFunctions;
}

}  // namespace tclient
