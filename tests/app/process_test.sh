#!/usr/bin/env bash
# The whole program in a fresh HOME: start-up files, the bridge and its
# clients, the shortcut trigger, and quitting with code 0.
set -u
. "$(dirname "$0")/../process_support.sh"

# Nothing runs yet: the trigger says so.
out=$("$exe" --trigger quick 2>&1); rc=$?
check "trigger without the app exits 1" test "$rc" = 1
check "trigger names the socket" test "$out" = "Parlavo is not running (no $XDG_RUNTIME_DIR/parlavo/parlavo-$(id -u).sock)"

"$exe" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do [ -f "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done
check "bridge file written" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
check "bridge file is 0600" test "$(stat -c %a "$XDG_RUNTIME_DIR/parlavo/bridge.json")" = 600
check "runtime folder is 0700" test "$(stat -c %a "$XDG_RUNTIME_DIR/parlavo")" = 700

data="$HOME/.local/share/parlavo"
check "data folder created" test -d "$data"
tables=$(sqlite3 "$data/progress.sqlite" "select name from sqlite_master where type='table' order by name" | tr '\n' ' ')
check "progress database has its three tables" test "$tables" = "course_progress evolve_queue video_progress "

check "mlx_supported answers true" test "$("$exe" call mlx_supported)" = true
err=$("$exe" call no_such_cmd 2>&1 >/dev/null); rc=$?
check "unknown command exits 1" test "$rc" = 1
check "unknown command message" test "$err" = "Command no_such_cmd not found"
err=$("$exe" call js_log '{"level":1,"msg":"x"}' 2>&1 >/dev/null)
check "wrong argument type message" test "$err" = 'invalid args `level` for command `js_log`: invalid type: integer `1`, expected a string'
check "status of a fresh process" test "$("$exe" call get_model_status 2>&1)" = '{"type":"notLoaded"}'

port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/invoke/mlx_supported" -d '{}')
check "request without the token is refused" test "$code" = 401

"$exe" events >"$work/events" 2>/dev/null &
epid=$!
check "trigger with the app running exits 0" "$exe" --trigger ocr
# The stream may subscribe after the first trigger on a busy machine: trigger again until one arrives.
for _ in $(seq 1 100); do grep -q shortcut-trigger "$work/events" && break; sleep 0.1; "$exe" --trigger ocr; done
kill "$epid" 2>/dev/null
check "the action reaches the events stream" grep -qx '{"event":"shortcut-trigger","payload":{"action":"ocr"}}' "$work/events"

"$exe" call plugin:window\|close '{"label":"main"}' >/dev/null
check "closing the main window hides it" test "$("$exe" call plugin:window\|state '{"label":"main"}' | grep -o '"visible":[a-z]*')" = '"visible":false'

check "quit_app answers" test "$("$exe" call quit_app)" = null
wait "$pid"; rc=$?
check "the process ends with code 0" test "$rc" = 0
check "bridge file removed at exit" test ! -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
