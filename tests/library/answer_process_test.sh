#!/usr/bin/env bash
# Library answers through the running program: a note indexed with a tiny
# embedder, a question answered by a streaming writer on 127.0.0.1 with its
# events and cleaned citations, a cancel for no question, and suggestions
# for a library that holds only the target language.
set -u
. "$(dirname "$0")/../process_support.sh"
fixtures="$(dirname "$0")/answer_fixtures.py"
data="$HOME/.local/share/parlavo"
mkdir -p "$data" "$work/lib"
/usr/bin/python3 "$fixtures" embedder "$data/bge-m3" || exit 1
/usr/bin/python3 "$fixtures" writer "$work/port" &
await 60 "the writer server's port" test -s "$work/port"
port=$(cat "$work/port")

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "the embedder loads" test "$("$exe" call load_embedder)" = null

events_to "$work/events"
printf '# Cue sports\n\nThe break shot opens the rack and spreads the balls over the table.\n' >"$work/lib/cue.md"
"$exe" call library_add "{\"domain\":\"Research\",\"paths\":[\"$work/lib\"],\"urls\":[]}" >/dev/null
await 60 "the note to be indexed" grep -q '"status":"ready"' "$work/events"
check "the note is indexed" grep -q '"status":"ready"' "$work/events"

writer="{\"kind\":\"cloud\",\"provider\":\"openai\",\"baseUrl\":\"http://127.0.0.1:$port/v1\",\"apiKey\":\"k\",\"model\":\"m\"}"
out=$("$exe" call library_ask "{\"id\":\"ask-1\",\"domain\":\"Research\",\"question\":\"Summarize the documents\",\"writer\":$writer,\"answerLanguage\":\"English\"}")
check "library_ask answers null" test "$out" = null
answered() { grep '"event":"library-answer"' "$work/events" | grep -q '"done":true'; }
await 60 "the finished answer" answered
answers=$(grep '"event":"library-answer"' "$work/events")
check "the sources come first" grep -q '"text":"","done":false,"sources":\[{"n":1,.*"title":"Cue sports"' <<<"$(head -1 <<<"$answers")"
check "the finished answer is cleaned and cites its source" \
  grep -q '"text":"The break shot opens the rack \[1\].","done":true,"sources":\[{"n":1,.*"cited":true}\],"noMatch":false,"error":null' <<<"$(tail -1 <<<"$answers")"
check "no event shows the invalid mark" test -z "$(grep '\[7\]' <<<"$answers")"
check "the writer got the passage" grep -q 'Sources:\\n\\n\[1\] Cue sports' "$work/port.requests"
check "library_cancel for no question" test "$("$exe" call library_cancel '{"id":"nobody"}')" = null
check "no suggestions from the target's own language" \
  test "$("$exe" call library_suggest_terms "{\"domain\":\"Research\",\"targetLanguage\":\"english\",\"writer\":$writer}")" = "[]"
err=$("$exe" call library_ask "{\"id\":\"ask-2\",\"domain\":\"Research\",\"question\":\"Summarize\",\"writer\":{\"kind\":\"local\"},\"answerLanguage\":\"English\"}" 2>&1 >/dev/null)
check "the local writer not loaded" test "$err" = "The writing model isn't loaded"

"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- events"; cat "$work/events"
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
