# Change-log namespace utilities, change-log file and its maintenance tools
find_package(ZLIB REQUIRED)
pkg_check_modules(KIV_CL_ISAL REQUIRED IMPORTED_TARGET libisal)
find_path(KIV_CL_SPARSEHASH_INCLUDE sparsehash/dense_hash_map REQUIRED)

add_library(kiv_changelog STATIC
  common/crc32c/crc32c.cc
  namespace/utils/DataHelper.cc
  namespace/utils/Crc32Batch.cc
  namespace/utils/Crc32Chain.cc
  namespace/utils/Descriptor.cc
  namespace/PermissionHandler.cc
  namespace/ns_in_memory/ChangeLogFile.cc
  namespace/ns_in_memory/LogManager.cc
)
target_include_directories(kiv_changelog PUBLIC ${KIV_CL_SPARSEHASH_INCLUDE})
target_link_libraries(kiv_changelog PUBLIC ZLIB::ZLIB PkgConfig::KIV_CL_ISAL Threads::Threads)

add_executable(changelog-compactor namespace/ns_in_memory/progs/ChangeLogCompactor.cc)
target_link_libraries(changelog-compactor PRIVATE kiv_changelog)
add_executable(changelog-repairer namespace/ns_in_memory/progs/ChangeLogRepairer.cc)
target_link_libraries(changelog-repairer PRIVATE kiv_changelog)

kiv_gtest(test_changelog
  SOURCES
    tests/namespace/ChangeLogTestUtils.cc
    tests/namespace/ChangeLogFileTest.cc
    tests/namespace/ChangeLogScanTest.cc
    tests/namespace/ChangeLogScanAheadTest.cc
    tests/namespace/ChangeLogRepairTest.cc
    tests/namespace/ChangeLogToolsTest.cc
    tests/namespace/NamespaceUtilsTest.cc
    tests/namespace/Crc32cTest.cc
    tests/namespace/Crc32BatchTest.cc
    tests/namespace/Crc32ChainTest.cc
    tests/namespace/InterfacesTest.cc
  LIBS kiv_changelog PkgConfig::KIV_CL_ISAL)
if(TARGET test_changelog)
  target_compile_definitions(test_changelog PRIVATE
    KIV_CL_GENERATOR="${CMAKE_SOURCE_DIR}/tests/namespace/gen_changelog.py"
    KIV_CL_COMPACTOR="$<TARGET_FILE:changelog-compactor>"
    KIV_CL_REPAIRER="$<TARGET_FILE:changelog-repairer>")
  add_dependencies(test_changelog changelog-compactor changelog-repairer)
  # The scan and file tests once more through windowed scans: small windows
  # on helper threads, and windows on the scanning thread
  math(EXPR scan_ahead_timeout "300 * ${KIV_TEST_TIME_FACTOR}")
  add_test(NAME ChangeLogScanAhead.ScanTestsOnHelperThreads
           COMMAND test_changelog --gtest_filter=ChangeLogScan.*:ChangeLogFile.*)
  set_tests_properties(ChangeLogScanAhead.ScanTestsOnHelperThreads PROPERTIES
                       ENVIRONMENT "KIV_TEST_SCAN_AHEAD=2,0,4096" TIMEOUT ${scan_ahead_timeout})
  add_test(NAME ChangeLogScanAhead.ScanTestsOnTheScanningThread
           COMMAND test_changelog --gtest_filter=ChangeLogScan.*:ChangeLogFile.*)
  set_tests_properties(ChangeLogScanAhead.ScanTestsOnTheScanningThread PROPERTIES
                       ENVIRONMENT "KIV_TEST_SCAN_AHEAD=0,0,70000" TIMEOUT ${scan_ahead_timeout})
endif()

kiv_bench(changelog_bench
  SOURCES bench/changelog/ChangeLogBench.cc
  LIBS kiv_changelog PkgConfig::KIV_CL_ISAL)
if(TARGET changelog_bench)
  target_compile_definitions(changelog_bench PRIVATE
    KIV_CL_COMPACTOR="$<TARGET_FILE:changelog-compactor>")
  add_dependencies(changelog_bench changelog-compactor)
endif()

kiv_bench(changelog_repair_bench
  SOURCES bench/changelog/RepairBench.cc
  LIBS kiv_changelog)
