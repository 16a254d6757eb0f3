# Storage-node file metadata: replica record and store interface, path
# handlers and file ids, attribute store. The node object (gOFS, gConfig) and
# the storage service it calls come from kiv_fstnode (59-fsnode links them).
add_library(kiv_fstmd STATIC
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdHelper.cc
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdLayout.cc
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdHandler.cc
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdHandlerResync.cc
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdAttrHandler.cc
  ${CMAKE_SOURCE_DIR}/fst/utils/WalkFSTree.cc
  ${CMAKE_SOURCE_DIR}/fst/utils/FileId.cc
  ${CMAKE_SOURCE_DIR}/fst/utils/FSPathHandler.cc
  ${CMAKE_SOURCE_DIR}/fst/utils/Path.cc
)
target_link_libraries(kiv_fstmd PUBLIC kiv_proto kivcommon_standin
  kiv_checksum kiv_fstio kivfstio_standin kiv_logging Threads::Threads)

kiv_gtest(fstmd_filemd_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/FmdHelperTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/FmdHandlerRulesTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/FmdAttrHandlerTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/FmdDiskResyncTests.cc
  LIBS kiv_fstmd)

kiv_gtest(fstmd_utils_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/utils/PathHandlerTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/utils/PathTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/utils/WriterClaimsTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/utils/ServiceThreadTests.cc
  LIBS kiv_fstmd)

kiv_gtest(fstmd_layout_cross_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/filemd/FmdLayoutCrossTests.cc
  LIBS kiv_fstmd kiv_checksum)

# Resynchronisation against the manager and the key-value store: its sources
# belong to kiv_fstmd (the store base class calls them).
include(${CMAKE_SOURCE_DIR}/cmake/parts/33-resync.cmake)
