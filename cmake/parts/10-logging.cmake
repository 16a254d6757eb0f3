# Logging facility: log identities, the process-wide logger, its buffer pool
# and writer thread.
pkg_check_modules(KIV_UUID REQUIRED IMPORTED_TARGET uuid)
find_path(KIV_XROOTD_INCLUDE_DIR XrdSec/XrdSecEntity.hh PATH_SUFFIXES xrootd REQUIRED)

add_library(kiv_logging STATIC
  common/LogId.cc
  common/Logging.cc
  common/LineFormat.cc
  common/LogBuffer.cc
  common/SecretMask.cc
)
target_include_directories(kiv_logging PRIVATE ${KIV_XROOTD_INCLUDE_DIR})
target_link_libraries(kiv_logging PUBLIC PkgConfig::KIV_UUID Threads::Threads)

add_executable(kiv-logging-demo bench/logging/LoggingDemo.cc)
target_link_libraries(kiv-logging-demo PRIVATE kiv_logging)

# Tests
if(KIV_BUILD_TESTS)
  find_library(KIV_XRDUTILS_LIB XrdUtils REQUIRED)
  add_executable(kiv-logging-exit-helper tests/common/logging/ExitHelper.cc)
  target_link_libraries(kiv-logging-exit-helper PRIVATE kiv_logging)
  add_executable(kiv-logging-late-writer-helper tests/common/logging/LateWriterHelper.cc)
  target_link_libraries(kiv-logging-late-writer-helper PRIVATE kiv_logging)

  kiv_gtest(kiv_logging_tests
    SOURCES tests/common/logging/LoggingTest.cc
            tests/common/logging/LogIdTest.cc
            tests/common/logging/LogBufferTest.cc
            tests/common/logging/LogRingTest.cc
            tests/common/logging/LogRingStoreTest.cc
            tests/common/logging/LineFormatTest.cc
            tests/common/logging/SecretMaskTest.cc
    LIBS kiv_logging ${KIV_XRDUTILS_LIB})
  target_include_directories(kiv_logging_tests PRIVATE ${KIV_XROOTD_INCLUDE_DIR})
  target_compile_definitions(kiv_logging_tests PRIVATE
    KIV_LOGGING_EXIT_HELPER="$<TARGET_FILE:kiv-logging-exit-helper>"
    KIV_LOGGING_LATE_WRITER_HELPER="$<TARGET_FILE:kiv-logging-late-writer-helper>")
  add_dependencies(kiv_logging_tests kiv-logging-exit-helper kiv-logging-late-writer-helper)

  # Its own program: it replaces the global allocation functions to count
  kiv_gtest(kiv_logging_alloc_tests
    SOURCES tests/common/logging/LogAllocTest.cc
    LIBS kiv_logging)
  target_include_directories(kiv_logging_alloc_tests PRIVATE ${KIV_XROOTD_INCLUDE_DIR})
endif()

# Benchmark (built, not run by ctest)
kiv_bench(kiv_logging_bench SOURCES bench/logging/LoggingBench.cc LIBS kiv_logging)
