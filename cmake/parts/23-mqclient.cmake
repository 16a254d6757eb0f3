# Stand-in of the message broker client (libXrdMqClient): shared hashes and
# queues, change notifier, message client, messaging base and realm, speaking
# the loopback broker's line protocol (docs/formats.md). The test broker is
# tests/peers/mq_broker.py.
add_library(xrdmqclient_standin STATIC
  ${CMAKE_SOURCE_DIR}/standin/libXrdMqClient/XrdMqClient.cc
  ${CMAKE_SOURCE_DIR}/standin/libXrdMqClient/XrdMqSharedObject.cc
  ${CMAKE_SOURCE_DIR}/standin/libXrdMqClient/XrdMqMessaging.cc
)
# the key-value messaging realm keeps its shared hashes in the key-value store
target_link_libraries(xrdmqclient_standin PUBLIC Threads::Threads tclient)

kiv_gtest(xrdmqclient_standin_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/standin/mqclient/MqClientTests.cc
  LIBS xrdmqclient_standin)
if(KIV_BUILD_TESTS)
  target_compile_definitions(xrdmqclient_standin_tests PRIVATE
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
endif()
