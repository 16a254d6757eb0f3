# The data road of the storage node: the per-open file object (open, data
# operations, local I/O and accounting, checksum verification, close and
# commit, report line), the layouts it does its I/O through, and the node
# object's file factory.
target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFile.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileOpen.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileData.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileClose.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileMark.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileWriters.cc
  ${CMAKE_SOURCE_DIR}/fst/XrdFstOfsFileTruncation.cc
  ${CMAKE_SOURCE_DIR}/fst/WriteStart.cc
  ${CMAKE_SOURCE_DIR}/fst/layout/Layout.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsNewFile.cc
)
target_link_libraries(kiv_fstnode PUBLIC kiv_fstopen kiv_checksum)

kiv_gtest(dataroad_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/FileObjectTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/WriteStartTests.cc
  LIBS kiv_fstnode)
if(KIV_BUILD_TESTS)
  target_compile_definitions(dataroad_tests PRIVATE
    KIV_DATAROAD_TEST_DIR="${CMAKE_BINARY_DIR}/test-scratch/dataroad")
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # A real xrootd with the node plug-in, the test broker and the scripted
  # manager
  kiv_gtest(dataroad_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/DataRoadServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(dataroad_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_server_tests kivfst kivmgmpeer)
endif()

if(NOT KIV_SANITIZE AND TARGET kivmgmpeer)
  # xrdcp through the node next to a stock xrootd (run as root)
  kiv_bench(kiv_dataroad_bench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/dataroad/XrdcpBench.cc
    LIBS kiv_fstnode)
  if(TARGET kiv_dataroad_bench)
    target_compile_definitions(kiv_dataroad_bench PRIVATE
      KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
      KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
    add_dependencies(kiv_dataroad_bench kivfst kivmgmpeer)
  endif()
  # many 4 KiB files through one XrdCl client with files in flight, next to
  # a stock xrootd (run as root)
  kiv_bench(kiv_dataroad_files_bench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/dataroad/ManyFilesBench.cc
    LIBS kiv_fstnode)
  if(TARGET kiv_dataroad_files_bench)
    target_compile_definitions(kiv_dataroad_files_bench PRIVATE
      KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
      KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
    add_dependencies(kiv_dataroad_files_bench kivfst kivmgmpeer)
  endif()
  # the node's time per small creation, this build beside another build of
  # its plug-in (run as root)
  kiv_bench(kiv_creation_bench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/dataroad/CreationBench.cc
    LIBS kiv_fstnode)
  if(TARGET kiv_creation_bench)
    target_compile_definitions(kiv_creation_bench PRIVATE
      KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
      KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
    add_dependencies(kiv_creation_bench kivfst kivmgmpeer)
  endif()
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # The close of uploads that did not finish, read opens, removals, booked
  # space and repaired closes, through a real node
  kiv_gtest(dataroad_close_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/CloseSafetyServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(dataroad_close_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_close_server_tests kivfst kivmgmpeer)

  # What a replica holds, serves and reports after empty, failed, short and
  # truncating uploads and failed creations, through a real node
  kiv_gtest(dataroad_replica_truth_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/ReplicaTruthServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(dataroad_replica_truth_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_replica_truth_server_tests kivfst kivmgmpeer)

  # Checksums of truncated replicas: committed, stored and found sound by a
  # scanner pass, through a real node with the key-value peer
  kiv_gtest(dataroad_truncation_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/TruncationChecksumServerTests.cc
    LIBS kiv_fstnode OpenSSL::Crypto ZLIB::ZLIB)
  target_include_directories(dataroad_truncation_server_tests PRIVATE
    ${CMAKE_SOURCE_DIR})
  target_compile_definitions(dataroad_truncation_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_truncation_server_tests kivfst kivmgmpeer)

  # Consistency counters and key-value sets across kills, scanner verdicts
  # on flagged replicas and reads right after a boot, through a real node
  # with the key-value peer
  kiv_gtest(dataroad_consistency_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/ConsistencyCountServerTests.cc
    LIBS kiv_fstnode)
  target_include_directories(dataroad_consistency_server_tests PRIVATE
    ${CMAKE_SOURCE_DIR})
  target_compile_definitions(dataroad_consistency_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_consistency_server_tests kivfst kivmgmpeer)
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # Open refusals, commit answers, file systems switched off, concurrent
  # writers, checksum verdicts and file operations through a real node
  kiv_gtest(dataroad_roads_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/OpenCloseRoadsServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(dataroad_roads_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_roads_server_tests kivfst kivmgmpeer)
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # The node killed with SIGKILL during uploads, updates and removals on
  # both roads and started again: every file reads as committed or is
  # refused and counted (KIV_CRASH_ROUNDS, KIV_CRASH_SEED)
  kiv_gtest(dataroad_crash_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/dataroad/CrashServerTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(dataroad_crash_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(dataroad_crash_server_tests kivfst kivmgmpeer)
endif()
