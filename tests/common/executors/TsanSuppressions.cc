// ThreadSanitizer suppressions for the test programs of the executors.
//
// An exception travelling between threads inside a std::exception_ptr (the
// result of a std::future or of a Try) is freed by whichever thread drops
// the last reference. The reference count lives in the C++ runtime library,
// which is not instrumented, so the sanitizer cannot see the ordering it
// provides and reports the free as a race with the earlier reads on the
// other thread. Only these runtime frames are suppressed.
extern "C" const char* __tsan_default_suppressions()
{
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:std::runtime_error::~runtime_error\n"
         "race:std::logic_error::~logic_error\n"
         "race:__cxa_free_exception\n";
}
