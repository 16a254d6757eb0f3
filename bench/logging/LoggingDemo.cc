// Small demonstration of the logging facility: priority INFO, unit "demo",
// a few lines of each kind, then exit (the last lines are still printed).
#include "common/Logging.hh"

#include <unistd.h>

namespace {

class DemoObject : public kiv::common::LogId {
public:
  DemoObject() { SetLogId("DemoObject"); }

  void Work(int n)
  {
    kiv_info("msg=\"working\" step=%d", n);
    kiv_debug("msg=\"not printed at INFO\" step=%d", n);
  }
};

} // namespace

int main()
{
  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  kiv::common::gLogging.SetUnit("demo");
  kiv_static_info("msg=\"demo starting\" pid=%d", (int)getpid());
  DemoObject obj;

  for (int i = 0; i < 3; ++i) {
    obj.Work(i);
  }

  kiv_static_warning("msg=\"a warning\" code=%d", 42);
  kiv_static_err("msg=\"an error\" path=\"%s\"", "/tmp/demo");
  kiv_static_info("msg=\"demo done\"");
  return 0;
}
