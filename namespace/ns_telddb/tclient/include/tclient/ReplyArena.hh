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

// One chunk: a header counting the references that keep it alive, followed
// by the reply slots. Freed by the thread that drops the last reference.
class ReplyChunk {
public:
  static ReplyChunk* create(size_t capacity, int64_t references);

  char* begin() { return reinterpret_cast<char*>(this) + kHeaderSize; }
  size_t capacity() const { return capacityBytes; }
  bool owns(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= begin() && c < begin() + capacityBytes;
  }

  // Drops n references; the chunk is freed when none is left.
  void release(int64_t n = 1);

  // Chunks of the process not yet freed (for tests and diagnostics).
  static int64_t live();

  static constexpr size_t kHeaderSize = 64;

private:
  ReplyChunk(size_t capacity, int64_t initial) : references(initial), capacityBytes(capacity) {}

  std::atomic<int64_t> references;
  size_t capacityBytes;
};

// Hands out reply slots of the current chunk to one reader (one thread).
// A slot holds, one after another, room for the control block of the
// shared pointer that will own the reply, the reply node and its string.
// The chunk's reference count starts with a large credit held by the arena;
// every reply handed out keeps one reference (dropped when its control block
// is freed), and the arena gives back the unused part of the credit when it
// moves to a new chunk or is destroyed. The reading thread thus never touches
// the count per reply.
class ReplyArena {
public:
  // Strings longer than this go to the heap as before.
  static constexpr size_t kMaxInlineString = 512;
  static constexpr size_t kChunkSize = 4096;
  // Room for the control block of a redisReplyPtr with the arena's deleter
  // and allocator (checked at compile time where it is built).
  static constexpr size_t kControlBlockRoom = 64;

  ReplyArena() = default;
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

private:
  static constexpr int64_t kCredit = int64_t(1) << 40;

  bool startChunk();
  void closeChunk();

  ReplyChunk* current = nullptr;
  size_t used = 0;
  int64_t handedOut = 0;
};

}  // namespace tclient
