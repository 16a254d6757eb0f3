/*
 * Parses the Redis protocol incrementally. redisReaderFeed appends bytes to a buffer, and
 * redisReaderGetReply walks it with a stack of tasks, one per nesting level, building nodes
 * through a replaceable function table. When data runs out, the stack, the position and the
 * partial reply stay in the reader, and the next call resumes there. An error drops the buffer and
 * the partial reply, and feeding and parsing both fail from then on.
 */
#include "tclient/Reply.hh"
#include "tclient/ReplyArena.hh"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <hiredis/sds.h>
}

namespace tclient {

// ---------------------------------------------------------------------------
// Default object functions: build redisReply nodes.
// ---------------------------------------------------------------------------
namespace {

redisReply* createReplyObject(int type) {
  // Zeroed memory leaves the string, child table and child count empty, so freeReplyObject can
  // release the node at any stage of its construction.
  auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
  if (r == nullptr) {
    return nullptr;
  }
  r->type = type;
  return r;
}

// Capacity of the child table of an aggregate node that holds n children.
// The table grows with the children that arrived, never with the count the
// peer announced: "*2147483647\r\n" costs one node until elements follow.
size_t childCapacity(size_t n) {
  if (n == 0) {
    return 0;
  }
  size_t cap = 4;
  // Doubling keeps the number of reallocations low: 1 to 4 children need room for 4, and 5 need
  // room for 8.
  while (cap < n) {
    cap *= 2;
  }
  return cap;
}

// Hangs r into its parent's next child slot. A parent node counts only the
// children it holds (its `elements` reaches the announced count when the
// aggregate is complete), so a partly built reply frees exactly what exists.
// False when the table cannot grow.
bool attachToParent(const redisReadTask* task, redisReply* r) {
  // A root has no parent; the process functions store it in the reader.
  if (task->parent == nullptr) {
    return true;
  }
  auto* parent = static_cast<redisReply*>(task->parent->obj);
  const size_t slot = static_cast<size_t>(task->idx);
  if (slot != parent->elements) {
    return false;  // children arrive in order; anything else is a bug
  }
  // The capacity is computed from the child count, not stored. At slot 0 it goes from 0 to 4 and
  // at slot 4 from 4 to 8, so those inserts reallocate, while slots 1 to 3 do not. The first
  // realloc gets a null table and acts as malloc.
  if (childCapacity(slot + 1) != childCapacity(slot)) {
    void* grown =
        std::realloc(parent->element, childCapacity(slot + 1) * sizeof(redisReply*));
    // The old table still belongs to the parent after a failed realloc and is freed with it.
    if (grown == nullptr) {
      return false;
    }
    parent->element = static_cast<redisReply**>(grown);
  }
  parent->element[slot] = r;
  parent->elements = slot + 1;
  return true;
}

// Serves bulk strings, statuses and errors, with the type taken from the task. The bytes are
// copied because the reader's buffer can move or be trimmed while the reply lives on.
void* createStringObject(const redisReadTask* task, const char* str, size_t len) {
  redisReply* r = createReplyObject(task->type);
  if (r == nullptr) {
    return nullptr;
  }
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) {
    freeReplyObject(r);
    return nullptr;
  }
  if (len > 0) {
    std::memcpy(buf, str, len);
  }
  // The terminator is not counted in len; it lets the text be used as a C string as well.
  buf[len] = '\0';
  r->str = buf;
  r->len = len;
  // A node that could not be attached is not reachable from the root, so it has to be freed here.
  if (!attachToParent(task, r)) {
    freeReplyObject(r);
    return nullptr;
  }
  return r;
}

// The child table starts empty and grows as children are attached (see
// attachToParent); `elements` is the announced count only once all arrived.
void* createArrayObject(const redisReadTask* task, size_t /*elements*/, int type) {
  redisReply* r = createReplyObject(type);
  if (r == nullptr) {
    return nullptr;
  }
  if (!attachToParent(task, r)) {
    freeReplyObject(r);
    return nullptr;
  }
  return r;
}

void* createIntegerObject(const redisReadTask* task, long long value) {
  redisReply* r = createReplyObject(REDIS_REPLY_INTEGER);
  if (r == nullptr) {
    return nullptr;
  }
  r->integer = value;
  if (!attachToParent(task, r)) {
    freeReplyObject(r);
    return nullptr;
  }
  return r;
}

void* createNilObject(const redisReadTask* task) {
  redisReply* r = createReplyObject(REDIS_REPLY_NIL);
  if (r == nullptr) {
    return nullptr;
  }
  if (!attachToParent(task, r)) {
    freeReplyObject(r);
    return nullptr;
  }
  return r;
}

// This one table is shared by every reader made with redisReaderCreate and is also handed out by
// defaultReplyObjectFunctions.
redisReplyObjectFunctions defaultFunctions = {createStringObject, createArrayObject,
                                              createIntegerObject, createNilObject,
                                              freeReplyObject};

// ---------------------------------------------------------------------------
// Reader internals.
// ---------------------------------------------------------------------------

void setError(redisReader* r, int type, const char* str) {
  // Freeing the root is enough, since nested nodes already hang from it.
  if (r->reply != nullptr && r->fn && r->fn->freeObject) {
    r->fn->freeObject(r->reply);
  }
  r->reply = nullptr;
  // The buffer is dropped: nothing of it is ever parsed again.
  sdsclear(r->buf);
  r->pos = 0;
  r->len = 0;
  r->ridx = -1;
  r->err = type;
  size_t len = std::strlen(str);
  // Longer messages are cut to leave room for the terminator.
  len = len < sizeof(r->errstr) - 1 ? len : sizeof(r->errstr) - 1;
  std::memcpy(r->errstr, str, len);
  r->errstr[len] = '\0';
}

void setOom(redisReader* r) { setError(r, kReaderErrOom, "Out of memory"); }

// Printable form of a type byte, between double quotes.
size_t chrtos(char* buf, size_t size, char byte) {
  switch (byte) {
    case '\\':
    case '"':
      return std::snprintf(buf, size, "\"\\%c\"", byte);
    case '\n':
      return std::snprintf(buf, size, "\"\\n\"");
    case '\r':
      return std::snprintf(buf, size, "\"\\r\"");
    case '\t':
      return std::snprintf(buf, size, "\"\\t\"");
    case '\a':
      return std::snprintf(buf, size, "\"\\a\"");
    case '\b':
      return std::snprintf(buf, size, "\"\\b\"");
    default:
      if (std::isprint(static_cast<unsigned char>(byte))) {
        return std::snprintf(buf, size, "\"%c\"", byte);
      }
      return std::snprintf(buf, size, "\"\\x%02x\"", static_cast<unsigned char>(byte));
  }
}

void setProtocolErrorByte(redisReader* r, char byte) {
  // The longest form is a quoted hex escape such as "\xff": 6 characters plus the terminator.
  char cbuf[8];
  char sbuf[128];
  chrtos(cbuf, sizeof(cbuf), byte);
  std::snprintf(sbuf, sizeof(sbuf), "Protocol error, got %s as reply type byte", cbuf);
  setError(r, kReaderErrProtocol, sbuf);
}

// Position of the CR of the first CRLF in [s, s+len), or null.
const char* seekNewline(const char* s, size_t len) {
  if (len < 2) {
    return nullptr;
  }
  size_t pos = 0;
  const size_t lastCandidate = len - 1;  // CR must have a byte after it
  while (pos < lastCandidate) {
    const void* found = std::memchr(s + pos, '\r', lastCandidate - pos);
    if (found == nullptr) {
      return nullptr;
    }
    const char* cr = static_cast<const char*>(found);
    if (cr[1] == '\n') {
      return cr;
    }
    // A CR without LF is ordinary data, so the search goes on behind it. In "a", CR, "b", CR, LF
    // the CR at 1 is passed over and the one at 3 is returned.
    pos = static_cast<size_t>(cr - s) + 1;
  }
  return nullptr;
}

// Strict decimal: "0", or optional '-' then [1-9][0-9]*; fits int64.
bool string2ll(const char* s, size_t slen, long long* value) {
  if (slen == 0) {
    return false;
  }
  if (slen == 1 && s[0] == '0') {
    *value = 0;
    return true;
  }
  size_t p = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    p++;
    if (p == slen) {
      return false;
    }
  }
  // Refuses "-0", "007" and "+5", so each number has a single accepted spelling.
  if (s[p] < '1' || s[p] > '9') {
    return false;
  }
  unsigned long long v = 0;
  for (; p < slen; p++) {
    if (s[p] < '0' || s[p] > '9') {
      return false;
    }
    unsigned long long digit = static_cast<unsigned long long>(s[p] - '0');
    // Tested before multiplying, because unsigned overflow would wrap around unnoticed.
    if (v > (ULLONG_MAX - digit) / 10) {
      return false;
    }
    v = v * 10 + digit;
  }
  if (negative) {
    // The negative range reaches one further than the positive one. That last magnitude,
    // 9223372036854775808, does not fit a long long, so it is mapped to LLONG_MIN directly instead
    // of being negated.
    if (v > static_cast<unsigned long long>(LLONG_MAX) + 1ULL) {
      return false;
    }
    *value = (v == static_cast<unsigned long long>(LLONG_MAX) + 1ULL)
                 ? LLONG_MIN
                 : -static_cast<long long>(v);
  } else {
    if (v > static_cast<unsigned long long>(LLONG_MAX)) {
      return false;
    }
    *value = static_cast<long long>(v);
  }
  return true;
}

