# LevelDB metadata inspector: program leveldb-inspector on DbMapT and the
# replica record helpers.
add_library(kiv_inspector STATIC
  ${CMAKE_SOURCE_DIR}/fst/tools/InspectorSupport.cc
)
target_link_libraries(kiv_inspector PUBLIC kiv_dbmap kiv_fstmd kiv_logging)

add_executable(leveldb-inspector ${CMAKE_SOURCE_DIR}/fst/tools/leveldb-inspector.cc)
target_link_libraries(leveldb-inspector PRIVATE kiv_inspector)

if(KIV_BUILD_TESTS)
  # Holds a record database open the way a storage node does, for the tests.
  add_executable(inspector-test-holder
    ${CMAKE_SOURCE_DIR}/tests/fst/tools/inspector/DbHolder.cc)
  target_link_libraries(inspector-test-holder PRIVATE kiv_fmddb)

  kiv_gtest(kiv_inspector_tests
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/fst/tools/inspector/InspectorUnitTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/tools/inspector/InspectorProgramTests.cc
    LIBS kiv_inspector kiv_fmddb)
  target_compile_definitions(kiv_inspector_tests PRIVATE
    KIV_INSPECTOR_BIN="$<TARGET_FILE:leveldb-inspector>"
    KIV_INSPECTOR_HOLDER_BIN="$<TARGET_FILE:inspector-test-holder>")
  add_dependencies(kiv_inspector_tests leveldb-inspector inspector-test-holder)
endif()
