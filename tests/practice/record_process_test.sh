#!/usr/bin/env bash
# A spoken answer through the running program: a private pulseaudio whose
# null sink's monitor is the default microphone, a loopback recognition
# server, and a tone played while practice records.
set -u
. "$(dirname "$0")/../process_support.sh"
here=$(cd "$(dirname "$0")" && pwd)
start_private_pulse

/usr/bin/python3 "$here/../live/fake_asr_server.py" >"$work/asr.port" &
await 60 "the fake recogniser's port" test -s "$work/asr.port"
asr_port=$(cat "$work/asr.port")

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
events_to "$work/events"

day=$("$exe" call practice_today '{"level":"medium","rebuild":false}')
date=$(printf '%s' "$day" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["date"])')
id=$(printf '%s' "$day" | /usr/bin/python3 -c 'import json,sys; print([e["id"] for e in json.load(sys.stdin)["items"] if e["kind"]=="shadowing"][0])')
stop="{\"date\":\"$date\",\"exerciseId\":\"$id\"}"
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 1.2 sine 440 vol 0.5 pad 0.3 0.3

# heard_to_the_end <line>: the recording's level reports after that line of
# the events show the tone and then the quiet after it.
heard_to_the_end() {
  tail -n +"$(($1 + 1))" "$work/events" | sed -n 's/.*"practice-level","payload":{"rms":\([0-9.e-]*\)}.*/\1/p' |
    awk '$1 > 0.3 { loud = 1 } loud && $1 < 0.05 { ok = 1 } END { exit !ok }'
}
record() { # plays the tone while recording; returns once the recording has taken all of it in
  local from; from=$(wc -l <"$work/events")
  "$exe" call practice_record_start '{"micDevice":null}' >"$work/start" 2>&1
  paplay --device=parlavo_test "$work/tone.wav"
  await 60 "the recording to take the tone in" heard_to_the_end "$from"
}

record
check "recording starts" test "$(cat "$work/start")" = null
err=$("$exe" call practice_record_stop "$stop" 2>&1 >/dev/null)
check "no recogniser, after the silence checks" test "$err" = "asr-not-loaded"
check "the microphone is closed" test "$(pactl list short source-outputs | wc -l)" = 0

"$exe" call load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"http://127.0.0.1:$asr_port/v1\"}}" >/dev/null
record
out=$("$exe" call practice_record_stop "$stop")
check "the answer is what the recogniser heard" test "$(printf '%s' "$out" | grep -o '"heard":"hello from the speaker"')" = '"heard":"hello from the speaker"'
check "with a pace verdict" test -n "$(printf '%s' "$out" | grep -o '"verdict":"[a-z_]*"')"
check "level events arrive" grep -q '"event":"practice-level"' "$work/events"
check "the answer is an attempt" test "$(wc -l < "$HOME/.local/share/parlavo/practice/attempts.jsonl")" = 1
err=$("$exe" call practice_record_stop "$stop" 2>&1 >/dev/null)
check "the recording is gone after a stop" test "$err" = "not-recording"

"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
