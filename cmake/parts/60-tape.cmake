# Tape archiving at close: the file object's queueing step (notification to
# the tape-archive service, archive-failed event), the entity tag of the
# common library, and their tests (in process, and through a real node with
# the scripted manager and the scripted tape-archive service).
target_sources(kivcommon_standin PRIVATE
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/Etag.cc)
target_link_libraries(kivcommon_standin PUBLIC kiv_proto)

target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileArchive.cc)
target_link_libraries(kiv_fstnode PUBLIC kiv_archive)

kiv_gtest(tape_unit_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/tape/EtagAndAttributesTests.cc
  LIBS kivcommon_standin)

kiv_gtest(tape_close_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/tape/ArchiveCloseTests.cc
  LIBS kiv_fstnode)
if(KIV_BUILD_TESTS)
  target_compile_definitions(tape_close_tests PRIVATE
    KIV_TAPE_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/tape")
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # A real xrootd with the node plug-in, the test broker, the scripted
  # manager and the scripted tape-archive service
  kiv_gtest(tape_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/tape/TapeServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(tape_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so"
    KIV_FAKE_VYL_PATH="$<TARGET_FILE:kiv_fake_vyl>")
  add_dependencies(tape_server_tests kivfst kivmgmpeer kiv_fake_vyl)
endif()
