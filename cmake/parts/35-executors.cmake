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
            tests/common/executors/ExecutorMgrTest.cc
            tests/common/executors/AssistedThreadTest.cc
            tests/common/executors/TsanSuppressions.cc
    LIBS kiv_executors)
endif()
