# Timestamped key-value map (DbMapT) with its LevelDB back end.
find_package(leveldb REQUIRED)

add_library(kiv_dbmap STATIC
  ${CMAKE_SOURCE_DIR}/common/DbMap.cc
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/DbMapLevelDb.cc
)
target_link_libraries(kiv_dbmap PUBLIC leveldb::leveldb kivcommon_standin kiv_logging)

kiv_gtest(kiv_dbmap_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/common/dbmap/DbMapCodecTests.cc
    ${CMAKE_SOURCE_DIR}/tests/common/dbmap/DbMapTests.cc
  LIBS kiv_dbmap)
