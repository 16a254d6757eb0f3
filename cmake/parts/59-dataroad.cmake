# The data road of the storage node: the per-open file object (open, data
# operations, local I/O and accounting, checksum verification, close and
# commit, report line) and the layouts it does its I/O through.
add_library(kiv_dataroad STATIC
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFile.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileOpen.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileData.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileClose.cc
  ${CMAKE_SOURCE_DIR}/fst/layout/Layout.cc
)
# The node object comes first: its settings and node object are the ones the
# record stores see.
target_link_libraries(kiv_dataroad PUBLIC kiv_fstnode kiv_fstopen kiv_fstio
  kiv_checksum kiv_fstmd)
if(KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_dataroad PRIVATE -fno-sanitize=vptr)
endif()

kiv_gtest(dataroad_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/FileObjectTests.cc
  LIBS kiv_dataroad)
if(KIV_BUILD_TESTS)
  target_compile_definitions(dataroad_tests PRIVATE
    KIV_DATAROAD_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/dataroad")
endif()
