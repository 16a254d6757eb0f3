# Decoding of a client's open request (client opaque, capability, both
# combined) and the per-file report line of a close, as standalone units.
find_package(OpenSSL REQUIRED)
add_library(kiv_fstopen STATIC
  ${CMAKE_SOURCE_DIR}/fst/SecEntity.cc
  ${CMAKE_SOURCE_DIR}/fst/OpenOpaque.cc
  ${CMAKE_SOURCE_DIR}/fst/ReportLine.cc
)
# the secrets of a logged opaque are masked by the logging facility's rule,
# the gateway's too
target_link_libraries(kiv_fstopen PUBLIC kiv_fstmd kiv_logging
  OpenSSL::Crypto)

kiv_gtest(fstopen_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/open/OpenOpaqueTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/open/ReportLineTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/open/TimingTests.cc
  LIBS kiv_fstopen)

kiv_bench(kiv_opaque_bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/open/OpaqueNormaliseBench.cc
  LIBS kiv_fstopen)
