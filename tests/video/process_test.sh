#!/usr/bin/env bash
# The video commands through the running program in a fresh HOME: progress,
# the evolve queue, the course scan, and a fragmented copy streamed in chunks.
set -u
. "$(dirname "$0")/../process_support.sh"
asr_fixtures="$2"  # the tiny Qwen3-ASR ONNX graphs
call() { "$exe" call "$@" 2>&1; }

course="$work/course"
mkdir -p "$course/Part1"
ffmpeg -v error -y -f lavfi -i testsrc=d=2:r=30:s=160x120 -f lavfi -i sine=d=2 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -g 30 -c:a aac "$course/Part1/a.mp4"
echo x >"$course/Part1/a_en.srt"
echo x >"$course/Intro.MP4"

unset XDG_CACHE_HOME
# Left by an earlier run: a streaming copy in the temporary folder, and a
# progress database that is not one.
tmp="$HOME/.cache/parlavo/tmp"
mkdir -p "$tmp" "$HOME/.local/share/parlavo"
chmod 700 "$tmp"
echo stale >"$tmp/parlavo_fmp4_1700000000000.mp4"
db="$HOME/.local/share/parlavo/progress.sqlite"
echo "not a database, just text that happens to be long enough to fill a header page" >"$db"
chmod 644 "$db"

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "bridge up" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"

check "an earlier run's copy removed at start-up" test ! -e "$tmp/parlavo_fmp4_1700000000000.mp4"
# The database opens off the start-up path: soon after it, not before.
set_aside_logged() { grep -q "^\[progress\] $db could not be read; kept as $db.bad-" "$work/stderr"; }
await 60 "the damaged database to be set aside" set_aside_logged
check "the damaged database set aside" grep -q "^not a database" "$db".bad-*
check "and logged" set_aside_logged
check "save progress" test "$(call save_video_progress '{"path":"/v/a.mp4","position":95,"duration":100}')" = null
out=$(call get_video_progress '{"path":"/v/a.mp4"}')
check "progress read back" bash -c "[[ '$out' == '{\"position\":95.0,\"duration\":100.0,\"completed\":true,\"last_watched\":'* ]]"
check "unknown path has no progress" test "$(call get_video_progress '{"path":"/v/b.mp4"}')" = null
check "course progress" test "$(call save_course_progress '{"folder":"/c","currentIndex":1,"items":[["/c/a.mp4",false,0]]}')" = null
out=$(call get_course_progress '{"folder":"/c"}')
check "course progress read back" bash -c "[[ '$out' == '{\"current_index\":1,\"items\":[{\"video_path\":\"/c/a.mp4\",\"completed\":false,\"position\":0.0}],\"last_watched\":'* ]]"

check "enqueue a,b,a" test "$(call evolve_enqueue '{"paths":["a","b","a"]}')" = \
  '[{"videoPath":"b","status":"pending","step":"","error":null,"order":1},{"videoPath":"a","status":"pending","step":"","error":null,"order":2}]'
check "set status" test "$(call evolve_set_status '{"path":"b","status":"done","step":"","error":null}')" = null
check "clear completed" test "$(call evolve_clear_completed)" = null
check "queue after clear" test "$(call evolve_get_queue)" = '[{"videoPath":"a","status":"pending","step":"","error":null,"order":2}]'
check "stored in the progress database" test "$(sqlite3 -cmd ".timeout 30000" "$db" "select key from evolve_queue")" = a
check "readable by the user alone" test "$(stat -c %a "$db")" = 600

# Another process holds the database's write lock until told to let go: a
# progress save waits for it, but commands that have nothing to do with it
# are answered meanwhile, while the save is still waiting.
/usr/bin/python3 - "$db" "$work/locked" "$work/release" <<'PY' &
import os, sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
until = time.monotonic() + 60
while not os.path.exists(sys.argv[3]) and time.monotonic() < until:
    time.sleep(0.05)
con.execute("ROLLBACK")
PY
holder=$!
await 30 "the other process to take the lock" test -e "$work/locked"
# The save's answer and then its status: "ended" is there once it has returned.
{ call save_video_progress '{"path":"/v/locked.mp4","position":1,"duration":100}'; echo "ended $?"; } >"$work/locked-save" &
saver=$!
sleep 0.3  # gives the save time to reach the lock; the checks hold either way
check "an unrelated command while the lock is held" test "$(call get_file_size "{\"path\":\"$db\"}")" -gt 0
check "answered while the save still waits for the lock" sh -c '! grep -q "^ended" "$1"' _ "$work/locked-save"
touch "$work/release"
wait "$saver" "$holder"
check "the save went through once the lock was free" test "$(cat "$work/locked-save")" = "$(printf 'null\nended 0')"
check "and is stored" test "$(call get_video_progress '{"path":"/v/locked.mp4"}' | cut -c1-14)" = '{"position":1.'

out=$(call scan_folder_for_course "{\"folderPath\":\"$course\"}")
check "course scan" test "$out" = "[{\"title\":\"Intro.MP4\",\"video_path\":\"$course/Intro.MP4\",\"srt_path\":null},{\"title\":\"Part1/a.mp4\",\"video_path\":\"$course/Part1/a.mp4\",\"srt_path\":\"$course/Part1/a_en.srt\"}]"
check "scan of a file" test "$(call scan_folder_for_course "{\"folderPath\":\"$course/Intro.MP4\"}")" = "Not a directory: $course/Intro.MP4"

