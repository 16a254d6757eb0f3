#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
# Every test runs once: a test that fails only under load shows a race to
# fix, not one to retry.
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600
