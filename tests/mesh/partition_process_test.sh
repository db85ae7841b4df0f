#!/usr/bin/env bash
# Running programs on 127.0.0.1 (in a network namespace of the test's own
# where the machine allows it, see netns.sh) split into groups by turning
# their mesh off and on. A removal made on one side holds after the sides
# meet, whatever the other side signed meanwhile.
set -u
. "$(dirname "$0")/../process_support.sh"
export PARLAVO_MESH_BIND=127.0.0.1 PARLAVO_MESH_PORT=0 PARLAVO_MESH_INTERFACES=lo
export PARLAVO_MESH_MDNS_PORT=$((20000 + $$ % 20000))
as() { local n="$1"; shift; HOME="$work/$n/home" XDG_RUNTIME_DIR="$work/$n/run" "$@"; }
field() { /usr/bin/python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
st() { as "$1" "$exe" call mesh_status; }
declare -A id node
# Every node still running ends with the script, however it ends: a node
# left behind would hold the test's output open.
end_nodes() {
  local n
  for n in "${!node[@]}"; do kill -0 "${node[$n]}" 2>/dev/null && as "$n" timeout 10 "$exe" call quit_app >/dev/null 2>&1; done
  for n in "${!node[@]}"; do kill -9 "${node[$n]}" 2>/dev/null; done
}
trap 'end_nodes; kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
start() { # <node> [env...]: the program, its profile and mesh on
  local n="$1"; shift
  mkdir -p "$work/$n/home" "$work/$n/run"; chmod 700 "$work/$n/run"
  as "$n" env "$@" "$exe" 2>"$work/$n.stderr" &
  node[$n]=$!
  if ! await 60 "$n's bridge" test -f "$work/$n/run/parlavo/bridge.json"; then
    echo "--- $n's stderr"; cat "$work/$n.stderr"; exit 1
  fi
  as "$n" "$exe" call mesh_set_profile "{\"profile\":{\"name\":\"$n\",\"dept\":\"\"}}" >/dev/null
  as "$n" "$exe" call mesh_set_enabled '{"on":true}' >/dev/null
  id[$n]=$(st "$n" | field 'v["id"]')
}
quiet() { "$@" >/dev/null; }
online() { as "$1" "$exe" call mesh_set_enabled "{\"on\":$2}" >/dev/null; }
# Discovery has it: "nearby" lists only machines not paired, a paired one is an online peer.
sees() { st "$1" | field '[x["id"] for x in v["nearby"] + [p for p in v["peers"] if p["online"]]]' | grep -q "${id[$2]}"; }
peers_of() { st "$1" | field '" ".join(x["id"] for x in v["peers"])'; }
lists() { peers_of "$1" | grep -q "${id[$2]}"; }
not_lists() { ! lists "$@"; }
no_team() { test "$(st "$1" | field 'v["team"]')" = None; }
admin() { test "$(st "$1" | field 'v["team"]["admin"]')" = True; }
version() { st "$1" | field 'v["team"]["version"]'; }
newer() { test "$(version "$1")" -gt "$2"; }
join() { # <admin> <node>
  local code; code=$(as "$1" "$exe" call mesh_pair_offer | field 'v[0]')
  as "$2" "$exe" call mesh_pair_join "{\"peer\":\"${id[$1]}\",\"code\":\"$code\"}" >/dev/null
}
# team <admin> <members...>: a team made by the first, the others paired in.
team() {
  local a="$1"; shift
  for n in "$@"; do await 60 "$a to see $n" sees "$a" "$n"; await 60 "$n to see $a" sees "$n" "$a"; done
  as "$a" "$exe" call mesh_team_create '{"name":"Crew"}' >/dev/null
  for n in "$@"; do check "$n joins" join "$a" "$n"; done
  for n in "$@"; do await 60 "$a to list $n" lists "$a" "$n"; done
}
# out_everywhere <removed> <others...>: the removed machine knows it is out,
# and no other machine lists it.
out_everywhere() {
  local x="$1"; shift
  check "$x knows it is out" await 90 "$x to leave the team" no_team "$x"
  for n in "$@"; do check "$n does not list $x" await 90 "$n to drop $x" not_lists "$n" "$x"; done
}

# A member removed while an admin was away: that admin's next edit (the
# automatic refresh of the member's new name) does not bring it back.
for n in a b k m; do start "$n"; done
team a b k m
check "k made admin" quiet as a "$exe" call mesh_team_make_admin "{\"id\":\"${id[k]}\"}"
await 60 "k to hold the key" admin k
await 60 "m to list k as a member" lists m k
online k false; online b false
check "a removes b" quiet as a "$exe" call mesh_remove_peer "{\"id\":\"${id[b]}\"}"
await 60 "m to drop b" not_lists m b
online a false; online m false
vk=$(version k)
online k true; online b true
check "k and b, back on, see each other" await 60 "k to see b" sees k b
as b "$exe" call mesh_set_profile '{"profile":{"name":"b renamed","dept":""}}' >/dev/null
check "k refreshed b's name, a newer roster without the removal" await 60 "k to sign b's new name" newer k "$vk"
online a true; online m true
out_everywhere b a k m
err=$(as b "$exe" call mesh_send "{\"peer\":\"${id[a]}\",\"text\":\"still here\"}" 2>&1 >/dev/null)
check "b cannot send a request to a" test "$err" = "Not a paired machine"
for n in a b k m; do as "$n" "$exe" call quit_app >/dev/null; done

# An admin removed while away, its clock an hour behind (a machine after a
# dual boot or with a dead clock battery), removes its remover in return; its
# move is dated before the removal. It is out on every machine once all meet.
# libfaketime's clock calls recurse into AddressSanitizer's allocator, so a
# sanitized program cannot run with it; the skews are in the team table too.
if under_asan; then
  echo "skip: an hour-behind clock (libfaketime) under AddressSanitizer"
else
  faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
  for n in a2 b2 c2 e2; do start "$n"; done
  start d2 LD_PRELOAD="$faketime" FAKETIME=-3600 FAKETIME_DONT_FAKE_MONOTONIC=1
  check "d's clock is an hour behind" test $(( $(date +%s) - $(as d2 env LD_PRELOAD="$faketime" FAKETIME=-3600 date +%s) )) -ge 3500
  team a2 b2 c2 d2 e2
  check "d made admin" quiet as a2 "$exe" call mesh_team_make_admin "{\"id\":\"${id[d2]}\"}"
  await 60 "d to hold the key" admin d2
  await 60 "e to list d" lists e2 d2
  for n in c2 d2 e2; do online "$n" false; done
  check "a removes d" quiet as a2 "$exe" call mesh_remove_peer "{\"id\":\"${id[d2]}\"}"
  await 60 "b to drop d" not_lists b2 d2
  for n in a2 b2; do online "$n" false; done
  for n in c2 d2 e2; do online "$n" true; done
  for n in c2 e2; do check "d, back on, sees $n" await 60 "d to see $n" sees d2 "$n"; done
  check "d, not knowing, removes a" quiet as d2 "$exe" call mesh_remove_peer "{\"id\":\"${id[a2]}\"}"
  for n in c2 e2; do await 60 "$n to follow d's move" not_lists "$n" a2; done
  for n in a2 b2; do online "$n" true; done
  out_everywhere d2 a2 b2 c2 e2
  check "a is still the team's admin" await 60 "a to be admin" admin a2
  for n in a2 b2 c2 d2 e2; do as "$n" "$exe" call quit_app >/dev/null; done
fi

# An admin removed further along the chain: a removes admin x, then admin d,
# both away together; d, on the first key, removes a. a's first move removes
# neither d nor a's mover, its second removes d: d and x stay out.
for n in a3 b3 x3 d3; do start "$n"; done
team a3 b3 x3 d3
for n in x3 d3; do check "$n made admin" quiet as a3 "$exe" call mesh_team_make_admin "{\"id\":\"${id[$n]}\"}"; done
for n in x3 d3; do await 60 "$n to hold the key" admin "$n"; done
await 60 "b to list d" lists b3 d3
for n in x3 d3; do online "$n" false; done
check "a removes x" quiet as a3 "$exe" call mesh_remove_peer "{\"id\":\"${id[x3]}\"}"
check "a removes d" quiet as a3 "$exe" call mesh_remove_peer "{\"id\":\"${id[d3]}\"}"
await 60 "b to drop d" not_lists b3 d3
for n in a3 b3; do online "$n" false; done
for n in x3 d3; do online "$n" true; done
check "d, back on, sees x" await 60 "d to see x" sees d3 x3
check "d, not knowing, removes a" quiet as d3 "$exe" call mesh_remove_peer "{\"id\":\"${id[a3]}\"}"
await 60 "x to follow d's move" not_lists x3 a3
for n in a3 b3; do online "$n" true; done
out_everywhere d3 a3 b3
out_everywhere x3 a3 b3
check "a is still the team's admin" await 60 "a to be admin" admin a3
for n in a3 b3 x3 d3; do as "$n" "$exe" call quit_app >/dev/null; done

if [ "$failures" -ne 0 ]; then
  for n in a b k m a2 b2 c2 d2 e2 a3 b3 x3 d3; do echo "--- $n stderr"; tail -n 40 "$work/$n.stderr"; done
  exit 1
fi
