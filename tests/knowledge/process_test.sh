#!/usr/bin/env bash
# The knowledge store's files as a user's folder and other programs leave
# them, through the running program: a named pipe as the store, the store as
# a link into a synced folder, a link planted at the old temporary name, a
# vectors file that cannot be written, edits that change nothing, the use
# counters at exit, a glossary saved with a byte-order mark.
set -u
. "$(dirname "$0")/../process_support.sh"
encoders="$2"  # the tiny ONNX encoder fixtures
data="$HOME/.local/share/parlavo"
store="$data/knowledge.json"
mkdir -p "$data"
inode() { stat -c %i-%y "$1"; }  # a rewrite may reuse the inode number, not the time

# 1. A named pipe where the store belongs: start-up goes on, says so, and
# the pipe is set aside for a real store.
mkfifo "$store"
start_app || exit 1
events_to "$work/events"
# The store loads after the bridge is up, so its log line may come later.
check "the pipe is named in the log" await 60 "the pipe's log line" \
  grep -q "^\[knowledge\] $store could not be read (not a regular file)" "$work/stderr"
check "an edit works" bash -c "[[ '$(app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"cue","target":"tín hiệu","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}')' == '{\"id\":'* ]]"
check "and is stored in a regular file" test -f "$store" -a ! -p "$store"
check "the pipe was set aside" test -p "$(ls -d "$store".bad-* | head -1)"
check "the windows are told" await 30 "the set-aside event" \
  grep -q "\"event\":\"knowledge-set-aside\".*\"keptAs\":\"$store.bad-[0-9]*\",\"recovered\":0" "$work/events"
stop_app

start_app || exit 1
# 2. Edits that change nothing write nothing.
before=$(inode "$store")
check "delete of an unknown id" test "$(app_call 10 knowledge_delete '{"kind":"term","id":"no-such-id"}')" = null
check "review of an unknown mistake" test "$(app_call 10 knowledge_review_mistake '{"id":"no-such-id","remembered":true}')" = null
app_call 10 knowledge_upsert_term '{"term":{"id":"no-such-id","source":"x","target":"y","sourceLang":"","targetLang":"","domain":"","note":"","origin":"","hits":0,"created":0}}' >/dev/null
check "the store file was not rewritten" test "$(inode "$store")" = "$before"

# 3. A glossary saved by a spreadsheet: the byte-order mark stays out of the first term.
printf '\xef\xbb\xbfhello,bonjour\r\nworld,monde\r\n' >"$work/glossary.csv"
text=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1], encoding="utf-8", newline="").read()))' "$work/glossary.csv")
check "import of two lines" test "$(app_call 10 knowledge_import_terms "{\"text\":$text,\"sourceLang\":\"English\",\"targetLang\":\"French\",\"domain\":\"\"}")" = 2
out=$(app_call 10 knowledge_lookup '{"text":"hello world","sourceLang":"English","targetLang":"French","domain":""}')
check "the first term is found ($out)" bash -c "[[ '$out' == *'[\"hello\",\"bonjour\"]'* ]]"

# 4. The use counters of lookups go to their own small file at exit, not
# into a rewrite of the whole store; the next start reads them back.
before=$(inode "$store")
out=$(app_call 10 knowledge_lookup '{"text":"Take the cue.","sourceLang":"English","targetLang":"Vietnamese","domain":""}')
check "the lookup used the term" bash -c "[[ '$out' == *'\"termsUsed\":1'* ]]"
stop_app
check "the store file was not rewritten for a counter" test "$(inode "$store")" = "$before"
check "the counters file holds the uses" grep -q '"terms":{"[0-9a-f]*":1' "$data/knowledge_hits.json"
start_app || exit 1
out=$(app_call 10 knowledge_snapshot)
check "the count is read back" /usr/bin/python3 -c '
import json, sys
s = json.loads(sys.argv[1])
sys.exit(0 if [t["hits"] for t in s["terms"] if t["source"] == "cue"] == [1] else 1)' "$out"
# The next whole write takes the counters in and spends the file.
app_call 10 knowledge_upsert_domain '{"domain":{"key":"","name":"Audio","hint":""}}' >/dev/null
check "a whole write carries the count" grep -A8 '"source": "cue"' "$store" | grep -q '"hits": 1'
check "and removes the counters file" test ! -e "$data/knowledge_hits.json"

# 5. The store as a link into a synced folder: written through, the link stays.
stop_app
synced="$work/synced"
mkdir -p "$synced"
mv "$store" "$synced/knowledge.json"
ln -s "$synced/knowledge.json" "$store"
# A link planted at the name earlier versions wrote through.
echo "not yours" >"$work/victim"
ln -s "$work/victim" "$data/knowledge.json.tmp"
start_app || exit 1
app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"gain","target":"độ lợi","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' >/dev/null
check "the store is still a link" test -L "$store"
check "its target holds the edit" grep -q '"source": "gain"' "$synced/knowledge.json"
check "the planted link's target is untouched" test "$(cat "$work/victim")" = "not yours"

# 6. A vectors file that cannot be written is said, not dropped.
mkdir -p "$data/bge-m3"
cp -r "$encoders/embedder/." "$data/bge-m3/"
check "the embedder loads" test "$(app_call 30 load_embedder)" = null
mkdir "$data/knowledge_vectors.bin"
app_call 10 knowledge_record_correction '{"source":"a new sentence","machine":"x","corrected":"y","sourceLang":"English","targetLang":"French","domain":""}' >/dev/null
check "the vectors write failure is logged" await 60 "the vectors save failure in the log" \
  grep -q "^\[knowledge\] save vectors: $data/knowledge_vectors.bin: not a regular file" "$work/stderr"
