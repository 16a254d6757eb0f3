# kiv_gtest(<name> [SERVER] SOURCES <files...> LIBS <libs...>
#           [TEST_PROPERTIES <ctest test properties...>])
# Builds one GoogleTest executable and registers its tests with CTest.
function(kiv_gtest name)
  cmake_parse_arguments(A "SERVER" "" "SOURCES;LIBS;TEST_PROPERTIES" ${ARGN})
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # Test code is template-heavy and runs little: -O1 halves its compile time.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # test harness headers report into the running test only in test programs;
  # their bounds of waits for a server grow with the per-test time limit
  target_compile_definitions(${name} PRIVATE KIV_GTEST_PROGRAM=1
    KIV_TEST_TIME_FACTOR=${KIV_TEST_TIME_FACTOR})
  # the runtime the launchers preload into the servers they start (plain
  # builds leave it undefined: tests/peers/ServerSanitizer.hh)
  if(KIV_SANITIZER_RUNTIME)
    target_compile_definitions(${name} PRIVATE
      KIV_SANITIZER_RUNTIME="${KIV_SANITIZER_RUNTIME}"
      KIV_SANITIZER_SHIM="$<TARGET_FILE:kivsanstart>")
    add_dependencies(${name} kivsanstart)
  endif()
  math(EXPR timeout "300 * ${KIV_TEST_TIME_FACTOR}")
  # SERVER: the program starts xrootd servers or the scripted peers; its
  # tests carry the label "server" (ctest -L server / -LE server).
  set(labels "")
  if(A_SERVER)
    set(labels LABELS server)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} ${labels}
    ${A_TEST_PROPERTIES})
endfunction()

# kiv_bench(<name> SOURCES <files...> LIBS <libs...>)
function(kiv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KIV_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()
