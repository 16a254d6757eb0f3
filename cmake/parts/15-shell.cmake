# Shell command runner: the process-wide executor child and shell commands
# with their fifos and monitor thread.
pkg_check_modules(KIV_SHELL_UUID REQUIRED IMPORTED_TARGET uuid)

add_library(kiv_shell STATIC
  common/ShellExecutor.cc
  common/ShellCmd.cc
)
target_link_libraries(kiv_shell PUBLIC kiv_logging PkgConfig::KIV_SHELL_UUID Threads::Threads)

kiv_gtest(kiv_shell_test
  SOURCES
    tests/common/shell/ShellExecutorTest.cc
    tests/common/shell/ShellCmdTest.cc
  LIBS kiv_shell
)
