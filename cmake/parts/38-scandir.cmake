# File-system scanner (ScanDir: disk pass, namespace pass, one-file check),
# with what it needs around it: the request rate limiter of the common
# library, a minimal disk load source (Load) and a minimal manager command
# client (GlobalOptions, ICmdHelper, FsHelper).

# Request rate limiter (common library service)
add_library(kiv_ratelimit STATIC
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/RequestRateLimit.cc
)
target_link_libraries(kiv_ratelimit PUBLIC kivcommon_standin kiv_logging Threads::Threads)

# Minimal manager command client ("fs dropghosts" only, no transport)
add_library(kiv_fscmd STATIC
  ${CMAKE_SOURCE_DIR}/console/commands/ICmdHelper.cc
  ${CMAKE_SOURCE_DIR}/console/commands/FsHelper.cc
)

# Minimal disk load source
add_library(kiv_fstload STATIC
  ${CMAKE_SOURCE_DIR}/fst/Load.cc
)

add_library(kiv_scandir STATIC
  ${CMAKE_SOURCE_DIR}/fst/ScanDir.cc
  ${CMAKE_SOURCE_DIR}/fst/ScanDirNs.cc
  ${CMAKE_SOURCE_DIR}/fst/ScanDirServices.cc
)
target_link_libraries(kiv_scandir PUBLIC kiv_fstmd kiv_checksum kiv_ratelimit
  kiv_fscmd kiv_fstload kiv_logging Threads::Threads)

kiv_gtest(kiv_scandir_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/RateLimitTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirConfigTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirRescanTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirCheckFileTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirNsTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/FsHelperTests.cc
  LIBS kiv_scandir)
