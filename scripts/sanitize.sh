#!/usr/bin/env bash
# Builds everything with a sanitizer into its own folder and runs every test
# there:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#                                 (leak checks included), folder build-asan
#   scripts/sanitize.sh thread    ThreadSanitizer, folder build-tsan
# Not part of the test command: it takes about twice its time. Reports that
# lie wholly inside the uninstrumented XRootD and ZeroMQ libraries are
# suppressed by the files in scripts/sanitize/; everything else fails its
# test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

case "${1:-}" in
  address) DIR=build-asan ;;
  thread) DIR=build-tsan ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE="$1" \
  -DKIV_BUILD_BENCH=OFF
cmake --build "$DIR" -j"$JOBS"

SUPP="$ROOT/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# die_after_fork=0: the shell runner and the test peers fork from threaded
# processes; the forked copies start no threads and exec or _exit at once.
export TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:print_suppressions=0:halt_on_error=0:exitcode=66:die_after_fork=0:second_deadlock_stack=1"
ctest --test-dir "$DIR" --output-on-failure -j"$JOBS" --timeout 1200
