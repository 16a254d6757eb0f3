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
# a program that forks while its threads allocate, run under the sanitizer
# runtime and the start shim as the test servers are; never instrumented
# itself, like the packaged xrootd
if(KIV_SANITIZER_RUNTIME AND TARGET kivsanstart)
  add_executable(kiv_fork_under_load ${CMAKE_SOURCE_DIR}/tests/peers/ForkUnderLoad.cc)
  set_target_properties(kiv_fork_under_load PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/peers)
  target_compile_options(kiv_fork_under_load PRIVATE -fno-sanitize=all)
  target_link_options(kiv_fork_under_load PRIVATE -fno-sanitize=all)
  target_link_libraries(kiv_fork_under_load PRIVATE Threads::Threads)
  target_compile_definitions(test_peers_launch PRIVATE
    KIV_FORK_UNDER_LOAD="$<TARGET_FILE:kiv_fork_under_load>")
  add_dependencies(test_peers_launch kiv_fork_under_load)
endif()
