// Reply trees and the incremental reply reader of the key-value client:
// RESP2 plus push replies (type byte '>').
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#ifndef REDIS_REPLY_STRING
#define REDIS_REPLY_STRING 1
#endif
#ifndef REDIS_REPLY_ARRAY
#define REDIS_REPLY_ARRAY 2
#endif
#ifndef REDIS_REPLY_INTEGER
#define REDIS_REPLY_INTEGER 3
#endif
#ifndef REDIS_REPLY_NIL
#define REDIS_REPLY_NIL 4
#endif
#ifndef REDIS_REPLY_STATUS
#define REDIS_REPLY_STATUS 5
#endif
#ifndef REDIS_REPLY_ERROR
#define REDIS_REPLY_ERROR 6
#endif
#ifndef REDIS_REPLY_PUSH
#define REDIS_REPLY_PUSH 7
#endif

namespace tclient {

constexpr int kReaderOk = 0;
constexpr int kReaderErr = -1;
constexpr int kReaderErrProtocol = 4;
constexpr int kReaderErrOom = 5;
constexpr size_t kReaderMaxBuf = 16384;
constexpr int kReaderStackSize = 9;

// A node of a reply tree. An aggregate node (array, push) counts in
// `elements` the children it holds: while its reply is being read that is
// the children that arrived so far (memory follows the bytes received, not
// the count a peer announces); in a complete reply it is the full count.
struct redisReply {
  int32_t type;
  int64_t integer;
  size_t len;
  char* str;
  size_t elements;
  redisReply** element;
};

// Frees a reply tree (strings, children, node); accepts null.
void freeReplyObject(void* reply);

using redisReplyPtr = std::shared_ptr<redisReply>;

struct redisReadTask {
  int32_t type;
  int32_t elements;
  int32_t idx;
  void* obj;
  redisReadTask* parent;
  void* privdata;
};

struct redisReplyObjectFunctions {
  void* (*createString)(const redisReadTask*, const char*, size_t);
  void* (*createArray)(const redisReadTask*, size_t, int);
  void* (*createInteger)(const redisReadTask*, long long);
  void* (*createNil)(const redisReadTask*);
  void (*freeObject)(void*);
};

struct redisReader {
  int32_t err;
  char errstr[128];
  char* buf;  // sds string
  size_t pos;
  size_t len;
  size_t maxbuf;
  redisReadTask rstack[kReaderStackSize];
  int32_t ridx;
  void* reply;
  redisReplyObjectFunctions* fn;
  void* privdata;
};

redisReader* redisReaderCreate();
redisReader* redisReaderCreateWithFunctions(redisReplyObjectFunctions* fn);
void redisReaderFree(redisReader* r);
int redisReaderFeed(redisReader* r, const char* buf, size_t len);
int redisReaderGetReply(redisReader* r, void** reply);

}  // namespace tclient
