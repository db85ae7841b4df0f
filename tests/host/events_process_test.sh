#!/usr/bin/env bash
# Event streams as windows that read slowly, or not at all, meet them: what
# they cost the application stays bounded, an event they lose is named, a
# stream nobody reads is closed and the reader is told why, and many readers
# of large events leave commands quick.
set -u
. "$(dirname "$0")/../process_support.sh"
bf="$XDG_RUNTIME_DIR/parlavo/bridge.json"
peers="$(dirname "$0")/event_peers.py"
py=/usr/bin/python3
ready() { [ -s "$bf" ] && limited 5 "$exe" call mlx_supported >/dev/null 2>&1; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
emit() { limited 120 "$py" "$peers" emit "$bf" "$@"; }

"$exe" 2>"$work/stderr" &
pid=$!
check "the application starts" await 60 "the application to answer" ready

# --- Four windows that never read, and a pipe nobody drains for 45 s.
for n in 1 2 3 4; do
  "$py" "$peers" stuck "$bf" >"$work/stuck.$n" &
  await 30 "stuck reader $n to open its stream" grep -qs open "$work/stuck.$n"
done
mkfifo "$work/pipe"
exec {hold}<>"$work/pipe"  # read once, to see the stream open, then not for 45 s
"$exe" events >"$work/pipe" 2>"$work/late.err" &
late=$!
probe_read() {
  "$exe" call 'plugin:event|emit' '{"event":"stream-probe","payload":null}' >/dev/null 2>&1
  read -r -t 1 line <&$hold
}
await 60 "the undrained stream to open" probe_read
before=$(rss_kb)
check "600 events of 100 KB are taken" test "$(emit 600 100000)" = 200
after=$(rss_kb)
if under_asan; then
  echo "skip: resident size under AddressSanitizer"
else
  check "four readers that never read cost at most 48 MB ($before -> $after kB)" test $((after - before)) -lt 49152
fi
slow_lines=$(grep -c 'a reader of window main is too slow' "$work/stderr")
check "the app says once per reader that it is too slow ($slow_lines lines)" \
  sh -c 'test "$1" -ge 4 && test "$1" -le 5' _ "$slow_lines"
# Meanwhile a window reads one event of 15 MB at 300 kB/s: even with the
# 4 MB a socket's buffers may hold, its write lasts longer than the 30 s
# limit, but makes progress all along, so the stream is not cut.
"$py" "$peers" slow "$bf" 300000 5001 >"$work/large" &
large=$!
await 30 "the reader of a large event to open its stream" grep -qs open "$work/large"
check "an event of 15 MB is taken" test "$(emit 1 15000000 5000)" = 200
check "and a small one after it" test "$(emit 1 10 5001)" = 200
# Nothing is read from the pipe for 45 s: the bridge closes that stream
# after 30 s without progress, and the reader, drained at last, says why.
sleep_until=$((SECONDS + 45))
await 60 "the bridge to close the streams nobody reads" \
  sh -c 'test "$(grep -c "its reader took nothing for 30 s" "$1")" -ge 5' _ "$work/stderr"
while [ "$SECONDS" -lt "$sleep_until" ]; do sleep 1; done
cat <&$hold >/dev/null &
drain=$!
wait_exit "$late" 60; rc=$?
kill "$drain" 2>/dev/null
exec {hold}<&-
check "the undrained reader exits 1 ($(cat "$work/late.err"))" test "$rc" = 1
check "it says the stream was read too slowly and the app still runs" \
  grep -q '^Parlavo closed the event stream: it was read too slowly (nothing taken for 30 s).*the application still runs$' \
  "$work/late.err"
check "the application still answers" ready
wait_exit "$large" 120
large_event=$(awk '$1 == "event" && $2 == 5000' "$work/large")
check "the large event read for more than 30 s arrived whole ($large_event)" \
  awk '$1 == "event" && $2 == 5000 && $3 > 15000000 && $4 > 30 { ok = 1 } END { exit !ok }' "$work/large"
check "and the stream went on to the next one ($(tail -n 1 "$work/large"))" grep -q '^event 5001 ' "$work/large"
kill $(jobs -p | grep -v "^$pid$") 2>/dev/null

# --- A reader that reads all the time, more slowly than events come: every
# event either arrives, in order, or is counted in an events-dropped notice,
# and the stream stays open. At 500 KB/s the reader falls 4 MiB behind even
# an app slowed by a sanitizer on a loaded machine.
"$exe" events 2>"$work/slow.err" | "$py" "$peers" pace 500000 >"$work/slow" &
slow=$!
await 60 "the slow stream to open" stream_open "$work/slow"
check "300 events of 100 KB are taken" test "$(emit 300 100000 1000)" = 200
emit 1 10 2000 >/dev/null  # the last one, small
await 120 "the slow reader to reach the last event" grep -q '"i":2000' "$work/slow"
verdict=$("$py" - "$work/slow" <<'EOF'
import json, sys
seen, dropped, notices = [], 0, 0
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "seq":
        seen.append(e["payload"]["i"])
    elif e["event"] == "events-dropped":
        dropped += e["payload"]["count"]; notices += 1
seen = [i for i in seen if i >= 1000]
ok = seen == sorted(seen) and len(seen) + dropped == 301 and notices >= 1 and seen[-1] == 2000
print("ok" if ok else "seen %d (%s..%s) dropped %d in %d notices" % (len(seen), seen[:1], seen[-1:], dropped, notices))
EOF
)
check "every event arrived in order or was counted as dropped ($verdict)" test "$verdict" = ok

# --- A hundred windows reading events of 1 MB of numbers while they keep
# coming: a command still answers at once. "At once" is 200 ms, or five
# times the same call's median alone when a loaded machine makes that
# longer; formatting each event again per reader made it seconds.
median_call() { # prints the median of 21 timed calls, then the times
  local times=() n t0
  for n in $(seq 21); do
    t0=$(date +%s%N)
    limited 30 "$exe" call mlx_supported >/dev/null
    times+=($((($(date +%s%N) - t0) / 1000000)))
  done
  echo "$(printf "%s\n" "${times[@]}" | sort -n | sed -n 11p) ${times[*]}"
}
alone=$(median_call)
bound=$(( ${alone%% *} * 5 > 200 ? ${alone%% *} * 5 : 200 ))
"$py" "$peers" readers "$bf" 100 >"$work/readers" &
await 60 "the hundred streams to open" grep -qs open "$work/readers"
"$py" "$peers" emit "$bf" 100000 1000000 3000 numbers >/dev/null 2>&1 &
emitter=$!
emit 1 10 9000 >/dev/null  # the emitter's first events are on their way
beside=$(median_call)
kill "$emitter"
median=${beside%% *}
check "a call's median beside 100 readers of 1 MB events is under $bound ms (${beside#* } ms; alone ${alone%% *} ms)" test "$median" -lt "$bound"

# --- An object of 200,000 keys is read within seconds, not minutes.
"$py" -c 'import sys; sys.stdout.write("{" + ",".join("\"k%d\":%d" % (i, i) for i in range(200000)) + "}")' >"$work/keys.json"
port=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$bf")
token=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$bf")
t0=$SECONDS
out=$(curl -s --max-time 20 -w ' %{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary @"$work/keys.json" "http://127.0.0.1:$port/invoke/mlx_supported")
check "a body of 200,000 keys is answered within 5 s ($((SECONDS - t0)) s: $(printf %s "$out" | cut -c1-80))" \
  sh -c 'test "$1" -le 5 && test "$2" = "true 200"' _ "$((SECONDS - t0))" "$out"

# The slow reader catches up before the quit, which ends its stream cleanly.
emit 1 10 9999 >/dev/null
await 120 "the slow reader to reach the last event" grep -q '"i":9999' "$work/slow"
limited 10 "$exe" call quit_app >/dev/null
wait_exit "$pid" 60; rc=$?
check "the application quits with 0" test "$rc" = 0
wait "$slow"
check "the slow reader's stream was never cut ($(cat "$work/slow.err"))" test ! -s "$work/slow.err"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; tail -n 100 "$work/stderr"
  exit 1
fi