// Returns the start of the next line and its length, advancing pos past CRLF.
const char* readLine(redisReader* r, size_t* outLen) {
  const char* p = r->buf + r->pos;
  const char* s = seekNewline(p, r->len - r->pos);
  // The position stays put when the line is incomplete, so the same line is scanned again once
  // more bytes arrive.
  if (s == nullptr) {
    return nullptr;
  }
  *outLen = static_cast<size_t>(s - p);
  r->pos += *outLen + 2;
  return p;
}

void moveToNextTask(redisReader* r) {
  // Climbs out of each aggregate whose last child is done. For an array of two integers, the first
  // moves idx from 0 to 1; after the second, idx equals elements - 1, so the loop drops to the
  // root and then to -1, which marks the reply complete.
  while (r->ridx >= 0) {
    if (r->ridx == 0) {
      r->ridx--;
      return;
    }
    redisReadTask* cur = &r->rstack[r->ridx];
    redisReadTask* prv = &r->rstack[r->ridx - 1];
    if (cur->idx == prv->elements - 1) {
      r->ridx--;
    } else {
      // A negative type makes processItem read a new type byte for the sibling.
      cur->type = -1;
      cur->elements = -1;
      cur->idx++;
      return;
    }
  }
}

// Status, error, integer: one line. Returns 0 done, -1 wait or error.
int processLineItem(redisReader* r) {
  redisReadTask* cur = &r->rstack[r->ridx];
  size_t len;
  const char* p = readLine(r, &len);
  if (p == nullptr) {
    return -1;
  }
  void* obj;
  if (cur->type == REDIS_REPLY_INTEGER) {
    long long v;
    if (!string2ll(p, len, &v)) {
      setError(r, kReaderErrProtocol, "Bad integer value");
      return -1;
    }
    // Without a create function, the reply type cast to a pointer serves as the result, so parsing
    // works without building nodes.
    obj = r->fn->createInteger ? r->fn->createInteger(cur, v) : reinterpret_cast<void*>(REDIS_REPLY_INTEGER);
  } else {
    obj = r->fn->createString ? r->fn->createString(cur, p, len) : reinterpret_cast<void*>(static_cast<intptr_t>(cur->type));
  }
  if (obj == nullptr) {
    setOom(r);
    return -1;
  }
  // Only the root is recorded here; nested objects are linked to their parent by the create
  // function.
  if (r->ridx == 0) {
    r->reply = obj;
  }
  moveToNextTask(r);
  return 0;
}

