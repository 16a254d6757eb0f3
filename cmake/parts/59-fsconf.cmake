# Node and file-system configuration keys, the communicators and the
# file-system registration of the storage node (part of kiv_fstnode).
target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/storage/ConfigKeys.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Communicator.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Registration.cc
)

kiv_gtest(fsconf_unit_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/storage/ConfigKeysTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/storage/RegistrationTests.cc
  LIBS kiv_fstnode)
if(TARGET fsconf_unit_tests)
  target_compile_definitions(fsconf_unit_tests PRIVATE
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py")
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  kiv_gtest(fsconf_server_tests SERVER
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/fst/storage/NodeConfigKeysServerTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/storage/NodeTdrServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(fsconf_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py")
  add_dependencies(fsconf_server_tests kivfst)
endif()

# Node services through a real node with its manager and the key-value
# peer: the scanner's namespace pass with the deletion queue and reports,
# and the fullness verdicts on the key-value messaging realm.
if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  kiv_gtest(fsservices_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/storage/NodeServicesServerTests.cc
    LIBS kiv_fstnode)
  target_include_directories(fsservices_server_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(fsservices_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(fsservices_server_tests kivfst kivmgmpeer)
endif()
