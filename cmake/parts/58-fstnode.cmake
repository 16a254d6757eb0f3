# The storage node: node object (gOFS) with its configuration, settings and
# stop handlers, the storage service object, transfer queues and multiplexer,
# the HTTP server stub, and the XRootD plug-in library built from them
# ("libkivfst-5.so", configured as "xrootd.fslib <dir>/libkivfst.so").
# Needs the parts 10-logging, 15-shell, 20-kivcommon, 22-proto, 25-fstio,
# 35-executors, 40-tclient and 45-transfer (the transfer job).
find_package(ZLIB REQUIRED)
find_library(KIV_NODE_XRDSERVER XrdServer REQUIRED)
find_library(KIV_NODE_XRDUTILS XrdUtils REQUIRED)
find_library(KIV_NODE_XRDCL XrdCl REQUIRED)
find_path(KIV_NODE_XROOTD_INCLUDE_DIR XrdSfs/XrdSfsInterface.hh
          PATH_SUFFIXES xrootd REQUIRED)
find_path(KIV_NODE_XRDOFS_INCLUDE_DIR XrdOfs/XrdOfs.hh
          PATH_SUFFIXES xrootd/private REQUIRED)

add_library(kiv_fstnode STATIC
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfs.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsConfigure.cc
  ${CMAKE_SOURCE_DIR}/fst/node/XrdFstOfsShutdown.cc
  ${CMAKE_SOURCE_DIR}/fst/node/ConfigHelpers.cc
  ${CMAKE_SOURCE_DIR}/fst/node/DirUtils.cc
  ${CMAKE_SOURCE_DIR}/fst/node/StackTrace.cc
  ${CMAKE_SOURCE_DIR}/fst/node/NodeGlobals.cc
  ${CMAKE_SOURCE_DIR}/fst/node/Messaging.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/StorageService.cc
  ${CMAKE_SOURCE_DIR}/fst/txqueue/TransferMultiplexer.cc
  ${CMAKE_SOURCE_DIR}/fst/http/HttpServer.cc
)
target_include_directories(kiv_fstnode SYSTEM PUBLIC
  ${KIV_NODE_XROOTD_INCLUDE_DIR} ${KIV_NODE_XRDOFS_INCLUDE_DIR})
target_link_libraries(kiv_fstnode PUBLIC kiv_proto kivcommon_standin
  xrdmqclient_standin kivfstio_standin kiv_shell kiv_spawnenv kiv_executors tclient kiv_txjob kiv_logging
  ${KIV_NODE_XRDSERVER} ${KIV_NODE_XRDCL} ${KIV_NODE_XRDUTILS} ZLIB::ZLIB
  Threads::Threads)
# The node holds its record store through the base class only, whose
# definition lives with the record stores; the undefined-behaviour checker's
# dynamic type checks would need that class's type information here.
if(KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_fstnode PRIVATE -fno-sanitize=vptr)
endif()

# The plug-in a real xrootd loads. The loader looks for "<name>-5.so" first,
# so that is the file built. A plain xrootd carries no sanitizer runtime: in
# a sanitizer build the plug-in is instrumented like the node library and
# the test launchers start their servers with the runtime preloaded (built
# only when the compiler named its runtime, see CMakeLists.txt).
if(KIV_SERVER_PLUGINS)
  add_library(kivfst SHARED ${CMAKE_SOURCE_DIR}/fst/node/PluginEntry.cc)
  set_target_properties(kivfst PROPERTIES OUTPUT_NAME kivfst-5
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
  target_link_libraries(kivfst PRIVATE -Wl,--whole-archive kiv_fstnode
    -Wl,--no-whole-archive kiv_fstnode)
  target_link_options(kivfst PRIVATE -Wl,--no-undefined)
endif()

kiv_gtest(fstnode_unit_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/node/NodeObjectTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/node/NodeSettingsTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/node/MultiplexerTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/node/StackTraceTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/node/MessagingTests.cc
  LIBS kiv_fstnode)

if(KIV_BUILD_TESTS)
  add_executable(kiv-node-crash-helper
    ${CMAKE_SOURCE_DIR}/tests/fst/node/CrashHelper.cc)
  target_link_libraries(kiv-node-crash-helper PRIVATE kiv_fstnode)
  target_compile_definitions(fstnode_unit_tests PRIVATE
    KIV_CRASH_HELPER="$<TARGET_FILE:kiv-node-crash-helper>")
  add_dependencies(fstnode_unit_tests kiv-node-crash-helper)

  if(KIV_SERVER_PLUGINS)
    kiv_gtest(fstnode_server_tests SERVER
      SOURCES
        ${CMAKE_SOURCE_DIR}/tests/fst/node/NodeServerTests.cc
        ${CMAKE_SOURCE_DIR}/tests/fst/node/NodeBrokerTests.cc
        ${CMAKE_SOURCE_DIR}/tests/fst/node/DemoScriptTests.cc
      LIBS kiv_fstnode)
    target_compile_definitions(fstnode_server_tests PRIVATE
      KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
      KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
      KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KIV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(fstnode_server_tests kivfst kiv-capability)
    # the demo mode of scripts/start-node.sh starts the scripted manager
    if(TARGET kivmgmpeer)
      add_dependencies(fstnode_server_tests kivmgmpeer)
    endif()
  endif()
endif()
