# Namespace converter: key layout and command builder (RequestBuilder), the
# metadata record value, the key-value client registry (BackendClient), the
# quota and file-system views, the tree-size and sync-time accountings, the
# conversion services and the ns-to-kv-converter program.

# Fragments this one builds on (all sort before it); pulled in when the
# selected parts leave them out.
foreach(_nsconv_dep 10-logging 15-shell 20-kivcommon 35-executors 40-tclient
                    50-changelog 52-nsmd)
  if(NOT (KIV_PARTS STREQUAL "" OR _nsconv_dep IN_LIST KIV_PARTS))
    include(${CMAKE_SOURCE_DIR}/cmake/parts/${_nsconv_dep}.cmake)
  endif()
endforeach()

find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(KIV_NSCONV_JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)

# Namespace record messages. The file record message is shared with the
# storage node's resync code: reuse its generated library when that part is
# configured, else generate it here (never both, they would write the same
# files).
set(_nsconv_protos ${CMAKE_SOURCE_DIR}/proto/ContainerMdProto.proto)
if(NOT TARGET kiv_nsproto)
  list(APPEND _nsconv_protos ${CMAKE_SOURCE_DIR}/proto/FileMdProto.proto)
endif()
add_library(kiv_nsconv_proto STATIC ${_nsconv_protos})
protobuf_generate(TARGET kiv_nsconv_proto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
target_include_directories(kiv_nsconv_proto PUBLIC ${CMAKE_BINARY_DIR})
target_link_libraries(kiv_nsconv_proto PUBLIC protobuf::libprotobuf)
if(TARGET kiv_nsproto)
  target_link_libraries(kiv_nsconv_proto PUBLIC kiv_nsproto)
endif()

set(_nsc ${CMAKE_SOURCE_DIR}/namespace/ns_telddb)
add_library(kiv_nsconv STATIC
  ${_nsc}/persistency/RequestBuilder.cc
  ${_nsc}/persistency/RecordValue.cc
  ${_nsc}/BackendClient.cc
  ${_nsc}/accounting/ContainerAccounting.cc
  ${_nsc}/accounting/SyncTimeAccounting.cc
  ${_nsc}/tools/ConverterContext.cc
  ${_nsc}/tools/ConvertViews.cc
  ${_nsc}/tools/ConvertRecords.cc
  ${_nsc}/tools/ConvertSvc.cc
)
target_link_libraries(kiv_nsconv PUBLIC kiv_nsconv_proto kiv_nsmd kiv_changelog
  tclient kivcommon_standin kiv_logging fmt::fmt Threads::Threads)

add_executable(ns-to-kv-converter ${_nsc}/tools/NsToKvConverter.cc)
target_link_libraries(ns-to-kv-converter PRIVATE kiv_nsconv
  PkgConfig::KIV_NSCONV_JEMALLOC)

if(KIV_BUILD_TESTS)
  kiv_gtest(nsconv_tests
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/RequestBuilderTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/RecordValueTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/BackendClientTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/AccountingTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/ViewsTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/ConvertRecordsTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsconv/ConverterTest.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/ChangeLogTestUtils.cc
      ${CMAKE_SOURCE_DIR}/tests/namespace/nsmd/NsmdTestUtils.cc
    LIBS kiv_nsconv PkgConfig::KIV_CL_ISAL)
  target_compile_definitions(nsconv_tests PRIVATE
    KIV_CL_GENERATOR="${CMAKE_SOURCE_DIR}/tests/namespace/gen_changelog.py"
    KIV_NSMD_GENERATOR="${CMAKE_SOURCE_DIR}/tests/namespace/nsmd/gen_nsmd.py"
    KIV_KV_PEER="${CMAKE_SOURCE_DIR}/tests/peers/kv_peer.py"
    KIV_NSCONV_PROGRAM="$<TARGET_FILE:ns-to-kv-converter>")
  add_dependencies(nsconv_tests ns-to-kv-converter)
endif()
