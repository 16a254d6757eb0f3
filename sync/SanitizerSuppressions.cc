// ThreadSanitizer suppressions of the followers, linked into them only in a
// thread-sanitizer build.
//
// The XRootD client library is not instrumented. The reports below lie
// wholly inside it: its socket reader frees a message buffer that a worker
// parsed before; the hand-over goes through the library's own queue, whose
// ordering the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions()
{
  return
    // client socket reader frees a buffer parsed earlier by a client worker
    "race:XrdCl::AsyncMsgReader::Read\n";
}
