# Logging facility: log identities, the process-wide logger, its buffer pool
# and writer thread.
pkg_check_modules(KIV_UUID REQUIRED IMPORTED_TARGET uuid)
find_path(KIV_XROOTD_INCLUDE_DIR XrdSec/XrdSecEntity.hh PATH_SUFFIXES xrootd REQUIRED)

add_library(kiv_logging STATIC
  common/LogId.cc
  common/Logging.cc
  common/LogBuffer.cc
)
target_include_directories(kiv_logging PRIVATE ${KIV_XROOTD_INCLUDE_DIR})
target_link_libraries(kiv_logging PUBLIC PkgConfig::KIV_UUID Threads::Threads)

add_executable(kiv-logging-demo bench/logging/LoggingDemo.cc)
target_link_libraries(kiv-logging-demo PRIVATE kiv_logging)
