#!/usr/bin/env bash
# The notes vault against what a shared vault can hold: notes that embed
# each other a thousand times over, a thousand headings a huge note doesn't
# have, a huge note, folders that can't be listed, a glossary saved with a
# byte order mark, a name that is not UTF-8. Runs with a user's
# rights: as root, without the capabilities that pass over permissions.
set -u
if [ "$(id -u)" = 0 ] && [ -z "${VAULT_BOUNDS_CAPS_DROPPED-}" ]; then
  VAULT_BOUNDS_CAPS_DROPPED=1 exec setpriv --inh-caps=-dac_override,-dac_read_search \
    --bounding-set=-dac_override,-dac_read_search "$0" "$@"
fi
. "$(dirname "$0")/../process_support.sh"

"$exe" 2>"$work/stderr" &
pid=$!
app_ready

# Processor seconds the application used so far, and its peak resident size in KiB.
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) / hz) }' "/proc/$pid/stat"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }
rss_below() { under_asan || [ "$(peak_kib)" -lt "$1" ]; }

# Three small notes: top embeds mid N times, mid embeds a 1 KB leaf N times.
fan_vault() {
  local dir="$1" n="$2" i
  mkdir -p "$dir"
  { echo "# Top"; for ((i = 0; i < n; i++)); do echo '![[mid]]'; done; } >"$dir/top.md"
  { echo "# Mid"; for ((i = 0; i < n; i++)); do echo '![[leaf]]'; done; } >"$dir/mid.md"
  { echo "# Leaf"; for ((i = 0; i < 18; i++)); do echo "The harbour master keeps a log of ships."; done; } >"$dir/leaf.md"
}
for n in 10 100 1000; do
  fan_vault "$work/fan$n" "$n"
  before=$(cpu_secs)
  st=$(pcall 60 vault_connect "{\"config\":{\"path\":\"$work/fan$n\"}}")
  check "fan-out $n: the vault connects with its three notes ($st)" grep -q '"notes":3,' <<<"$st"
  check "fan-out $n: in a few processor seconds" test $(($(cpu_secs) - before)) -lt 5
  check "fan-out $n: with memory bounded ($(peak_kib) KiB)" rss_below 400000
done

