#!/usr/bin/env bash
# Devices and sound servers that come, go or never answer, through the
# running program: a private pulseaudio reached through a stand-in socket
# (pulse_proxy.py) that can pass, delay or swallow what the program sends;
# pactl talks to the server itself.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"

mkdir -p "$work/pulse" "$work/pahome"
# The stand-in socket cannot pass file descriptors: no shared memory.
env -i PATH=/usr/bin:/bin HOME="$work/pahome" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
  --high-priority=no --disable-shm=yes --log-target=stderr --log-level=error \
  -L "module-null-sink sink_name=parlavo_test rate=48000 channels=2" \
  -L "module-null-sink sink_name=second rate=48000 channels=2" \
  -L "module-null-source source_name=room_mic" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" 2>"$work/pulse.log" &
pulse_pid=$!
export PULSE_SERVER="unix:$work/native"
await 60 "the private pulseaudio" pactl info >/dev/null 2>&1
check "private pulseaudio runs" pactl info
pactl set-default-sink parlavo_test
pactl set-default-source room_mic

echo pass >"$work/mode"
/usr/bin/python3 "$here/pulse_proxy.py" "$work/proxy" "$work/mode" "$work/native" >"$work/proxy.out" &
await 60 "the sound proxy" test -s "$work/proxy.out"
/usr/bin/python3 "$here/fake_asr_server.py" >"$work/asr.port" &
await 60 "the recogniser stand-in's port" test -s "$work/asr.port"

PULSE_SERVER="unix:$work/proxy" "$exe" 2>"$work/stderr" &
app=$!
app_ready
"$exe" call load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"http://127.0.0.1:$(cat "$work/asr.port")/v1\"}}" >/dev/null
events_to "$work/events"

# timed <var> <command...>: runs it, keeping its error text in <var> and its
# seconds in <var>_s.
timed() {
  local var="$1"; shift
  local t0; t0=$(date +%s.%N)
  printf -v "$var" '%s' "$("$@" 2>&1 >/dev/null)"
  printf -v "${var}_s" '%s' "$(echo "$(date +%s.%N) - $t0" | bc)"
}
within() { /usr/bin/python3 -c "import sys; sys.exit(0 if $1 < $2 else 1)"; }
# The server's names of the sources the clients' record streams read, and
# of the sinks their playback streams feed (a module's own, client "-", aside).
recording_from() {
  pactl list short source-outputs | while read -r _ src client _; do
    [ "$client" = - ] || pactl list short sources | awk -v s="$src" '$1 == s { print $2 }'
  done
}
playing_to() {
  pactl list short sink-inputs | while read -r _ sink client _; do
    [ "$client" = - ] || pactl list short sinks | awk -v s="$sink" '$1 == s { print $2 }'
  done
}
records() { test "$(recording_from)" = "$1"; }
wait_for() { # <seconds> <command...>
  local limit="$1"; shift
  await "$limit" "$*" "$@"
}
event() { grep -qF "$1" "$work/events"; }
module_of() { # <argument>: the module loaded with it, e.g. sink_name=second
  pactl list short modules | awk -v a="$1" '{ for (i = 3; i <= NF; i++) if ($i == a) print $1 }'
}
live_start='{"sourceLang":"English","translate":null}'

# A server that accepts and never answers: every wait on it ends in about 5 s.
# The times include starting `parlavo call`, which on a loaded machine takes
# seconds of its own: "in time" is well short of the call's own limit, and a
# server that answers is answered before the 5 s any wait would take.
echo hang >"$work/mode"
timed err "$exe" call list_audio_devices
check "a silent server: list_audio_devices gives up in time (${err_s}s)" within "$err_s" 15
check "and says the server did not answer" test "$err" = "No sound server (PulseAudio or PipeWire): timed out"
timed err "$exe" call voice_out_start '{"device":null,"monitor":false}'
check "a silent server: voice_out_start gives up in time (${err_s}s)" within "$err_s" 15
check "with the same words" test "$err" = "No sound server (PulseAudio or PipeWire): timed out"
# One that takes the handshake, then answers nothing.
echo stall >"$work/mode"
timed err "$exe" call start_live_capture "$live_start"
check "a stalled server: the capture start gives up in time (${err_s}s)" within "$err_s" 15
check "and names the sound server, not a permission prompt ($err)" \
  test "$err" = "The sound server (PulseAudio or PipeWire) did not answer in time"
echo pass >"$work/mode"
timed err "$exe" call list_audio_devices
check "a server that answers is not kept waiting for (${err_s}s)" within "$err_s" 5
check "and answers the devices" test -z "$err"

# The default output changes while captions run: the capture follows it.
check "start_live_capture answers null" test "$("$exe" call start_live_capture "$live_start")" = null
check "the capture records the default output" test "$(recording_from)" = parlavo_test.monitor
pactl set-default-sink second
check "after the default changes it records the new one" wait_for 60 records second.monitor
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 1.5 sine 440 vol 0.5 pad 0 1
paplay --device=second "$work/tone.wav"
check "what plays on the new default is transcribed" \
  wait_for 60 event '"event":"live-transcript","payload":{"id":1,"text":"hello from the speaker","isFinal":true'

# The default output goes away: the capture follows the new default and
# never records the microphone.
pactl unload-module "$(module_of sink_name=second)"
check "the removed default's capture moves to the new default" wait_for 60 records parlavo_test.monitor
# The last output goes away: the capture ends and the windows are told.
pactl unload-module "$(module_of sink_name=parlavo_test)"
check "with no output left the windows are told" \
  wait_for 60 event '{"event":"live-status","payload":{"message":"Audio device removed: PulseAudio:parlavo_test","state":"error"}}'
