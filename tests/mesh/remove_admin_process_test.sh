#!/usr/bin/env bash
# Three running programs on 127.0.0.1 (in a network namespace of the test's
# own where the machine allows it, see netns.sh) form a team of three admins.
# One admin's program is stopped (asleep: the system still takes its
# connections); removing the third admin answers at once, commands are not
# held meanwhile, and the sleeper gets the new key once it wakes.
set -u
exe="$1"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
export PARLAVO_MESH_BIND=127.0.0.1 PARLAVO_MESH_PORT=0 PARLAVO_MESH_INTERFACES=lo
export PARLAVO_MESH_MDNS_PORT=$((20000 + $$ % 20000))
unset XDG_DATA_HOME
failures=0
check() { # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
as() { local n="$1"; shift; HOME="$work/$n/home" XDG_RUNTIME_DIR="$work/$n/run" "$@"; }
declare -A pid_of
# call <node> <seconds> <command> [json]: one call with its own time limit; on
# a time-out that program's stderr and every thread's stack are printed.
call() {
  local n="$1" limit="$2"; shift 2
  as "$n" timeout "$limit" "$exe" call "$@"; local rc=$?
  if [ "$rc" -eq 124 ]; then
    echo "--- $n: $1 did not answer within $limit s; its stderr:" >&2; cat "$work/$n.stderr" >&2
    gdb -batch -p "${pid_of[$n]}" -ex 'thread apply all bt' >&2 2>/dev/null
  fi
  return "$rc"
}
quiet_call() { call "$@" >/dev/null; }
field() { /usr/bin/python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
# wait_for <what> <seconds> <command...>
wait_for() {
  local what="$1" limit="$2"; shift 2
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "waited $limit s for: $what" >&2
  return 1
}

for n in a k d; do
  mkdir -p "$work/$n/home" "$work/$n/run"; chmod 700 "$work/$n/run"
  HOME="$work/$n/home" XDG_RUNTIME_DIR="$work/$n/run" "$exe" 2>"$work/$n.stderr" &  # $! is the program itself
  pids+=($!); pid_of[$n]=$!
done
for n in a k d; do wait_for "$n's bridge" 30 test -f "$work/$n/run/parlavo/bridge.json"; done
declare -A id
for n in a k d; do
  call "$n" 10 mesh_set_profile "{\"profile\":{\"name\":\"$n\",\"dept\":\"\"}}" >/dev/null
  call "$n" 10 mesh_set_enabled '{"on":true}' >/dev/null
  id[$n]=$(call "$n" 10 mesh_status | field 'v["id"]')
done
sees() { call "$1" 5 mesh_status | grep -q "$2"; }
for n in k d; do check "$n sees a" wait_for "$n to see a" 30 sees "$n" "${id[a]}"; done
for n in k d; do check "a sees $n" wait_for "a to see $n" 30 sees a "${id[$n]}"; done

call a 10 mesh_team_create '{"name":"Crew"}' >/dev/null
for n in k d; do
  code=$(call a 10 mesh_pair_offer | field 'v[0]')
  check "$n joins" quiet_call "$n" 20 mesh_pair_join "{\"peer\":\"${id[a]}\",\"code\":\"$code\"}"
done
for n in k d; do check "$n made admin" quiet_call a 30 mesh_team_make_admin "{\"id\":\"${id[$n]}\"}"; done
is_admin() { test "$(call "$1" 5 mesh_status | field 'v["team"]["admin"]')" = True; }
for n in k d; do check "$n holds the key" wait_for "$n to hold the key" 20 is_admin "$n"; done

kill -STOP "${pid_of[k]}"
start=$SECONDS
out=$(call a 6 mesh_remove_peer "{\"id\":\"${id[d]}\"}")
echo "mesh_remove_peer took $((SECONDS - start)) s"
check "removing an admin answers at once while another admin sleeps" test "$out" = null
check "another command is answered at once too" quiet_call a 3 mesh_status
check "both within 6 s" test $((SECONDS - start)) -le 6
team_of() { call "$1" 5 mesh_status | field 'v["team"]["id"]'; }
new_team=$(team_of a)
kill -CONT "${pid_of[k]}"
call k 30 mesh_probe >/dev/null  # awake again, k says hello to the machines it sees
same_team() { test "$(team_of k)" = "$new_team" && is_admin k; }
check "k woke up and holds the new key" wait_for "k to hold the new key" 40 same_team
no_team() { test "$(call d 5 mesh_status | field 'v["team"]')" = None; }
check "d learned it is out" wait_for "d to leave the team" 40 no_team

for n in a k d; do call "$n" 10 quit_app >/dev/null; done
if [ "$failures" -ne 0 ]; then
  for n in a k d; do echo "--- $n stderr"; cat "$work/$n.stderr"; done
  exit 1
fi
