#!/usr/bin/env bash
# The progress and saved-sessions stores through the running program when
# other programs get in the way: a sqlite3 holding the progress file's lock
# while the app starts, pages damaged before the start and while it runs,
# and a fragmented recording cut short streamed as far as it is whole.
set -u
. "$(dirname "$0")/../process_support.sh"
data="$HOME/.local/share/parlavo"
db="$data/progress.sqlite"
mkdir -p "$data"
app=

# call <command> [json]: the answer or the error text (a call that hangs is
# reported by the shared wrapper).
call() { "$exe" call "$@" 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
start_app() {
  rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
  "$exe" 2>>"$work/stderr" 3>&- &
  app=$!
  app_ready
}
stop_app() {
  call quit_app >/dev/null
  wait_exit "$app"
  app=
}
logged() { grep -qF "$1" "$work/stderr"; }

# A store of 300 records (paths long enough to span some 60 pages), its
# journal folded in, then pages 20, 30 and 40 overwritten. Prints the keys
# that no longer read.
damage() { # <file> <table> [fresh]
  /usr/bin/python3 - "$@" <<'PY'
import sqlite3, sys
path, table = sys.argv[1], sys.argv[2]
keys = [f"/videos/course-{i:03}/" + "lesson-" * 40 + ".mp4" for i in range(300)]
con = sqlite3.connect(path, isolation_level=None, timeout=10)
if len(sys.argv) > 3:
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f'CREATE TABLE IF NOT EXISTS "{table}" (key TEXT PRIMARY KEY, value BLOB NOT NULL)')
# Otherwise another program writes while the app has the file open.
con.execute("BEGIN")
for key in keys:
    con.execute(f'INSERT OR REPLACE INTO "{table}" VALUES (?, ?)',
                (key, b'{"position":5.0,"duration":100.0,"completed":false,"last_watched":1700000000}'))
con.execute("COMMIT")
con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
con.close()
with open(path, "r+b") as f:
    for page in (20, 30, 40):
        f.seek((page - 1) * 4096)
        f.write(b"\xa5" * 4096)
con = sqlite3.connect(path)
for key in keys:
    try:
        con.execute(f'SELECT value FROM "{table}" WHERE key = ?', (key,)).fetchall()
    except sqlite3.DatabaseError:
        print(key)
con.close()
PY
}

# ---- a sqlite3 holding the progress file's lock while the app starts
# Starts are timed twice with and without the lock and the quickest of each
# compared: a start that waited on the lock (5 s) waits every time, while a
# loaded machine slows only some starts.
min() { if [ "$1" -lt "$2" ]; then echo "$1"; else echo "$2"; fi; }
plain_ms=999999
for _ in 1 2; do
  t0=$(now_ms)
  start_app
  plain_ms=$(min "$plain_ms" $(($(now_ms) - t0)))
  check "save progress" test "$(call save_video_progress '{"path":"/v/a.mp4","position":30,"duration":100}')" = null
  stop_app
done

check "another program holds the lock" hold_sqlite_lock "$db"
locked_ms=999999
for round in 1 2; do
  t0=$(now_ms)
  start_app
  locked_ms=$(min "$locked_ms" $(($(now_ms) - t0)))
  [ "$round" = 1 ] && stop_app
done
check "the start does not wait on the lock (quickest ${locked_ms} ms, ${plain_ms} ms without it)" test "$locked_ms" -lt $((plain_ms + 3000))
check "what is stored reads while the lock is held" \
  bash -c "[[ '$(call get_video_progress '{"path":"/v/a.mp4"}')' == '{\"position\":30.0,'* ]]"
release_sqlite_lock
check "once it lets go, progress saves" test "$(call save_video_progress '{"path":"/v/b.mp4","position":95,"duration":100}')" = null
check "and reads back" bash -c "[[ '$(call get_video_progress '{"path":"/v/b.mp4"}')' == '{\"position\":95.0,\"duration\":100.0,\"completed\":true,'* ]]"
check "the evolve queue works too" test "$(call evolve_enqueue '{"paths":["x"]}')" = \
  '[{"videoPath":"x","status":"pending","step":"","error":null,"order":0}]'
stop_app

# ---- pages damaged before the start: found at open, set aside, started anew
rm -f "$db" "$db"-wal "$db"-shm
damage "$db" video_progress fresh >"$work/bad-keys"
check "the fixture spoils some records" test -s "$work/bad-keys"
cp "$db" "$work/damaged-copy"
start_app
events_to "$work/events"
check "the damaged file is set aside and logged" \
  await 60 "the set-aside log line" logged "[progress] $db could not be read; kept as $db.bad-"
check "the windows are told" await 30 "the set-aside event" \
  grep -q "\"event\":\"progress-set-aside\".*\"keptAs\":\"$db.bad-[0-9]*\"" "$work/events"
check "kept whole" cmp -s "$work/damaged-copy" "$(ls "$db".bad-* | grep -v -- '-wal$\|-shm$' | head -1)"
key=$(head -1 "$work/bad-keys")
check "a record that was damaged reads as none, not an error" test "$(call get_video_progress "{\"path\":\"$key\"}")" = null
check "and saves again" test "$(call save_video_progress "{\"path\":\"$key\",\"position\":1,\"duration\":100}")" = null
check "into a healthy file" test "$(sqlite3 "$db" 'PRAGMA quick_check')" = ok

