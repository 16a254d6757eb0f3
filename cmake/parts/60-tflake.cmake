# The shared launcher of test programs (tests/peers/Spawn.hh) and the
# loopback peers started through it.
if(NOT KIV_BUILD_TESTS OR NOT TARGET xrdmqclient_standin)
  return()
endif()

kiv_gtest(test_peers_launch
  SOURCES ${CMAKE_SOURCE_DIR}/tests/peers/SpawnTests.cc
  LIBS xrdmqclient_standin)
target_compile_definitions(test_peers_launch PRIVATE
  KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
  KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
