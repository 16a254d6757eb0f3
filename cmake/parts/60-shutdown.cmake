# Node stop under load: a helper carrying the node library receives the stop
# signal on a thread that holds the logging lock or allocates memory; the
# test checks that the stop sequence still runs to its end.
if(KIV_BUILD_TESTS)
  add_executable(kiv-node-stop-helper
    ${CMAKE_SOURCE_DIR}/tests/fst/node/StopHelper.cc)
  target_link_libraries(kiv-node-stop-helper PRIVATE kiv_fstnode)
  kiv_gtest(fstnode_stop_tests
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/StopUnderLoadTests.cc
    LIBS)
  target_compile_definitions(fstnode_stop_tests PRIVATE
    KIV_STOP_HELPER="$<TARGET_FILE:kiv-node-stop-helper>")
  add_dependencies(fstnode_stop_tests kiv-node-stop-helper)
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  # The stop of a real xrootd loading the node plug-in with a booted file
  # system
  kiv_gtest(fstnode_stop_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/NodeStopServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(fstnode_stop_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
  add_dependencies(fstnode_stop_server_tests kivfst)
endif()