stop_app
rmdir "$data/knowledge_vectors.bin"

# 7. What writes killed midway left (16 MB each, as a large store's copy)
# goes at the next start, beside the link and in its target's folder alike,
# and in the other stores' folders; names that are not our temporaries stay.
for d in "$data" "$synced"; do
  for i in 1 2; do head -c 16M /dev/zero >"$d/.knowledge.json.tmp-$(printf '%016x' $((RANDOM * 7919 + i)))"; done
done
stores="practice practice/days library/general projects projects/p1 mesh"
for d in $stores; do
  mkdir -p "$data/$d"
  head -c 1M /dev/zero >"$data/$d/.store.json.tmp-$(printf '%016x' $((RANDOM * 7919 + 3)))"
done
echo keep >"$data/practice/days/.2026-01-01.json.tmp-notours"
head -c 1M /dev/zero >"$data/.knowledge_hits.json.tmp-00000000000000ab"
echo keep >"$synced/.other.json.tmp-00000000000000ab"
echo keep >"$data/.knowledge.json.tmp-notours"
start_app || exit 1
check "the store is read" bash -c "[[ '$(app_call 10 knowledge_lookup '{"text":"gain","sourceLang":"English","targetLang":"Vietnamese","domain":""}')' == *'\"gain\"'* ]]"
left=$(ls -A "$data" "$synced" | grep -c '\.tmp-[0-9a-f]\{16\}$')
check "no unfinished copy is left ($left; one other program's file)" test "$left" = 1
check "another program's temporary in the synced folder stays" test -f "$synced/.other.json.tmp-00000000000000ab"
check "a name that is not ours stays" test -f "$data/.knowledge.json.tmp-notours"
for d in $stores; do
  left=$(ls -A "$data/$d" | grep -c '\.tmp-[0-9a-f]\{16\}$')
  check "no unfinished copy is left in $d ($left)" test "$left" = 0
done
check "a name in a store's folder that is not ours stays" test -f "$data/practice/days/.2026-01-01.json.tmp-notours"
stop_app

# 8. The synced folder is not there at start-up: the link is "not there
# yet", not damaged. It stays, edits are refused naming it, and the store is
# read once the folder is back.
mv "$synced" "$synced.away"
asides=$(ls -d "$store".bad-* 2>/dev/null | wc -l)
start_app || exit 1
out=$(app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"lost","target":"mất","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' 2>&1)
check "an edit is refused naming the link ($out)" test "$out" = \
  "write knowledge: $store is a link to $synced/knowledge.json, which is not there"
check "the link stays" test -L "$store"
check "nothing was set aside" test "$(ls -d "$store".bad-* 2>/dev/null | wc -l)" = "$asides"
mv "$synced.away" "$synced"
out=$(app_call 10 knowledge_lookup '{"text":"gain","sourceLang":"English","targetLang":"Vietnamese","domain":""}')
check "once the folder is back its terms are found ($out)" bash -c "[[ '$out' == *'\"gain\"'* ]]"
app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"found","target":"thấy","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' >/dev/null
check "and edits go to it" grep -q '"source": "found"' "$synced/knowledge.json"
check "keeping what it held" grep -q '"source": "gain"' "$synced/knowledge.json"
stop_app

# 9. A sync is still writing the store's target at start-up (half of it is
# there): the target is the user's file, never set aside. The link stays,
# edits are refused naming it, and it is read once the sync has written it.
cp "$synced/knowledge.json" "$work/whole.json"
head -c $(($(stat -c %s "$work/whole.json") / 2)) "$work/whole.json" >"$synced/knowledge.json"
cp "$synced/knowledge.json" "$work/half.json"
asides=$(ls -d "$store".bad-* "$synced"/knowledge.json.bad-* 2>/dev/null | wc -l)
start_app || exit 1
out=$(app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"early","target":"sớm","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' 2>&1)
check "an edit is refused naming the link ($out)" bash -c "[[ \"\$1\" == \"write knowledge: $store is a link to $synced/knowledge.json, which cannot be read yet (\"* ]]" _ "$out"
check "the link stays" test -L "$store"
check "nothing was set aside" test "$(ls -d "$store".bad-* "$synced"/knowledge.json.bad-* 2>/dev/null | wc -l)" = "$asides"
check "the half-written target is untouched" cmp -s "$synced/knowledge.json" "$work/half.json"
cp "$work/whole.json" "$synced/knowledge.json.part"
mv "$synced/knowledge.json.part" "$synced/knowledge.json"
out=$(app_call 10 knowledge_lookup '{"text":"gain","sourceLang":"English","targetLang":"Vietnamese","domain":""}')
check "once the sync has written it its terms are found ($out)" bash -c "[[ '$out' == *'\"gain\"'* ]]"
app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"later","target":"sau","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' >/dev/null
check "and edits go to it" grep -q '"source": "later"' "$synced/knowledge.json"
check "keeping what it held" grep -q '"source": "found"' "$synced/knowledge.json"
stop_app

echo "$failures failure(s)"
[ "$failures" = 0 ]
