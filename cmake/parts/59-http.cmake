# Plain HTTP handler of the storage node's gateway (GET/HEAD with ranges,
# open-lock table) over the HTTP base and the node's HTTP helpers.
find_library(KIV_HTTP_XRDSERVER XrdServer REQUIRED)
add_library(kiv_fst_http_handler STATIC
  ${CMAKE_SOURCE_DIR}/fst/http/HttpHandler.cc
  ${CMAKE_SOURCE_DIR}/fst/http/HttpUpload.cc
  ${CMAKE_SOURCE_DIR}/fst/http/S3Handler.cc
  ${CMAKE_SOURCE_DIR}/fst/http/UploadBody.cc
)
target_link_libraries(kiv_fst_http_handler PUBLIC kiv_fst_http_helpers
  kivcommon_http kiv_checksum kivcommon_standin kiv_logging ${KIV_HTTP_XRDSERVER} ${KIV_XRDUTILS_LIB} ZLIB::ZLIB)

kiv_gtest(kiv_fst_http_handler_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpHandlerTests.cc
          ${CMAKE_SOURCE_DIR}/tests/fst/http/UploadBodyTests.cc
  LIBS kiv_fst_http_handler)

# The node's HTTP front end lives in the node library (its default file
# factory is the node object's newFile).
target_link_libraries(kiv_fstnode PUBLIC kiv_fst_http_handler)
target_sources(kiv_fstnode PRIVATE ${CMAKE_SOURCE_DIR}/fst/http/NodeHttpFile.cc)
kiv_gtest(kiv_fst_http_server_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpServerTests.cc
          ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpRawHeadTests.cc
  LIBS kiv_fstnode kiv_fst_http_handler)

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS AND TARGET kivmgmpeer)
  # The gateway of a real node, read and written with curl
  kiv_gtest(kiv_fst_http_node_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpNodeTests.cc
            ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpNodeHostileTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(kiv_fst_http_node_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_fst_http_node_tests kivfst kivmgmpeer)

  # Chunked, ranged and hostile uploads through the gateway of a real node
  kiv_gtest(kiv_fst_http_upload_node_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpUploadNodeTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(kiv_fst_http_upload_node_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_fst_http_upload_node_tests kivfst kivmgmpeer)

  # Uploads through the gateway that did not finish as the client meant them
  kiv_gtest(kiv_fst_http_upload_safety_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpUploadSafetyNodeTests.cc
            ${CMAKE_SOURCE_DIR}/tests/fst/http/UploadOutcomeNodeTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(kiv_fst_http_upload_safety_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_fst_http_upload_safety_tests kivfst kivmgmpeer)

  # The bytes gateway uploads store: streaming S3 bodies (also through a TLS
  # front end), integrity headers, conditional PUTs, refused sub-resources
  kiv_gtest(kiv_fst_http_upload_bytes_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpUploadBytesNodeTests.cc
    LIBS kiv_fstnode OpenSSL::Crypto ZLIB::ZLIB)
  target_compile_definitions(kiv_fst_http_upload_bytes_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_fst_http_upload_bytes_tests kivfst kivmgmpeer)

  # What the gateway refuses from a request's head alone, before the open:
  # S3 PUT features it does not carry out, list headers over all their
  # lines, If-None-Match of every writing method, impossible lengths
  kiv_gtest(kiv_fst_http_refused_before_open_tests SERVER
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fst/http/HttpRefusedBeforeOpenNodeTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(kiv_fst_http_refused_before_open_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(kiv_fst_http_refused_before_open_tests kivfst kivmgmpeer)
endif()

if(NOT KIV_SANITIZE AND TARGET kivmgmpeer)
  # GET through the node's gateway next to nginx (run as root)
  kiv_bench(kiv_http_bench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/http/HttpGetBench.cc
    LIBS kiv_fstnode)
  if(TARGET kiv_http_bench)
    target_compile_definitions(kiv_http_bench PRIVATE
      KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
      KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
    add_dependencies(kiv_http_bench kivfst kivmgmpeer)
  endif()
endif()
