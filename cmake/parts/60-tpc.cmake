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

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # Two real xrootd processes with the node plug-in copying between them
  kiv_gtest(tpc_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/TpcServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(tpc_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(tpc_server_tests kivfst kivmgmpeer)
endif()
