# Shell command runner: the process-wide executor child and shell commands
# with their fifos and monitor thread.
pkg_check_modules(KIV_SHELL_UUID REQUIRED IMPORTED_TARGET uuid)

# The environment of the programs a process starts (frozen by the storage
# node before its service threads run).
add_library(kiv_spawnenv STATIC common/SpawnEnvironment.cc)
target_link_libraries(kiv_spawnenv PUBLIC Threads::Threads)

add_library(kiv_shell STATIC
  common/ShellExecutor.cc
  common/ShellCmd.cc
)
target_link_libraries(kiv_shell PUBLIC kiv_logging kiv_spawnenv PkgConfig::KIV_SHELL_UUID
  Threads::Threads)

kiv_gtest(kiv_shell_test
  SOURCES
    tests/common/shell/ShellExecutorTest.cc
    tests/common/shell/ShellCmdTest.cc
    tests/common/shell/SpawnEnvironmentTest.cc
  LIBS kiv_shell kiv_spawnenv
)
