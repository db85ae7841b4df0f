#!/usr/bin/env bash
# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, then every
# fuzz target under libFuzzer for a short while. One clang-16 tree in
# build-san/ serves both: every object is compiled once with the sanitizers
# and libFuzzer's coverage, the test programs and the engine link it
# without libFuzzer, the fuzz targets with it.
#   scripts/sanitized-tests.sh [ctest arguments...]
# PARLAVO_FUZZ_SECONDS (default 10) is each target's time; 0 skips fuzzing.
# Exits non-zero when a test fails or a target finds something, after
# printing what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-deps.sh --fuzz
mkdir -p build-san

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables: a third cheaper to build than -O2 -g, and the
# sanitizers' reports still name every line.
flags="-O1 -gline-tables-only -DNDEBUG"
if ! CC=clang-16 CXX=clang++-16 cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
     -DPARLAVO_FUZZ=ON -DPARLAVO_SANITIZE=address,undefined -DPARLAVO_BUILD_TESTS=ON "${launcher[@]}" \
     >build-san/configure.log 2>&1; then
  cat build-san/configure.log
  exit 1
fi
echo "[sanitized] building (log: build-san/build.log)"
if ! cmake --build build-san -j"$(nproc)" >build-san/build.log 2>&1; then
  grep -E -A5 'error' build-san/build.log | head -150
  exit 1
fi

# What the sanitizers of every program (tests, the engine under the process
# tests, the fuzz targets) do: the suppressions name outside libraries only.
# clang 16's line tables need its own symbolizer (llvm-16; an older one on
# PATH prints bare addresses).
supp="$root/tests"
sym=external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS="$sym:detect_leaks=1:check_initialization_order=1:strict_init_order=1:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="$sym:suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$sym:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"

status=0
echo "[sanitized] the suite"
ctest --test-dir build-san --output-on-failure -j"$(nproc)" "$@" || status=1

secs="${PARLAVO_FUZZ_SECONDS:-10}"
if [ "$secs" != 0 ]; then
  echo "[sanitized] fuzzing"
  # Leaks and aborts on the first report, as under the suite.
  ASAN_OPTIONS="$ASAN_OPTIONS:abort_on_error=1" PARLAVO_FUZZ_BUILD="$root/build-san" \
    scripts/fuzz.sh all "$secs" || status=1
fi
[ "$status" = 0 ] && echo "[sanitized] suite and fuzzers passed"
exit "$status"
