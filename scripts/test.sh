#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Benchmarks are built (not run) too, so a change that breaks one fails here.
scripts/build.sh -DPARLAVO_BUILD_BENCH=ON
cd build
ctest --output-on-failure -j"$(nproc)"
