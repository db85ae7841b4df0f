#!/usr/bin/env bash
# Voice input, saved sessions and a summary through the running program: a
# private pulseaudio whose virtual microphone hears a tone, a loopback
# recogniser and a loopback cloud writer.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh" "$1"
start_private_pulse

/usr/bin/python3 "$here/fake_asr_server.py" >"$work/asr.port" &
/usr/bin/python3 "$here/fake_writer_server.py" "$work/writer.log" >"$work/writer.port" &
await 60 "the fake recogniser's port" test -s "$work/asr.port"
await 60 "the fake writer's port" test -s "$work/writer.port"

"$exe" 2>"$work/stderr" &
app=$!
app_ready
events_to "$work/events"

# ---- voice input
err=$("$exe" call voice_input_listen '{"micDevice":null,"language":null}' 2>&1 >/dev/null)
check "no recogniser: asr-not-loaded" test "$err" = "asr-not-loaded"
"$exe" call load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"http://127.0.0.1:$(cat "$work/asr.port")/v1\"}}" >/dev/null
check "setup_virtual_mic" test "$("$exe" call setup_virtual_mic)" = '"PulseAudio:parlavo_vmic"'
mic='{"micDevice":"PulseAudio:parlavo_vmic_mic","language":"auto"}'
outputs_idle=$(pactl list short source-outputs | wc -l)  # the virtual microphone's own
listening() { grep -c '"state":"listening"' "$work/events"; }
# Level events come only while the microphone delivers: the turn is listening.
listening_more() { [ "$(listening)" -gt "$1" ]; }
await_listening() { # <count before>
  await 60 "the turn to listen" listening_more "$1"
}

before=$(listening)
"$exe" call voice_input_listen "$mic" >"$work/heard" 2>&1 &
turn=$!
check "the turn listens" await_listening "$before"
err=$("$exe" call voice_input_listen "$mic" 2>&1 >/dev/null)
check "a second turn while one listens is busy" test "$err" = "busy"
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 1.0 sine 440 vol 0.5 pad 0 2
paplay --device=parlavo_vmic "$work/tone.wav"
wait "$turn"
check "the turn answers the recognised text" test "$(cat "$work/heard")" = '{"text":"hello from the speaker","language":"auto"}'
check "level events while listening" grep -q '"event":"voice-input","payload":{"state":"listening","level":' "$work/events"
check "then the transcribing event" grep -q '"event":"voice-input","payload":{"state":"transcribing"}' "$work/events"
check "the microphone is closed after the turn" test "$(pactl list short source-outputs | wc -l)" = "$outputs_idle"

before=$(listening)
"$exe" call voice_input_listen "$mic" >"$work/cancelled" 2>&1 &
turn=$!
check "the second turn listens" await_listening "$before"
check "voice_input_cancel answers null" test "$("$exe" call voice_input_cancel)" = null
wait "$turn"
check "a cancelled turn answers cancelled" test "$(cat "$work/cancelled")" = "cancelled"
check "voice_input_stop when idle answers null" test "$("$exe" call voice_input_stop)" = null

# ---- saved sessions
lines='[{"startMs":0,"endMs":1500,"text":"we ship on Friday","translation":"chúng tôi giao vào thứ Sáu"},{"startMs":65000,"endMs":70000,"text":"Ana writes the notes"}]'
check "live_session_save answers null" test "$("$exe" call live_session_save "{\"session\":{\"id\":\"s1\",\"startedAt\":1000,\"endedAt\":null,\"sourceLang\":\"English\",\"targetLang\":\"Vietnamese\",\"lines\":$lines}}")" = null
"$exe" call live_session_save '{"session":{"id":"s2","startedAt":2000,"lines":[{"startMs":0,"endMs":10,"text":"later one"}]}}' >/dev/null
list=$("$exe" call live_session_list)
check "newest first, with counts and duration" grep -q '^\[{"id":"s2".*},{"id":"s1","startedAt":1000,"endedAt":null,"title":"we ship on Friday Ana writes the notes","sourceLang":"English","targetLang":"Vietnamese","lines":2,"durationMs":70000,"summary":null,' <<<"$list"
check "rename answers null" test "$("$exe" call live_session_rename '{"id":"s1","title":"  Release call "}')" = null
err=$("$exe" call live_session_rename '{"id":"nope","title":"x"}' 2>&1 >/dev/null)
check "rename of nothing" test "$err" = "Session not found"
err=$("$exe" call live_session_save '{"session":{"id":"s3","startedAt":1,"lines":[{"startMs":-1,"endMs":1,"text":"x"}]}}' 2>&1 >/dev/null)
check "a bad line is refused by the reader" test "$err" = 'invalid args `session` for command `live_session_save`: invalid value: integer `-1`, expected u64'

# ---- summary through the cloud writer
writer="{\"kind\":\"cloud\",\"provider\":\"openai\",\"baseUrl\":\"http://127.0.0.1:$(cat "$work/writer.port")/v1\",\"apiKey\":\"sk-process-test-key\",\"model\":\"m\"}"
check "live_session_summarize answers the summary" test "$("$exe" call live_session_summarize "{\"id\":\"s1\",\"writer\":$writer,\"language\":\"English\"}")" = '"## Summary\nThe team met."'
check "the writer saw the transcript with its translation" grep -q '\[00:00\] we ship on Friday\\n  → chúng tôi giao vào thứ Sáu\\n\[01:05\] Ana writes the notes' "$work/writer.log"
got=$("$exe" call live_session_get '{"id":"s1"}')
check "the summary is stored with its writer" grep -q '"title":"Release call",.*"summary":{"text":"## Summary\\nThe team met.","language":"English","writer":"openai","createdAt":' <<<"$got"
check "live-summary done event" grep -q '"event":"live-summary","payload":{"done":true,"id":"s1","stage":"done","text":"## Summary\\nThe team met."}' "$work/events"
check "live_session_cancel answers null" test "$("$exe" call live_session_cancel)" = null

check "delete answers null" test "$("$exe" call live_session_delete '{"id":"s1"}')" = null
check "a deleted session reads as null" test "$("$exe" call live_session_get '{"id":"s1"}')" = null
export_all=$("$exe" call live_sessions_export '{}')
check "the export still tells of it" grep -q '{"id":"s1","startedAt":1000,"endedAt":null,"title":"","sourceLang":"English","targetLang":"Vietnamese","lines":\[\],"summary":null,"updatedAt":[0-9]*,"syncedAt":null,"deleted":true,"schema":1}' <<<"$export_all"
check "live-sessions-changed events" test "$(grep -c '"event":"live-sessions-changed","payload":null' "$work/events")" -ge 5
check "the store file is in the data folder" test -f "$HOME/.local/share/parlavo/live-sessions.sqlite3"
check "the key is not logged" bash -c "! grep -q sk-process-test-key '$work/stderr'"

check "quit_app answers" test "$("$exe" call quit_app)" = null
wait_exit "$app"; rc=$?
check "the process ends with code 0" test "$rc" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- events"; cat "$work/events"
  exit 1
fi
