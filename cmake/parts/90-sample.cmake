# Sample maker for trying out fst-metadata-tool on a small file system.
find_package(ZLIB REQUIRED)
add_executable(fst-sample-maker fst/tools/FstSampleMaker.cc)
target_link_libraries(fst-sample-maker PRIVATE kiv_fmddb ZLIB::ZLIB)