# ---- damage met by a statement while the app runs
rm -f "$db".bad-*
damage "$db" video_progress >"$work/bad-keys"
key=$(head -1 "$work/bad-keys")
check "the fixture spoils some records again" test -n "$key"
out=$(call get_video_progress "{\"path\":\"$key\"}")
# What still reads on the table's own pages is copied into the new file: the
# record comes back as it was written, or as none when its row was lost.
check "the read that meets the damage answers the record or none, not an error ($out)" \
  test "$out" = null -o "$out" = '{"position":5.0,"duration":100.0,"completed":false,"last_watched":1700000000}'
kept=$(sqlite3 "$db" 'SELECT count(*) FROM video_progress')
check "the new file holds at least what still read by key ($kept of 300, $(wc -l <"$work/bad-keys") lost)" \
  test "$kept" -ge $((300 - $(wc -l <"$work/bad-keys")))
check "the file is set aside and logged" logged "[progress] $db is damaged; kept as $db.bad-"
check "saves go on" test "$(call save_video_progress '{"path":"/v/c.mp4","position":1,"duration":100}')" = null
stop_app

# ---- the saved-sessions store shares the opener
sessions="$data/live-sessions.sqlite3"
damage "$sessions" sessions fresh >"$work/bad-keys"
check "the sessions fixture spoils some records" test -s "$work/bad-keys"
start_app
check "a damaged sessions file lists as empty" test "$(call live_session_list)" = '[]'
check "set aside and logged" logged "[live-sessions] $sessions could not be read; kept as $sessions.bad-"
check "a session saves" test "$(call live_session_save '{"session":{"id":"s1","startedAt":1,"lines":[{"startMs":0,"endMs":10,"text":"hello"}]}}')" = null
check "and lists" grep -q '^\[{"id":"s1",' <<<"$(call live_session_list)"

# ---- a fragmented recording cut short streams what is whole
ffmpeg -v error -y -f lavfi -i testsrc=d=6:r=30:s=320x240 -f lavfi -i sine=d=6 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -g 30 -c:a aac -movflags frag_keyframe+empty_moov "$work/rec.mp4"
size=$(stat -c %s "$work/rec.mp4")
ffprobe -v error -show_entries packet=stream_index,pos,size,dts_time -of json "$work/rec.mp4" >"$work/rec.packets"
# Where each moof ends (its fragment's data not begun yet).
moof_ends=($(/usr/bin/python3 - "$work/rec.mp4" <<'PY'
import struct, sys
b, at = open(sys.argv[1], "rb").read(), 0
while at + 8 <= len(b):
    size, kind = struct.unpack(">I4s", b[at:at + 8])
    at += size
    if kind == b"moof": print(at)
PY
))
check "the recording is fragmented" test "${#moof_ends[@]}" -gt 3
for cut in $((size * 3 / 10)) $((size * 6 / 10)) $((size * 9 / 10)) "${moof_ends[3]}"; do
  head -c "$cut" "$work/rec.mp4" >"$work/cut.mp4"
  out=$(call prepare_fragmented_video "{\"path\":\"$work/cut.mp4\"}")
  frag=$(sed -n 's/^\["\([^"]*\)",.*/\1/p' <<<"$out")
  check "cut at $cut of $size: a copy is made ($out)" test -f "$frag"
  [ -f "$frag" ] || continue
  ffprobe -v error -show_entries packet=stream_index:format=duration -of json "$frag" >"$work/frag.packets"
  # From the whole recording: the first packet of either stream that the
  # cut reaches is where both end; every packet before it is kept.
  check "cut at $cut: the packets and the length before the cut are kept ($out)" /usr/bin/python3 - "$work/rec.packets" \
    "$work/frag.packets" "$cut" "$out" <<'PY'
import json, sys
rec, frag = (json.load(open(p)) for p in sys.argv[1:3])
cut, answer = int(sys.argv[3]), json.loads(sys.argv[4])
lost = min(float(p["dts_time"]) for p in rec["packets"] if int(p["pos"]) + int(p["size"]) > cut)
want = {s: sum(1 for p in rec["packets"] if p["stream_index"] == s and int(p["pos"]) + int(p["size"]) <= cut
               and float(p["dts_time"]) < lost) for s in (0, 1)}
got = {s: sum(1 for p in frag["packets"] if p["stream_index"] == s) for s in (0, 1)}
duration = float(frag["format"]["duration"])
print(f"kept until {lost:.3f}s: want {want}, got {got}, {duration:.3f}s, answered {answer[2]:.3f}s")
# A priming edit list shifts the recording's audio times by one frame.
assert all(abs(got[s] - want[s]) <= 1 for s in (0, 1)) and got[0] > 0 and got[1] > 0
assert abs(duration - lost) < 0.05 and abs(answer[2] - duration) < 0.05
PY
  check "cut at $cut: the copy decodes cleanly" test -z "$(ffmpeg -v error -i "$frag" -f null - 2>&1)"
done
for cut in 2000 "${moof_ends[0]}"; do
  head -c "$cut" "$work/rec.mp4" >"$work/cut.mp4"
  check "cut at $cut, before the first whole sample: nothing to stream" \
    test "$(call prepare_fragmented_video "{\"path\":\"$work/cut.mp4\"}")" = "No video samples found"
done
stop_app

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
