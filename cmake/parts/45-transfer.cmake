# Tape-archive messages, the scalable-service protobuf client helpers, the
# close-write notification builders and the transfer-job preparation.
find_package(Protobuf REQUIRED)
add_library(kiv_vyl_proto STATIC
  ${CMAKE_SOURCE_DIR}/proto/VylCommon.proto
  ${CMAKE_SOURCE_DIR}/proto/VylNotification.proto
  ${CMAKE_SOURCE_DIR}/proto/VylXrd.proto
)
protobuf_generate(TARGET kiv_vyl_proto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
target_include_directories(kiv_vyl_proto PUBLIC ${CMAKE_BINARY_DIR})
target_link_libraries(kiv_vyl_proto PUBLIC protobuf::libprotobuf)

add_library(kiv_ssipb STATIC
  common/xrootd-ssi-protobuf-interface/XrdSsiPbConfig.cc
  common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.cc
)
target_link_libraries(kiv_ssipb PUBLIC protobuf::libprotobuf Threads::Threads)

add_library(kiv_archive STATIC
  common/kiv_vyl_pb/VylCommon.cc
  fst/ArchiveNotification.cc
)
target_link_libraries(kiv_archive PUBLIC kiv_vyl_proto kivcommon_standin)

kiv_gtest(kiv_ssipb_tests
  SOURCES
    tests/common/ssi/IStreamBufferTests.cc
    tests/common/ssi/SsiConfigLogTests.cc
    tests/common/ssi/ArchiveNotificationTests.cc
  LIBS kiv_ssipb kiv_archive)

add_library(kiv_txjob STATIC fst/txqueue/TransferJob.cc)
target_link_libraries(kiv_txjob PUBLIC kiv_logging kivcommon_standin)

kiv_gtest(kiv_txjob_tests
  SOURCES tests/fst/txqueue/TransferJobTests.cc
  LIBS kiv_txjob)