check "and nothing records, the microphone least of all" test -z "$(recording_from)"
check "stop_live_capture answers null" test "$("$exe" call stop_live_capture)" = null
pactl load-module module-null-sink sink_name=parlavo_test rate=48000 channels=2 >/dev/null
pactl set-default-sink parlavo_test

# Speak & Translate's chosen microphone goes away: its capture ends there.
pactl load-module module-null-sink sink_name=talk >/dev/null
pactl load-module module-remap-source master=talk.monitor source_name=talk_mic >/dev/null
check "start_voice_capture answers null" test "$("$exe" call start_voice_capture \
  '{"micDevice":"PulseAudio:talk_mic","sourceLang":"English","translate":null,"tts":null}')" = null
check "it records the chosen microphone" test "$(recording_from)" = talk_mic
pactl unload-module "$(module_of source_name=talk_mic)"
check "when the microphone goes the windows are told" \
  wait_for 60 event '{"event":"voice-status","payload":{"message":"Audio device removed: PulseAudio:talk_mic","state":"error"}}'
check "and nothing records in its place" test -z "$(recording_from)"
check "stop_voice_capture answers null" test "$("$exe" call stop_voice_capture)" = null

# The virtual microphone goes away under the voice output: the voice does
# not move into the room.
check "setup_virtual_mic answers" test "$("$exe" call setup_virtual_mic)" = '"PulseAudio:parlavo_vmic"'
devices=$("$exe" call list_audio_devices)
check "the virtual microphone's name reads as words" grep -qF '"name":"Parlavo Virtual Microphone"' <<<"$devices"
check "and its output's" grep -qF '"virtualMicName":"Parlavo Virtual Speaker"' <<<"$devices"
check "voice_out_start on the virtual microphone" \
  test "$("$exe" call voice_out_start '{"device":"PulseAudio:parlavo_vmic","monitor":false}')" = null
check "it plays into the virtual microphone" test "$(playing_to)" = parlavo_vmic
pactl unload-module "$(module_of source_name=parlavo_vmic_mic)"
pactl unload-module "$(module_of sink_name=parlavo_vmic)"
check "when its sink goes the windows are told" \
  wait_for 60 event '{"event":"voice-status","payload":{"message":"Audio device removed: PulseAudio:parlavo_vmic","state":"error"}}'
check "and nothing plays into the room" test -z "$(playing_to)"
check "voice_out_stop answers null" test "$("$exe" call voice_out_stop)" = null

# A stop sent while a start is still reaching the server cancels that start.
# The stand-in holds the start's connections until the stop is in.
gate_opened() { grep -q '^open [0-9]* gate$' "$work/proxy.out"; }
gate_closed() { # every held connection has been let go
  local n
  for n in $(awk '$1 == "open" && $3 == "gate" { print $2 }' "$work/proxy.out"); do
    grep -qx "closed $n" "$work/proxy.out" || return 1
  done
}
stop_waits() { grep -q 'stopped during its start' "$work/stderr"; }
echo "gate $work/capture-go" >"$work/mode"
timeout 60 "$exe" call start_live_capture "$live_start" >"$work/start.out" 2>&1 &
starting=$!
await 30 "the start to reach the sound server" gate_opened
timeout 60 "$exe" call stop_live_capture >"$work/stop.out" 2>&1 &
stopping=$!
await 30 "the stop to find the start still running" stop_waits
touch "$work/capture-go"
wait "$stopping"
check "stop_live_capture during the start answers null" test "$(cat "$work/stop.out")" = null
wait "$starting"
check "the start answers cancelled ($(cat "$work/start.out"))" test "$(cat "$work/start.out")" = cancelled
check "it lets its connections go" await 30 "the held connections to close" gate_closed
check "and leaves nothing recording" test -z "$(recording_from)"
echo pass >"$work/mode"

# The same for the voice output: a stop while its start still reaches the
# server leaves no output behind to speak later translations.
accepted() { wc -l <"$work/mode.accepted"; }
reached() { [ "$(accepted)" -gt "$before" ]; }
nothing_plays() { test -z "$(playing_to)"; }
echo "gate $work/voice-go" >"$work/mode"
before=$(accepted)
timeout 60 "$exe" call voice_out_start '{"device":null,"monitor":false}' >"$work/vo-start.out" 2>&1 &
starting=$!
check "the voice output's start reaches the server" await 30 "the voice output's start to reach the server" reached
check "voice_out_stop during the start answers null" test "$(timeout 30 "$exe" call voice_out_stop)" = null
touch "$work/voice-go"
wait "$starting"
check "the start answers cancelled ($(cat "$work/vo-start.out"))" test "$(cat "$work/vo-start.out")" = cancelled
check "and nothing plays" wait_for 60 nothing_plays
port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
played=$(curl -s --max-time 10 -X POST "http://127.0.0.1:$port/invoke/voice_out_play" -H "Authorization: Bearer $token" \
  -H "Content-Type: application/octet-stream" -H "x-sample-rate: 48000" --data-binary "abcd")
check "a clip played later finds no output ($played)" test "$played" = '{"error":"Voice output not started"}'
echo pass >"$work/mode"

# The sound server dies under a running capture: the windows are told.
check "start_live_capture answers null again" test "$("$exe" call start_live_capture "$live_start")" = null
kill "$pulse_pid"
check "a lost sound server is reported" \
  wait_for 60 grep -qF '{"event":"live-status","payload":{"message":"Lost the sound server (PulseAudio or PipeWire): ' "$work/events"
check "stop_live_capture answers null at the end" test "$("$exe" call stop_live_capture)" = null

check "quit_app answers" test "$("$exe" call quit_app)" = null
wait_exit "$app"; rc=$?
check "the process ends with code 0" test "$rc" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; grep -v -- '-level"' "$work/events"
  exit 1
fi
