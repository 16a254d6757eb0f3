# Sealed capabilities (in the common-library stand-in), the capability tool,
# manager calls, replica removal and deletions of the storage node.

# kiv-capability: seals capabilities with a node key, for scripts and tests
add_executable(kiv-capability
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/tools/CapabilityTool.cc)
target_link_libraries(kiv-capability PRIVATE kivcommon_standin)

kiv_gtest(capability_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/standin/kivcommon/CapabilityTests.cc
  LIBS kivcommon_standin)
if(TARGET capability_tests)
  target_compile_definitions(capability_tests PRIVATE
    KIV_CAPABILITY_TOOL="$<TARGET_FILE:kiv-capability>")
  add_dependencies(capability_tests kiv-capability)
endif()

target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsCallManager.cc)

# Manager calls against the scripted manager (a real xrootd with the test
# plug-in, built by the resync part)
if(KIV_BUILD_TESTS AND TARGET kivmgmpeer)
  kiv_gtest(mgrcalls_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/CallManagerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(mgrcalls_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(mgrcalls_tests kivmgmpeer)
endif()

# Replica removal and deletions
add_library(kiv_deletionsproto STATIC ${CMAKE_SOURCE_DIR}/proto/Deletions.proto)
protobuf_generate(TARGET kiv_deletionsproto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
target_include_directories(kiv_deletionsproto PUBLIC ${CMAKE_BINARY_DIR})
target_link_libraries(kiv_deletionsproto PUBLIC protobuf::libprotobuf)

target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/Deletion.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsRemove.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Deletions.cc)
# file ids, path normalisation and the record store interface; the I/O
# object factory for remote data paths
target_link_libraries(kiv_fstnode PUBLIC kiv_deletionsproto kiv_fstmd kiv_fstio)

if(KIV_BUILD_TESTS AND TARGET kivmgmpeer)
  kiv_gtest(removal_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/RemovalTests.cc
    LIBS kiv_fstnode kiv_fmddb)
  target_compile_definitions(removal_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(removal_tests kivmgmpeer)
endif()

# Client removes through a real xrootd with the node plug-in
if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  kiv_gtest(removal_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/RemoveServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(removal_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
  add_dependencies(removal_server_tests kivfst)
endif()
