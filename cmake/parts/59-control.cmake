# The node's control area: control queries and the node commands, the
# verification requests and thread, the manager syncer, the orphan clean-up
# and the consistency sets. Built into the node library (58-fstnode).
if(NOT TARGET kiv_fstnode)
  return()
endif()

target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/node/ControlHelpers.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsFsctl.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsCommands.cc
  ${CMAKE_SOURCE_DIR}/fst/Verify.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/ControlFs.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Orphans.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Verify.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/MgmSyncer.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Remover.cc
)
# records (the written-files queue, the record texts) and file ids
target_link_libraries(kiv_fstnode PUBLIC kiv_fstmd)

kiv_gtest(control_unit_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/control/ControlUnitTests.cc
  LIBS kiv_fstnode kiv_fmddb)
if(TARGET control_unit_tests)
  target_include_directories(control_unit_tests PRIVATE ${CMAKE_SOURCE_DIR})
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  # Under the address runtime these tests' sss-authenticated XRootD client
  # loads OpenSSL's legacy provider once and keeps it for the process's life;
  # the default (frame-pointer) unwinder stops inside OpenSSL, so the leak
  # suppression that names the loader (scripts/sanitize/lsan.supp) needs the
  # full unwinder at allocation time, for these programs only (it is slow).
  set(_control_test_props "")
  if(KIV_SANITIZE STREQUAL "address")
    set(_control_test_props TEST_PROPERTIES ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  kiv_gtest(control_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/control/ControlServerTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/control/ControlBrokerTests.cc
    LIBS kiv_fstnode
    ${_control_test_props})
  target_include_directories(control_server_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(control_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
  add_dependencies(control_server_tests kivfst)

  if(TARGET kivmgmpeer)
    target_compile_definitions(control_server_tests PRIVATE
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
    add_dependencies(control_server_tests kivmgmpeer)
  endif()
endif()

# against the scripted manager (built by the resync part)
if(KIV_BUILD_TESTS AND TARGET kivmgmpeer)
  kiv_gtest(control_mgm_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/control/ControlManagerTests.cc
    LIBS kiv_fstnode kiv_fmddb kiv_deletionsproto)
  target_include_directories(control_mgm_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(control_mgm_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(control_mgm_tests kivmgmpeer)
endif()
