#!/usr/bin/env bash
# A burst of knowledge commands through the running program: one snapshot
# of a store of 10^5 terms and 10^5 memories, then 600 lookups at once. The
# lookups wait their turn in the store's queue, not each on a thread, so the
# program's threads stay few and an at-once command answers at once.
set -u
. "$(dirname "$0")/../process_support.sh"
data="$HOME/.local/share/parlavo"
mkdir -p "$data"
/usr/bin/python3 - "$data/knowledge.json" <<'PY'
import json, random, sys
rnd = random.Random(7)
syl = ["ka", "lo", "mi", "ne", "ra", "tu", "vo", "zen", "pri", "sta", "gle", "mon", "dri", "fex", "qua"]
word = lambda: "".join(rnd.choice(syl) for _ in range(rnd.randint(2, 4)))
terms = [{"id": f"t{i:x}", "source": f"{word()} {word()}", "target": f"{word()} {word()}", "sourceLang": "English",
          "targetLang": "Vietnamese", "domain": "", "note": "", "origin": "user", "hits": 0, "created": 1700000000}
         for i in range(100_000)]
terms[0]["source"] = "burst term"
memories = [{"id": f"m{i:x}", "text": f"{word()} {word()} {word()} {word()}", "kind": "fact", "created": 1700000000,
             "origin": "user"} for i in range(100_000)]
json.dump({"memories": memories, "terms": terms, "tm": [], "mistakes": [], "domains": []}, open(sys.argv[1], "w"))
PY
start_app || exit 1
lookup='{"text":"the burst term here","sourceLang":"English","targetLang":"Vietnamese","domain":""}'
check "the store is in" bash -c "[[ '$(app_call 120 knowledge_lookup "$lookup")' == *'\"burst term\"'* ]]"
base=$(ls "/proc/$pid/task" | wc -l)
out=$(limited 600 /usr/bin/python3 "$(dirname "$0")/burst.py" "$XDG_RUNTIME_DIR/parlavo/bridge.json" "$pid" 600 \
  "$lookup" '"burst term"')
echo "burst: $out (threads before: $base)"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$out" "$1"; }
check "the burst outlasted the probes" test "$(field burst_outlasted_probes)" = True
check "every lookup answered with the term" test "$(field lookups_ok)" = 600
check "the snapshot answered" test "$(field snapshot_ok)" = True
below() { /usr/bin/python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$@"; }
# The first probe comes in behind the 601 requests, which the bridge's
# network thread reads and routes first (about 0.1 ms of its time each): it
# waits no more than 50 ms longer than the same probe with no burst. A
# loaded machine can starve that one thread for a moment, so the burst gets
# up to three rounds; a program that routes it slowly (a thread per waiting
# command made it seconds) is slow in every round.
# A sanitized build reads and routes each request several times more slowly.
margin=50
under_asan && margin=400
routed() { below "$(field arrival_ms)" "$(/usr/bin/python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]))' "$(field alone_ms)" "$margin")"; }
first="$out"
arrivals="$(field arrival_ms) ms ($(field alone_ms) alone)"
for round in 2 3; do
  routed && break
  out=$(limited 600 /usr/bin/python3 "$(dirname "$0")/burst.py" "$XDG_RUNTIME_DIR/parlavo/bridge.json" "$pid" 600 \
    "$lookup" '"burst term"')
  arrivals="$arrivals, $(field arrival_ms) ms ($(field alone_ms) alone)"
done
check "the burst is routed at once: the probe behind it within $margin ms of the probe alone ($arrivals)" routed
out="$first"
check "while it waits for the store, mlx_supported answers within 50 ms (worst $(field worst_ms) ms)" \
  below "$(field worst_ms)" 50
# The bridge routes on a pool of at most 64 threads, which a burst may fill;
# a thread per waiting command went past 500.
check "the threads stayed few ($(field threads_max), $base before)" test "$(field threads_max)" -lt $((base + 64 + 40))
stop_app

# Four kills, each while an edit writes the store's copy, then a start: no
# copy is left behind.
temps() { ls -A "$data" | grep -c '^\.knowledge\.json\.tmp-'; }
killed=0
for round in $(seq 1 12); do
  [ "$killed" -ge 4 ] && break
  start_app || exit 1
  hit=
  for try in $(seq 1 20); do
    rm -f "$work/written"
    before=$(temps)
    { app_call 120 knowledge_upsert_memory "{\"memory\":{\"id\":\"\",\"text\":\"kill $round $try\",\"kind\":\"fact\",\"created\":0,\"origin\":\"user\"}}" >/dev/null 2>&1
      touch "$work/written"; } &
    writer=$!
    # Until the edit's copy shows (then the kill) or the edit has answered.
    until [ "$(temps)" -gt "$before" ] || [ -e "$work/written" ]; do sleep 0.002; done
    if [ ! -e "$work/written" ]; then
      kill -9 "$pid"
      wait "$pid" 2>/dev/null
      wait "$writer"
      # A kill just after the rename left nothing: that one does not count.
      [ "$(temps)" -gt "$before" ] && killed=$((killed + 1))
      hit=1
      break
    fi
    wait "$writer"
  done
  if [ -z "$hit" ]; then stop_app; fi
  rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
done
check "four kills, each during a write" test "$killed" = 4
start_app || exit 1
check "the store reads after the kills" bash -c "[[ '$(app_call 120 knowledge_lookup "$lookup")' == *'\"burst term\"'* ]]"
check "and the start removed every copy" test "$(temps)" = 0
stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
