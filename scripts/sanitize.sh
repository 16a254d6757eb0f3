#!/usr/bin/env bash
# Builds everything with a sanitizer into its own folder and runs every test
# there:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#                                 (leak checks included), folder build-asan
#   scripts/sanitize.sh thread    ThreadSanitizer, folder build-tsan
# Further arguments go to ctest (e.g. -R 'Within|Reader' to run a subset);
# TARGETS="a b" builds only those targets and what they need, for a quick
# run of a few test programs on a busy machine (programs left unbuilt show
# as "<program>_NOT_BUILT" tests: pass a -R that selects the built ones).
# Not part of the test command: it takes about twice its time. Reports that
# lie wholly inside the uninstrumented XRootD and ZeroMQ libraries or the
# sanitizer runtime are suppressed by the files in scripts/sanitize/;
# everything else fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

MODE=${1:-}
shift || true
case "$MODE" in
  address) DIR=build-asan ;;
  thread) DIR=build-tsan ;;
  *)
    echo "usage: [TARGETS=...] $0 address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac

JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE="$MODE" \
  -DKIV_BUILD_BENCH=OFF
TARGETS=${TARGETS:-}
# shellcheck disable=SC2086 # a space-separated list of target names
cmake --build "$DIR" -j"$JOBS" ${TARGETS:+--target $TARGETS}

SUPP="$ROOT/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:suppressions=$SUPP/asan.supp"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# die_after_fork=0: the shell runner and the test peers fork from threaded
# processes; the forked copies start no threads and exec or _exit at once.
export TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:print_suppressions=0:halt_on_error=0:exitcode=66:die_after_fork=0:second_deadlock_stack=1"
ctest --test-dir "$DIR" --output-on-failure -j"$JOBS" --timeout 1200 "$@"
