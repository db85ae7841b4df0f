# Sourced by the process tests: a fresh HOME and runtime folder for the
# program under test ($1), removed at exit with every process the script
# started in the background, and
# check <description> <command...>, counting failures.
#
# "$exe" stands in for the program: with no arguments it runs the
# application as itself; every other use but `events` (a stream) gets a time
# limit of $PARLAVO_CALL_TIMEOUT seconds (60 unless set). On a time-out it
# prints what it ran, each running application's stderr and every thread's
# stack to the test's output, so that a hang is diagnosed from the log alone.
work=$(mktemp -d)
pid=
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
exec 9>&1  # the test's own output, which a call's $(...) does not take
mkdir -p "$work/bin"
{
  printf '#!/usr/bin/env bash\nreal=%q work=%q\n' "$(realpath "$1")" "$work"
  cat <<'EOF'
# report <pid>: the application's stderr (when it goes to a file) and stacks.
report() {
  local f; f=$(readlink "/proc/$1/fd/2")
  echo "--- application $1: stderr ($f)"
  [ -f "$f" ] && tail -n 200 "$f"
  echo "--- application $1: every thread's stack"
  timeout 60 gdb -batch -p "$1" -ex 'thread apply all bt' 2>&1 | grep -v '^\[New LWP'
}
if [ "${1-}" = __report ]; then report "$2"; exit; fi
case "${1-}" in
  "") echo $$ >>"$work/app.pids"; exec "$real" ;;
  events) exec "$real" "$@" ;;
esac
limit=${PARLAVO_CALL_TIMEOUT:-60}
timeout -k 5 "$limit" "$real" "$@"
rc=$?
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
  out=2; { true >&9; } 2>/dev/null && out=9
  {
    echo "--- TIMED OUT after ${limit}s: parlavo $*"
    for p in $(cat "$work/app.pids" 2>/dev/null); do [ -d "/proc/$p" ] && report "$p"; done
    echo "--- end of the time-out report"
  } >&$out
fi
exit "$rc"
EOF
} >"$work/bin/parlavo"
chmod +x "$work/bin/parlavo"
exe="$work/bin/parlavo"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
check() { # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# await <seconds> <what> <command...>: runs the command until it succeeds;
# past the deadline it says what it waited for and fails.
await() {
  local end=$((SECONDS + $1)) what="$2"; shift 2
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then echo "gave up waiting for $what" >&2; return 1; fi
    sleep 0.05
  done
}

# under_asan: the program under test is built with AddressSanitizer. Its
# resident size then also holds the shadow and the quarantine of freed
# blocks, so a ceiling on that size says nothing about the program's own.
under_asan() { nm -D "$(realpath "$program_under_test")" 2>/dev/null | grep -q ' T __asan_init$'; }
program_under_test="$1"

# pcall <seconds> <command> [json]: `parlavo call` with a time limit of its
# own; the wrapper reports a time-out with every application's stacks.
pcall() { local limit="$1"; shift; PARLAVO_CALL_TIMEOUT="$limit" "$exe" call "$@"; }

# app_ready [seconds]: waits for the application's bridge file.
app_ready() {
  await "${1:-60}" "the application's bridge file" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
}

# events_to <file> [--window W]: streams the application's events into the
# file in the background ($events_pid) and returns once the stream is open:
# probe events sent through the front end's own emit reach it.
events_to() {
  local file="$1"; shift
  "$exe" events "$@" >"$file" 2>/dev/null &
  events_pid=$!
  await 60 "the event stream to open" stream_open "$file"
}
stream_open() {
  "$exe" call 'plugin:event|emit' '{"event":"stream-probe","payload":null}' >/dev/null 2>&1
  sleep 0.05
  grep -q '"event":"stream-probe"' "$1"
}

# thread_asleep <pid> <name>: a thread of the process with that name is
# asleep (waiting on something), e.g. a scheduler in its wait.
thread_asleep() {
  local t
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ] && [ "$(sed 's/.*) //' "$t/stat" 2>/dev/null | cut -c1)" = S ] && return 0
  done
  return 1
}

# wait_exit <pid> [seconds]: waits for the application (a child of this
# script) to end and returns its code, known from `wait`; past the deadline
# (60 s unless given) a watchdog reports the application as a timed-out call
# does and kills it, and this returns 124. (The watchdog is released by
# closing its pipe, not by a signal: a child signalled before it has made
# itself ready would run this script's exit trap.)
wait_exit() {
  local p="$1" limit="${2:-60}" rc dog
  rm -f "$work/overdue.$p"
  exec {dog}> >(
    read -r -t "$limit"
    [ $? -gt 128 ] || exit 0
    : >"$work/overdue.$p"
    { echo "--- TIMED OUT after ${limit}s waiting for application $p to end"; "$exe" __report "$p"
      echo "--- end of the time-out report"; } >&9
    kill -9 "$p" 2>/dev/null
  )
  wait "$p"
  rc=$?
  exec {dog}>&-
  if [ -e "$work/overdue.$p" ]; then rm -f "$work/overdue.$p"; return 124; fi
  return "$rc"
}