// Consumes nothing after the type byte until the whole string is buffered, so the length line is
// parsed again on each retry. For "$5", CRLF, "hello", CRLF that takes 1 + 2 + 5 + 2 = 10 bytes
// beyond the type byte.
int processBulkItem(redisReader* r) {
  redisReadTask* cur = &r->rstack[r->ridx];
  const char* p = r->buf + r->pos;
  const char* s = seekNewline(p, r->len - r->pos);
  if (s == nullptr) {
    return -1;
  }
  size_t lineLen = static_cast<size_t>(s - p);
  long long len;
  if (!string2ll(p, lineLen, &len)) {
    setError(r, kReaderErrProtocol, "Bad bulk string length");
    return -1;
  }
  // A length of -1 denotes nil; anything below has no meaning.
  if (len < -1) {
    setError(r, kReaderErrProtocol, "Bulk string length out of range");
    return -1;
  }
  void* obj = nullptr;
  bool done = false;
  size_t consumed = lineLen + 2;
  if (len == -1) {
    obj = r->fn->createNil ? r->fn->createNil(cur) : reinterpret_cast<void*>(REDIS_REPLY_NIL);
    done = true;
  } else {
    size_t blen = static_cast<size_t>(len);
    size_t available = r->len - r->pos;
    // The second comparison catches a sum that wrapped around for a huge announced length.
    if (consumed + blen + 2 <= available && consumed + blen + 2 >= consumed) {
      obj = r->fn->createString ? r->fn->createString(cur, s + 2, blen)
                                : reinterpret_cast<void*>(REDIS_REPLY_STRING);
      consumed += blen + 2;
      done = true;
    }
  }
  if (!done) {
    return -1;
  }
  if (obj == nullptr) {
    setOom(r);
    return -1;
  }
  r->pos += consumed;
  if (r->ridx == 0) {
    r->reply = obj;
  }
  moveToNextTask(r);
  return 0;
}

