# LevelDB record store of the storage node (FmdDbMapHandler): one DbMapT per
# file system.
add_library(kiv_fmddb STATIC
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdDbMapHandler.cc
)
target_link_libraries(kiv_fmddb PUBLIC kiv_dbmap kiv_fstmd)

kiv_gtest(kiv_fmddb_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/dbmaphandler_store_tests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/dbmaphandler_getfmd_tests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/dbmaphandler_concurrency_tests.cc
  LIBS kiv_fmddb)

kiv_bench(kiv_fmddb_bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/fmd/fmddb_bench.cc
  LIBS kiv_fmddb)
# The attribute runs need user extended attributes, which /tmp (often tmpfs)
# may lack: data files go under the build directory unless --dir says else.
if(TARGET kiv_fmddb_bench)
  target_compile_definitions(kiv_fmddb_bench PRIVATE
    KIV_BENCH_DEFAULT_DIR="${CMAKE_BINARY_DIR}")
endif()

# Copying records between the two stores (LevelDB store -> attribute store):
# every field kept, concurrent copies into several file systems.
kiv_gtest(kiv_stores_convert_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/stores_convert_fields_tests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/filemd/stores_convert_concurrency_tests.cc
  LIBS kiv_fmddb)
