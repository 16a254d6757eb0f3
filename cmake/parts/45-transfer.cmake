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

find_path(KIV_XRDSSI_INCLUDE_DIR XrdSsi/XrdSsiRequest.hh
  PATH_SUFFIXES xrootd/private REQUIRED)
find_library(KIV_XRDSSI_LIB XrdSsiLib REQUIRED)
find_library(KIV_XRDCL_LIB XrdCl REQUIRED)
find_library(KIV_XRDUTILS_LIB2 XrdUtils REQUIRED)

add_library(kiv_ssipb STATIC
  common/xrootd-ssi-protobuf-interface/XrdSsiPbConfig.cc
  common/xrootd-ssi-protobuf-interface/XrdSsiPbLog.cc
)
target_include_directories(kiv_ssipb SYSTEM PUBLIC ${KIV_XRDSSI_INCLUDE_DIR}
  ${KIV_XRDSSI_INCLUDE_DIR}/..)
target_link_libraries(kiv_ssipb PUBLIC protobuf::libprotobuf ${KIV_XRDSSI_LIB}
  ${KIV_XRDCL_LIB} ${KIV_XRDUTILS_LIB2} Threads::Threads)

add_library(kiv_archive STATIC
  common/kiv_vyl_pb/VylCommon.cc
  fst/ArchiveNotification.cc
)
target_link_libraries(kiv_archive PUBLIC kiv_vyl_proto kiv_ssipb kiv_logging
  kivcommon_standin)

kiv_gtest(kiv_ssipb_tests
  SOURCES
    tests/common/ssi/IStreamBufferTests.cc
    tests/common/ssi/SsiConfigLogTests.cc
    tests/common/ssi/ArchiveNotificationTests.cc
    tests/common/ssi/SsiClientTests.cc
  LIBS kiv_ssipb kiv_archive)

# The transfer job: the only library that compiles TransferJob.cc (the
# storage node links it through kiv_fstnode).
add_library(kiv_txjob STATIC fst/txqueue/TransferJob.cc fst/txqueue/TransferRun.cc)
target_include_directories(kiv_txjob SYSTEM PUBLIC ${KIV_XRDSSI_INCLUDE_DIR}/..)
target_link_libraries(kiv_txjob PUBLIC kiv_logging kiv_spawnenv kivcommon_standin
  ${KIV_XRDUTILS_LIB2} Threads::Threads)

kiv_gtest(kiv_txjob_tests
  SOURCES tests/fst/txqueue/TransferJobTests.cc
    tests/fst/txqueue/TransferRunTests.cc
  LIBS kiv_txjob)

# Scripted tape-archive service loaded by a real xrootd in the client tests.
if(KIV_BUILD_TESTS)
  add_library(kiv_fake_vyl MODULE tests/peers/ssi/FakeVylService.cc)
  target_include_directories(kiv_fake_vyl SYSTEM PRIVATE ${KIV_XRDSSI_INCLUDE_DIR}
    ${KIV_XRDSSI_INCLUDE_DIR}/..)
  target_link_libraries(kiv_fake_vyl PRIVATE kiv_vyl_proto ${KIV_XRDSSI_LIB})
endif()

kiv_gtest(kiv_ssipb_peer_tests SERVER
  SOURCES tests/common/ssi/SsiPeerTests.cc
  LIBS kiv_ssipb kiv_archive)
if(KIV_BUILD_TESTS)
  add_dependencies(kiv_ssipb_peer_tests kiv_fake_vyl)
  target_compile_definitions(kiv_ssipb_peer_tests PRIVATE
    KIV_FAKE_VYL_PATH="$<TARGET_FILE:kiv_fake_vyl>")
  # an instrumented service library loads only into a server started with
  # the sanitizer runtime preloaded
  if(KIV_SANITIZE AND NOT KIV_SANITIZER_RUNTIME)
    target_compile_definitions(kiv_ssipb_peer_tests PRIVATE KIV_PEER_SANITIZED)
  endif()
endif()

# Balancer decisions (free of the node objects) and their tests.
add_library(kiv_balancer STATIC fst/storage/BalancerCycle.cc)
kiv_gtest(kiv_balancer_tests
  SOURCES tests/fst/storage/BalancerCycleTests.cc
  LIBS kiv_balancer)
