# Storage-node monitors that stand alone: disk-health monitor, scrubber
# probe, file-system statistics and fullness verdicts, supervisor, trim and
# /var decisions. The load monitor library (kiv_fstload) is defined with the
# scanner in 38-scandir. Needs the parts 10-logging, 20-kivcommon and 38-scandir.

add_library(kiv_fstmonitors STATIC
  ${CMAKE_SOURCE_DIR}/fst/Health.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Scrubber.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/FsStatistics.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Watchdogs.cc
)
target_link_libraries(kiv_fstmonitors PUBLIC kiv_fstload kiv_logging kiv_spawnenv
  Threads::Threads)

kiv_gtest(kiv_monitors_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/LoadMonitorTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/HealthMonitorTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/ScrubberTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/FsStatisticsTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/WatchdogTests.cc
  LIBS kiv_fstmonitors kivcommon_standin)
if(TARGET kiv_monitors_tests)
  target_compile_definitions(kiv_monitors_tests PRIVATE
    KIV_MONITOR_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/monitor-scratch")
endif()
