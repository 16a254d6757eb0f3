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
