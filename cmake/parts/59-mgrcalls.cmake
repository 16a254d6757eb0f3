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
  kiv_gtest(mgrcalls_tests
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/node/CallManagerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(mgrcalls_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(mgrcalls_tests kivmgmpeer)
endif()
