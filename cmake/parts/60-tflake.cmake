# The shared launcher of test programs (tests/peers/Spawn.hh), the start of
# test servers under a sanitizer runtime (tests/peers/ServerSanitizer.hh) and the
# loopback peers started through it.
if(NOT KIV_BUILD_TESTS OR NOT TARGET xrdmqclient_standin)
  return()
endif()

kiv_gtest(test_peers_launch SERVER
  SOURCES ${CMAKE_SOURCE_DIR}/tests/peers/SpawnTests.cc
    ${CMAKE_SOURCE_DIR}/tests/peers/ServerSanitizerTests.cc
  LIBS xrdmqclient_standin)
target_compile_definitions(test_peers_launch PRIVATE
  KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
  KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
# a real xrootd started with its start-up environment (XrootdStartEnv.hh
# takes the host name from XRootD)
find_path(KIV_TFLAKE_XROOTD_INCLUDE_DIR XrdNet/XrdNetUtils.hh
          PATH_SUFFIXES xrootd REQUIRED)
find_library(KIV_TFLAKE_XRDUTILS XrdUtils REQUIRED)
target_include_directories(test_peers_launch SYSTEM PRIVATE
  ${KIV_TFLAKE_XROOTD_INCLUDE_DIR})
target_link_libraries(test_peers_launch PRIVATE ${KIV_TFLAKE_XRDUTILS})
