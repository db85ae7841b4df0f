#!/usr/bin/env bash
# The file stores through the running program when they have grown large:
# the practice attempts log, the agent task history, the reminders and the
# learned intents. Each command's file work runs in its store's queue, so
# while it reads or rewrites tens of megabytes an at-once command
# (mlx_supported) is not held up behind it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
data="$HOME/.local/share/parlavo"
mkdir -p "$data/practice"

/usr/bin/python3 - "$data" <<'PY'
import json, sys
data = sys.argv[1]
pad = "words said in a long practice answer " * 8
with open(f"{data}/practice/attempts.jsonl", "w") as f:
    for i in range(150_000):
        f.write(json.dumps({"ts": 1765700000 + i, "date": "2026-01-05", "exerciseId": f"e{i}", "kind": "dictation",
                            "score": 80, "skipped": False, "target": pad, "answer": pad, "missed": [],
                            "learned": []}) + "\n")
tasks = [{"id": f"t{i:x}", "ts": 1765700000000 + i, "request": pad, "tool": "translate", "args": {"text": pad},
          "status": "done", "summary": "", "origin": "chat", "via": "router", "ms": 5} for i in range(150_000)]
json.dump(tasks, open(f"{data}/agent_tasks.json", "w"))
reminders = [{"id": f"r{i:x}", "text": pad, "whenText": "in 2100", "due": 4102444800 + i, "created": 1765700000,
              "status": "pending", "firedAt": None, "lang": "en"} for i in range(100_000)]
json.dump(reminders, open(f"{data}/reminders.json", "w"))
learned = [{"text": f"example {i} " + "x" * 100_000, "intent": "translate", "origin": "user"} for i in range(400)]
json.dump(learned, open(f"{data}/intent_bank.json", "w"))
PY
start_app || exit 1
check "the reminders are in" await 120 "the reminders read" \
  bash -c "[ \"\$(timeout 60 '$exe' call reminder_list | head -c 9)\" = '[{\"id\":\"r' ]"

out=$(probe_during practice_progress '{}')
echo "practice_progress: $out"
check "the progress answers its days" bash -c "[[ '$(json_field "$out" answer)' == *'\"date\"'* ]]"
check "mlx_supported is not held up meanwhile" not_held_up "$out"

out=$(probe_during agent_history '{"limit":2}')
echo "agent_history: $out"
check "the history answers the newest task" bash -c "[[ '$(json_field "$out" answer)' == '[{\"id\":\"t249ef\"'* ]]"
check "mlx_supported is not held up meanwhile" not_held_up "$out"

out=$(probe_during reminder_add '{"text":"call the bank","when":"4102444700"}')
echo "reminder_add: $out"
check "the reminder is added" bash -c "[[ '$(json_field "$out" answer)' == *'\"text\":\"Call the bank\"'* ]]"
check "mlx_supported is not held up meanwhile" not_held_up "$out"
check "and saved with the others" bash -c "grep -c '\"status\": \"pending\"' '$data/reminders.json' | grep -qx 100001"

out=$(probe_during intent_learn '{"text":"put this in French","intent":"translate"}')
echo "intent_learn: $out"
check "the example is learned" test "$(json_field "$out" answer)" = null
check "mlx_supported is not held up meanwhile" not_held_up "$out"
check "and saved with the others" grep -q '"text":"put this in French"' "$data/intent_bank.json"
stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
