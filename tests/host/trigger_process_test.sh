#!/usr/bin/env bash
# `parlavo --trigger` as a key-binding daemon runs it: only as the first
# argument, never hanging on an application that does not answer, never
# firing late, and a client that trickles or floods holds up no one.
set -u
. "$(dirname "$0")/../process_support.sh"
bf="$XDG_RUNTIME_DIR/parlavo/bridge.json"
sock="$XDG_RUNTIME_DIR/parlavo/parlavo-$(id -u).sock"
py=/usr/bin/python3
ready() { [ -s "$bf" ] && limited 5 "$exe" call mlx_supported >/dev/null 2>&1; }
triggers() { grep -o '"shortcut-trigger","payload":{"action":"[a-z0-9_-]*"}' "$work/events" | sed 's/.*"action":"//; s/"}//' | tr '\n' ' '; }
# arrived <action>: the main window got it.
arrived() { grep -q "\"action\":\"$1\"" "$work/events"; }

"$exe" 2>"$work/stderr" &
pid=$!
check "the application starts" await 60 "the application to answer" ready
events_to "$work/events"

# --- Only `parlavo --trigger [action]` triggers; elsewhere on the line it
# is a call's argument or a mistake.
while IFS='|' read -r want argv; do
  eval "set -- $argv"
  out=$(limited 10 "$exe" "$@" 2>&1); rc=$?
  check "parlavo $argv exits $want ($(printf %s "$out" | head -n 1))" test "$rc" = "$want"
done <<'EOF'
0|--trigger table-first
0|--trigger table-extra later words
1|call knowledge_lookup '{"text":"hi"}' --trigger
2|--bogus --trigger
2|--help --trigger
2|--version --trigger
2|events --trigger
EOF
check "the usage follows a misplaced --trigger" sh -c '"$1" --help --trigger 2>&1 | grep -q "parlavo --trigger \[action\]"' _ "$exe"
await 30 "the two real triggers" sh -c 'grep -q table-extra "$1" && grep -q table-first "$1"' _ "$work/events"
limited 10 "$exe" --trigger table-end
await 30 "the last trigger of the table" arrived table-end
check "only the first-argument triggers fired ($(triggers))" test "$(triggers)" = "table-first table-extra table-end "

# --- One client trickling a byte every 1.9 s holds up no real trigger.
"$py" - "$sock" >"$work/trickler" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
for i, c in enumerate(b"slowly-but-surely"):
    s.send(bytes([c]))
    if i == 0: print("first byte sent", flush=True)
    time.sleep(1.9)
EOF
trickler=$!
await 30 "the trickler's first byte" grep -q "first byte sent" "$work/trickler"
check "a trigger beside a trickling client exits 0" limited 10 "$exe" --trigger beside-trickle
check "it reaches the main window within 3 s" await 3 "the trigger beside the trickler" arrived beside-trickle
kill "$trickler" 2>/dev/null

# --- A flood of garbage connections writes a few log lines, not one each.
before=$(grep -c '^\[shortcuts\]' "$work/stderr")
"$py" - "$sock" <<'EOF'
import socket, sys
for i in range(3000):
    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.send(b"NOT AN ACTION\n"); s.close()
EOF
limited 10 "$exe" --trigger after-flood
await 30 "the trigger after the flood" arrived after-flood
lines=$(($(grep -c '^\[shortcuts\]' "$work/stderr") - before))
check "3000 garbage connections log at most 3 lines ($lines)" test "$lines" -le 3

# --- A stopped application: every trigger ends within its limit with
# "does not answer", and none of them fires once it continues.
kill -STOP "$pid"
for n in $(seq 12); do
  t0=$(date +%s%N)
  err=$(limited 10 "$exe" --trigger "stopped-$n" 2>&1); rc=$?
  ms=$((($(date +%s%N) - t0) / 1000000))
  check "trigger $n to a stopped app exits 1 within 5 s (rc $rc, $ms ms: $err)" \
    sh -c 'test "$1" = 1 && test "$2" -lt 5000 && printf %s "$3" | grep -q "^Parlavo does not answer"' _ "$rc" "$ms" "$err"
done
kill -CONT "$pid"
limited 10 "$exe" --trigger after-stop
await 30 "the trigger after the stop" arrived after-stop
check "no trigger of the stopped time fired late ($(triggers))" sh -c '! grep -q stopped- "$1"' _ "$work/events"

limited 10 "$exe" call quit_app >/dev/null
wait_exit "$pid" 60
check "the application quits with 0" test $? = 0
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; tail -n 100 "$work/stderr"
  exit 1
fi
