# Diagnostic tools: udp-dumper (UDP echo server printing every datagram) and
# mmap-check (maps a file and keeps the mapping). System libraries only.
add_executable(udp-dumper diagnostics/udp-dumper.cc)
add_executable(mmap-check diagnostics/mmap-check.cc)

kiv_gtest(kiv_diagnostics_test
  SOURCES tests/diagnostics/DiagnosticsTest.cc
  LIBS
)
if(TARGET kiv_diagnostics_test)
  target_compile_definitions(kiv_diagnostics_test PRIVATE
    KIV_UDP_DUMPER_BIN="$<TARGET_FILE:udp-dumper>"
    KIV_MMAP_CHECK_BIN="$<TARGET_FILE:mmap-check>")
  add_dependencies(kiv_diagnostics_test udp-dumper mmap-check)
endif()
