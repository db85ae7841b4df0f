#!/usr/bin/env bash
# Two running programs on 127.0.0.1 (in a network namespace of the test's own
# where the machine allows it, see netns.sh): the mesh is off at first, then
# both turn it on, find each other over mDNS on lo, pair by code, form a team
# and pass a request.
set -u
. "$(dirname "$0")/../process_support.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
export PARLAVO_MESH_BIND=127.0.0.1 PARLAVO_MESH_PORT=0 PARLAVO_MESH_INTERFACES=lo
export PARLAVO_MESH_MDNS_PORT=$((20000 + $$ % 20000))
# as <node> <command...>: runs with that node's HOME and runtime folder.
as() { local n="$1"; shift; HOME="$work/$n/home" XDG_RUNTIME_DIR="$work/$n/run" "$@"; }
# status_has / requests_have <node> <text>: the node's answer names the text.
status_has() { as "$1" "$exe" call mesh_status | grep -qF "$2"; }
requests_have() { as "$1" "$exe" call mesh_requests | grep -qF "$2"; }
field() { /usr/bin/python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

for n in a b; do
  mkdir -p "$work/$n/home" "$work/$n/run"; chmod 700 "$work/$n/run"
  as "$n" "$exe" 2>"$work/$n.stderr" &
  pids+=($!)
done
for n in a b; do
  await 60 "node $n's bridge file" test -f "$work/$n/run/parlavo/bridge.json"
done

st=$(as a "$exe" call mesh_status)
check "the mesh is off by default" test "$(echo "$st" | field 'v["enabled"], v["running"], v["port"]')" = "(False, False, 0)"
ida=$(echo "$st" | field 'v["id"]')
check "machine id is 64 hex digits" grep -qxE '[0-9a-f]{64}' <<<"$ida"
idb=$(as b "$exe" call mesh_status | field 'v["id"]')

as a "$exe" call mesh_set_profile '{"profile":{"name":"  Ann ","dept":"Sales"}}' >/dev/null
as b "$exe" call mesh_set_profile '{"profile":{"name":"Bao","dept":"Ops"}}' >/dev/null
as a "$exe" events >"$work/a.events" 2>/dev/null & pids+=($!)
st=$(as a "$exe" call mesh_set_enabled '{"on":true}')
check "mesh on: running on a port" test "$(echo "$st" | field 'v["running"] and v["port"] > 0')" = True
as b "$exe" call mesh_set_enabled '{"on":true}' >/dev/null
await 60 "b to see a" status_has b "$ida"
check "b sees a nearby" test "$(as b "$exe" call mesh_status | field '[x["id"] for x in v["nearby"]]')" = "['$ida']"

st=$(as a "$exe" call mesh_team_create '{"name":"Crew"}')
check "a made a team of one" test "$(echo "$st" | field 'v["team"]["name"], v["team"]["members"], v["team"]["admin"]')" = "('Crew', 1, True)"
err=$(as b "$exe" call mesh_pair_join "{\"peer\":\"$ida\",\"code\":\"000000\"}" 2>&1 >/dev/null)
check "joining without a code shown" test "$err" = "That machine isn't showing a pairing code"
code=$(as a "$exe" call mesh_pair_offer | field 'v[0]')
check "a shows a six-digit code" grep -qxE '[0-9]{6}' <<<"$code"
peer=$(as b "$exe" call mesh_pair_join "{\"peer\":\"$ida\",\"code\":\" $code \"}")
check "b paired with a" test "$(echo "$peer" | field 'v["id"], v["name"]')" = "('$ida', 'Ann')"
await 30 "a's mesh-paired event" grep -q mesh-paired "$work/a.events"
check "a got mesh-paired" grep -q "\"event\":\"mesh-paired\",\"payload\":{\"id\":\"$idb\",\"name\":\"Bao\",\"dept\":\"Ops\"}" "$work/a.events"

await 60 "b to take the team list" status_has b '"name":"Crew"'
check "b took the team list" test "$(as b "$exe" call mesh_status | field 'v["team"]["name"], v["team"]["admin"]')" = "('Crew', False)"
err=$(as b "$exe" call mesh_pair_offer 2>&1 >/dev/null)
check "a member cannot show codes" test "$err" = "Only the team's admin can add machines"

req=$(as b "$exe" call mesh_send "{\"peer\":\"$ida\",\"text\":\"  please review  \"}")
check "request queued" test "$(echo "$req" | field 'v["state"], v["text"]')" = "('queued', 'please review')"
await 60 "a to receive the request" requests_have a 'please review'
check "a received it" test "$(as a "$exe" call mesh_requests | field 'v[0]["state"], v[0]["peerName"]')" = "('received', 'Bao')"

err=$(as a "$exe" call mesh_team_leave 2>&1 >/dev/null)
check "the only admin cannot leave" test "$err" = "You're the team's only admin: make someone else admin first"
as a "$exe" call mesh_set_enabled '{"on":false}' >/dev/null
check "off again" test "$(as a "$exe" call mesh_status | field 'v["running"]')" = False

for n in a b; do as "$n" "$exe" call quit_app >/dev/null; done
if [ "$failures" -ne 0 ]; then
  for n in a b; do echo "--- $n stderr"; cat "$work/$n.stderr"; done
  exit 1
fi
