#!/usr/bin/env bash
# Documents through the running program: open a Markdown file and a Word
# file, save their translations, close, and the errors a user sees.
set -u
. "$(dirname "$0")/../process_support.sh"
mkdir -p "$work/docs"

"$exe" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do [ -f "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done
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
"$exe" events >"$work/events" 2>/dev/null &
epid=$!
sleep 0.5
mkdir -p "$work/lib"
printf '# Field notes\n\nAlpha paragraph about the library.\n' >"$work/lib/field_notes.md"
add=$("$exe" call library_add "{\"domain\":\"Research\",\"paths\":[\"$work/lib\"],\"urls\":[]}")
check "library_add queues the note" grep -q '"title":"field notes"' <<<"$add"
for _ in $(seq 1 100); do grep -q '"status":"error"' "$work/events" && break; sleep 0.1; done
kill "$epid" 2>/dev/null
check "progress events reach the stream" grep -q '"event":"library-progress".*"status":"queued"' "$work/events"
check "the document ends without an embedder" grep -q '"error":"embedder-not-loaded"' "$work/events"
list=$("$exe" call library_list '{"domain":"Research"}')
check "library_list shows the title from the note" grep -q '"title":"Field notes".*"status":"error"' <<<"$list"
check "library_stats counts the domain" test "$("$exe" call library_stats)" = '[{"domain":"Research","docs":1,"chunks":0,"indexing":0}]'
check "the domain folder holds its files" test -f "$HOME/.local/share/parlavo/library/research/docs.json"
err=$("$exe" call library_search '{"domain":"Research","query":"alpha"}' 2>&1 >/dev/null)
check "search without an embedder" test "$err" = "embedder-not-loaded"

"$exe" call quit_app >/dev/null
wait "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
