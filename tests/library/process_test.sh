#!/usr/bin/env bash
# Documents through the running program: open a Markdown file and a Word
# file, save their translations, close, and the errors a user sees; Word
# files with large parts; opening a library source.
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

"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
