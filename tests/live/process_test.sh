#!/usr/bin/env bash
# Live captions through the running program: a private pulseaudio with a
# null sink, a loopback recognition and translation server, and a tone played into the sink
# after the capture has started.
set -u
exe="$1"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/pulse" "$work/pahome"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
check() { # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# The sound server: ours alone, no system configuration.
env -i PATH=/usr/bin:/bin HOME="$work/pahome" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
  --high-priority=no --log-target=stderr --log-level=error \
  -L "module-null-sink sink_name=parlavo_test rate=48000 channels=2" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" 2>"$work/pulse.log" &
pids+=($!)
export PULSE_SERVER="unix:$work/native"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
check "private pulseaudio runs" pactl info

/usr/bin/python3 "$here/fake_asr_server.py" >"$work/asr.port" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/asr.port" ] && break; sleep 0.05; done
asr_port=$(cat "$work/asr.port")

"$exe" 2>"$work/stderr" &
app=$!
pids+=($app)
for _ in $(seq 1 300); do [ -f "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done

err=$("$exe" call start_live_capture '{"sourceLang":null,"translate":null}' 2>&1 >/dev/null)
check "start without a recogniser is refused" test "$err" = "Load a Qwen3-ASR model first (Settings → ASR)"
check "loopback_info answers" test "$("$exe" call loopback_info | grep -o '"supported":true')" = '"supported":true'

"$exe" call load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"http://127.0.0.1:$asr_port/v1\"}}" >/dev/null
check "remote recogniser loaded" test "$("$exe" call qwen3_asr_loaded)" = '"vllm"'

"$exe" events >"$work/events" 2>/dev/null &
pids+=($!)
sleep 0.3
err=$("$exe" call start_live_capture '{"sourceLang":null,"translate":{"provider":"nope","targetLang":"Vietnamese"}}' 2>&1 >/dev/null)
check "an unknown provider is refused" test "$err" = "Live translation: unsupported provider 'nope'"
translate="{\"provider\":\"vllm\",\"targetLang\":\"Vietnamese\",\"vllmUrl\":\"http://127.0.0.1:$asr_port/v1\"}"
check "start_live_capture answers null" test "$("$exe" call start_live_capture "{\"sourceLang\":\"English\",\"translate\":$translate}")" = null
check "the capture records from the sink's monitor" test "$(pactl list short source-outputs | wc -l)" = 1

sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 1.5 sine 440 vol 0.5 pad 0 1
paplay --device=parlavo_test "$work/tone.wav"
for _ in $(seq 1 80); do grep -q '"isFinal":true' "$work/events" && break; sleep 0.1; done
check "a final live-transcript arrives" grep -q '{"event":"live-transcript","payload":{"id":1,"text":"hello from the speaker","isFinal":true' "$work/events"
for _ in $(seq 1 50); do grep -q '"event":"live-translation"' "$work/events" && break; sleep 0.1; done
check "the final is translated" grep -q '{"event":"live-translation","payload":{"id":1,"source":"hello from the speaker","text":"xin chào từ loa","provisional":false,"partial":false,"error":null}}' "$work/events"
check "live-level events arrive" grep -q '"event":"live-level"' "$work/events"
check "live-status running was sent" grep -q '{"event":"live-status","payload":{"message":null,"state":"running"}}' "$work/events"

check "stop_live_capture answers null" test "$("$exe" call stop_live_capture)" = null
for _ in $(seq 1 30); do grep -q '"state":"stopped"' "$work/events" && break; sleep 0.1; done
check "live-status stopped after the stop" grep -q '{"event":"live-status","payload":{"message":null,"state":"stopped"}}' "$work/events"
check "the capture is closed" test "$(pactl list short source-outputs | wc -l)" = 0

check "quit_app answers" test "$("$exe" call quit_app)" = null
wait "$app"; rc=$?
check "the process ends with code 0" test "$rc" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; cat "$work/events"
  exit 1
fi