# A 15 MiB note, and one that embeds a thousand headings it doesn't have:
# the big note is read and searched once, not once for each.
mkdir -p "$work/heads"
/usr/bin/python3 - "$work/heads" <<'PY'
import sys
d = sys.argv[1]
with open(d + "/big.md", "w") as f:
    f.write("# Big\n\n")
    for i in range(15 * 1024 * 1024 // 45):
        f.write("## Part %d\nThe harbour master logs.\n" % i if i % 100 == 0 else "The harbour master keeps a log of ships.\n")
open(d + "/top.md", "w").write("# Top\n\n" + "".join("![[big#x%d]]\n" % i for i in range(1000)))
PY
before=$(cpu_secs)
st=$(pcall 60 vault_connect "{\"config\":{\"path\":\"$work/heads\"}}")
check "a thousand missing headings of a 15 MiB note: the vault connects ($st)" grep -q '"notes":1,.*"error":"The search model' <<<"$st"
# A sanitized build spends about ten times the processor time on a note of
# this size; the old reading spent minutes there.
cpu_limit=5
under_asan && cpu_limit=40
check "in a few processor seconds ($(($(cpu_secs) - before)) s)" test $(($(cpu_secs) - before)) -lt $cpu_limit

# From here on notes are indexed, with a tiny embedder.
data="$HOME/.local/share/parlavo"
mkdir -p "$data"
/usr/bin/python3 "$(dirname "$0")/answer_fixtures.py" embedder "$data/bge-m3" || exit 1

v="$work/vault"
mkdir -p "$v/Glossary" "$v/Logs"
printf '# Meeting\n\nThe committee discussed the budget for the coming year at length.\n' >"$v/Meeting.md"
printf '# Harbour\n\nThe harbour master keeps a log of every ship that comes in.\n' >"$v/Logs/Harbour.md"
printf -- '---\nto: vi\n---\n| Term | Translation |\n|---|---|\n| budget | ngân sách |\n' >"$v/Glossary/Finance.md"
# Saved by an editor that writes a byte order mark: its front matter holds.
printf -- '\xef\xbb\xbf---\nto: fr\n---\n| Term | Translation |\n|---|---|\n| harbour | port |\n' >"$v/Glossary/Sea.md"
st=$(pcall 60 vault_connect "{\"config\":{\"path\":\"$v\",\"sourceLang\":\"English\"}}")
check "the vault connects with its terms ($st)" grep -q '"notes":2,"glossaryNotes":2,"terms":2,' <<<"$st"
two_ready() { test "$(pcall 30 library_list '{"domain":"general"}' | grep -o '"status":"ready"' | wc -l)" = 2; }
check "its two notes are indexed" await 120 "the notes' documents" two_ready
snap=$(pcall 30 knowledge_snapshot)
check "a glossary note with a byte order mark keeps its target language" \
  grep -q '"source":"harbour","target":"port","sourceLang":"English","targetLang":"French"' <<<"$snap"

# A 1.5 GB note (sparse: no disk used) is passed over by name, never read whole.
truncate -s 1500M "$v/Huge.md"
st=$(pcall 60 vault_sync)
check "a huge note is named in the status ($st)" \
  grep -q '"error":"[^"]*Notes passed over: Huge.md (read: file is larger than 16 MiB)"' <<<"$st"
check "and the other notes sync beside it" grep -q '"notes":2,"glossaryNotes":2,"terms":2,' <<<"$st"
check "without reading it ($(peak_kib) KiB)" rss_below 400000
rm -f "$v/Huge.md"

# A folder that can't be listed is never read as empty: what is under it
# stays as it was, the rest syncs, and the status names it.
chmod 000 "$v/Glossary" "$v/Logs"
printf '# Tide\n\nThe tide tables for the harbour are printed every spring.\n' >"$v/Tide.md"
st=$(pcall 60 vault_sync)
check "unreadable sub-folders are named in the status ($st)" grep -qF "\"error\":\"The vault's folder $v/Glossary can't be read: Permission denied; The vault's folder $v/Logs can't be read: Permission denied\"" <<<"$st"
check "the rest syncs, nothing is removed" grep -q '"notes":2,"glossaryNotes":0,"terms":2,"skippedTerms":0,"queued":1,"removed":0,' <<<"$st"
snap=$(pcall 30 knowledge_snapshot)
check "the terms under it stay" grep -q '"source":"budget","target":"ngân sách"' <<<"$snap"
check "with the byte order mark's note's too" grep -q '"source":"harbour","target":"port"' <<<"$snap"
list=$(pcall 30 library_list '{"domain":"general"}')
check "the document under it stays" grep -qF "\"source\":\"$v/Logs/Harbour.md\"" <<<"$list"
check "and the new note beside it is added" grep -qF "\"source\":\"$v/Tide.md\"" <<<"$list"
chmod 755 "$v/Glossary" "$v/Logs"
st=$(pcall 60 vault_sync)
check "readable again, all of it syncs ($st)" grep -q '"notes":3,"glossaryNotes":2,"terms":2,.*"removed":0,.*"error":null' <<<"$st"
chmod 000 "$v"
st=$(pcall 60 vault_sync)
check "an unreadable vault folder is unreachable ($st)" \
  grep -q "\"error\":\"The vault's folder $v can't be read: Permission denied\".*\"mounted\":false" <<<"$st"
check "and keeps its terms" grep -q '"source":"budget","target":"ngân sách"' <<<"$(pcall 30 knowledge_snapshot)"
chmod 755 "$v"
st=$(pcall 60 vault_sync)
check "readable again, it syncs as before ($st)" grep -q '"notes":3,"glossaryNotes":2,"terms":2,.*"mounted":true' <<<"$st"

# A note whose name is not UTF-8 keeps its document across a restart: the
# next sync neither removes it nor queues it again.
mkdir -p "$work/odd"
printf '# Cafe\n\nThe harbour cafe opens early for the crews of the fishing boats.\n' >"$work/odd/"$'Caf\xe9.md'
st=$(pcall 60 vault_connect "{\"config\":{\"path\":\"$work/odd\"}}")
check "a vault with a note named outside UTF-8 connects ($st)" grep -q '"notes":1,' <<<"$st"
one_ready() { pcall 30 library_list '{"domain":"general"}' | grep -q '"title":"Cafe",.*"status":"ready"'; }
check "its note is indexed" await 120 "the odd note's document" one_ready
"$exe" call quit_app >/dev/null
wait_exit "$pid"
rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
"$exe" 2>>"$work/stderr" &
pid=$!
app_ready
st=$(pcall 60 vault_sync)
check "after a restart its sync keeps the note's document ($st)" grep -q '"notes":1,.*"queued":0,"removed":0,' <<<"$st"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
