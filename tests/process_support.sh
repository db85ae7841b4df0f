# Sourced by the process tests: a fresh HOME and runtime folder for the
# program under test ($1), removed at exit with every process the script
# started in the background, and
# check <description> <command...>, counting failures.
exe="$1"
work=$(mktemp -d)
pid=
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
check() { # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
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
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  check "private pulseaudio runs" pactl info
}
