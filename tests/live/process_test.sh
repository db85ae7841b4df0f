#!/usr/bin/env bash
# Live captions through the running program: a private pulseaudio with a
# null sink, a loopback recognition and translation server, and a tone played into the sink
# after the capture has started.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/pulse" "$work/pahome"

# The sound server: ours alone, no system configuration.
env -i PATH=/usr/bin:/bin HOME="$work/pahome" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
  --high-priority=no --log-target=stderr --log-level=error \
  -L "module-null-sink sink_name=parlavo_test rate=48000 channels=2" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" 2>"$work/pulse.log" &
pids+=($!)
export PULSE_SERVER="unix:$work/native"
await 60 "the private pulseaudio" pactl info >/dev/null 2>&1
check "private pulseaudio runs" pactl info

/usr/bin/python3 "$here/fake_asr_server.py" >"$work/asr.port" &
pids+=($!)
await 60 "the fake recogniser's port" test -s "$work/asr.port"
asr_port=$(cat "$work/asr.port")

"$exe" 2>"$work/stderr" &
app=$!
pids+=($app)
app_ready

err=$("$exe" call start_live_capture '{"sourceLang":null,"translate":null}' 2>&1 >/dev/null)
check "start without a recogniser is refused" test "$err" = "Load a Qwen3-ASR model first (Settings → ASR)"
check "loopback_info answers" test "$("$exe" call loopback_info | grep -o '"supported":true')" = '"supported":true'

# Speak & Translate refuses in its order: the argument, Supertonic, the recogniser.
err=$("$exe" call start_voice_capture '{"micDevice":null,"sourceLang":null,"translate":null,"tts":{"voice":"F1","lang":"vi","speed":1,"steps":-1}}' 2>&1 >/dev/null)
check "a bad tts argument comes first" test "${err%%:*}" = 'invalid args `tts` for command `start_voice_capture`'
err=$("$exe" call start_voice_capture '{"micDevice":null,"sourceLang":null,"translate":null,"tts":{"voice":"F1","lang":"vi","speed":1,"steps":5}}' 2>&1 >/dev/null)
check "Supertonic is checked before the recogniser" test "$err" = "Supertonic TTS is not loaded"
err=$("$exe" call start_voice_capture '{"micDevice":null,"sourceLang":null,"translate":null,"tts":null}' 2>&1 >/dev/null)
check "then the recogniser" test "$err" = "Load a Qwen3-ASR model first (Settings → Speech Recognition)"

"$exe" call load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"http://127.0.0.1:$asr_port/v1\"}}" >/dev/null
check "remote recogniser loaded" test "$("$exe" call qwen3_asr_loaded)" = '"vllm"'

events_to "$work/events"
pids+=($events_pid)
err=$("$exe" call start_live_capture '{"sourceLang":null,"translate":{"provider":"nope","targetLang":"Vietnamese"}}' 2>&1 >/dev/null)
check "an unknown provider is refused" test "$err" = "Live translation: unsupported provider 'nope'"
translate="{\"provider\":\"vllm\",\"targetLang\":\"Vietnamese\",\"vllmUrl\":\"http://127.0.0.1:$asr_port/v1\"}"
check "start_live_capture answers null" test "$("$exe" call start_live_capture "{\"sourceLang\":\"English\",\"translate\":$translate}")" = null
check "the capture records from the sink's monitor" test "$(pactl list short source-outputs | wc -l)" = 1

sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 1.5 sine 440 vol 0.5 pad 0 1
paplay --device=parlavo_test "$work/tone.wav"
await 60 "a final transcript" grep -q '"isFinal":true' "$work/events"
check "a final live-transcript arrives" grep -q '{"event":"live-transcript","payload":{"id":1,"text":"hello from the speaker","isFinal":true' "$work/events"
await 60 "a translation" grep -q '"event":"live-translation"' "$work/events"
check "the final is translated" grep -q '{"event":"live-translation","payload":{"id":1,"source":"hello from the speaker","text":"xin chào từ loa","provisional":false,"partial":false,"error":null}}' "$work/events"
check "live-level events arrive" grep -q '"event":"live-level"' "$work/events"
check "live-status running was sent" grep -q '{"event":"live-status","payload":{"message":null,"state":"running"}}' "$work/events"

check "stop_live_capture answers null" test "$("$exe" call stop_live_capture)" = null
await 60 "the stopped status" grep -q '"state":"stopped"' "$work/events"
check "live-status stopped after the stop" grep -q '{"event":"live-status","payload":{"message":null,"state":"stopped"}}' "$work/events"
check "the capture is closed" test "$(pactl list short source-outputs | wc -l)" = 0

# Voice output: devices, the virtual microphone, a 24 kHz clip into the
# 48 kHz sink heard on its monitor.
devices=$("$exe" call list_audio_devices)
check "the sink is listed as the default output" grep -q '{"id":"PulseAudio:parlavo_test","name":"Null Output","isDefault":true}' <<<"$devices"
check "no virtual microphone yet" grep -q '"virtualMicOutput":null' <<<"$devices"
check "setup_virtual_mic answers its output" test "$("$exe" call setup_virtual_mic)" = '"PulseAudio:parlavo_vmic"'
devices=$("$exe" call list_audio_devices)
check "the virtual microphone is an input" grep -q '"id":"PulseAudio:parlavo_vmic_mic"' <<<"$devices"
check "and named as the virtual microphone output" grep -q '"virtualMicOutput":"PulseAudio:parlavo_vmic"' <<<"$devices"
check "setup_virtual_mic again makes nothing new" test "$("$exe" call setup_virtual_mic)" = '"PulseAudio:parlavo_vmic"'
check "one virtual microphone sink" test "$(pactl list short sinks | grep -c parlavo_vmic)" = 1

