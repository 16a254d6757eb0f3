# Executors: the own futures layer (promise/future, named I/O thread pool,
# timekeeper), the ThreadPool with its maintainer, ExecutorMgr and
# AssistedThread.
add_library(kiv_executors STATIC
  common/futures/Timekeeper.cc
  common/futures/IOThreadPoolExecutor.cc
  common/ThreadPool.cc
  common/ExecutorMgr.cc
)
target_link_libraries(kiv_executors PUBLIC kiv_logging Threads::Threads)

if(KIV_BUILD_TESTS)
  kiv_gtest(kiv_futures_tests
    SOURCES tests/common/futures/FutureTest.cc
            tests/common/futures/IOThreadPoolExecutorTest.cc
            tests/common/executors/TsanSuppressions.cc
    LIBS kiv_executors)

  kiv_gtest(kiv_executors_tests
    SOURCES tests/common/executors/ThreadPoolTest.cc
            tests/common/executors/ConcurrentQueueTest.cc
            tests/common/executors/ExecutorMgrTest.cc
            tests/common/executors/AssistedThreadTest.cc
            tests/common/executors/TsanSuppressions.cc
    LIBS kiv_executors)
endif()

# File-system converter (LevelDB records -> extended attributes) and the
# fst-metadata-tool entry; they need the record stores.
if(TARGET kiv_fstmd AND TARGET kiv_fmddb)
  add_library(kiv_fmdconverter STATIC fst/filemd/FmdConverter.cc)
  target_link_libraries(kiv_fmdconverter PUBLIC kiv_fstmd kiv_executors kiv_logging)

  add_executable(fst-metadata-tool fst/tools/FstMetadataTool.cc)
  target_link_libraries(fst-metadata-tool PRIVATE kiv_fmdconverter kiv_fmddb kiv_fstmd)

  if(KIV_BUILD_TESTS)
    kiv_gtest(kiv_fmdconverter_tests
      SOURCES tests/fst/filemd/FmdConverterTest.cc
              tests/common/executors/TsanSuppressions.cc
      LIBS kiv_fmdconverter kiv_fmddb)

    kiv_gtest(kiv_fstmdtool_tests
      SOURCES tests/fst/tools/FstMetadataToolTest.cc
      LIBS kiv_fmddb)
    target_compile_definitions(kiv_fstmdtool_tests PRIVATE
      KIV_FST_METADATA_TOOL="$<TARGET_FILE:fst-metadata-tool>")
    add_dependencies(kiv_fstmdtool_tests fst-metadata-tool)
  endif()

  # Conversion speed against raw LevelDB gets plus setxattr (not run by ctest).
  kiv_bench(kiv_converter_bench
    SOURCES bench/converter/converter_bench.cc
    LIBS kiv_fmdconverter kiv_fmddb)
endif()
