# File and directory followers: file-follower appends the new bytes of a
# growing local file to a remote file, dir-follower re-sends the changed
# files of a local directory; both through the XRootD client.
find_package(XRootD REQUIRED)

add_library(kiv_sync STATIC
  sync/FollowerCommon.cc
  sync/ForwardFile.cc
)
target_include_directories(kiv_sync SYSTEM PUBLIC ${XROOTD_INCLUDE_DIRS})
target_link_libraries(kiv_sync PUBLIC kiv_logging ${XROOTD_CLIENT_LIBRARIES}
  ${XROOTD_UTILS_LIBRARIES} Threads::Threads)

add_executable(file-follower sync/FileFollower.cc)
target_link_libraries(file-follower PRIVATE kiv_sync)

add_executable(dir-follower sync/DirFollower.cc)
target_link_libraries(dir-follower PRIVATE kiv_sync)

if(KIV_SANITIZE STREQUAL "thread")
  target_sources(file-follower PRIVATE sync/SanitizerSuppressions.cc)
  target_sources(dir-follower PRIVATE sync/SanitizerSuppressions.cc)
endif()

# Tests. The program tests start the followers (and a real xrootd server on
# a free loopback port with a private directory per test), so every test can
# run in parallel with any other.
if(KIV_BUILD_TESTS)
  find_program(KIV_XROOTD_BIN xrootd REQUIRED)

  add_library(kiv_sync_testutil STATIC tests/sync/SyncTestUtil.cc)
  # Preloaded into the followers to make a source look larger than it is
  # (a source that shrank after its size was taken).
  add_library(kiv_sync_shrink_shim MODULE tests/sync/ShrinkShim.cc)
  target_link_libraries(kiv_sync_shrink_shim PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(kiv_sync_testutil PRIVATE KIV_XROOTD_BIN="${KIV_XROOTD_BIN}")
  # the server's start-up environment takes the host name from XRootD
  target_include_directories(kiv_sync_testutil SYSTEM PRIVATE ${XROOTD_INCLUDE_DIRS})
  target_link_libraries(kiv_sync_testutil PUBLIC ${XROOTD_UTILS_LIBRARIES})

  kiv_gtest(kiv_sync_tests
    SOURCES tests/sync/FollowerCommonTest.cc
            tests/sync/FollowerUsageTest.cc
    LIBS kiv_sync kiv_sync_testutil)
  target_compile_definitions(kiv_sync_tests PRIVATE
    KIV_FILE_FOLLOWER_BIN="$<TARGET_FILE:file-follower>"
    KIV_DIR_FOLLOWER_BIN="$<TARGET_FILE:dir-follower>")
  add_dependencies(kiv_sync_tests file-follower dir-follower)

  add_executable(kiv_sync_server_tests
    tests/sync/FileFollowerTest.cc
    tests/sync/DirFollowerTest.cc)
  target_link_libraries(kiv_sync_server_tests PRIVATE kiv_sync_testutil
    GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(kiv_sync_server_tests PRIVATE
    KIV_FILE_FOLLOWER_BIN="$<TARGET_FILE:file-follower>"
    KIV_DIR_FOLLOWER_BIN="$<TARGET_FILE:dir-follower>"
    KIV_SHRINK_SHIM="$<TARGET_FILE:kiv_sync_shrink_shim>")
  add_dependencies(kiv_sync_server_tests file-follower dir-follower kiv_sync_shrink_shim)
  math(EXPR sync_timeout "120 * ${KIV_TEST_TIME_FACTOR}")
  gtest_discover_tests(kiv_sync_server_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${sync_timeout} LABELS xrootd)
endif()
