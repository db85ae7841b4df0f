#!/usr/bin/env bash
# The whole program in a fresh HOME: start-up files, the bridge and its
# clients, the shortcut trigger, and quitting with code 0.
set -u
. "$(dirname "$0")/../process_support.sh"

# Nothing runs yet: the trigger says so.
out=$("$exe" --trigger quick 2>&1); rc=$?
check "trigger without the app exits 1" test "$rc" = 1
check "trigger names the socket" test "$out" = "Parlavo is not running (no $XDG_RUNTIME_DIR/parlavo/parlavo-$(id -u).sock)"

# The command line: help and version answer and exit; a mistake starts nothing.
for flag in --help -h; do
  out=$(timeout 10 "$exe" "$flag" 2>/dev/null); rc=$?
  check "$flag exits 0" test "$rc" = 0
  check "$flag shows every form" sh -c 'for f in "parlavo call" "parlavo events" "parlavo --trigger"; do printf %s "$1" | grep -qF "$f" || exit 1; done' _ "$out"
done
check "--version prints the version" sh -c 'timeout 10 "$1" --version | grep -qx "parlavo [0-9][0-9.]*"' _ "$exe"
for bad in --bogus frobnicate; do
  err=$(timeout 10 "$exe" "$bad" 2>&1 >/dev/null); rc=$?
  check "$bad exits 2" test "$rc" = 2
  check "$bad shows the usage on stderr" sh -c 'printf %s "$1" | grep -q "^usage: parlavo"' _ "$err"
done
check "nothing started for a bad command line" test ! -e "$HOME/.local/share/parlavo" -a ! -e "$XDG_RUNTIME_DIR/parlavo/bridge.json"

# A model hub that accepts a download and never answers: a request that runs
# until the process ends.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); open(sys.argv[1], "w").close(); time.sleep(60); open(sys.argv[2], "w").close()' \
  "$work/hub-accepted" "$work/hub-held-out" >"$work/hub-port" &
hub=$!
await 60 "the hub's port" test -s "$work/hub-port"

PARLAVO_HUB_BASE="http://127.0.0.1:$(cat "$work/hub-port")" "$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "bridge file written" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
check "bridge file is 0600" test "$(stat -c %a "$XDG_RUNTIME_DIR/parlavo/bridge.json")" = 600
check "runtime folder is 0700" test "$(stat -c %a "$XDG_RUNTIME_DIR/parlavo")" = 700

data="$HOME/.local/share/parlavo"
check "data folder created" test -d "$data"
# The database opens off the start-up path, after the bridge: its tables come
# soon after, and the reader waits out the app's lock while it makes them.
tables() {
  sqlite3 -cmd '.timeout 60000' "$data/progress.sqlite" "select name from sqlite_master where type='table' order by name" |
    tr '\n' ' '
}
has_tables() { [ -e "$data/progress.sqlite" ] && [ "$(tables)" = "course_progress evolve_queue video_progress " ]; }
check "progress database has its three tables" await 60 "the progress database's tables" has_tables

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
triggered() { grep -q shortcut-trigger "$work/events" || { "$exe" --trigger ocr; false; }; }
await 60 "the shortcut's event" triggered
kill "$epid" 2>/dev/null
check "the action reaches the events stream" grep -qx '{"event":"shortcut-trigger","payload":{"action":"ocr"}}' "$work/events"

"$exe" call plugin:window\|close '{"label":"main"}' >/dev/null
visible() { "$exe" call plugin:window\|state '{"label":"main"}' | grep -o '"visible":[a-z]*'; }
check "closing the main window hides it" test "$(visible)" = '"visible":false'

err=$("$exe" call set_vllm_options '{"options":{"apiKey":"a","apiKey":"b"}}' 2>&1 >/dev/null)
check "a repeated member is the argument's error" test "$err" = 'invalid args `options` for command `set_vllm_options`: duplicate field `apiKey`'

# A second start for the same user leaves the first alone and shows its window.
bridge_before=$(cat "$XDG_RUNTIME_DIR/parlavo/bridge.json")
timeout 20 "$exe" 2>"$work/stderr2"; rc=$?
check "a second start exits 0" test "$rc" = 0
check "the second start showed the first's main window" test "$(visible)" = '"visible":true'
check "the first still answers" test "$("$exe" call mlx_supported)" = true
check "bridge.json is still the first's" test "$(cat "$XDG_RUNTIME_DIR/parlavo/bridge.json")" = "$bridge_before"

# Quitting while a request runs: quit_app's own answer goes out, and the
# process ends at once rather than waiting for the download.
"$exe" call download_embedder >/dev/null 2>&1 &
dl=$!
await 60 "the hub to take the download" test -e "$work/hub-accepted"
check "the download is running" test -e "$work/hub-accepted"
token=$(sed 's/.*"token":"\([0-9a-f]*\)".*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
t0=$(date +%s%N)
answer=$(curl -s -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -X POST \
  "http://127.0.0.1:$port/invoke/quit_app" -d '{}')
check "quit_app answers null itself" test "$answer" = null
wait_exit "$pid"; rc=$?
elapsed_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "the process ends with code 0" test "$rc" = 0
check "the exit does not wait for the running request (${elapsed_ms} ms; the hub holds it 60 s)" test ! -e "$work/hub-held-out"
check "bridge file removed at exit" test ! -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
kill "$dl" "$hub" 2>/dev/null

# A holder of the lock that has no bridge: the start fails and says why.
lock="$data/parlavo.lock"
flock "$lock" sleep 30 &
holder=$!
await 30 "the holder to take the lock" bash -c '! flock -n "$0" true' "$lock"
err=$(timeout 20 "$exe" 2>&1 >/dev/null); rc=$?
kill "$holder" 2>/dev/null
check "an unreachable first instance fails the start with 1" test "$rc" = 1
check "the message names the lock file" sh -c 'printf %s "$1" | grep -qF "$2"' _ "$err" "$lock"

# A bind error of the trigger socket is reported as itself: a read-only
# runtime folder, in a private mount namespace where that can be made.
rt="$work/ro-run"
mkdir -p "$rt/parlavo" && chmod 700 "$rt" "$rt/parlavo"
if unshare -m sh -c 'mount -t tmpfs -o ro,mode=700 tmpfs "$1"' _ "$rt/parlavo" 2>/dev/null; then
  err=$(HOME="$work/home-ro" XDG_RUNTIME_DIR="$rt" timeout 20 unshare -m sh -c \
    'mount -t tmpfs -o ro,mode=700 tmpfs "$1" && exec "$2"' _ "$rt/parlavo" "$exe" 2>&1 >/dev/null)
  check "the trigger socket's bind error is its own" sh -c 'printf %s "$1" | grep -q "^\[shortcuts\] Read-only file system"' _ "$err"
else
  echo "skip: no private mount namespace here"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
