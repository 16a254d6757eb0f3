# Transfer jobs through a running node: credential decryption with the
# node's key store, the shared transfer queues on the message broker and
# the tests that drive jobs through a real node.
target_sources(kiv_txjob PRIVATE ${CMAKE_SOURCE_DIR}/fst/txqueue/TransferCredential.cc)

kiv_gtest(kiv_txcred_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/txqueue/TransferCredentialTests.cc
  LIBS kiv_txjob)
if(TARGET kiv_txcred_tests)
  target_include_directories(kiv_txcred_tests PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# Shared transfer queues kept by the message broker (gateway queue of the
# node, balance and external queues of its file systems).
target_sources(kivcommon_fs_standin PRIVATE
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/SharedTransferQueue.cc)
kiv_gtest(kiv_sharedtxq_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/standin/kivcommon/SharedTransferQueueTests.cc
  LIBS kivcommon_fs_standin)
if(TARGET kiv_sharedtxq_tests)
  target_compile_definitions(kiv_sharedtxq_tests PRIVATE
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
endif()

# Transfer jobs through a real node: test broker, scripted manager, fake
# copy tool first on the node's PATH.
if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  kiv_gtest(kiv_txnode_server_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/txqueue/TransferNodeServerTests.cc
    LIBS kivcommon_standin xrdmqclient_standin)
  target_include_directories(kiv_txnode_server_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(kiv_txnode_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_txnode_server_tests kivfst kivmgmpeer)
endif()
