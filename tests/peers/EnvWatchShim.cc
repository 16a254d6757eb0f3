// Preloaded into a test server (LD_PRELOAD) to record what the server does
// with its own environment: every putenv/setenv, whether it added the name
// ("add"), replaced the value with the same one ("same") or with another one
// ("change"), and the first getenv of each name ("read"), in call order.
// One line per event, appended to the file named by KIV_ENVWATCH_LOG:
//   <pid> <event> <name>[=<value>]
// The file is opened once at load time (the server may drop its privileges
// later). Calls made inside the C library itself are not seen.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int gLog = -1;
using PutenvFn = int (*)(char*);
using SetenvFn = int (*)(const char*, const char*, int);
PutenvFn gPutenv = nullptr;
SetenvFn gSetenv = nullptr;

// Names already read once (first reads only); a small spin-locked table
constexpr int kMaxNames = 1024;
constexpr size_t kMaxNameLen = 64;
char gRead[kMaxNames][kMaxNameLen];
int gReadCount = 0;
std::atomic_flag gReadLock = ATOMIC_FLAG_INIT;

//! The value of name (len bytes) in environ, nullptr when absent
const char* Lookup(const char* name, size_t len)
{
  if (!environ) {
    return nullptr;
  }

  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
      return *e + len + 1;
    }
  }

  return nullptr;
}

void Record(const char* event, const char* name, size_t len,
            const char* value)
{
  if (gLog < 0) {
    return;
  }

  char line[4096];
  int n = value ?
          snprintf(line, sizeof(line), "%d %s %.*s=%s\n", (int) getpid(),
                   event, (int) len, name, value) :
          snprintf(line, sizeof(line), "%d %s %.*s\n", (int) getpid(), event,
                   (int) len, name);

  if (n > 0) {
    if (n >= (int) sizeof(line)) {
      n = sizeof(line) - 1;
      line[n - 1] = '\n';
    }

    // one write per line: O_APPEND keeps lines of all threads whole
    ssize_t w = write(gLog, line, n);
    (void) w;
  }
}

//! Record a put of name=value before it happens
void BeforePut(const char* name, size_t len, const char* value)
{
  const char* old = Lookup(name, len);
  Record(!old ? "add" : strcmp(old, value) == 0 ? "same" : "change", name,
         len, value);
}

__attribute__((constructor)) void Open()
{
  gPutenv = (PutenvFn) dlsym(RTLD_NEXT, "putenv");
  gSetenv = (SetenvFn) dlsym(RTLD_NEXT, "setenv");
  const char* path = Lookup("KIV_ENVWATCH_LOG", 16);

  if (path && *path) {
    gLog = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
}

} // namespace

extern "C" {

char* getenv(const char* name)
{
  const size_t len = strlen(name);
  const char* value = Lookup(name, len);

  if (gLog >= 0 && len < kMaxNameLen) {
    bool first = true;

    while (gReadLock.test_and_set(std::memory_order_acquire)) {
    }

    for (int i = 0; i < gReadCount && first; ++i) {
      first = strcmp(gRead[i], name) != 0;
    }

    if (first && gReadCount < kMaxNames) {
      memcpy(gRead[gReadCount++], name, len + 1);
    }

    gReadLock.clear(std::memory_order_release);

    if (first) {
      Record("read", name, len, nullptr);
    }
  }

  return const_cast<char*>(value);
}

int putenv(char* string)
{
  if (!gPutenv) {
    gPutenv = (PutenvFn) dlsym(RTLD_NEXT, "putenv");
  }

  if (const char* eq = strchr(string, '=')) {
    BeforePut(string, eq - string, eq + 1);
  }

  return gPutenv(string);
}

int setenv(const char* name, const char* value, int overwrite)
{
  if (!gSetenv) {
    gSetenv = (SetenvFn) dlsym(RTLD_NEXT, "setenv");
  }

  const size_t len = strlen(name);

  if (overwrite || !Lookup(name, len)) {
    BeforePut(name, len, value);
  }

  return gSetenv(name, value, overwrite);
}

} // extern "C"
