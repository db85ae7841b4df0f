#!/usr/bin/env bash
# Projects through the running program: a scratch repository is added, its
# commits arrive in the journal with an event, notes are added, paged,
# deleted, and the project is removed.
set -u
. "$(dirname "$0")/../process_support.sh"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

repo="$work/Demo Repo"
mkdir -p "$repo"
g() { git -C "$repo" -c user.name=Lan -c user.email=lan@example.com "$@"; }
g init -q -b main
for i in 1 2 3; do
  echo "$i" > "$repo/file.txt"
  g add -A && GIT_AUTHOR_DATE="@$((1700000000 + i * 60)) +0000" g commit -q -m "Change $i"
done

"$exe" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do [ -f "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done
"$exe" events >"$work/events" 2>/dev/null &
epid=$!
sleep 0.5

added=$("$exe" call project_add "{\"path\":\"$repo/file.txt\"}")
check "project_add answers the synced project" grep -q '"status":"ok"' <<<"$added"
check "three commits counted" grep -q '"entries":3' <<<"$added"
id=$(sed 's/.*"id":"\([^"]*\)".*/\1/' <<<"$added")
check "id from the folder name" grep -q '^demo-repo-[0-9a-f]\{6\}$' <<<"$id"
check "project_list holds it" grep -q "\"id\":\"$id\"" <<<"$("$exe" call project_list)"

list=$("$exe" call journal_list "{\"projectId\":\"$id\"}")
check "journal newest first" test "$(grep -o '"title":"[^"]*"' <<<"$list" | tr '\n' ' ')" = '"title":"Change 3" "title":"Change 2" "title":"Change 1" '

note=$("$exe" call journal_add_note "{\"projectId\":\"$id\",\"text\":\"Note: ship it\"}")
check "note loses its lead-in" grep -q '"title":"ship it","body":"ship it"' <<<"$note"
err=$("$exe" call journal_add_note "{\"projectId\":\"$id\",\"text\":\"note:\"}" 2>&1 >/dev/null)
check "an empty note is refused" test "$err" = "The note is empty"
err=$("$exe" call journal_add_meeting '{"projectId":"../x","title":"t","lines":["a"]}' 2>&1 >/dev/null)
check "a path as project id is not found" test "$err" = "Project not found"

page=$("$exe" call journal_list "{\"projectId\":\"$id\",\"limit\":2}")
check "a page of two" test "$(grep -o '"kind":"[a-z]*"' <<<"$page" | tr '\n' ' ')" = '"kind":"note" "kind":"commit" '

echo 4 > "$repo/file.txt"
g add -A && g commit -q -m "Change 4"
synced=$("$exe" call project_sync "{\"projectId\":\"$id\"}")
check "project_sync brings the new commit" grep -q '"entries":5' <<<"$synced"
check "unknown project id" test "$("$exe" call project_sync '{"projectId":"none"}' 2>&1 >/dev/null)" = "Project not found"

noteid=$(sed 's/.*"id":"\([^"]*\)".*/\1/' <<<"$note")
check "journal_delete answers null" test "$("$exe" call journal_delete "{\"projectId\":\"$id\",\"entryId\":\"$noteid\"}")" = null

for _ in $(seq 1 50); do [ "$(grep -c journal-updated "$work/events")" -ge 3 ] && break; sleep 0.1; done
check "events: the add, the note, the sync" test "$(grep journal-updated "$work/events" | sed 's/.*"added":\([0-9]*\).*/\1/' | tr '\n' ' ')" = "3 1 1 "

check "project_remove answers null" test "$("$exe" call project_remove "{\"projectId\":\"$id\"}")" = null
check "its folder is gone" test ! -e "$HOME/.local/share/parlavo/projects/$id"
check "the repository is untouched" test -d "$repo/.git"

"$exe" call quit_app >/dev/null
wait "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
