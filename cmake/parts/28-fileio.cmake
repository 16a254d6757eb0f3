# Replica I/O objects of the storage node (fst/io): the local I/O of an open
# replica (LocalIo), the node's I/O object factory (FileIoPlugin) and the
# factory of the metadata and scanning code (FileIoPluginHelper).
add_library(kiv_fstio STATIC
  fst/io/LocalIo.cc
  fst/io/FileIoPlugin.cc
  fst/io/FileIoPluginHelper.cc
)
target_link_libraries(kiv_fstio PUBLIC kivfstio_standin kiv_logging)

if(KIV_BUILD_TESTS)
  # Local I/O tests run in a directory under the build tree (ext4 with user
  # attributes; tmpfs would not do). The remote I/O tests start a real xrootd
  # server on a free loopback port (test helper of the followers' tests).
  kiv_gtest(kiv_fstio_tests
    SOURCES tests/fst/io/LocalIoTests.cc
            tests/fst/io/FileIoPluginTests.cc
            tests/fst/io/XrdIoTests.cc
    LIBS kiv_fstio kiv_sync_testutil)
  target_compile_definitions(kiv_fstio_tests PRIVATE
    KIV_FSTIO_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/fstio")
endif()
