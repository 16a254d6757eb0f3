# Manager command client: GlobalOptions, ICmdHelper (URL, XRootD and ZeroMQ
# transports, reply parsing, routes, confirmation, simulation mode) and the
# "fs" command parser (FsHelper): library kiv_fscmd. The console request
# messages come from kiv_nsproto (33-resync, pulled in by 30-fstmd).
include_guard(GLOBAL)

if(NOT TARGET kiv_nsproto OR NOT TARGET kivcommon_standin)
  message(FATAL_ERROR "37-console needs 20-kivcommon and 30-fstmd")
endif()

pkg_check_modules(KIV_CONSOLE_ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_path(KIV_CONSOLE_CPPZMQ_INCLUDE_DIR zmq.hpp REQUIRED)

add_library(kiv_fscmd STATIC
  ${CMAKE_SOURCE_DIR}/console/commands/ICmdHelper.cc
  ${CMAKE_SOURCE_DIR}/console/commands/FsHelper.cc
)
target_include_directories(kiv_fscmd SYSTEM PUBLIC
  ${KIV_RESYNC_XROOTD_INCLUDE_DIR} ${KIV_CONSOLE_CPPZMQ_INCLUDE_DIR})
target_link_libraries(kiv_fscmd PUBLIC kiv_nsproto kivcommon_standin
  PkgConfig::KIV_CONSOLE_ZMQ ${KIV_RESYNC_XRDCL} ${KIV_RESYNC_XRDUTILS}
  Threads::Threads)

# Parser table, reply parsing, URLs and simulation; the ZeroMQ road against
# a REP socket on an ipc:// path; the XRootD road against the scripted
# manager; the scanner's ghost drop reaching that manager (with 38-scandir).
set(_console_test_sources
  ${CMAKE_SOURCE_DIR}/tests/console/FsHelperParseTests.cc
  ${CMAKE_SOURCE_DIR}/tests/console/CmdHelperTests.cc
  ${CMAKE_SOURCE_DIR}/tests/console/CmdTransportTests.cc
)
set(_console_test_libs kiv_fscmd)
if(KIV_PARTS STREQUAL "" OR "38-scandir" IN_LIST KIV_PARTS)
  list(APPEND _console_test_sources
    ${CMAKE_SOURCE_DIR}/tests/console/ScanDirDropGhostsTests.cc)
  # defined later, in 38-scandir
  list(APPEND _console_test_libs kiv_scandir)
endif()
kiv_gtest(console_tests SERVER SOURCES ${_console_test_sources}
  LIBS ${_console_test_libs})
if(TARGET console_tests AND TARGET kivmgmpeer)
  target_compile_definitions(console_tests PRIVATE
    KIV_MGM_PEER_LIB="${CMAKE_BINARY_DIR}/peers/libkivmgmpeer.so")
  add_dependencies(console_tests kivmgmpeer)
endif()
