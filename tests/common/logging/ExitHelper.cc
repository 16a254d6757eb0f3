// Logs a burst of lines with a slowed-down writer and returns from main at
// once: every line must still appear on standard error.
#include "common/LogBuffer.hh"
#include "common/Logging.hh"

#include <unistd.h>

#include <cstdlib>

namespace {

void SlowWriter()
{
  usleep(200);
}

} // namespace

int main(int argc, char** argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 500;
  kiv::common::gLogging.SetLogPriority(LOG_INFO);
  kiv::common::gLogging.SetUnit("exit-helper");
  kiv::common::gLogging.LB->writer_hook = &SlowWriter;

  for (int i = 0; i < n; ++i) {
    kiv_static_info("msg=\"line\" n=%d", i);
  }

  kiv_static_notice("msg=\"last line\"");
  return 0;
}
