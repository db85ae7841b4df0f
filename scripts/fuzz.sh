#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer for a number of seconds:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]
# TARGET is a harness name of tests/fuzz (json, srt, mp4, ...); `list` prints
# them. The sanitized build lives in build-fuzz/ (PARLAVO_FUZZ_BUILD moves
# it), configured with clang-16 on first use (scripts/install-deps.sh --fuzz
# installs it). New inputs go to build-fuzz/corpus/TARGET, crashes to
# build-fuzz/artifacts/TARGET/; a crash input belongs in
# tests/fuzz/corpus/TARGET once its cause is fixed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets() { sed -n 's/^parlavo_fuzz(\([a-z0-9_]*\).*/\1/p' "$root/tests/fuzz/CMakeLists.txt"; }
[ $# -ge 1 ] || { echo "usage: $0 TARGET SECONDS [libFuzzer flags...] | $0 list" >&2; exit 2; }
if [ "$1" = list ]; then targets; exit 0; fi
target="$1"; secs="${2:-60}"; shift $(( $# >= 2 ? 2 : 1 ))
targets | grep -qx "$target" || { echo "fuzz: no target '$target' (see $0 list)" >&2; exit 2; }

build="${PARLAVO_FUZZ_BUILD:-$root/build-fuzz}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  command -v clang++-16 >/dev/null || { echo "fuzz: clang++-16 missing: run scripts/install-deps.sh --fuzz" >&2; exit 1; }
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -DPARLAVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j"${PARLAVO_FUZZ_JOBS:-3}" --target "fuzz_$target" >/dev/null

work="$build/corpus/$target"; artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# New inputs land in the first folder; the seeds are read only.
exec nice -n 10 "$build/tests/fuzz/fuzz_$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "$root/tests/fuzz/corpus/$target"
