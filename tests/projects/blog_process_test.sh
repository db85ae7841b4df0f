#!/usr/bin/env bash
# The blog writer through the running program: a scratch repository with a
# README becomes a project; with the small test embedder loaded and a cloud
# writer on 127.0.0.1, an outline is made (its material embedded once), the
# post is written with footnotes and progress events, and saved into a
# folder that does not exist yet.
# $1: the program, $2: the embedder fixture folder.
set -u
. "$(dirname "$0")/../process_support.sh"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
fixture="$2"

repo="$work/Decoder"
mkdir -p "$repo"
g() { git -C "$repo" -c user.name=Lan -c user.email=lan@example.com "$@"; }
g init -q -b main
printf '# Decoder\n\nThe decoder keeps a cache of frames.\n' > "$repo/README.md"
g add -A && GIT_AUTHOR_DATE="@1714550000 +0000" g commit -q -m "Cache the decoder output" -m "The decoder cache cut latency from 480 ms to 120 ms."
echo 2 > "$repo/x.txt"
g add -A && GIT_AUTHOR_DATE="@1714560000 +0000" g commit -q -m "Keep frames in the cache"

mkdir -p "$HOME/.local/share/parlavo"
cp -r "$fixture" "$HOME/.local/share/parlavo/bge-m3"

/usr/bin/python3 "$(dirname "$0")/blog_writer_server.py" "$work/port" "$work/requests" &
await 60 "the writer server's port" test -s "$work/port"
writer="{\"kind\":\"cloud\",\"provider\":\"openai\",\"baseUrl\":\"http://127.0.0.1:$(cat "$work/port")\",\"apiKey\":\"k\",\"model\":\"m\"}"

mkdir -p "$work/cwd"
(cd "$work/cwd" && exec "$exe") 2>"$work/stderr" &
pid=$!
app_ready
events_to "$work/events"

id=$("$exe" call project_add "{\"path\":\"$repo\"}" | sed 's/.*"id":"\([^"]*\)".*/\1/')
err=$("$exe" call blog_outline "{\"projectId\":\"$id\",\"topic\":\"decoder cache\",\"language\":\"English\",\"writer\":$writer}" 2>&1 >/dev/null)
check "no embedder: the outline says so" test "$err" = "The search model isn't loaded"
check "load_embedder" test "$("$exe" call load_embedder)" = null

outline=$("$exe" call blog_outline "{\"projectId\":\"$id\",\"topic\":\"decoder cache\",\"language\":\"English\",\"writer\":$writer}")
check "the outline's title in sentence case" grep -q '"title":"Caching the decoder output"' <<<"$outline"
check "three texts embedded" grep -q '"embedded":3}$' <<<"$outline"
check "the README is material" grep -q '"id":"d:README.md#0"' <<<"$outline"
check "blog-index reported the embedding" grep -q '"projectId":"'"$id"'","done":3,"total":3' "$work/events"
again=$("$exe" call blog_outline "{\"projectId\":\"$id\",\"topic\":\"decoder cache\",\"language\":\"English\",\"writer\":$writer}")
check "the second outline embeds nothing" grep -q '"embedded":0}$' <<<"$again"
check "the embedding cache is on disk" test -s "$HOME/.local/share/parlavo/projects/$id/embed.bin"

body=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"projectId":sys.argv[1],"runId":"run-7","outline":json.loads(sys.argv[2])["outline"],"language":"English","writer":json.loads(sys.argv[3]),"tone":"casual"}))' "$id" "$outline" "$writer")
post=$("$exe" call blog_write "$body")
check "the post starts with its title" grep -q '"markdown":"# Caching the decoder output\\n\\n## The slow decoder' <<<"$post"
check "the post cites with footnotes" grep -q '\[^1\]: Commit `[0-9a-f]\{7\}` (2024-05-01): Cache the decoder output' <<<"$post"
check "not cancelled" grep -q '"cancelled":false}$' <<<"$post"
await 30 "the last blog-progress event" grep -q '"final":true' "$work/events"
check "blog-progress: each section and the end" test "$(grep -c '"done":true' "$work/events")" = 4
check "the casual tone reached the writer" grep -q 'Conversational tone' "$work/requests"

md=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"path":sys.argv[1],"markdown":json.loads(sys.argv[2])["markdown"]}))' "$work/out/new/post.md" "$post")
check "blog_save answers the path" test "$("$exe" call blog_save "$md")" = "\"$work/out/new/post.md\""
check "the saved file is the post" grep -q '^## Sources$' "$work/out/new/post.md"
err=$("$exe" call blog_save '{"path":"","markdown":"x"}' 2>&1 >/dev/null)
check "an empty path is refused" test "$err" = "save : not an absolute path"
err=$("$exe" call blog_save '{"path":"post.md","markdown":"x"}' 2>&1 >/dev/null)
check "a relative path is refused" test "$err" = "save post.md: not an absolute path"
check "nothing written where the program runs" test -z "$(ls -A "$work/cwd")"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  echo "--- outline"; echo "$outline"; echo "--- post"; echo "$post"
  exit 1
fi