out=$(call prepare_fragmented_video "{\"path\":\"$course/Part1/a.mp4\"}")
frag=$(echo "$out" | sed 's/^\["\([^"]*\)".*/\1/')
size=$(echo "$out" | sed 's/^\[[^,]*,\([0-9]*\),.*/\1/')
check "fragmented copy in the private temporary folder on disk" test "$(dirname "$frag")" = "$tmp"
check "which is ours alone" test "$(stat -c %a "$tmp")" = 700
check "its size" test "$size" = "$(stat -c %s "$frag")"
init=$(call get_fmp4_init_size "{\"path\":\"$frag\"}")
check "init segment ends at the first moof" test "$(dd if="$frag" bs=1 skip=$((init + 4)) count=4 2>/dev/null)" = moof
: >"$work/copy.mp4"
off=0
while :; do
  "$exe" call read_video_chunk "{\"path\":\"$frag\",\"offset\":$off,\"length\":262144}" >"$work/chunk" || break
  n=$(stat -c %s "$work/chunk"); [ "$n" = 0 ] && break
  cat "$work/chunk" >>"$work/copy.mp4"; off=$((off + n))
done
check "chunks put together give the file" cmp -s "$frag" "$work/copy.mp4"
check "the copy decodes cleanly" test -z "$(ffmpeg -v error -i "$work/copy.mp4" -f null - 2>&1)"
check "get_file_size" test "$(call get_file_size "{\"path\":\"$frag\"}")" = "$size"
check "delete elsewhere refused" test "$(call delete_temp_file "{\"path\":\"$course/Part1/a.mp4\"}")" = "Not a temporary streaming file: $course/Part1/a.mp4"
check "video untouched" test -f "$course/Part1/a.mp4"
check "delete the copy" test "$(call delete_temp_file "{\"path\":\"$frag\"}")" = null
check "copy gone" test ! -e "$frag"

# Transcription with the tiny ONNX recogniser, loaded the way a user loads one.
model="$HOME/.local/share/parlavo/qwen3-asr-0.6b-onnx"
mkdir -p "$model/onnx_models"
cp "$asr_fixtures/exact/tokenizer.json" "$model/"
cp "$asr_fixtures"/exact/onnx_models/* "$model/onnx_models/"
truncate -s 622329856 "$model/onnx_models/embed_tokens.bin"
# Embedding rows that make the decoder say "language English<asr_text>Hello world".
/usr/bin/python3 - "$model/onnx_models/embed_tokens.bin" <<'PY'
import struct, sys
chain = [198, 256, 257, 151704, 259, 260, 151645]
with open(sys.argv[1], "r+b") as f:
    for a, b in zip(chain, chain[1:]):
        f.seek(a * 1024 * 4)
        f.write(struct.pack("<32f", b, *([0] * 31)))
PY
check "recogniser loads" test "$(call load_qwen3_asr '{"variant":"onnx-0.6b"}')" = null
sox -n -r 16000 -c 1 -b 16 "$work/talk.wav" synth 3 sine 440
events_to "$work/events"
epid=$events_pid
out=$(call transcribe_video_qwen3_asr "{\"videoPath\":\"$work/talk.wav\"}")
check "transcription result" test "$out" = "{\"segments\":[{\"index\":1,\"startTime\":\"00:00:00,000\",\"endTime\":\"00:00:03,000\",\"text\":\"Hello world\",\"translatedText\":null}],\"language\":\"en\",\"language_name\":\"English\",\"srt_path\":\"$work/talk_en.srt\"}"
check "subtitle file beside the audio" test "$(cat "$work/talk_en.srt")" = "$(printf '1\n00:00:00,000 --> 00:00:03,000\nHello world')"
await 60 "the transcription's done event" grep -q '"phase":"done"' "$work/events"
kill "$epid" 2>/dev/null
check "progress events in order" test "$(grep transcribe_progress "$work/events" | tr -d '\n')" = \
  '{"event":"transcribe_progress","payload":{"phase":"extracting"}}{"event":"transcribe_progress","payload":{"language":"en","phase":"done"}}'

# Paths that name a pipe: refused at once, never a worker blocked on it.
mkfifo "$work/pipe.mp4" "$work/pipe.wav" "$work/clip_dubbed.wav" "$work/pipe.gguf"
touch "$work/clip.mp4"
piped() { timeout 5 "$exe" call "$@" 2>&1; }
for c in "prepare_fragmented_video {\"path\":\"$work/pipe.mp4\"}|open input: not a regular file" \
  "get_fmp4_init_size {\"path\":\"$work/pipe.mp4\"}|not a regular file" \
  "find_fragment_offset {\"path\":\"$work/pipe.mp4\",\"targetByte\":0}|not a regular file" \
  "read_video_chunk {\"path\":\"$work/pipe.mp4\",\"offset\":0,\"length\":10}|not a regular file" \
  "transcribe_video_qwen3_asr {\"videoPath\":\"$work/pipe.wav\"}|Audio extraction: open video: not a regular file" \
  "prepare_dub_stream {\"videoPath\":\"$work/clip.mp4\"}|$work/clip_dubbed.wav: not a regular file" \
  "load_model {\"path\":\"$work/pipe.gguf\"}|Model file cannot be read: $work/pipe.gguf: not a regular file"; do
  cmd=${c%%|*}; want=${c#*|}
  check "${cmd%% *} on a pipe" test "$(piped ${cmd%% *} "${cmd#* }")" = "$want"
done

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
