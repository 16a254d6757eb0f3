# Start-up environment of the test servers (tests/peers/XrootdStartEnv.hh):
# the environment recorder that the tests preload into xrootd, and the
# tests that check the launchers' start-up environment against real servers.
if(NOT KIV_BUILD_TESTS OR NOT KIV_SERVER_PLUGINS OR NOT TARGET kiv_fstnode)
  return()
endif()

# Loaded into the server before its plug-ins: never instrumented, so that it
# needs no sanitizer runtime of its own
add_library(kiv_envwatch_shim MODULE
  ${CMAKE_SOURCE_DIR}/tests/peers/EnvWatchShim.cc)
target_link_libraries(kiv_envwatch_shim PRIVATE ${CMAKE_DL_LIBS})
if(KIV_SANITIZE)
  target_compile_options(kiv_envwatch_shim PRIVATE -fno-sanitize=all)
  target_link_options(kiv_envwatch_shim PRIVATE -fno-sanitize=all)
endif()

kiv_gtest(xrootd_start_env_tests SERVER
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/StartEnvTests.cc
  LIBS kiv_fstnode)
target_compile_definitions(xrootd_start_env_tests PRIVATE
  KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
  KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
  KIV_ENVWATCH_SHIM="$<TARGET_FILE:kiv_envwatch_shim>")
add_dependencies(xrootd_start_env_tests kivfst kiv_envwatch_shim)

if(TARGET kivmgmpeer)
  target_compile_definitions(xrootd_start_env_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(xrootd_start_env_tests kivmgmpeer)
endif()

if(TARGET kiv_fake_vyl)
  target_compile_definitions(xrootd_start_env_tests PRIVATE
    KIV_FAKE_VYL_PATH="$<TARGET_FILE:kiv_fake_vyl>")
  add_dependencies(xrootd_start_env_tests kiv_fake_vyl)
endif()
