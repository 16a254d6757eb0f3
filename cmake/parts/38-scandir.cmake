# File-system scanner (ScanDir: disk pass, namespace pass, one-file check),
# with what it needs around it: the request rate limiter of the common
# library, the load monitor (Load) and the manager command client
# (GlobalOptions, ICmdHelper, FsHelper of 37-console). Needs the parts 10-logging,
# 20-kivcommon, 22-proto, 25-fstio, 26-checksum, 30-fstmd, 35-executors and
# 40-tclient.

# Request rate limiter (common library service)
add_library(kiv_ratelimit STATIC
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/RequestRateLimit.cc
)
target_link_libraries(kiv_ratelimit PUBLIC kivcommon_standin kiv_logging Threads::Threads)

# Manager command client (library kiv_fscmd)
include(${CMAKE_SOURCE_DIR}/cmake/parts/37-console.cmake)

# Load monitor of the storage node (used by the scanner)
add_library(kiv_fstload STATIC
  ${CMAKE_SOURCE_DIR}/fst/Load.cc
)
target_link_libraries(kiv_fstload PUBLIC Threads::Threads)

add_library(kiv_scandir STATIC
  ${CMAKE_SOURCE_DIR}/fst/ScanDir.cc
  ${CMAKE_SOURCE_DIR}/fst/ScanDirNs.cc
  ${CMAKE_SOURCE_DIR}/fst/ScanDirServices.cc
)
# tclient (cmake/parts/40-tclient.cmake) is linked by name: it is defined
# after this fragment.
target_link_libraries(kiv_scandir PUBLIC kiv_fstmd kiv_checksum kiv_ratelimit
  kiv_fscmd kiv_fstload tclient kiv_logging Threads::Threads)

kiv_gtest(kiv_scandir_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/RateLimitTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirConfigTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirRescanTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirCheckFileTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirNsTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/ScanDirKvTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/scandir/LoadTests.cc
  LIBS kiv_scandir)
if(TARGET kiv_scandir_tests)
  # The loopback redis-server helper of the client tests, and the scripted
  # key-value peer for the namespace record fetches.
  target_compile_definitions(kiv_scandir_tests PRIVATE
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py")
endif()
