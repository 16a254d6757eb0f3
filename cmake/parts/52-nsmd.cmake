# Change-log namespace records (files, directories) and the two change-log
# metadata services
find_path(KIV_NSMD_HOPSCOTCH_INCLUDE tsl/hopscotch_map.h REQUIRED)

add_library(kiv_nsmd STATIC
  namespace/ns_in_memory/FileMD.cc
  namespace/ns_in_memory/ContainerMD.cc
  namespace/ns_in_memory/ChangeLogContainerMDSvc.cc
  namespace/ns_in_memory/ChangeLogFileMDSvc.cc
)
target_include_directories(kiv_nsmd PUBLIC ${KIV_NSMD_HOPSCOTCH_INCLUDE})
target_link_libraries(kiv_nsmd PUBLIC kiv_changelog kiv_shell Threads::Threads)

kiv_gtest(test_nsmd
  SOURCES
    tests/namespace/ChangeLogTestUtils.cc
    tests/namespace/nsmd/NsmdTestUtils.cc
    tests/namespace/nsmd/FileMDTest.cc
    tests/namespace/nsmd/ContainerMDTest.cc
    tests/namespace/nsmd/ContainerMDSvcTest.cc
    tests/namespace/nsmd/FileMDSvcTest.cc
  LIBS kiv_nsmd)
if(TARGET test_nsmd)
  target_compile_definitions(test_nsmd PRIVATE
    KIV_CL_GENERATOR="${CMAKE_SOURCE_DIR}/tests/namespace/gen_changelog.py"
    KIV_NSMD_GENERATOR="${CMAKE_SOURCE_DIR}/tests/namespace/nsmd/gen_nsmd.py")
endif()
