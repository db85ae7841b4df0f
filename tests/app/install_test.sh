#!/usr/bin/env bash
# The installed tree runs from a copy outside the build: `cmake --install`
# into a prefix, the prefix copied elsewhere and removed, and the copy
# started where neither the build tree nor the dependency cache can be seen.
#   install_test.sh <build dir> <dependency cache dir>
set -u
build="$(cd "$1" && pwd)"; cache="$(cd "$2" && pwd)"
. "$(dirname "$0")/../process_support.sh" "$build/src/parlavo"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1
check "cmake --install succeeds" test $? = 0
cp -a "$work/prefix" "$work/copy" && rm -rf "$work/prefix"
p="$work/copy"
for f in bin/parlavo lib/parlavo/libparlavo_engine.so lib/parlavo/libonnxruntime.so.1; do
  check "the tree has $f" test -f "$p/$f"
done
runpath=$(readelf -d "$p/lib/parlavo/libparlavo_engine.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
check "the engine's RUNPATH is \$ORIGIN (is: $runpath)" test "$runpath" = '$ORIGIN'
check "the executable has no RUNPATH into the build or the cache" \
  sh -c '! readelf -d "$1" | grep -E "R(UN)?PATH" | grep -qF -e "$2" -e "$3"' _ "$p/bin/parlavo" "$build" "$cache"
libs=$(ldd "$p/lib/parlavo/libparlavo_engine.so")
check "ONNX Runtime resolves inside the tree" \
  sh -c 'printf %s "$1" | grep -q "libonnxruntime.so.1 => $2/lib/parlavo/libonnxruntime.so.1 "' _ "$libs" "$p"
check "nothing resolves into the build or the cache" sh -c '! printf %s "$1" | grep -qF -e "$2" -e "$3"' _ "$libs" "$build" "$cache"
check "nothing is missing" sh -c '! printf %s "$1" | grep -q "not found"' _ "$libs"

# Run it with the build tree and the cache hidden behind empty folders, in
# a mount namespace of its own (nothing outside sees them hidden).
hide='mount -t tmpfs tmpfs "$1" && mount -t tmpfs tmpfs "$2" && shift 2 && exec "$@"'
if unshare -m sh -c "$hide" _ "$build" "$cache" true 2>/dev/null; then
  unshare -m sh -c "$hide" _ "$build" "$cache" "$p/bin/parlavo" 2>"$work/stderr" &
  pid=$!
  await 30 "the copied tree's bridge file" test -s "$XDG_RUNTIME_DIR/parlavo/bridge.json"
  check "the copied tree starts without the build and the cache" test "$(limited 10 "$p/bin/parlavo" call mlx_supported)" = true
  limited 10 "$p/bin/parlavo" call quit_app >/dev/null
  wait "$pid"; rc=$?
  check "and quits with 0" test "$rc" = 0
  # The build tree needs the cache: without it, it says what to run.
  err=$(limited 20 unshare -m sh -c 'mount -t tmpfs tmpfs "$1" && exec "$2"' _ "$cache" "$build/src/parlavo" 2>&1 >/dev/null)
  check "the build tree without the cache says what to run ($err)" \
    sh -c 'printf %s "$1" | grep -q "libonnxruntime.so.1: cannot open.*run scripts/build.sh again"' _ "$err"
else
  echo "skip: no private mount namespace here; the RUNPATH and ldd checks above stand"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- install log"; cat "$work/install.log"
  echo "--- application stderr"; cat "$work/stderr" 2>/dev/null
  exit 1
fi
