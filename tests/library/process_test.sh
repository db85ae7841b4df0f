#!/usr/bin/env bash
# Documents through the running program: open a Markdown file and a Word
# file, save their translations, close, and the errors a user sees; Word
# files with large parts; opening a library source, one named outside
# UTF-8 too; the largest document that opens saved through the bridge.
set -u
here="$(dirname "$0")"
. "$here/../process_support.sh"
mkdir -p "$work/docs"
# A stand-in for the desktop's opener: it starts an "application" that runs
# on with the opener's standard error, then ends (failing when asked to).
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<OPENER
#!/bin/sh
printf '%s' "\$*" >"$work/opener-args"
sleep 60 &
if [ "\$(cat "$work/opener-mode" 2>/dev/null)" = fail ]; then echo "no application knows this file" >&2; exit 4; fi
exit 0
OPENER
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "bridge file written" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"

printf '# Notes\n\nFirst line\nof a paragraph.\n' >"$work/docs/notes.md"
info=$("$exe" call doc_open "{\"path\":\"$work/docs/notes.md\"}")
check "doc_open answers the segments" test "$info" = '{"id":1,"kind":"md","name":"notes.md","segments":["Notes","First line of a paragraph."],"outExt":"md"}'
out=$("$exe" call doc_save "{\"id\":1,\"translations\":[\"Ghi chú\",\"Dòng đầu của một đoạn.\"],\"outPath\":\"$work/docs/notes.vi.md\"}")
check "doc_save answers the path" test "$out" = "\"$work/docs/notes.vi.md\""
check "the translation is written" test "$(cat "$work/docs/notes.vi.md")" = "$(printf '# Ghi chú\n\nDòng đầu của một đoạn.')"
check "doc_close answers null" test "$("$exe" call doc_close '{"id":1}')" = null
err=$("$exe" call doc_save "{\"id\":1,\"translations\":[],\"outPath\":\"$work/docs/x.md\"}" 2>&1 >/dev/null)
check "saving a closed document" test "$err" = "document is no longer open"
err=$("$exe" call doc_open "{\"path\":\"$work/docs/notes.rtf\"}" 2>&1 >/dev/null)
check "unsupported format" test "$err" = "Unsupported format: .rtf (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)"

# A Word file made with zip from its parts.
mkdir -p "$work/w/word"
printf '<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p></w:body></w:document>' >"$work/w/word/document.xml"
(cd "$work/w" && /usr/bin/python3 -c 'import zipfile; z=zipfile.ZipFile("../docs/a.docx","w"); z.write("word/document.xml"); z.close()')
info=$("$exe" call doc_open "{\"path\":\"$work/docs/a.docx\"}")
check "a Word file opens" test "$info" = '{"id":2,"kind":"docx","name":"a.docx","segments":["Hello world"],"outExt":"docx"}'
"$exe" call doc_save "{\"id\":2,\"translations\":[\"Xin chào\"],\"outPath\":\"$work/docs/a.vi.docx\"}" >/dev/null
xml=$(/usr/bin/python3 -c 'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).read("word/document.xml").decode())' "$work/docs/a.vi.docx")
check "the Word translation is in the first run" test "$xml" = '<w:document xmlns:w="w"><w:body><w:p><w:r><w:t xml:space="preserve">Xin chào</w:t></w:r><w:r><w:t></w:t></w:r></w:p></w:body></w:document>'

