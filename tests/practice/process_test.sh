#!/usr/bin/env bash
# Practice through the running program in a fresh HOME: settings saved and
# read back, a usage line logged, counted and cleared; today's set built,
# kept, and a typed answer scored.
set -u
. "$(dirname "$0")/../process_support.sh"

"$exe" 2>"$work/stderr" &
pid=$!
app_ready
check "bridge file written" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
practice="$HOME/.local/share/parlavo/practice"

check "default settings" test "$("$exe" call practice_settings)" = '{"useHistory":true,"level":"auto","voice":"auto","notify":true}'
"$exe" call practice_set_settings '{"settings":{"level":"hard"}}' >/dev/null
out=$("$exe" call practice_set_settings '{"settings":{"voice":"F2"}}')
check "a partial change keeps the stored level" test "$out" = '{"useHistory":true,"level":"hard","voice":"F2","notify":true}'
check "settings read back" test "$("$exe" call practice_settings)" = "$out"
check "settings file written" test -f "$practice/settings.json"
err=$("$exe" call practice_set_settings '{"settings":{"notify":"no"}}' 2>&1 >/dev/null)
check "a wrong type is the argument error" test "${err#invalid args \`settings\` for command \`practice_set_settings\`}" != "$err"

entry='{"entry":{"kind":"live","source":"  Where is the station?  ","translation":"Nhà ga ở đâu?","sourceLang":"en","targetLang":"vi","ts":1765700000123,"meta":null}}'
check "a usage line is logged" test "$("$exe" call usage_log_add "$entry")" = true
check "its repeat is not" test "$("$exe" call usage_log_add "$entry")" = false
check "stats count it" test "$("$exe" call usage_log_stats)" = '{"entries":1,"live":1,"voice":0,"quick":0,"oldest":1765700000}'
check "the line on disk" test "$(cat "$practice/usage.jsonl")" = '{"kind":"live","source":"Where is the station?","translation":"Nhà ga ở đâu?","sourceLang":"en","targetLang":"vi","ts":1765700000,"meta":null}'

check "progress has 14 days" test "$("$exe" call practice_progress | grep -o '"date"' | wc -l)" = 14
err=$("$exe" call practice_summary '{"date":"../settings"}' 2>&1 >/dev/null)
check "a date outside days names no set" test "$err" = "No practice set for that day"
err=$("$exe" call practice_skip '{"date":"2026-01-05","exerciseId":"x"}' 2>&1 >/dev/null)
check "skip without a set" test "$err" = "No practice set for that day"

check "clear answers null" test "$("$exe" call usage_log_clear)" = null
check "stats after the clear" test "$("$exe" call usage_log_stats)" = '{"entries":0,"live":0,"voice":0,"quick":0,"oldest":null}'
check "the cleared line can be logged again" test "$("$exe" call usage_log_add "$entry")" = true

day=$("$exe" call practice_today '{"level":"easy","rebuild":false,"llm":null}')
date=$(printf '%s' "$day" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["date"])')
check "today's set has nine exercises" test "$(printf '%s' "$day" | grep -o '"kind"' | wc -l)" = 9
check "the set is saved" test -f "$practice/days/$date.json"
check "a second call answers the stored set" test "$("$exe" call practice_today '{"rebuild":false}')" = "$day"
check "rebuild and the rest may be left out" test "$("$exe" call practice_today '{}')" = "$day"
first=$(printf '%s' "$day" | /usr/bin/python3 -c 'import json,sys; e=json.load(sys.stdin)["items"][0]; print(json.dumps({"id":e["id"],"text":e["text"]}))')
id=$(printf '%s' "$first" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
text=$(printf '%s' "$first" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["text"])')
args=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"date":sys.argv[1],"exerciseId":sys.argv[2],"typed":sys.argv[3]}))' "$date" "$id" "$text")
check "typing the sentence scores 100" test "$("$exe" call practice_check_typed "$args" | grep -o '"score":100')" = '"score":100'
check "the answer is an attempt" test "$(wc -l < "$practice/attempts.jsonl")" = 1
err=$("$exe" call practice_check_answer "{\"date\":\"$date\",\"exerciseId\":\"$id\",\"choice\":0}" 2>&1 >/dev/null)
check "a dictation has no question" test "$err" = "No question"
err=$("$exe" call practice_audio '{"text":"Hello.","voice":"F1","slow":false}' 2>&1 >/dev/null)
check "audio without the engine" test "$err" = "tts-not-loaded"
err=$("$exe" call practice_audio '{"text":"Hello.","voice":"F1"}' 2>&1 >/dev/null)
check "slow may be left out" test "$err" = "tts-not-loaded"
check "no tip without a model" test "$("$exe" call practice_tip "{\"date\":\"$date\",\"exerciseId\":\"$id\",\"said\":\"x\",\"llm\":{}}")" = null
err=$("$exe" call practice_record_stop "{\"date\":\"$date\",\"exerciseId\":\"$id\"}" 2>&1 >/dev/null)
check "stop without a recording" test "$err" = "not-recording"
check "cancel without a recording" test "$("$exe" call practice_record_cancel)" = null

"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
