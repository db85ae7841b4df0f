#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build
# Our own objects are cached outside the clone by content, so a fresh clone
# builds only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # Units built on a precompiled header are cached too.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >build/configure.log 2>&1; then
  cat build/configure.log
  exit 1
fi
echo "[build] building (log: build/build.log)"
if ! cmake --build build -j"$(nproc)" >build/build.log 2>&1; then
  grep -E -A5 'error' build/build.log | head -150
  exit 1
fi