# The library: a folder added without an embedder loaded. Its document goes
# queued -> indexing -> error "embedder-not-loaded", and the stream shows it.
events_to "$work/events"
epid=$events_pid
mkdir -p "$work/lib"
printf '# Field notes\n\nAlpha paragraph about the library.\n' >"$work/lib/field_notes.md"
add=$("$exe" call library_add "{\"domain\":\"Research\",\"paths\":[\"$work/lib\"],\"urls\":[]}")
check "library_add queues the note" grep -q '"title":"field notes"' <<<"$add"
await 60 "the document's error event" grep -q '"status":"error"' "$work/events"
kill "$epid" 2>/dev/null
check "progress events reach the stream" grep -q '"event":"library-progress".*"status":"queued"' "$work/events"
check "the document ends without an embedder" grep -q '"error":"embedder-not-loaded"' "$work/events"
list=$("$exe" call library_list '{"domain":"Research"}')
check "library_list shows the title from the note" grep -q '"title":"Field notes".*"status":"error"' <<<"$list"
check "library_stats counts the domain" test "$("$exe" call library_stats)" = '[{"domain":"Research","docs":1,"chunks":0,"indexing":0}]'
check "the domain folder holds its files" test -f "$HOME/.local/share/parlavo/library/research/docs.json"
err=$("$exe" call library_search '{"domain":"Research","query":"alpha"}' 2>&1 >/dev/null)
check "search without an embedder" test "$err" = "embedder-not-loaded"

# Opening a source: the opener hands the file to an application that keeps
# running (and keeps the opener's standard error); the answer comes at once.
id=$(grep -o '"id":"[^"]*"' <<<"$list" | head -1 | cut -d'"' -f4)
check "the library lists the note's id" test -n "$id"
printf 'ok' >"$work/opener-mode"
start=$(date +%s%N)
ans=$("$exe" call library_open "{\"domain\":\"Research\",\"docId\":\"$id\"}" 2>&1)
ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "library_open answers null" test "$ans" = null
# The opened application (sleep 60) keeps the opener's standard error.
check "library_open answers before the application ends ($ms ms)" test "$ms" -lt 20000
check "the opener got the file as one argument" test "$(cat "$work/opener-args")" = "file://$work/lib/field_notes.md"
printf 'fail' >"$work/opener-mode"
start=$(date +%s%N)
err=$("$exe" call library_open "{\"domain\":\"Research\",\"docId\":\"$id\"}" 2>&1 >/dev/null)
ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "a failing opener's message is the answer" test "$err" = "no application knows this file"
check "and it comes at once too ($ms ms)" test "$ms" -lt 20000

# A file whose name is not UTF-8 is read, and opened, by its own name; a
# link to a file of the folder, and a hard link, list it once.
mkdir -p "$work/lib2"
odd=$'caf\xe9.md' shown=$'\xef\xbf\xbd'  # the stray byte, and how the library shows it (U+FFFD)
printf '# Harbour log\n\nShips that came in during the storm.\n' >"$work/lib2/$odd"
ln -s "$odd" "$work/lib2/again.md"
ln "$work/lib2/$odd" "$work/lib2/hard.md"
events_to "$work/events2"
epid=$events_pid
add=$("$exe" call library_add "{\"domain\":\"Names\",\"paths\":[\"$work/lib2\"],\"urls\":[]}")
check "the file and its links are queued once ($add)" test "$(grep -o '"id":' <<<"$add" | wc -l)" = 1
await 60 "the odd name's error event" grep -q '"status":"error"' "$work/events2"
kill "$epid" 2>/dev/null
list=$("$exe" call library_list '{"domain":"Names"}')
check "the file was read by its own name: its title, then the embedder's error ($list)" \
  grep -q "\"title\":\"Harbour log\",\"source\":\"$work/lib2/caf$shown.md\",.*\"status\":\"error\",\"error\":\"embedder-not-loaded\"" <<<"$list"
oid=$(grep -o '"id":"[^"]*"' <<<"$list" | head -1 | cut -d'"' -f4)
printf 'ok' >"$work/opener-mode"
"$exe" call library_open "{\"domain\":\"Names\",\"docId\":\"$oid\"}" >/dev/null 2>&1
check "the opener gets the file by its own name ($(cat "$work/opener-args"))" \
  test "$(cat "$work/opener-args")" = "file://$work/lib2/caf%E9.md"

# Office files with large parts: only parts with text are held while open,
# and media are copied through when saving, never inflated into memory.
rss_mib() { awk -v k="$1:" '$1 == k { print int($2 / 1024) }' "/proc/$pid/status"; }
/usr/bin/python3 "$here/doc_fixtures.py" padded-docx "$work/docs/blank.docx" 100 2 blank
info=$("$exe" call doc_open "{\"path\":\"$work/docs/blank.docx\"}")
check "a Word file with large blank headers opens" grep -q '"segments":\["Body text"\]' <<<"$info"
held=$(rss_mib VmRSS)
if under_asan; then
  echo "skipped under AddressSanitizer: its blank headers are not held ($held MiB resident)"
