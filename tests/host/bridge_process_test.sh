#!/usr/bin/env bash
# The bridge and its clients as a user meets them after a crash, a quit or a
# mistake, and as a hostile program on the same machine would try them: a
# deep or huge body, a runtime folder another user made, a second instance
# with a data folder of its own, a start that fails.
set -u
. "$(dirname "$0")/../process_support.sh"
bf="$XDG_RUNTIME_DIR/parlavo/bridge.json"
sock="$XDG_RUNTIME_DIR/parlavo/parlavo-$(id -u).sock"

ready() { [ -s "$bf" ] && limited 5 "$exe" call mlx_supported >/dev/null 2>&1; }
start_app() {
  "$exe" 2>>"$work/stderr" &
  pid=$!
  await 30 "the application to answer" ready
}
bridge_field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$bf" "$1"; }
contains() { printf %s "$1" | grep -qF -- "$2"; }

# --- A crash: the client says what happened; the next start drops the stale file at once.
check "the application starts" start_app
kill -9 "$pid"; wait "$pid" 2>/dev/null
err=$(limited 10 "$exe" call mlx_supported 2>&1 >/dev/null); rc=$?
check "a call after a crash exits 1" test "$rc" = 1
check "a call after a crash says nothing answers and what to do ($err)" \
  sh -c 'printf %s "$1" | grep -q "^Parlavo is not running: nothing answers on 127.0.0.1:[0-9]*.*Start it with .parlavo.$"' _ "$err"
# What happens to bridge.json, in order, as the next instance starts.
/usr/bin/python3 -c '
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
IN_DELETE, IN_MOVED_TO, IN_CLOSE_WRITE = 0x200, 0x80, 0x8
libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE)
print("watching", flush=True)
while True:
    buf = os.read(fd, 65536); i = 0
    while i < len(buf):
        wd, mask, cookie, n = struct.unpack_from("iIII", buf, i)
        name = buf[i + 16:i + 16 + n].rstrip(b"\0").decode()
        i += 16 + n
        if name == "bridge.json":
            print("deleted" if mask & IN_DELETE else "written", flush=True)' "$(dirname "$bf")" >"$work/bridge-events" &
watcher=$!
await 60 "the bridge.json watcher" grep -qs watching "$work/bridge-events"
"$exe" 2>>"$work/stderr" &
pid=$!
check "the new instance answers" await 30 "the new instance to answer" ready
kill "$watcher"
first=$(sed -n 2p "$work/bridge-events")
check "the stale bridge.json goes before the new one is written (first: ${first:-nothing})" test "$first" = deleted

