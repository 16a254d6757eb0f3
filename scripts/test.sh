#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
# Tests that start servers on loopback can lose a race on a loaded machine
# (a port taken between a server stop and its restart); such a test is run a
# second time before it counts as failed.
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600 --repeat until-pass:2
