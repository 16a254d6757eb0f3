#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)
# Compiler cache entries stay valid when the tree is cloned elsewhere
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
# Every test runs once: a test that fails only under load shows a race to
# fix, not one to retry. Many tests spend their time waiting for a server or
# a timer, so small machines run at least four at once.
TEST_JOBS=$(( JOBS < 4 ? 4 : JOBS ))
ctest --test-dir build --output-on-failure -j"$TEST_JOBS" --timeout 600
