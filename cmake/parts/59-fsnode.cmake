# The node's file systems: the shared file-system record of the common
# library (stand-in), the node's FileSystem object, the storage service's
# file-system lookups, consistency publication, boot and labels.
#
# The record stores and the scanner call back into the node object (gOFS)
# and the storage service, and the node holds the record stores and a scanner
# per file system: kiv_fstmd and kiv_fstnode depend on each other. Both are
# static libraries, which CMake links as one group.
add_library(kivcommon_fs_standin STATIC
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/FileSystem.cc
)
target_link_libraries(kivcommon_fs_standin PUBLIC xrdmqclient_standin
  kivcommon_standin)

target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/storage/FileSystem.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/StorageFs.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Boot.cc
)
target_link_libraries(kiv_fstnode PUBLIC kivcommon_fs_standin kiv_scandir
  kiv_fmddb kiv_fmdconverter kiv_fstio kiv_fstmd)
target_link_libraries(kiv_fstmd PUBLIC kiv_fstnode)

kiv_gtest(fsnode_fs_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/storage/FileSystemTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/storage/BootTests.cc
  LIBS kiv_fstnode)
if(TARGET fsnode_fs_tests)
  # Scratch roots on the build tree's disk (ext4: O_DIRECT, user attributes)
  target_compile_definitions(fsnode_fs_tests PRIVATE
    KIV_FSNODE_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/fsnode")
endif()

if(TARGET fst-metadata-tool)
  kiv_gtest(fsnode_tool_tests
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/storage/ToolStopTests.cc
    LIBS kiv_logging)
  if(TARGET fsnode_tool_tests)
    target_compile_definitions(fsnode_tool_tests PRIVATE
      KIV_FST_METADATA_TOOL="$<TARGET_FILE:fst-metadata-tool>"
      KIV_FSNODE_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/fsnode")
    add_dependencies(fsnode_tool_tests fst-metadata-tool)
  endif()
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  # Tests on a real xrootd loading the node plug-in
  kiv_gtest(fsnode_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/storage/NodeFsServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(fsnode_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
  add_dependencies(fsnode_server_tests kivfst)
endif()

kiv_gtest(fsnode_boot_resync_tests SERVER
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/storage/BootResyncTests.cc
  LIBS kiv_fstnode)
if(TARGET fsnode_boot_resync_tests)
  target_compile_definitions(fsnode_boot_resync_tests PRIVATE
    KIV_FAKE_MGM_BIN="${CMAKE_SOURCE_DIR}/tests/peers/mgm/bin"
    KIV_FSNODE_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/fsnode")
endif()
