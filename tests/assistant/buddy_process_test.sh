#!/usr/bin/env bash
# A chat turn through the running program against a loopback chat server:
# the cleaned reply with its recorded correction, the final token event and
# the knowledge change; the local back end without a model says so.
set -u
. "$(dirname "$0")/../process_support.sh"
export TZ=Asia/Ho_Chi_Minh
unset DBUS_SESSION_BUS_ADDRESS

/usr/bin/python3 "$(dirname "$0")/buddy_fake_chat.py" "$work/requests" >"$work/port" &
await 60 "the chat server's port" test -s "$work/port"
port=$(cat "$work/port")

"$exe" 2>>"$work/stderr" &
pid=$!
app_ready
events_to "$work/events"
epid=$events_pid

cfg='{"nativeLang":"Vietnamese","targetLang":"English","domain":"general","backend":"server","serverUrl":"http://127.0.0.1:'"$port"'/v1/","tutor":true,"autoMemory":false}'
reply=$("$exe" call buddy_chat '{"id":5,"messages":[{"role":"user","content":"Yesterday I goes to work by bus"}],"config":'"$cfg"'}')
check "the cleaned reply" grep -q '^{"text":"Chào bạn!","mistakes":\[{"id":"[^"]*","wrong":"I goes","right":"I go","explanation":"verb","lang":"English","category":"grammar","count":1' <<<"$reply"
check "the rest of the reply" grep -q '"remembered":\[\],"proofreading":false,"fold":0,"turnNote":"As their English teacher: .*","tutor":null}$' <<<"$reply"
check "the server got the model and the system prompt first" grep -q '^{"model": "fake-model", "messages": \[{"role": "system", "content": "You are Vazode, ' <(/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.loads(open(sys.argv[1]).readline())))' "$work/requests")

err=$("$exe" call buddy_chat '{"id":6,"messages":[{"role":"user","content":"hi"}],"config":{"nativeLang":"Vietnamese","targetLang":"English","domain":"general","backend":"local"}}' 2>&1 >/dev/null)
check "no local model" test "$err" = "The Vazode assistant's model is not loaded"
err=$("$exe" call buddy_chat '{"id":6,"messages":[],"config":{"nativeLang":"Vietnamese","targetLang":"English","domain":"general"}}' 2>&1 >/dev/null)
check "a configuration without backend" test "$err" = 'invalid args `config` for command `buddy_chat`: missing field `backend`'

# The model commands without any model file, and a summary from the server.
check "nothing loaded" test "$("$exe" call buddy_loaded)" = false
err=$("$exe" call buddy_load '{"variant":"e2b"}' 2>&1 >/dev/null)
check "the own model is missing" test "$err" = "The Vazode assistant's model is not downloaded yet"
check "switch to the writer's model" test "$("$exe" call set_buddy_model '{"model":"qwen"}')" = null
err=$("$exe" call buddy_load '{}' 2>&1 >/dev/null)
check "the writer's model is missing" test "$err" = "The Vazode assistant's model (Qwen3-4B) is not downloaded yet"
check "back to the own model" test "$("$exe" call set_buddy_model '{"model":"gemma"}')" = null
check "a prewarm with nothing loaded" test "$("$exe" call buddy_prewarm '{"config":'"$cfg"'}')" = null
check "unload" test "$("$exe" call buddy_unload)" = null
summary=$("$exe" call buddy_summarize '{"summary":"- Khách ABC muốn 30 bộ\n","messages":[{"role":"user","content":"hi"}],"config":'"$cfg"'}')
check "a summary without new facts keeps the notes" test "$summary" = '"- Khách ABC muốn 30 bộ"'

await 30 "the knowledge-changed event" grep -q knowledge-changed "$work/events"
kill "$epid" 2>/dev/null
check "one final token event with the reply's text" test "$(grep -c '"event":"buddy-token"' "$work/events")" = 1
check "its payload" grep -q '"event":"buddy-token","payload":{"id":5,"text":"Chào bạn!"}' "$work/events"
check "the knowledge changed" grep -q '"event":"knowledge-changed"' "$work/events"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"; echo "--- events"; cat "$work/events"
  exit 1
fi
