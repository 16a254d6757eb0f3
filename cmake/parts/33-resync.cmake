# Resynchronisation of replica records against the manager and the key-value
# store: the manager metadata fetch (FmdMgmHandler), the namespace record
# fetch (MetadataFetcher stand-in) and key names (RequestBuilder), the namespace
# record messages and the console request used for metadata dumps. These sources are
# part of kiv_fstmd (the store base class calls them), so 30-fstmd includes
# this file; the guard keeps it from being read twice.
include_guard(GLOBAL)

if(NOT TARGET kiv_fstmd)
  message(FATAL_ERROR "33-resync needs 30-fstmd")
endif()

# The shell runner runs the dump commands; pull its fragment in when the
# selected parts do not include it.
if(NOT TARGET kiv_shell)
  include(${CMAKE_SOURCE_DIR}/cmake/parts/15-shell.cmake)
endif()

# The key-value client (namespace fetch, file-id sets, consistency sets) and
# the futures layer it builds on. Their fragments sort after this one: include
# each here only when the selected parts would not include it later.
foreach(_resync_dep 35-executors 40-tclient)
  if(NOT (KIV_PARTS STREQUAL "" OR _resync_dep IN_LIST KIV_PARTS))
    include(${CMAKE_SOURCE_DIR}/cmake/parts/${_resync_dep}.cmake)
  endif()
endforeach()

find_package(Protobuf REQUIRED)
find_library(KIV_RESYNC_XRDCL XrdCl REQUIRED)
find_library(KIV_RESYNC_XRDUTILS XrdUtils REQUIRED)
find_path(KIV_RESYNC_XROOTD_INCLUDE_DIR XrdCl/XrdClFileSystem.hh
          PATH_SUFFIXES xrootd REQUIRED)

# Namespace record (FileMdProto) and console request (RequestProto) messages
add_library(kiv_nsproto STATIC
  ${CMAKE_SOURCE_DIR}/proto/FileMdProto.proto
  ${CMAKE_SOURCE_DIR}/proto/ConsoleRequest.proto
)
protobuf_generate(TARGET kiv_nsproto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
target_include_directories(kiv_nsproto PUBLIC ${CMAKE_BINARY_DIR})
target_link_libraries(kiv_nsproto PUBLIC protobuf::libprotobuf)

target_sources(kiv_fstmd PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/filemd/FmdMgmHandler.cc
  ${CMAKE_SOURCE_DIR}/standin/libKivNsCommon/MetadataFetcher.cc
  ${CMAKE_SOURCE_DIR}/namespace/ns_telddb/persistency/RequestBuilder.cc
)
target_include_directories(kiv_fstmd SYSTEM PUBLIC ${KIV_RESYNC_XROOTD_INCLUDE_DIR})
target_link_libraries(kiv_fstmd PUBLIC kiv_nsproto kiv_shell tclient
  ${KIV_RESYNC_XRDCL} ${KIV_RESYNC_XRDUTILS})

if(KIV_BUILD_TESTS)
  # Scripted manager for the tests: an XRootD file-system plug-in answering
  # "getfmd" queries from files of a directory (loaded by a real xrootd).
  find_library(KIV_RESYNC_XRDSERVER XrdServer)
  find_path(KIV_RESYNC_XRDOFS_INCLUDE_DIR XrdOfs/XrdOfs.hh
            PATH_SUFFIXES xrootd/private)
  if(KIV_RESYNC_XRDSERVER AND KIV_RESYNC_XRDOFS_INCLUDE_DIR)
    add_library(kivmgmpeer SHARED ${CMAKE_SOURCE_DIR}/tests/peers/mgm/MgmPeerOfs.cc)
    set_target_properties(kivmgmpeer PROPERTIES OUTPUT_NAME kivmgmpeer-5
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/peers)
    target_include_directories(kivmgmpeer SYSTEM PRIVATE
      ${KIV_RESYNC_XROOTD_INCLUDE_DIR} ${KIV_RESYNC_XRDOFS_INCLUDE_DIR})
    target_link_libraries(kivmgmpeer PRIVATE ${KIV_RESYNC_XRDSERVER}
      ${KIV_RESYNC_XRDUTILS})
    # Instrumented like the rest in a sanitizer build: its launcher starts
    # the server with the runtime preloaded. Without a known runtime it is
    # loaded by a plain xrootd, so it is built without the sanitizer.
    if(KIV_SANITIZE AND NOT KIV_SANITIZER_RUNTIME)
      target_compile_options(kivmgmpeer PRIVATE -fno-sanitize=all)
      target_link_options(kivmgmpeer PRIVATE -fno-sanitize=all)
    endif()
    set(KIV_RESYNC_PEER_DEFS
      KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  endif()

  kiv_gtest(resync_tests SERVER
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/fst/filemd/resync_MgmConvertTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/filemd/resync_MgmResyncTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/filemd/resync_DumpTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/filemd/resync_TdrTests.cc
      ${CMAKE_SOURCE_DIR}/tests/fst/filemd/TsanSuppressions.cc
    LIBS kiv_fstmd)
  target_compile_definitions(resync_tests PRIVATE
    KIV_FAKE_MGM_BIN="${CMAKE_SOURCE_DIR}/tests/peers/mgm/bin"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
    ${KIV_RESYNC_PEER_DEFS})
  if(TARGET kivmgmpeer)
    add_dependencies(resync_tests kivmgmpeer)
  endif()
endif()
