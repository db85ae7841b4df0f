#!/usr/bin/env bash
# Runs fuzz targets under libFuzzer with AddressSanitizer and UBSan:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]   one target, in the foreground
#   scripts/fuzz.sh all SECONDS                           every target, in parallel
#   scripts/fuzz.sh list
# TARGET is a harness name of tests/fuzz (json, srt, mp4, ...). The sanitized
# build lives in build-fuzz/ (PARLAVO_FUZZ_BUILD moves it; a tree that
# scripts/sanitized-tests.sh configured serves as well), configured with
# clang-16 on first use (scripts/install-deps.sh --fuzz installs it). New
# inputs go to BUILD/corpus/TARGET, crashes to BUILD/artifacts/TARGET/; a
# crash input belongs in tests/fuzz/corpus/TARGET once its cause is fixed.
# `all` runs PARLAVO_FUZZ_JOBS targets at a time (the cores by default) and
# exits non-zero if any crashed, leaked, hung or failed a check, printing
# the target, the input and the report.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets() { sed -n 's/^parlavo_fuzz(\([a-z0-9_]*\).*/\1/p' "$root/tests/fuzz/CMakeLists.txt"; }
[ $# -ge 1 ] || { echo "usage: $0 TARGET SECONDS [libFuzzer flags...] | $0 all SECONDS | $0 list" >&2; exit 2; }
if [ "$1" = list ]; then targets; exit 0; fi
target="$1"; secs="${2:-60}"; shift $(( $# >= 2 ? 2 : 1 ))
[ "$target" = all ] || targets | grep -qx "$target" || { echo "fuzz: no target '$target' (see $0 list)" >&2; exit 2; }

build="${PARLAVO_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${PARLAVO_FUZZ_JOBS:-$(nproc)}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  command -v clang++-16 >/dev/null || { echo "fuzz: clang++-16 missing: run scripts/install-deps.sh --fuzz" >&2; exit 1; }
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -DPARLAVO_FUZZ=ON -DPARLAVO_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
if [ "$target" = all ]; then
  cmake --build "$build" -j"$jobs" --target fuzz_targets >/dev/null
else
  cmake --build "$build" -j"$jobs" --target "fuzz_$target" >/dev/null
fi

# Leaks count as crashes; the first report ends the run with its stack.
# Suppressions for outside libraries come from the caller's *_OPTIONS.
sym=external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS="${ASAN_OPTIONS:-$sym:detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-$sym:print_stacktrace=1:halt_on_error=1}"

# run_one TARGET SECONDS [flags...]: new inputs land in the first folder;
# the seeds are read only.
run_one() {
  local t="$1" s="$2"; shift 2
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  nice -n 10 "$build/tests/fuzz/fuzz_$t" -max_total_time="$s" -timeout="${PARLAVO_FUZZ_TIMEOUT:-30}" \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "$root/tests/fuzz/corpus/$t"
}

if [ "$target" != all ]; then
  run_one "$target" "$secs" "$@"
  exit
fi

logs="$build/fuzz-logs"
rm -rf "$logs" && mkdir -p "$logs"
# One target of `all`: its output and status into files of its own (xargs
# would only say that one failed), after the crashes of an earlier run.
run_logged() {
  rm -f "$build/artifacts/$1/"* 2>/dev/null || true
  local rc=0
  run_one "$1" "$secs" >"$logs/$1.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$1.rc"
}
export -f run_one run_logged; export build root logs secs
echo "[fuzz] $(targets | wc -l) targets, ${secs}s each, $jobs at a time (logs: $logs)"
targets | xargs -P "$jobs" -I{} bash -c 'run_logged "$0"' {}
failed=0
for t in $(targets); do
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo missing)
  [ "$rc" = 0 ] && continue
  failed=$((failed + 1))
  echo "=== fuzz target $t failed (exit $rc)"
  for a in "$build/artifacts/$t"/*; do [ -e "$a" ] && echo "input: $a"; done
  # The report: from the sanitizer's or the check's first line to libFuzzer's summary.
  awk '/^==[0-9]+==|check failed|runtime error|^ALARM|^MS: |Test unit written|SUMMARY|libFuzzer: /{p=1} p' "$logs/$t.log" | head -80
  echo "(whole log: $logs/$t.log)"
done
if [ "$failed" -ne 0 ]; then
  echo "[fuzz] $failed target(s) failed"
  exit 1
fi
echo "[fuzz] every target ran ${secs}s without a finding"
