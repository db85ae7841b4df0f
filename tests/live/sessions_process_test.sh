#!/usr/bin/env bash
# The saved live sessions and the progress store through the running
# program when other programs get in the way or the store grows: a sqlite3
# holding each store's lock while the page saves, an export of large
# sessions, and a damaged page in the sessions file. Meanwhile an at-once
# command (mlx_supported) is not held up behind them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
data="$HOME/.local/share/parlavo"
sessions="$data/live-sessions.sqlite3"
mkdir -p "$data"

# Sessions written as the app writes them: `lines` lines each.
make_sessions() { # <file> <count> <lines>
  /usr/bin/python3 - "$@" <<'PY'
import json, sqlite3, sys
path, count, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(path, isolation_level=None)
con.execute("PRAGMA journal_mode=WAL")
con.execute('CREATE TABLE IF NOT EXISTS "sessions" (key TEXT PRIMARY KEY, value BLOB NOT NULL)')
con.execute("BEGIN")
for i in range(count):
    rec = {"id": f"s{i:03}", "startedAt": 1700000000000 + i, "endedAt": None, "title": f"meeting {i}",
           "sourceLang": "en", "targetLang": "vi",
           "lines": [{"startMs": k * 1000, "endMs": k * 1000 + 900, "text": f"line {k} of meeting {i}, said out loud",
                      "translation": None, "language": None} for k in range(lines)],
           "summary": None, "updatedAt": 1700000000000 + i, "syncedAt": None, "deleted": False, "schema": 1}
    con.execute('INSERT OR REPLACE INTO "sessions" VALUES (?, ?)', (rec["id"], json.dumps(rec, separators=(",", ":")).encode()))
con.execute("COMMIT")
con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
PY
}

# ---- another program holds each store's lock while the page saves
make_sessions "$sessions" 1 3
start_app || exit 1
check "a session lists" grep -q '"id":"s000"' <<<"$(app_call 30 live_session_list)"
check "progress saves" test "$(app_call 30 save_video_progress '{"path":"/v/a.mp4","position":1,"duration":9}')" = null
save='{"session":{"id":"s000","startedAt":1700000000000,"lines":[{"startMs":0,"endMs":10,"text":"hello"}]}}'
for db in "$sessions" "$data/progress.sqlite"; do
  check "sqlite3 holds $(basename "$db")'s lock" hold_sqlite_lock "$db"
  if [ "$db" = "$sessions" ]; then out=$(probe_during live_session_save "$save")
  else out=$(probe_during save_video_progress '{"path":"/v/a.mp4","position":2,"duration":9}'); fi
  echo "$(basename "$db") locked: $out"
  check "the save waits for the lock and says so" test "$(json_field "$out" answer)" = '{"error":"database is locked"}'
  check "mlx_supported is not held up meanwhile" not_held_up "$out"
  release_sqlite_lock
done
check "once it lets go the session saves" test "$(app_call 30 live_session_save "$save")" = null
stop_app

# ---- ten sessions of 10^5 lines: the export runs off the main thread
rm -f "$sessions"*
make_sessions "$sessions" 10 100000
start_app || exit 1
out=$(probe_during live_sessions_export '{}')
echo "export: $out"
check "the export answers the sessions" bash -c "[[ '$(json_field "$out" answer)' == '[{\"id\":\"s000\",'* ]]"
check "mlx_supported is not held up meanwhile" not_held_up "$out"
stop_app

# ---- one leaf page of 41 sessions overwritten: what still reads is kept
rm -f "$sessions"*
make_sessions "$sessions" 41 28
lost=$(/usr/bin/python3 - "$sessions" <<'PY'
import sqlite3, sys
path = sys.argv[1]
b = bytearray(open(path, "rb").read())
at = b.find(b'"id":"s017"')
page = at // 4096
b[page * 4096:(page + 1) * 4096] = b"\xa5" * 4096
open(path, "wb").write(b)
con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
bad = 0
for i in range(41):
    try:
        con.execute('SELECT value FROM "sessions" WHERE key = ?', (f"s{i:03}",)).fetchall()
    except sqlite3.DatabaseError:
        bad += 1
print(bad)
PY
)
check "the damage spoils a record ($lost)" test "$lost" -ge 1 -a "$lost" -le 2
start_app || exit 1
events_to "$work/events"
out=$(app_call 30 live_session_list)
listed=$(/usr/bin/python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$out")
check "the $((41 - lost)) records that still read are listed ($listed)" test "$listed" = $((41 - lost))
check "the windows are told" await 30 "the set-aside event" \
  grep -q "\"event\":\"live-sessions-set-aside\".*\"recovered\":$((41 - lost))" "$work/events" ||
  grep set-aside "$work/events"
check "the damaged file is kept" bash -c "ls '$sessions'.bad-* >/dev/null"
check "into a healthy file" test "$(sqlite3 "$sessions" 'PRAGMA quick_check')" = ok
stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
