// Memory for the small top-level replies of one reply reader: status, error,
// integer and nil replies and short strings. Replies are cut one after
// another out of shared chunks of a few KiB instead of three heap blocks each
// (node, string, shared-pointer control block), so a burst of pipelined
// replies costs one allocation per chunk on the reading thread and one free
// per chunk on whichever thread drops the last reply of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tclient/Reply.hh"

namespace tclient {

// The object functions of a reader that builds nodes the default way (each
// node and string in its own heap block), see Reply.hh.
redisReplyObjectFunctions* defaultReplyObjectFunctions();

class ChunkPool;

// One chunk: a header counting the references that keep it in use, followed
// by the reply slots. When the last reference goes, the chunk goes back to
// its pool (to be filled again by its arena), or is freed once the arena is
// gone.
class ReplyChunk {
public:
  static ReplyChunk* create(size_t capacity, ChunkPool* pool);
  // Frees the chunk (no reply may refer to it any more).
  static void destroy(ReplyChunk* chunk);

  char* begin() { return reinterpret_cast<char*>(this) + kHeaderSize; }
  size_t capacity() const { return capacityBytes; }
  bool owns(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= begin() && c < begin() + capacityBytes;
  }

  // Sets the count of references of a chunk taken into use.
  void hold(int64_t n) { references.store(n, std::memory_order_relaxed); }
  // Drops n references; without any left, the chunk goes back to its pool.
  void release(int64_t n = 1);

  // Chunks of the process not yet freed (for tests and diagnostics).
  static int64_t live();

  static constexpr size_t kHeaderSize = 64;

private:
  friend class ChunkPool;
  ReplyChunk(size_t capacity, ChunkPool* p) : capacityBytes(capacity), pool(p) {}

  std::atomic<int64_t> references{0};
  size_t capacityBytes;
  ChunkPool* pool;
  ReplyChunk* nextFree = nullptr;
};

// The chunks of one arena that no reply uses any more, given back by
// whichever thread dropped their last reply, for the arena to fill again:
// a full chunk costs no allocation on the reading thread and no free on the
// releasing thread. Lives as long as its arena or any of its chunks.
class ChunkPool {
public:
  ChunkPool() = default;
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A chunk was created for this pool / was freed.
  void retain() { references.fetch_add(1, std::memory_order_relaxed); }
  void drop();

  // Any thread: a chunk without references comes back (freed when the pool
  // is closed).
  void giveBack(ReplyChunk* chunk);
  // Arena thread: every chunk given back so far, linked through nextFree.
  ReplyChunk* takeAll();
  // Arena thread, at its end: from now on chunks are freed instead of given
  // back; frees those given back so far and drops the arena's reference.
  void close();

  static ReplyChunk* next(const ReplyChunk* chunk) { return chunk->nextFree; }
  static void link(ReplyChunk* chunk, ReplyChunk* next) { chunk->nextFree = next; }

private:
  ~ChunkPool() = default;
  // The mark in `returned` of a closed pool: the pool's own address, never
  // a chunk's.
  ReplyChunk* closedMark() { return reinterpret_cast<ReplyChunk*>(this); }

  std::atomic<ReplyChunk*> returned{nullptr};
  // The arena's reference plus one per existing chunk.
  std::atomic<int64_t> references{1};
};

// Hands out reply slots of the current chunk to one reader (one thread).
// A slot holds, one after another, room for the control block of the
// shared pointer that will own the reply, the reply node and its string.
// The chunk's reference count starts with a large credit held by the arena;
// every reply handed out keeps one reference (dropped when its control block
// is freed), and the arena gives back the unused part of the credit when it
// moves to a new chunk or is destroyed. The reading thread thus never touches
// the count per reply. A chunk whose count reaches zero returns through the
// arena's pool and is filled again.
class ReplyArena {
public:
  // Strings longer than this go to the heap as before.
  static constexpr size_t kMaxInlineString = 512;
  static constexpr size_t kChunkSize = 4096;
  // Room for the control block of a redisReplyPtr with the arena's deleter
  // and allocator (checked at compile time where it is built).
  static constexpr size_t kControlBlockRoom = 64;

  ReplyArena() : pool(new ChunkPool) {}
  ~ReplyArena();
  ReplyArena(const ReplyArena&) = delete;
  ReplyArena& operator=(const ReplyArena&) = delete;

  // A zeroed node of the given type, with a zero-terminated string area of
  // stringBytes bytes right behind it when stringBytes > 0 (its address is
  // in `str`); null when no memory could be had.
  redisReply* newNode(int type, size_t stringBytes);

  // Whether a node lives in the chunk that is being filled.
  bool owns(const redisReply* node) { return current != nullptr && current->owns(node); }

  // The shared pointer that owns a node made by newNode (of the current
  // chunk); each node is wrapped exactly once.
  redisReplyPtr wrap(redisReply* node);

  // The object functions of a reader whose privdata is an arena: top-level
  // scalar replies (status, error, integer, nil, strings up to
  // kMaxInlineString) go to the arena, everything else (aggregates and their
  // children, long strings) to the heap the default way. A reader with these
  // functions hands out arena nodes only as complete replies (a scalar at
  // the top level is complete as soon as it is made), so its freeObject,
  // which it calls only for a partly built aggregate, is freeReplyObject.
  static redisReplyObjectFunctions* objectFunctions();

  // Chunks kept for reuse beyond the one being filled; more are freed.
  static constexpr size_t kMaxSpareChunks = 64;

private:
  static constexpr int64_t kCredit = int64_t(1) << 40;

  bool startChunk();
  void closeChunk();
  ReplyChunk* spareChunk();

  ChunkPool* pool;
  ReplyChunk* current = nullptr;
  size_t used = 0;
  int64_t handedOut = 0;
  // Chunks taken back from the pool, not yet in use.
  ReplyChunk* spares = nullptr;
};

}  // namespace tclient