err=$("$exe" call voice_out_start '{"device":"PulseAudio:nope","monitor":false}' 2>&1 >/dev/null)
check "an unknown device is refused" test "$err" = "Audio device not found: PulseAudio:nope"
check "voice_out_start answers null" test "$("$exe" call voice_out_start '{"device":"PulseAudio:parlavo_test","monitor":false}')" = null
port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
play_raw() { # <body file> [rate]
  local hdr=(); [ $# -ge 2 ] && hdr=(-H "x-sample-rate: $2")
  curl -s -X POST "http://127.0.0.1:$port/invoke/voice_out_play" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/octet-stream" "${hdr[@]}" --data-binary "@$1"
}
/usr/bin/python3 -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<f", 0.5 * math.sin(2 * math.pi * 440 * i / 24000)) for i in range(72000)))
' >"$work/clip.f32"
head -c 7 "$work/clip.f32" >"$work/seven.f32"
parec -d parlavo_test.monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=50 >"$work/heard.raw" &
rec=$!
pids+=($rec)
recording() { [ -n "$(pactl list short source-outputs)" ]; }
await 30 "parec to record the sink's monitor" recording
# Three seconds, so a slow start of the next call still finds some queued.
check "a 24 kHz clip is accepted" test "$(play_raw "$work/clip.f32" 24000)" = null
pending=$("$exe" call voice_out_pending)
check "pending time within the clip's 3 s ($pending)" /usr/bin/python3 -c "import sys; sys.exit(0 if 0 < $pending <= 3.0 else 1)"
check "a 7-byte body queues one sample" test "$(play_raw "$work/seven.f32" 48000)" = null
check "leading zeros in the rate are only digits" test "$(play_raw "$work/seven.f32" +0000000000048000)" = null
check "a rate past 32 bits is out of range" grep -q 'x-sample-rate must be between 8000 and 384000' <<<"$(play_raw "$work/seven.f32" 4294967296)"
check "however long" grep -q 'x-sample-rate must be between 8000 and 384000' <<<"$(play_raw "$work/seven.f32" 99999999999999999999999)"
check "rate 0 is refused" grep -q 'x-sample-rate must be between 8000 and 384000' <<<"$(play_raw "$work/seven.f32" 0)"
check "a missing rate is refused" grep -q '"missing x-sample-rate header"' <<<"$(play_raw "$work/seven.f32")"
# 4 MiB of samples: 17 minutes at 1 kHz, 131 s at 8 kHz; neither is queued.
head -c $((4 << 20)) /dev/zero >"$work/long.f32"
check "a rate below 8 kHz is refused" grep -q 'x-sample-rate must be between 8000 and 384000' <<<"$(play_raw "$work/long.f32" 1000)"
check "a clip longer than the queue is refused" grep -q '"a clip of 131 s is longer than the 60 s an output queues"' <<<"$(play_raw "$work/long.f32" 8000)"
# Until the clip has played out (the calls above may take no time at all).
played_out() { [ "$("$exe" call voice_out_pending)" = 0.0 ]; }
await 30 "the clip to play out" played_out
heard() {
  /usr/bin/python3 -c "
import struct, sys
d = open('$work/heard.raw', 'rb').read()
s = struct.unpack('<%dh' % (len(d) // 2), d[:len(d) // 2 * 2])
loud = sum(1 for v in s if abs(v) > 8000)
sys.exit(0 if loud > 20000 else 1)"
}
check "the clip is heard on the sink's monitor" await 30 "the clip on the sink's monitor" heard
kill "$rec" 2>/dev/null
check "voice_out_stop answers null" test "$("$exe" call voice_out_stop)" = null
check "no output: voice_out_pending is 0" test "$("$exe" call voice_out_pending)" = 0.0
check "no output: voice_out_play is refused" grep -q '"Voice output not started"' <<<"$(play_raw "$work/seven.f32" 48000)"

# Speak & Translate on the virtual microphone, transcripts only.
check "start_voice_capture answers null" test "$("$exe" call start_voice_capture '{"micDevice":"PulseAudio:parlavo_vmic_mic","sourceLang":"English","translate":null,"tts":null}')" = null
paplay --device=parlavo_vmic "$work/tone.wav"
await 60 "a final voice transcript" grep -q '"event":"voice-transcript","payload":{"id":1,"text":"hello from the speaker","isFinal":true' "$work/events"
check "a final voice-transcript arrives" grep -q '"event":"voice-transcript","payload":{"id":1,"text":"hello from the speaker","isFinal":true' "$work/events"
check "stop_voice_capture answers null" test "$("$exe" call stop_voice_capture)" = null
check "stop_voice_capture without a session answers null" test "$("$exe" call stop_voice_capture)" = null

check "quit_app answers" test "$("$exe" call quit_app)" = null
wait_exit "$app"; rc=$?
check "the process ends with code 0" test "$rc" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; cat "$work/events"
  exit 1
fi
