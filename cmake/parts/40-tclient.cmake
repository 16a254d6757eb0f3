# Key-value store client library (tclient).
find_package(OpenSSL REQUIRED)
pkg_check_modules(TCLIENT_HIREDIS REQUIRED IMPORTED_TARGET hiredis)

set(_tc ${CMAKE_SOURCE_DIR}/namespace/ns_telddb/tclient)
add_library(tclient STATIC
  ${_tc}/src/EncodedRequest.cc
  ${_tc}/src/Reader.cc
  ${_tc}/src/ResponseBuilder.cc
  ${_tc}/src/ReplyArena.cc
  ${_tc}/src/Formatting.cc
  ${_tc}/src/MessageParser.cc
  ${_tc}/src/Options.cc
  ${_tc}/src/Members.cc
  ${_tc}/src/Logger.cc
  ${_tc}/src/EventFD.cc
  ${_tc}/src/AssistedThread.cc
  ${_tc}/src/Handshake.cc
  ${_tc}/src/EndpointDecider.cc
  ${_tc}/src/FaultInjector.cc
  ${_tc}/src/network/ServiceEndpoint.cc
  ${_tc}/src/network/HostResolver.cc
  ${_tc}/src/network/GlobalInterceptor.cc
  ${_tc}/src/network/FileDescriptor.cc
  ${_tc}/src/network/AsyncConnector.cc
  ${_tc}/src/network/TlsFilter.cc
  ${_tc}/src/network/NetworkStream.cc
  ${_tc}/src/CallbackExecutorThread.cc
  ${_tc}/src/FutureHandler.cc
  ${_tc}/src/ConnectionCore.cc
  ${_tc}/src/WriterThread.cc
  ${_tc}/src/TClient.cc
  ${_tc}/src/AsyncHandler.cc
  ${_tc}/src/THash.cc
  ${_tc}/src/TSet.cc
  ${_tc}/src/TScanner.cc
  ${_tc}/src/SharedManager.cc
)
target_include_directories(tclient PUBLIC ${_tc}/include)
# The futures layer (common/futures) appears in the public headers.
target_link_libraries(tclient PUBLIC kiv_executors Threads::Threads
  PRIVATE PkgConfig::TCLIENT_HIREDIS OpenSSL::SSL OpenSSL::Crypto)

kiv_gtest(tclient-tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/tclient/EncodedRequestTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/ReaderTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/FormattingTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/MessageParserTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/OptionsTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/HandshakeTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/QueueTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/ResolverTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/EndpointDeciderTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/RedisPeerTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/ConnectionCoreTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/TClientRedisTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/TClientPeerTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/TlsTest.cc
    ${CMAKE_SOURCE_DIR}/tests/tclient/NetworkTest.cc
  LIBS tclient OpenSSL::Crypto)
if(TARGET tclient-tests)
  target_compile_definitions(tclient-tests PRIVATE
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py")
endif()

# Throughput against a local redis-server next to redis-benchmark (not a test).
kiv_bench(tclient-bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/tclient/TClientBench.cc
  LIBS tclient)
