// ThreadSanitizer suppressions for the resynchronisation tests: reports that
// lie wholly inside the XRootD client libraries, which are not instrumented
// (the sanitizer cannot see their own ordering of buffers and pollers).
extern "C" const char* __tsan_default_suppressions()
{
  return
    // client reader frees a message buffer its handler copied from
    "race:XrdCl::AsyncMsgReader::Read\n"
    // poller shutdown at process exit locks a mutex of a static object
    "mutex:XrdSys::IOEvents::\n";
}