int processAggregateItem(redisReader* r) {
  redisReadTask* cur = &r->rstack[r->ridx];
  // Children would need a stack slot beyond the last one. The test comes before the count is read,
  // so at this depth even an empty aggregate is refused.
  if (r->ridx == kReaderStackSize - 1) {
    setError(r, kReaderErrProtocol, "No support for nested multi bulk replies with depth > 7");
    return -1;
  }
  size_t lineLen;
  const char* p = readLine(r, &lineLen);
  if (p == nullptr) {
    return -1;
  }
  long long count;
  if (!string2ll(p, lineLen, &count)) {
    setError(r, kReaderErrProtocol, "Bad multi-bulk length");
    return -1;
  }
  // The task stores the count as an int32_t, so the limit keeps the later cast from changing it.
  if (count < -1 || count > INT32_MAX) {
    setError(r, kReaderErrProtocol, "Multi-bulk length out of range");
    return -1;
  }
  void* obj;
  if (count == -1) {
    obj = r->fn->createNil ? r->fn->createNil(cur) : reinterpret_cast<void*>(REDIS_REPLY_NIL);
    if (obj == nullptr) {
      setOom(r);
      return -1;
    }
    if (r->ridx == 0) {
      r->reply = obj;
    }
    moveToNextTask(r);
    return 0;
  }
  obj = r->fn->createArray ? r->fn->createArray(cur, static_cast<size_t>(count), cur->type)
                           : reinterpret_cast<void*>(static_cast<intptr_t>(cur->type));
  if (obj == nullptr) {
    setOom(r);
    return -1;
  }
  // moveToNextTask compares against this count to find the last child, and attachToParent reaches
  // the parent node through obj. Both must be set before a child is parsed.
  cur->elements = static_cast<int32_t>(count);
  cur->obj = obj;
  if (r->ridx == 0) {
    r->reply = obj;
  }
  // An empty aggregate is complete at once. Pushing a child task for it would wait for an element
  // that never comes.
  if (count > 0) {
    r->ridx++;
    redisReadTask* next = &r->rstack[r->ridx];
    next->type = -1;
    next->elements = -1;
    next->idx = 0;
    next->obj = nullptr;
    next->parent = cur;
    next->privdata = r->privdata;
  } else {
    moveToNextTask(r);
  }
  return 0;
}

int processItem(redisReader* r) {
  redisReadTask* cur = &r->rstack[r->ridx];
  // A type already set means an earlier call stopped in mid-item; its type byte is consumed and
  // must not be read again.
  if (cur->type < 0) {
    if (r->pos >= r->len) {
      return -1;
    }
    char byte = r->buf[r->pos++];
    switch (byte) {
      case '-': cur->type = REDIS_REPLY_ERROR; break;
      case '+': cur->type = REDIS_REPLY_STATUS; break;
      case ':': cur->type = REDIS_REPLY_INTEGER; break;
      case '$': cur->type = REDIS_REPLY_STRING; break;
      case '*': cur->type = REDIS_REPLY_ARRAY; break;
      case '>': cur->type = REDIS_REPLY_PUSH; break;
      default:
        setProtocolErrorByte(r, byte);
        return -1;
    }
  }
  switch (cur->type) {
    case REDIS_REPLY_ERROR:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_INTEGER:
      return processLineItem(r);
    case REDIS_REPLY_STRING:
      return processBulkItem(r);
    case REDIS_REPLY_ARRAY:
    case REDIS_REPLY_PUSH:
      return processAggregateItem(r);
    default:
      return -1;  // not reached: the type byte was validated above
  }
}

}  // namespace

