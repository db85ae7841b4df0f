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
app_ready
events_to "$work/events"
epid=$events_pid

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

updates() { [ "$(grep -c journal-updated "$work/events")" -ge "$1" ]; }
await 30 "three journal-updated events" updates 3
check "events: the add, the note, the sync" test "$(grep journal-updated "$work/events" | sed 's/.*"added":\([0-9]*\).*/\1/' | tr '\n' ' ')" = "3 1 1 "

# Saving a post: a link planted at the old temporary name is not written
# through, a pipe there is not waited on, a pipe as the target is refused,
# and so is a link another user put in the target's place.
mkdir -p "$work/posts"
echo theirs > "$work/victim"
ln -s "$work/victim" "$work/posts/a.md.tmp"
check "blog_save beside a planted link answers the path" \
  test "$(pcall 10 blog_save "{\"path\":\"$work/posts/a.md\",\"markdown\":\"# A\"}")" = "\"$work/posts/a.md\""
check "the link's target is untouched" test "$(cat "$work/victim")" = theirs
check "the post is written" test "$(cat "$work/posts/a.md")" = "# A"
mkfifo "$work/posts/b.md.tmp"
check "blog_save beside a planted pipe answers the path" \
  test "$(pcall 10 blog_save "{\"path\":\"$work/posts/b.md\",\"markdown\":\"# B\"}")" = "\"$work/posts/b.md\""
check "the pipe is left alone" test -p "$work/posts/b.md.tmp"
mkfifo "$work/posts/c.md"
err=$(pcall 10 blog_save "{\"path\":\"$work/posts/c.md\",\"markdown\":\"# C\"}" 2>&1 >/dev/null)
check "a pipe as the target is refused" test "$err" = "$work/posts/c.md: not a regular file"
check "the app still answers" pcall 10 project_list >/dev/null
left="a.md a.md.tmp b.md b.md.tmp c.md "
if [ "$(id -u)" = 0 ]; then  # only the superuser can give a link to another user
  ln -s "$work/victim" "$work/posts/d.md" && chown -h 65534:65534 "$work/posts/d.md"
  err=$(pcall 10 blog_save "{\"path\":\"$work/posts/d.md\",\"markdown\":\"# D\"}" 2>&1 >/dev/null)
  check "another user's link as the target is refused" test "$err" = "$work/posts/d.md: not a regular file"
  check "the file it points to is untouched" test "$(cat "$work/victim")" = theirs
  left="${left}d.md "
fi
check "nothing else left in the folder" test "$(ls -A "$work/posts" | tr '\n' ' ')" = "$left"

check "project_remove answers null" test "$("$exe" call project_remove "{\"projectId\":\"$id\"}")" = null
check "its folder is gone" test ! -e "$HOME/.local/share/parlavo/projects/$id"
check "the repository is untouched" test -d "$repo/.git"

pcall 10 quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
