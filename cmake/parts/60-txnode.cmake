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
