#!/usr/bin/env bash
# The test programs of our own threads (util, core, host, knowledge, library,
# live) built with ThreadSanitizer into build-tsan/ and run: a data race, a
# lock-order inversion or a failed test fails the run. Extra arguments go to
# ctest (e.g. -R 'VaultSync\.').
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh

programs=(util_test core_test host_test knowledge_test library_test vault_test
          live_test live_capture_test live_sessions_test)
build="${PARLAVO_TSAN_BUILD:-$root/build-tsan}"
jobs="${PARLAVO_TSAN_JOBS:-$(nproc)}"
mkdir -p "$build"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLAVO_SANITIZE=thread "${launcher[@]}" \
    >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
echo "[tsan] building ${programs[*]} (log: $build/build.log)"
if ! cmake --build "$build" -j"$jobs" --target "${programs[@]}" >"$build/build.log" 2>&1; then
  grep -E -A5 'error' "$build/build.log" | head -150
  exit 1
fi

# The first report ends the program with its own exit code, so the test fails.
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
labels="^($(IFS='|'; echo "${programs[*]}"))\$"
echo "[tsan] running (log: $build/ctest.log)"
cd "$build"
if ctest -L "$labels" -j"$jobs" --output-on-failure "$@" >ctest.log 2>&1; then
  tail -n 3 ctest.log
  exit 0
fi
# What failed, and each ThreadSanitizer report's one-line summary.
sed -n '/tests passed/,$p' ctest.log
grep -E '^SUMMARY: ThreadSanitizer' ctest.log | sort | uniq -c || true
echo "[tsan] failed; the reports are in $build/ctest.log"
exit 1
