# Stand-in of the common library (libKivCommon): the services the storage-node
# file-metadata code needs. DbMap* files belong to their own target.
set(KIVCOMMON_STANDIN_SOURCES
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/RWMutex.cc
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/StringConversion.cc
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/SymKey.cc
  ${CMAKE_SOURCE_DIR}/standin/libKivCommon/RateLimitDelay.cc
)
add_library(kivcommon_standin STATIC ${KIVCOMMON_STANDIN_SOURCES})
find_package(Protobuf REQUIRED)
target_link_libraries(kivcommon_standin PUBLIC protobuf::libprotobuf Threads::Threads)
# Sealed capabilities: OpenSSL ciphers, decoded into XRootD environments
find_package(OpenSSL REQUIRED)
find_library(KIVCOMMON_XRDUTILS XrdUtils REQUIRED)
find_path(KIVCOMMON_XROOTD_INCLUDE_DIR XrdOuc/XrdOucEnv.hh
          PATH_SUFFIXES xrootd REQUIRED)
target_include_directories(kivcommon_standin SYSTEM PUBLIC
  ${KIVCOMMON_XROOTD_INCLUDE_DIR})
find_package(ZLIB REQUIRED)
target_link_libraries(kivcommon_standin PUBLIC OpenSSL::Crypto
  ${KIVCOMMON_XRDUTILS} ZLIB::ZLIB)

kiv_gtest(kivcommon_standin_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/standin/kivcommon/RWMutexTests.cc
    ${CMAKE_SOURCE_DIR}/tests/standin/kivcommon/CommonServicesTests.cc
  LIBS kivcommon_standin)
