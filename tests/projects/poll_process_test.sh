#!/usr/bin/env bash
# The journal poller through the running program: one project is a blobless
# clone whose promisor on 127.0.0.1 accepts and never answers; a commit in
# another project still reaches its journal at once, and the program answers
# commands meanwhile.
set -u
. "$(dirname "$0")/../process_support.sh"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
g() { git -C "$1" -c user.name=Lan -c user.email=lan@example.com "${@:2}"; }

start_app() {
  "$exe" 2>>"$work/stderr" &
  pid=$!
  app_ready
}

origin="$work/origin"; clone="$work/Clone"; other="$work/Other"
mkdir -p "$origin" "$other"
g "$origin" init -q -b main && g "$origin" config uploadpack.allowFilter true
echo 1 > "$origin/a.txt" && g "$origin" add -A && g "$origin" commit -q -m "origin one"
git clone -q --filter=blob:none "file://$origin" "$clone"
g "$other" init -q -b main
echo 1 > "$other/b.txt" && g "$other" add -A && g "$other" commit -q -m "other one"

start_app
cid=$(pcall 30 project_add "{\"path\":\"$clone\"}" | sed 's/.*"id":"\([^"]*\)".*/\1/')
oid=$(pcall 30 project_add "{\"path\":\"$other\"}" | sed 's/.*"id":"\([^"]*\)".*/\1/')
check "both projects added" test -n "$cid" -a -n "$oid"
pcall 10 quit_app >/dev/null
wait "$pid"

# The clone gets a commit whose objects it lacks, and its promisor goes silent.
echo 2 > "$origin/a.txt" && g "$origin" commit -q -am "origin two"
g "$clone" fetch -q origin && g "$clone" update-ref refs/heads/main origin/main
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c)
    open(sys.argv[2], "a").write("accepted\n")
' "$work/port" "$work/accepted" &
await 60 "the silent server's port" test -s "$work/port"
g "$clone" remote set-url origin "git://127.0.0.1:$(cat "$work/port")/repo"
echo 2 > "$other/b.txt" && g "$other" commit -q -am "other two"

start_app
check "the clone's sync is waiting on the silent promisor" await 60 "a connection to the promisor" test -s "$work/accepted"
check "the other project's commit arrives meanwhile" await 60 "the other project's new commit" \
  sh -c 'timeout 5 "$1" call journal_list "{\"projectId\":\"$2\"}" | grep -q "\"title\":\"other two\""' _ "$exe" "$oid"
check "the clone's new commit is not in yet" test "$(pcall 10 journal_list "{\"projectId\":\"$cid\"}" | grep -c '"title":"origin two"')" = 0
check "commands are answered meanwhile" pcall 10 journal_add_note "{\"projectId\":\"$oid\",\"text\":\"still here\"}"

pcall 10 quit_app >/dev/null
wait "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
