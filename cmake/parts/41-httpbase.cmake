# Common-library stand-in of the HTTP base (server over libmicrohttpd,
# request, replies, protocol handler bases) and the storage node's HTTP
# helpers (MIME types, ownCloud upload headers).
pkg_check_modules(KIV_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_path(KIV_XROOTD_INCLUDE_DIR XrdSec/XrdSecEntity.hh PATH_SUFFIXES xrootd REQUIRED)
find_library(KIV_XRDUTILS_LIB XrdUtils REQUIRED)

add_library(kivcommon_http STATIC
  standin/libKivCommon/http/HttpServer.cc
  standin/libKivCommon/http/HttpRequest.cc
  standin/libKivCommon/http/HttpResponse.cc
  standin/libKivCommon/http/LibraryReads.cc
)
target_link_libraries(kivcommon_http PUBLIC kiv_logging PkgConfig::KIV_MHD Threads::Threads)

add_library(kiv_fst_http_helpers STATIC
  fst/http/MimeTypes.cc
  fst/http/OwnCloud.cc
)
target_include_directories(kiv_fst_http_helpers PUBLIC ${KIV_XROOTD_INCLUDE_DIR})
target_link_libraries(kiv_fst_http_helpers PUBLIC kivcommon_http ${KIV_XRDUTILS_LIB})

kiv_gtest(kiv_http_base_tests
  SOURCES tests/fst/http/HttpBaseTests.cc
  LIBS kivcommon_http)

kiv_gtest(kiv_fst_http_helper_tests
  SOURCES tests/fst/http/MimeTypesTests.cc
          tests/fst/http/OwnCloudTests.cc
  LIBS kiv_fst_http_helpers)
