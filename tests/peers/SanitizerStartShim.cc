// Preloaded right after the sanitizer runtime into a test server of a
// sanitizer build (tests/peers/ServerSanitizer.hh); never instrumented.
//
// Why: a preloaded runtime is initialised by the first memory allocation of
// the process, and in the packaged xrootd that allocation comes from the
// constructor of libgpg-error, inside bindtextdomain, which holds the C
// library's message-catalogue lock for writing. During its initialisation
// the runtime looks up the optional demangler hook "swift_demangle" and
// clears the failed lookup's message with dlerror(), which translates the
// message under the same lock: the lock's state breaks, and the next
// bindtextdomain (libgnutls's constructor, loaded with the node plug-in)
// waits for ever. With the hook defined here the lookup succeeds, no
// message is made, and the lock is left alone.
//
// The hook demangles nothing: a null result makes the runtime fall back to
// its own demangling.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) char* swift_demangle(
  const char* mangled, size_t mangledLength, char* out, size_t* outLength,
  uint32_t flags)
{
  (void) mangled;
  (void) mangledLength;
  (void) out;
  (void) outLength;
  (void) flags;
  return nullptr;
}
