# Checksum objects of the storage node (CRC32, CRC32C, CRC64, MD5, SHA1,
# SHA256, XXHASH64, BLAKE3, HWH64; Adler comes from the storage I/O library),
# their factory and the layout-id checksum helpers.
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(KIV_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(KIV_ISAL REQUIRED IMPORTED_TARGET libisal)
find_library(KIV_HIGHWAYHASH_LIB highwayhash REQUIRED)
find_path(KIV_HIGHWAYHASH_INCLUDE_DIR highwayhash/highwayhash.h REQUIRED)

# BLAKE3: the official C sources installed by librust-blake3-dev, compiled
# here (assembly kernels with runtime dispatch, as upstream builds on Unix).
if(NOT TARGET kiv_blake3)
  execute_process(COMMAND dpkg-query -L librust-blake3-dev
                  OUTPUT_VARIABLE _kiv_b3files RESULT_VARIABLE _kiv_b3rc
                  ERROR_QUIET)
  string(REGEX MATCH "[^\n]*/c/blake3\\.h" _kiv_b3h "${_kiv_b3files}")
  if(NOT _kiv_b3rc EQUAL 0 OR NOT _kiv_b3h)
    message(FATAL_ERROR "BLAKE3 C sources not found: apt-get install librust-blake3-dev")
  endif()
  get_filename_component(KIV_BLAKE3_C_DIR "${_kiv_b3h}" DIRECTORY)
  set(_kiv_b3src blake3.c blake3_dispatch.c blake3_portable.c
      blake3_sse2_x86-64_unix.S blake3_sse41_x86-64_unix.S
      blake3_avx2_x86-64_unix.S blake3_avx512_x86-64_unix.S)
  list(TRANSFORM _kiv_b3src PREPEND "${KIV_BLAKE3_C_DIR}/")
  add_library(kiv_blake3 STATIC ${_kiv_b3src})
  target_include_directories(kiv_blake3 SYSTEM PUBLIC "${KIV_BLAKE3_C_DIR}")
endif()

add_library(kiv_checksum STATIC
  fst/checksum/LayoutId.cc
  fst/checksum/ChecksumPlugins.cc
  fst/checksum/CRC32.cc
  fst/checksum/CRC32C.cc
  fst/checksum/CRC64.cc
  fst/checksum/ExtentChecksum.cc
  fst/checksum/MD5.cc
  fst/checksum/SHA1.cc
  fst/checksum/SHA256.cc
  fst/checksum/XXHASH64.cc
  fst/checksum/BLAKE3.cc
  fst/checksum/HWH64.cc
  fst/checksum/HighwayHashSse41.cc
  fst/checksum/HighwayHashAvx2.cc
)
# Only the HighwayHash units get SSE4.1 or AVX2 code (the AVX2 one runs only
# where the CPU has it, chosen at run time).
set_source_files_properties(fst/checksum/HighwayHashSse41.cc
  PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(fst/checksum/HighwayHashAvx2.cc
  PROPERTIES COMPILE_OPTIONS "-mavx2")
target_include_directories(kiv_checksum SYSTEM PRIVATE ${KIV_HIGHWAYHASH_INCLUDE_DIR})
target_link_libraries(kiv_checksum
  PUBLIC kivfstio_standin kiv_blake3
  PRIVATE ZLIB::ZLIB OpenSSL::Crypto PkgConfig::KIV_XXHASH PkgConfig::KIV_ISAL
          ${KIV_HIGHWAYHASH_LIB})

kiv_gtest(kiv_checksum_tests
  SOURCES
    tests/fst/checksum/ChecksumTests.cc
    tests/fst/checksum/BlockMapTests.cc
    tests/fst/checksum/ZeroExtensionTests.cc
  LIBS kiv_checksum ${KIV_HIGHWAYHASH_LIB} PkgConfig::KIV_XXHASH PkgConfig::KIV_ISAL)

kiv_bench(kiv_checksum_bench
  SOURCES bench/checksum/ChecksumBench.cc
  LIBS kiv_checksum ZLIB::ZLIB OpenSSL::Crypto PkgConfig::KIV_XXHASH
       PkgConfig::KIV_ISAL ${KIV_HIGHWAYHASH_LIB})
