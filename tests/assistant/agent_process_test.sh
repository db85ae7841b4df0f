#!/usr/bin/env bash
# The router through the running program: a slash command, a chat-mode
# phrase rule, the exact error a model request gets without a model, and
# a learned example kept in intent_bank.json.
set -u
. "$(dirname "$0")/../process_support.sh"
"$exe" 2>>"$work/stderr" &
pid=$!
app_ready

out=$("$exe" call agent_route '{"text":"/dich en xin chào các bạn","context":{"selection":null,"domains":[]}}')
check "a slash command is routed without a model" test "$out" = \
  '{"tool":"translate","args":{"domain":"general","source":"text","target_language":"English","text":"xin chào các bạn"},"via":"slash","ms":0,"stats":null,"confidence":1.0}'
err=$("$exe" call agent_route '{"text":"kể chuyện cười đi","context":{}}' 2>&1 >/dev/null)
check "a model request without a model" test "$err" = "model-not-loaded"
out=$("$exe" call buddy_intent '{"text":"dịch câu này giúp mình","context":{}}')
check "a phrase rule answers in the chat" grep -q '^{"kind":"buddy","mode":"translate","route":{"tool":"translate","args":{},"via":"model",.*"intent":"translate","via":"rule","ask":false}$' <<<"$out"
out=$("$exe" call buddy_intent '{"text":"ừ làm đi","context":{},"chat":{"teaching":false,"target":"","offered":"create_note"}}')
check "a plain yes to an offer is read without a model" grep -q '"intent":"confirm","via":"rule","ask":false}$' <<<"$out"
err=$("$exe" call buddy_intent '{"text":"x","context":{"domains":[{"key":1}]}}' 2>&1 >/dev/null)
check "a wrong context type is refused" grep -q "invalid args \`context\` for command \`buddy_intent\`" <<<"$err"
check "the warm-up does nothing without a model" test "$("$exe" call agent_prewarm '{"context":{}}')" = null
check "intent_learn answers null" test "$("$exe" call intent_learn '{"text":"  ghi vào sổ tay  ","intent":"create_note"}')" = null
check "the learned example is stored" test "$(cat "$HOME/.local/share/parlavo/intent_bank.json")" = \
  '[{"text":"ghi vào sổ tay","intent":"create_note","origin":"user"}]'

err=$("$exe" call agent_generate '{"id":3,"system":"s","user":"u"}' 2>&1 >/dev/null)
check "generation without a model" test "$err" = "model-not-loaded"
check "agent_cancel answers null" test "$("$exe" call agent_cancel '{}')" = null
events_to "$work/events"
epid=$events_pid
task=$("$exe" call agent_record '{"task":{"request":"dịch","tool":"translate","status":"pending","summary":"x"}}')
check "agent_record fills id and time" grep -q '^{"id":"t[0-9a-f]*","ts":[1-9][0-9]*,"request":"dịch","tool":"translate","args":null,"status":"pending","summary":"x","origin":"","via":"","ms":0}$' <<<"$task"
hist=$("$exe" call agent_history '{}')
check "agent_history lists it" test "$hist" = "[$task]"
check "agent_forget answers null" test "$("$exe" call agent_forget '{}')" = null
check "the history is empty" test "$("$exe" call agent_history '{"limit":5}')" = "[]"
history_events() { [ "$(grep -c agent-history-changed "$work/events")" -ge "$1" ]; }
await 30 "two history events" history_events 2
kill "$epid" 2>/dev/null
check "two history events" test "$(grep -c '"event":"agent-history-changed","payload":null' "$work/events")" = 2

"$exe" call quit_app >/dev/null
wait_exit "$pid"
exit $((failures > 0))