# --- Bodies no command could use: refused with a message; the application stays up.
port=$(bridge_field port); token=$(bridge_field token)
/usr/bin/python3 -c 'import sys; sys.stdout.write("{\"event\":\"x\",\"payload\":" + "["*100000 + "]"*100000 + "}")' >"$work/deep.json"
out=$(limited 20 curl -s -w ' %{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary @"$work/deep.json" "http://127.0.0.1:$port/invoke/plugin:event%7Cemit")
check "a payload nested 100000 deep is refused ($(printf %s "$out" | cut -c1-120))" \
  test "$out" = '{"error":"invalid JSON body: JSON nested deeper than 512 levels"} 400'
head -c $((100 * 1024 * 1024)) /dev/zero >"$work/big.bin"
out=$(limited 30 curl -s -w ' %{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream' \
  -H 'x-sample-rate: 48000' --data-binary @"$work/big.bin" "http://127.0.0.1:$port/invoke/voice_out_play")
check "a 100 MB body is refused with 413 ($out)" test "$out" = '{"error":"request body larger than 16 MiB"} 413'
rm -f "$work/big.bin"
check "the application still answers" ready
for n in 1 2; do
  out=$(limited 10 curl -s -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/no/such/path")
  check "a request for no such path answers 404, time $n ($out)" test "$out" = 404
done
check "the application still answers after them" ready

# --- Mistakes the client catches itself.
err=$(limited 10 "$exe" events --window nosuch 2>&1 >/dev/null); rc=$?
check "events for no such window exits 2" test "$rc" = 2
check "events for no such window names the windows ($err)" test "$err" = "no window nosuch (windows: main, translate-popup, tray-popup, pet)"

# --- A second instance with a data folder of its own shares the runtime and
# cache folders: it hands over to the first and touches nothing of it.
mkdir -p "$HOME/.cache/parlavo/tmp" && echo keep >"$HOME/.cache/parlavo/tmp/first-instance-file"
before=$(cat "$bf")
XDG_DATA_HOME="$work/other-data" limited 20 "$exe" 2>>"$work/stderr2"; rc=$?
check "a second instance with another data folder exits 0" test "$rc" = 0
check "bridge.json is still the first's" test "$(cat "$bf")" = "$before"
check "the first's temporary file is still there" test -f "$HOME/.cache/parlavo/tmp/first-instance-file"
check "the first still answers" ready

# --- A quit ends `parlavo events` cleanly.
"$exe" events >"$work/events" 2>"$work/events.err" &
epid=$!
triggered() { "$exe" --trigger ocr; grep -q shortcut-trigger "$work/events"; }
await 60 "a trigger on the event stream" triggered
limited 10 "$exe" call quit_app >/dev/null
wait "$pid"
wait_exit "$epid" 10; rc=$?
check "events exits 0 after quit_app ($(cat "$work/events.err"))" test "$rc" = 0
check "bridge.json removed at exit" test ! -e "$bf"

# --- A start that fails leaves neither socket nor bridge file.
mkdir -p "$bf" && touch "$bf/in-the-way"
err=$(limited 30 "$exe" 2>&1 >/dev/null); rc=$?
check "a start whose bridge file cannot be written exits 1" test "$rc" = 1
check "it says why ($err)" contains "$err" "not a regular file"
check "it leaves no trigger socket" test ! -e "$sock"
rm -rf "$bf"

# --- The client trusts only a runtime folder and file of its own user.
# Without XDG_RUNTIME_DIR the folder is $TMPDIR/parlavo-<uid>.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); open(sys.argv[1], "a").write("connected\n"); c.close()' "$work/impostor-log" >"$work/impostor-port" &
await 60 "the impostor's port" test -s "$work/impostor-port"
tmp="$work/tmp"; rt="$tmp/parlavo-$(id -u)"
mkdir -p "$rt"
printf '{"port":%s,"token":"%s"}' "$(cat "$work/impostor-port")" "$(printf 'a%.0s' $(seq 64))" >"$rt/bridge.json"
chmod 700 "$rt"; chmod 600 "$rt/bridge.json"
refused() { # <description> <expected part of the message> <command...>
  local what="$1" want="$2"; shift 2
  local err rc
  err=$(limited 10 env -u XDG_RUNTIME_DIR TMPDIR="$tmp" "$@" 2>&1 >/dev/null); rc=$?
  check "$what: refused ($err)" sh -c 'test "$1" != 0 && printf %s "$2" | grep -qF -- "$3"' _ "$rc" "$err" "$want"
}
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$rt"
  refused "a folder of another user" "refusing $rt: it belongs to another user" "$exe" call check_deepl '{"apiKey":"secret"}'
  refused "the trigger in a folder of another user" "refusing $rt: it belongs to another user" "$exe" --trigger quick
  chown -R 0:0 "$rt"
  chown 65534 "$rt/bridge.json"
  refused "a bridge file of another user" "refusing $rt/bridge.json: it belongs to another user" "$exe" call mlx_supported
  chown 0 "$rt/bridge.json"
else
  echo "skip: another user's folder needs root to make"
fi
chmod 755 "$rt"
refused "a folder others may open" "refusing $rt: other users may open it (mode 0755, must be 0700)" "$exe" call mlx_supported
chmod 700 "$rt"; chmod 644 "$rt/bridge.json"
refused "a bridge file others may read" "refusing $rt/bridge.json: other users may open it" "$exe" call mlx_supported
chmod 600 "$rt/bridge.json"; : >"$rt/bridge.json"
refused "an empty bridge file" "$rt/bridge.json is damaged (empty)" "$exe" call mlx_supported
check "nothing connected to the impostor" test ! -e "$work/impostor-log"

# --- Without its engine the executable says where it looked.
mkdir -p "$work/lonely/bin" && cp "$(realpath "$1")" "$work/lonely/bin/parlavo"
err=$(limited 10 "$work/lonely/bin/parlavo" 2>&1 >/dev/null)
check "a missing engine names both places ($err)" \
  sh -c 'printf %s "$1" | grep -qF "$2/bin/libparlavo_engine.so and $2/lib/parlavo/libparlavo_engine.so"' _ "$err" "$work/lonely"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
