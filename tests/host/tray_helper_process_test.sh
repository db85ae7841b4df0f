#!/usr/bin/env bash
# The tray icon's helper as the application meets it on a desktop whose
# session bus hangs: a stand-in parlavo-tray beside a copy of the program
# that never reads its input (it sleeps, it is stopped, or it sleeps and
# ignores SIGTERM). Label changes
# well past a pipe's worth still answer at once, and quit or SIGTERM end
# the application, and the helper with it, within 5 s.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$(realpath "$1")")
copy=$(mktemp -d)
cp "$build/parlavo" "$build/libparlavo_engine.so" "$copy/"
cat >"$copy/parlavo-tray" <<'SH'
#!/bin/bash
# Holds the test's pipe open for as long as it lives, and nothing else of
# the test's (an orphan left by a failure must not hold its output).
for fd in $(ls /proc/$$/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null; done
exec 3>"$TRAY_HELD"
[ "$TRAY_MODE" = stop ] && kill -STOP $$
[ "$TRAY_MODE" = deaf ] && trap '' TERM
if [ "$TRAY_MODE" = late ]; then
  # Stopped until the test continues it, then reads every line it was sent.
  echo $$ >"$TRAY_PID.tmp" && mv "$TRAY_PID.tmp" "$TRAY_PID"
  kill -STOP $$
  while IFS= read -r line; do printf '%s\n' "$line" >>"$TRAY_SEEN"; done
fi
exec sleep 100000
SH
chmod +x "$copy/parlavo-tray"
. "$here/../process_support.sh" "$copy/parlavo"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work" "$copy"' EXIT
unset DISPLAY
export WAYLAND_DISPLAY=wayland-test TRAY_HELD="$work/held" TRAY_PID="$work/tray.pid" TRAY_SEEN="$work/seen"
mkfifo "$TRAY_HELD"
# The application's own bound is about 2.5 s (2 s for the helper, then the
# bridge); a sanitized build ends more slowly.
end_limit=5
under_asan && end_limit=10

# <helper mode> <how the application is ended>
for case in "sleep quit" "stop term" "deaf quit"; do
  read -r mode ending <<<"$case"
  export TRAY_MODE="$mode"
  # Long enough for the rounds on a loaded machine; what counts is how soon
  # it ends after the application.
  timeout 600 cat "$TRAY_HELD" >/dev/null &
  held=$!
  "$exe" 2>"$work/stderr" &
  pid=$!
  app_ready
  answered=0
  # About 600 bytes of labels a round: 64 KiB are full after some 110.
  for round in $(seq 160); do
    [ "$(pcall 10 set_ui_language '{"lang":"vi"}')" = null ] && [ "$(pcall 10 set_ui_language '{"lang":"en"}')" = null ] || break
    answered=$round
  done
  check "$mode helper: 160 rounds of labels answer" test "$answered" = 160
  # Within 5 s of the quit's answer or of the signal.
  if [ "$ending" = quit ]; then pcall 10 quit_app >/dev/null; else kill -TERM "$pid"; fi
  wait_exit "$pid" "$end_limit"
  check "$mode helper: $ending ends the application within $end_limit s" test $? != 124
  t0=$SECONDS
  wait "$held"
  check "$mode helper: the helper ended with it ($((SECONDS - t0)) s after)" test $? = 0 -a $((SECONDS - t0)) -le 10
  rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
done

# A helper that reads again later gets the latest labels, in whole lines.
export TRAY_MODE=late
timeout 60 cat "$TRAY_HELD" >/dev/null &
held=$!
"$exe" 2>"$work/stderr" &
pid=$!
app_ready
await 30 "the helper's pid" test -s "$TRAY_PID"
for round in $(seq 160); do
  pcall 10 set_ui_language '{"lang":"en"}' >/dev/null && pcall 10 set_ui_language '{"lang":"vi"}' >/dev/null || break
done
kill -CONT "$(cat "$TRAY_PID")"
last_quit() { [ "$(grep '"id":"quit"' "$TRAY_SEEN" 2>/dev/null | tail -n 1)" = '{"id":"quit","text":"Thoát"}' ]; }
check "the helper read again gets the latest label" await 30 "the latest quit label" last_quit
check "every line it got is whole" test "$(grep -cv '^{.*}$' "$TRAY_SEEN")" = 0
pcall 10 quit_app >/dev/null
wait_exit "$pid" "$end_limit"
check "quit ends the application after it within $end_limit s" test $? != 124
wait "$held"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
