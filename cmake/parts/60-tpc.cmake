# Copies between two storage nodes: the copy keys of an open, the
# destination's sync and pull thread.
target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileTpc.cc
)

kiv_gtest(tpc_file_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/TpcFileObjectTests.cc
  LIBS kiv_fstnode)
if(KIV_BUILD_TESTS)
  target_compile_definitions(tpc_file_tests PRIVATE
    KIV_DATAROAD_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/dataroad")
endif()