// Releases a node with everything below it and accepts null. Since elements counts attached
// children only, this also works on a partly received aggregate.
void freeReplyObject(void* reply) {
  auto* r = static_cast<redisReply*>(reply);
  if (r == nullptr) {
    return;
  }
  switch (r->type) {
    case REDIS_REPLY_ARRAY:
    case REDIS_REPLY_PUSH:
      if (r->element != nullptr) {
        for (size_t j = 0; j < r->elements; j++) {
          freeReplyObject(r->element[j]);
        }
        std::free(r->element);
      }
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      std::free(r->str);
      break;
    default:
      break;
  }
  std::free(r);
}

redisReader* redisReaderCreateWithFunctions(redisReplyObjectFunctions* fn) {
  auto* r = static_cast<redisReader*>(std::calloc(1, sizeof(redisReader)));
  if (r == nullptr) {
    return nullptr;
  }
  // The table is referenced, not copied, so it must outlive the reader.
  r->fn = fn;
  r->buf = sdsempty();
  r->maxbuf = kReaderMaxBuf;
  r->ridx = -1;
  if (r->buf == nullptr) {
    std::free(r);
    return nullptr;
  }
  return r;
}

redisReader* redisReaderCreate() { return redisReaderCreateWithFunctions(&defaultFunctions); }

redisReplyObjectFunctions* defaultReplyObjectFunctions() {
  return &defaultFunctions;
}

void redisReaderFree(redisReader* r) {
  if (r == nullptr) {
    return;
  }
  // Covers a reply still under construction; finished replies were already handed to the caller.
  if (r->reply != nullptr && r->fn && r->fn->freeObject) {
    r->fn->freeObject(r->reply);
  }
  sdsfree(r->buf);
  std::free(r);
}

int redisReaderFeed(redisReader* r, const char* buf, size_t len) {
  if (r->err) {
    return kReaderErr;
  }
  if (buf == nullptr || len < 1) {
    return kReaderOk;
  }
  // Release a large buffer once nothing of it is left to read.
  if (r->len == 0 && r->maxbuf != 0 && sdsavail(r->buf) > r->maxbuf) {
    sdsfree(r->buf);
    r->buf = sdsempty();
    r->pos = 0;
    if (r->buf == nullptr) {
      setOom(r);
      return kReaderErr;
    }
  }
  // sdscatlen may move the buffer. The result is held separately so that r->buf is still valid for
  // setOom if the call fails.
  sds newbuf = sdscatlen(r->buf, buf, len);
  if (newbuf == nullptr) {
    setOom(r);
    return kReaderErr;
  }
  r->buf = newbuf;
  r->len = sdslen(r->buf);
  return kReaderOk;
}

// Returns at most one reply, which the caller then owns. kReaderOk with a null reply means more
// bytes are needed, so callers repeat the call after a feed until they see null.
int redisReaderGetReply(redisReader* r, void** reply) {
  if (reply != nullptr) {
    *reply = nullptr;
  }
  if (r->err) {
    return kReaderErr;
  }
  if (r->len == 0) {
    return kReaderOk;
  }
  // An index of -1 means no reply is in progress, so a root task is set up; otherwise the saved
  // stack is resumed.
  if (r->ridx == -1) {
    r->rstack[0].type = -1;
    r->rstack[0].elements = -1;
    r->rstack[0].idx = -1;
    r->rstack[0].obj = nullptr;
    r->rstack[0].parent = nullptr;
    r->rstack[0].privdata = r->privdata;
    r->ridx = 0;
  }
  while (r->ridx >= 0) {
    // Nonzero covers both waiting for data and failure; r->err tells them apart below.
    if (processItem(r) != 0) {
      break;
    }
  }
  if (r->err) {
    return kReaderErr;
  }
  // Drop consumed bytes only in larger steps, so small replies cost no copy.
  if (r->pos >= 1024) {
    // Trimming is possible even in mid-reply, because the tasks hold no pointers into the buffer.
    sdsrange(r->buf, static_cast<ssize_t>(r->pos), -1);
    r->pos = 0;
    r->len = sdslen(r->buf);
  }
  if (r->ridx == -1) {
    if (reply != nullptr) {
      *reply = r->reply;
    } else if (r->reply != nullptr && r->fn && r->fn->freeObject) {
      r->fn->freeObject(r->reply);
    }
    // Ownership has passed on or the reply is freed, so the reader must forget it or it would be
    // freed twice.
    r->reply = nullptr;
  }
  return kReaderOk;
}

}  // namespace tclient
