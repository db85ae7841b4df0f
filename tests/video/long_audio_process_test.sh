#!/usr/bin/env bash
# Recordings whose headers or length would take the program's memory,
# through the running program. A header's sample rate past what recordings
# have is refused by name (at 1 Hz a few kilobytes would resample to
# gigabytes). A ten-hour recording streams: its first 30 s reach the
# recogniser with the memory of the program hardly grown, the transcription
# can be cancelled, and the recogniser cannot be switched under it. The
# recording is a sparse 16 kHz WAV (1.1 GB that take no disk).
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
# 4000 samples of 16-bit mono, the header claiming each rate.
/usr/bin/python3 - "$work" <<'PY'
import struct, sys
for rate in (0, 1, 7, 100, 2**32 - 1, 8000):
    n = 8000
    with open(f"{sys.argv[1]}/r{rate}.wav", "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 1, 1, rate, (2 * rate) % 2**32, 2, 16) + b"data" + struct.pack("<I", n))
        f.write(bytes(n))
PY
start_app || exit 1
check "recogniser loads" test "$(app_call 60 load_qwen3_asr '{"variant":"onnx-0.6b"}')" = null

# FFmpeg itself refuses 0 and 2^32-1 (read as -1); the reason it logs is
# the message. The time limit is short: a resampling to 16 kHz of the 1 Hz
# file would make 64 million samples and two thousand chunks.
while IFS='|' read -r rate want; do
  out=$(app_call 20 transcribe_video_qwen3_asr "{\"videoPath\":\"$work/r$rate.wav\"}")
  check "$rate Hz: $out" test "$out" = "$want"
done <<'EOF'
0|Audio extraction: probe failed: Invalid data found when processing input (Invalid sample rate: 0)
1|Audio extraction: sample rate 1 Hz is outside 8000..768000 Hz
7|Audio extraction: sample rate 7 Hz is outside 8000..768000 Hz
100|Audio extraction: sample rate 100 Hz is outside 8000..768000 Hz
4294967295|Audio extraction: probe failed: Invalid data found when processing input (Invalid sample rate: -1)
EOF
out=$(app_call 20 transcribe_video_qwen3_asr "{\"videoPath\":\"$work/r8000.wav\"}")
check "8000 Hz is transcribed (${out:0:60}…)" grep -q '"srt_path":".*/r8000_en.srt"' <<<"$out"

hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }  # peak resident size, kB
before=$(hwm)
app_call 120 transcribe_video_qwen3_asr "{\"videoPath\":\"$work/long.wav\"}" >"$work/result" &
job=$!
check "the first chunk reaches the recogniser" \
  await 60 "the first chunk's log line" grep -q "^\[asr\] first chunk of 480000 samples" "$work/stderr"
grown=$(( $(hwm) - before ))
# The whole recording held at once is 2.3 GB.
if under_asan; then echo "skip: the resident size under AddressSanitizer"
else check "the program grew by ${grown} kB by then" test "$grown" -lt 262144; fi

# No switch while the transcription runs, whatever the recogniser.
out=$(app_call 10 load_qwen3_asr '{"variant":"vllm","remote":{"url":"http://127.0.0.1:9/v1","model":"m","apiKey":"","mode":"","timeoutSecs":null}}')
check "a switch is refused ($out)" test "$out" = "Wait for the file transcription to finish before switching the ASR model"

# The app's processor time from the cancel to the answer, in clock ticks:
# a decode that ignored the cancel runs on through the ten hours (16 s of
# processor time), on a loaded machine as on a quiet one.
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks=$(getconf CLK_TCK)
c0=$(cpu)
t=$(date +%s%N)
app_call 10 cancel_translation >/dev/null
wait "$job"
elapsed=$(( ($(date +%s%N) - t) / 1000000 ))
spent=$(( ($(cpu) - c0) * 1000 / ticks ))
check "the transcription answers Cancelled ($(cat "$work/result"))" test "$(cat "$work/result")" = Cancelled
check "soon after the cancel (${spent} ms of processor time, ${elapsed} ms)" \
  test "$spent" -lt 4000 -a "$elapsed" -lt 60000
check "the recogniser is still the one loaded" test "$(app_call 10 qwen3_asr_loaded)" = '"onnx-0.6b"'

stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
