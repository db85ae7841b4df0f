#!/usr/bin/env bash
# A hub that trickles (ten bytes a second: never a stall) ends the download
# with an error once the rate has stayed under the floor for its window,
# and the folder is free for the next try.
set -u
. "$(dirname "$0")/../process_support.sh"
/usr/bin/python3 -c '
import socket, sys, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")
        while True:
            c.sendall(b"x" * 10); time.sleep(1)
    except OSError:
        pass
while True:
    c, _ = s.accept()
    open(sys.argv[1], "a").write("request\n")
    threading.Thread(target=serve, args=(c,), daemon=True).start()' "$work/hub-log" >"$work/hub-port" &
await 60 "the hub's port" test -s "$work/hub-port"

PARLAVO_HUB_BASE="http://127.0.0.1:$(cat "$work/hub-port")" "$exe" 2>"$work/stderr" &
pid=$!
answers() { limited 5 "$exe" call mlx_supported >/dev/null 2>&1; }
check "the application answers" await 30 "the application to answer" answers
t0=$(date +%s)
err=$(PARLAVO_CALL_TIMEOUT=120 limited 130 "$exe" call download_embedder 2>&1 >/dev/null); rc=$?
secs=$(( $(date +%s) - t0 ))
check "the trickled download fails (exit $rc after $secs s)" test "$rc" = 1
check "it says the transfer was too slow ($err)" sh -c 'printf %s "$1" | grep -q "Operation too slow"' _ "$err"
check "after the window, not long after ($secs s)" test "$secs" -ge 55 -a "$secs" -le 110
requests=$(wc -l <"$work/hub-log")
"$exe" call download_embedder >/dev/null 2>&1 &
retry=$!
another_request() { [ "$(wc -l <"$work/hub-log")" -gt "$requests" ]; }
check "a second download reaches the hub: the folder is free" await 60 "a second request at the hub" another_request
limited 10 "$exe" call quit_app >/dev/null
wait "$pid"
kill "$retry" 2>/dev/null
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
