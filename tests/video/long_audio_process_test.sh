#!/usr/bin/env bash
# A ten-hour recording through the running program: its transcription can
# be cancelled while it decodes, and the recogniser cannot be switched under
# it. The recording is a sparse 16 kHz WAV (1.1 GB that take no disk).
set -u
. "$(dirname "$0")/../process_support.sh"
asr_fixtures="$2"  # the tiny Qwen3-ASR ONNX graphs

model="$HOME/.local/share/parlavo/qwen3-asr-0.6b-onnx"
mkdir -p "$model/onnx_models"
cp "$asr_fixtures/exact/tokenizer.json" "$model/"
cp "$asr_fixtures"/exact/onnx_models/* "$model/onnx_models/"
truncate -s 622329856 "$model/onnx_models/embed_tokens.bin"
/usr/bin/python3 - "$work/long.wav" <<'PY'
import struct, sys
n = 10 * 3600 * 16000 * 2
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16))
    f.write(b"data" + struct.pack("<I", n))
    f.truncate(44 + n)
PY
start_app || exit 1
check "recogniser loads" test "$(app_call 60 load_qwen3_asr '{"variant":"onnx-0.6b"}')" = null

app_call 120 transcribe_video_qwen3_asr "{\"videoPath\":\"$work/long.wav\"}" >"$work/result" &
job=$!
check "the decode began" await 30 "the decode's first log line" grep -q "^\[audio\] selected audio track" "$work/stderr"

# No switch while the transcription runs, whatever the recogniser.
out=$(app_call 10 load_qwen3_asr '{"variant":"vllm","remote":{"url":"http://127.0.0.1:9/v1","model":"m","apiKey":"","mode":"","timeoutSecs":null}}')
check "a switch is refused ($out)" test "$out" = "Wait for the file transcription to finish before switching the ASR model"

t=$(date +%s%N)
app_call 10 cancel_translation >/dev/null
wait "$job"
elapsed=$(( ($(date +%s%N) - t) / 1000000 ))
check "the transcription answers Cancelled ($(cat "$work/result"))" test "$(cat "$work/result")" = Cancelled
# A decode that ignored the cancel runs on through the ten hours (16 s on a
# quiet machine, far more on a loaded one).
check "soon after the cancel (${elapsed} ms)" test "$elapsed" -lt 8000
check "the recogniser is still the one loaded" test "$(app_call 10 qwen3_asr_loaded)" = '"onnx-0.6b"'

stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