# start_private_pulse: a private pulseaudio with a 48 kHz stereo null sink
# "parlavo_test" on a socket in $work, exported as PULSE_SERVER.
start_private_pulse() {
  mkdir -p "$work/pulse" "$work/pahome"
  env -i PATH=/usr/bin:/bin HOME="$work/pahome" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
    --high-priority=no --log-target=stderr --log-level=error \
    -L "module-null-sink sink_name=parlavo_test rate=48000 channels=2" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" 2>"$work/pulse.log" &
  export PULSE_SERVER="unix:$work/native"
  await 60 "the private pulseaudio" pactl info >/dev/null 2>&1
  check "private pulseaudio runs" pactl info
}

# app_call <seconds> <command> [json]: `parlavo call` with a time limit; on a
# time-out prints the app's stderr ($work/stderr) and every thread's stack of
# $pid, and answers "TIMED OUT".
app_call() {
  local secs="$1"; shift
  local out rc
  out=$(timeout "$secs" "$exe" call "$@" 2>&1); rc=$?
  if [ "$rc" = 124 ]; then
    echo "TIMED OUT after ${secs}s: $*" >&2
    cat "$work/stderr" >&2 2>/dev/null
    [ -n "$pid" ] && gdb -batch -p "$pid" -ex 'thread apply all bt' >&2 2>/dev/null
    echo "TIMED OUT"
    return 124
  fi
  printf '%s\n' "$out"
  return "$rc"
}

# start_app: runs $exe in the background with stderr in $work/stderr and
# waits (at most 60 s) for its bridge; sets $pid.
start_app() {
  "$exe" 2>"$work/stderr" &
  pid=$!
  await 60 "the bridge file" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json" 2>/dev/null && return 0
  echo "the bridge did not come up in 60 s" >&2
  cat "$work/stderr" >&2
  return 1
}

# stop_app: quits the app started by start_app and waits for it.
stop_app() {
  timeout 10 "$exe" call quit_app >/dev/null 2>&1 || kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
  pid=
}
# limited <seconds> <command...>: the command under a time limit; on a
# time-out, the application's stderr ($work/stderr) and every thread's
# stack of the application ($pid) go to stderr.
limited() {
  local secs="$1"; shift
  timeout "$secs" "$@"; local rc=$?
  if [ "$rc" = 124 ]; then
    echo "TIMED OUT after ${secs} s: $*" >&2
    [ -f "$work/stderr" ] && { echo "--- application stderr" >&2; cat "$work/stderr" >&2; }
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && gdb -batch -p "$pid" -ex 'thread apply all bt' >&2 2>&1
  fi
  return "$rc"
}

# probe_during <command> <json>: runs the command in the running application
# while timing mlx_supported again and again (tests/probe_during.py); prints
# its JSON. json_field <json> <key> reads one member; not_held_up <json>
# holds that no probe waited behind the command's work (its `quick`).
probe_during() {
  limited 600 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/probe_during.py" \
    "$XDG_RUNTIME_DIR/parlavo/bridge.json" "$@"
}
json_field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
not_held_up() { test "$(json_field "$1" quick)" = True; }

# hold_sqlite_lock <db>: a sqlite3 shell of the test's takes <db>'s lock
# (BEGIN EXCLUSIVE) and keeps it until release_sqlite_lock; true once it is
# held. The shell waits out another's brief lock (a probe's) rather than
# failing its BEGIN and holding nothing; what it printed is shown if it
# never holds the lock.
sqlite_locked() { ! sqlite3 "$1" "BEGIN IMMEDIATE; ROLLBACK;" 2>/dev/null; }
hold_sqlite_lock() {
  rm -f "$work/sql"
  mkfifo "$work/sql"
  sqlite3 "$1" <"$work/sql" >"$work/sql.out" 2>&1 &
  sqlite_holder=$!
  exec 3>"$work/sql"
  echo ".timeout 30000" >&3
  echo "BEGIN EXCLUSIVE;" >&3
  await 60 "sqlite3 to take the lock" sqlite_locked "$1" && return 0
  sed 's/^/sqlite3: /' "$work/sql.out"
  return 1
}
release_sqlite_lock() {
  echo "ROLLBACK;" >&3
  echo ".quit" >&3
  exec 3>&-
  wait "$sqlite_holder"
}