else
  check "its blank headers are not held ($held MiB resident)" test "$held" -lt 150
fi
/usr/bin/python3 "$here/doc_fixtures.py" media-docx "$work/docs/video.docx" 200 "A talk with a video"
info=$("$exe" call doc_open "{\"path\":\"$work/docs/video.docx\"}")
vid=$(grep -o '"id":[0-9]*' <<<"$info" | cut -d: -f2)
echo 5 >"/proc/$pid/clear_refs"
out=$("$exe" call doc_save "{\"id\":$vid,\"translations\":[\"Bài nói có video\"],\"outPath\":\"$work/docs/video.vi.docx\"}" 2>&1)
check "a Word file with a 200 MiB video saves" test "$out" = "\"$work/docs/video.vi.docx\""
peak=$(rss_mib VmHWM)
if under_asan; then
  echo "skipped under AddressSanitizer: saving it never holds the video ($peak MiB at most)"
else
  check "saving it never holds the video ($peak MiB at most)" test "$peak" -lt 150
fi

# A document just under the open bound saves through the bridge translated
# in full at twice its bytes; one a save could not carry is refused on open.
/usr/bin/python3 - "$work/docs" <<'PY'
import sys
para = "w" * 990 + "\n\n"
open(sys.argv[1] + "/fits.txt", "w").write(para * 8400)
open(sys.argv[1] + "/past.txt", "w").write(para * 12000)
PY
err=$("$exe" call doc_open "{\"path\":\"$work/docs/past.txt\"}" 2>&1 >/dev/null)
check "a text whose translation a save could not carry is refused on open ($err)" test "$err" = \
  "past.txt is too large to translate: its text takes 11.4 MiB, at most 8.0 MiB (a save carries its translation in 16 MiB)"
"$exe" call doc_open "{\"path\":\"$work/docs/fits.txt\"}" >"$work/fits.json"
out=$(/usr/bin/python3 - "$work/fits.json" "$XDG_RUNTIME_DIR/parlavo/bridge.json" "$work/docs/fits.ru.txt" <<'PY'
import json, sys, urllib.error, urllib.request
info, bridge = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
body = json.dumps({"id": info["id"], "translations": ["ж" * len(s) for s in info["segments"]], "outPath": sys.argv[3]},
                  ensure_ascii=False).encode()
req = urllib.request.Request("http://127.0.0.1:%d/invoke/doc_save" % bridge["port"], data=body,
                             headers={"Authorization": "Bearer " + bridge["token"], "Content-Type": "application/json"})
try:
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=120) as r:
        print(len(info["segments"]), len(body) >> 20, r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(len(info["segments"]), len(body) >> 20, e.code, e.read().decode())
PY
)
check "the largest text that opens saves translated at twice its bytes ($out)" \
  test "$out" = "8400 15 200 \"$work/docs/fits.ru.txt\""
check "with every translation in the file" test "$(grep -c '^ж\{990\}$' "$work/docs/fits.ru.txt")" = 8400
rm -f "$work/docs/fits.txt" "$work/docs/past.txt" "$work/docs/fits.ru.txt" "$work/fits.json"

"$exe" call quit_app >/dev/null
wait_exit "$pid"

# After a restart the library still opens the file by its own name.
rm -f "$work/opener-args" "$XDG_RUNTIME_DIR/parlavo/bridge.json"
"$exe" 2>>"$work/stderr" &
pid=$!
app_ready
"$exe" call library_open "{\"domain\":\"Names\",\"docId\":\"$oid\"}" >/dev/null 2>&1
check "after a restart too ($(cat "$work/opener-args" 2>/dev/null))" \
  test "$(cat "$work/opener-args" 2>/dev/null)" = "file://$work/lib2/caf%E9.md"
"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
