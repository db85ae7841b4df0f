#!/usr/bin/env bash
# The application's start-up against its X server, on a machine kept busy
# (a busy loop per core): desktop commands fired while the tray icon starts
# all answer within their limit, start after start; and the X server killed
# at points through the tray icon's start-up ends the application the
# ordinary way (its log line, status 1, no bridge file), run after run.
# PARLAVO_X11_STARTS (5 unless set; 30 to see a rare fault) is the number of
# starts of each part.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
unset WAYLAND_DISPLAY
starts=${PARLAVO_X11_STARTS:-5}
bridge="$XDG_RUNTIME_DIR/parlavo/bridge.json"
app=

for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
done

# report <what>: what timed out, the application's stderr and every
# thread's stack, so that a hang is diagnosed from the test's log alone.
report() {
  {
    echo "--- TIMED OUT: $1"
    echo "--- application stderr"; cat "$work/stderr" 2>/dev/null
    if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then
      echo "--- every thread's stack"
      timeout 60 gdb -batch -p "$app" -ex 'thread apply all bt' 2>&1 | grep -v '^\[New LWP'
    fi
    echo "--- end of the report"
  } >&2
}

# limited <seconds> <command...>: the command with a time limit of its own.
limited() {
  local s="$1"; shift
  timeout -k 5 "$s" "$@"
  local rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then report "$*"; fi
  return "$rc"
}

# await <seconds> <what> <command...>: until the command succeeds.
await() {
  local end=$((SECONDS + $1)) what="$2"; shift 2
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then report "waiting for $what"; return 1; fi
    sleep 0.02
  done
}


# The tray icon's start-up has begun: its helper process exists.
tray_starting() { pgrep -P "$app" -x parlavo-tray >/dev/null; }

start_x() {
  rm -f "$work/xfd"
  mkfifo "$work/xfd"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$work/xfd" 2>/dev/null &
  xpid=$!
  read -r -t 20 num <"$work/xfd"
  export DISPLAY=":$num"
}

start_app() {
  rm -f "$bridge"
  "$exe" 2>"$work/stderr" &
  app=$!
}

# 1. Commands during the tray's start-up.
start_x
hung=0
for i in $(seq "$starts"); do
  start_app
  if ! await 60 "the bridge file (start $i)" test -f "$bridge"; then hung=$((hung + 1)); kill -9 "$app"; wait "$app"; break; fi
  # Rounds of commands through the first seconds, while the tray's helper
  # starts and its icon finds its place.
  for round in 1 2 3 4 5; do
    limited 20 "$exe" call grab_selection '{"fromClipboard":false}' >"$work/a" 2>&1 &
    c1=$!
    limited 20 "$exe" call grab_selection '{"fromClipboard":true}' >"$work/b" 2>&1 &
    c2=$!
    limited 20 "$exe" call trigger_input_translate '{"text":"Hello"}' >"$work/c" 2>&1 &
    c3=$!
    limited 20 "$exe" call copy_text '{"text":"start '"$i"'"}' >"$work/d" 2>&1 &
    c4=$!
    ok=1
    for c in $c1 $c2 $c3 $c4; do wait "$c" || ok=0; done
    if [ "$ok" = 1 ] && [ "$(cat "$work/d")" = null ] && grep -q '"source":"clipboard"' "$work/b"; then :; else
      echo "start $i, round $round: a command failed:"; cat "$work/a" "$work/b" "$work/c" "$work/d"; hung=$((hung + 1))
      break
    fi
  done
  limited 20 "$exe" call quit_app >/dev/null
  wait_exit "$app" 30
  [ $? != 124 ] || hung=$((hung + 1))
  [ "$hung" -eq 0 ] || break
done
check "desktop commands answer during the tray's start-up, $starts starts in a row" test "$hung" -eq 0
kill "$xpid"
wait "$xpid" 2>/dev/null

# 2. The X server killed at points through the tray's start-up.
clean=0
for i in $(seq "$starts"); do
  start_x
  start_app
  if ! await 30 "the tray icon's helper (start $i)" tray_starting; then kill -9 "$app" "$xpid"; wait "$app" "$xpid"; break; fi
  sleep "$(awk "BEGIN { print ($i % 10) * 0.03 }")"
  kill -9 "$xpid"
  wait "$xpid" 2>/dev/null
  wait_exit "$app" 30
  rc=$?
  if [ "$rc" = 1 ] && [ ! -e "$bridge" ] &&
    grep -qx "\[x11\] the connection to the X11 display :$num was lost; shutting down" "$work/stderr"; then
    clean=$((clean + 1))
  else
    echo "start $i: status $rc, bridge file $( [ -e "$bridge" ] && echo left || echo removed )"; cat "$work/stderr"
    break
  fi
done
check "losing the X server during the tray's start-up ends the application cleanly, $clean of $starts" test "$clean" -eq "$starts"

if [ "$failures" -ne 0 ]; then exit 1; fi
