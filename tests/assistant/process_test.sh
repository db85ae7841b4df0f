#!/usr/bin/env bash
# Reminders through the running program: one due in five seconds fires with
# its Vietnamese title and events in order; a restart keeps the list.
set -u
. "$(dirname "$0")/../process_support.sh"
export TZ=Asia/Ho_Chi_Minh
unset DBUS_SESSION_BUS_ADDRESS
start_app() {
  rm -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"
  "$exe" 2>>"$work/stderr" &
  pid=$!
  app_ready
}

# A reminder that fell due while the program was closed fires once a
# window listens, marked late: not before the bridge is up.
data="$HOME/.local/share/parlavo"
mkdir -p "$data"
past=$(( $(date +%s) - 3600 ))
printf '[{"id":"rlate","text":"Tưới cây","whenText":"9h","due":%d,"created":%d,"status":"pending","firedAt":null,"lang":"vi"}]' \
  "$past" "$((past - 60))" >"$data/reminders.json"
start_app
# Asleep, the scheduler has looked at the overdue reminder and held it.
await 30 "the reminder scheduler to sleep" thread_asleep "$pid" reminders
check "an overdue reminder waits for a window" bash -c "! grep -q 'firing rlate' '$work/stderr'"
"$exe" events >"$work/late-events" 2>/dev/null &
lpid=$!
await 30 "the overdue reminder's event" grep -q reminder-fired "$work/late-events"
kill "$lpid" 2>/dev/null
check "the overdue reminder reaches the window, marked late" \
  grep -q '"event":"reminder-fired","payload":{"id":"rlate","text":"Tưới cây".*"status":"fired".*"late":true' "$work/late-events"
check "it fired after the bridge was up" \
  awk '/^\[app\] ready/ { r = NR } /firing rlate/ { f = NR } END { exit !(r && f && r < f) }' "$work/stderr"

events_to "$work/events"
epid=$events_pid

# Five seconds: the next calls' process starts stay before it on a busy machine.
soon=$("$exe" call reminder_add '{"text":"nhắc tôi gọi mẹ","when":"5 giây nữa","lang":"vi"}')
check "reminder_add answers the pending reminder" grep -q '"text":"Gọi mẹ","whenText":"5 giây nữa"' <<<"$soon"
later=$("$exe" call reminder_add '{"text":"Nhắc tôi nộp báo cáo ngày mai lúc 9h nhé","when":""}')
check "a time inside the text" grep -q '"text":"Nộp báo cáo"' <<<"$later"
err=$("$exe" call reminder_add '{"text":"gọi mẹ","when":"abc"}' 2>&1 >/dev/null)
check "an unreadable time" test "$err" = 'I couldn'"'"'t tell when "abc" is. Try “in 30 minutes” or “tomorrow at 9am”.'
err=$("$exe" call reminder_add '{"text":"gọi mẹ","when":"hôm nay 0h"}' 2>&1 >/dev/null)
check "a time already gone" test "$err" = "That time has already passed."
check "reminder_parse of nonsense is null" test "$("$exe" call reminder_parse '{"when":"whenever"}')" = null
due=$("$exe" call reminder_parse '{"when":"fix version 2.10 tomorrow at 9:30"}')
check "a version number before the time ($due)" test "$(date -d "@$due" +%H:%M 2>&1)" = 09:30
# Every word about time is read, or there is no time: a reading that left
# one out ("4 tonight", "trước", "last", a range) would be a wrong time.
parse() { "$exe" call reminder_parse "{\"when\":\"$1\"}"; }
for when in "book a table for 4 tonight" "10 phút trước" "last monday" "between 3 and 4pm" "weekdays at 7" \
  "thứ 6 tuần sau nữa"; do
  check "no time in \"$when\"" test "$(parse "$when")" = null
done
before=$(date +%s)
due=$(parse "1 giờ 30 phút nữa")
check "an hour and a half from now ($due)" test "$((due - before))" -ge 5400 -a "$((due - before))" -le 5430
check "minutes in words" test "$(date -d "@$(parse "twenty past 6 pm")" +%H:%M 2>&1)" = 18:20
check "a weekday's evening" test "$(LC_ALL=C date -d "@$(parse "friday evening")" '+%a %H:%M' 2>&1)" = "Fri 20:00"
due=$(parse "python 3.9 at 5pm")
check "a decimal of the task is no date ($due)" test "$(date -d "@$due" +%H:%M 2>&1)" = 17:00 -a "$((due - $(date +%s)))" -le 86400
check "typed without tone marks" test "$(date -d "@$(parse "8h toi")" +%H:%M 2>&1)" = 20:00
# Typed without tone marks, repeats, days gone and numbers of the task.
for when in "10 phut truoc" "moi sang 7h" "hang ngay 7h" "mỗi buổi sáng lúc 7h" "this past monday" \
  "previous friday"; do
  check "no time in \"$when\"" test "$(parse "$when")" = null
done
at() { LC_ALL=C date -d "@$(parse "$1")" "+$2" 2>&1; }
check "half past, unmarked" test "$(at "8h ruoi" %H:%M)" = 08:30
check "a quarter to, unmarked" test "$(at "2h kem 15" %H:%M)" = 01:45
check "next week's friday, unmarked" test "$(at "thu 6 tuan toi 9h" '%F %H:%M')" = "$(date -d "next monday +4 days" +%F) 09:00"
check "sunday, unmarked" test "$(at "chu nhat 9h" '%a %H:%M')" = "Sun 09:00"
check "monday, unmarked" test "$(at "thu hai 9h" '%a %H:%M')" = "Mon 09:00"
check "friday evening, unmarked" test "$(at "thu 6 toi" '%a %H:%M')" = "Fri 20:00"
check "the pronoun before mai, unmarked" test "$(at "nhac em mai di kham rang luc 2h chieu" '%F %H:%M')" = \
  "$(date -d tomorrow +%F) 14:00"
check "the pronoun before mai, no clock" test "$(at "nhac em mai di kham rang" '%F %H:%M')" = "$(date -d tomorrow +%F) 09:00"
for when in "ruby 3.4 at 5pm" "swift 5.9 at 5pm" "đọc sách 2.3 lúc 8h"; do
  due=$(parse "$when")
  check "a number of the task is no date in \"$when\" ($due)" test "$((due - $(date +%s)))" -le 86400
done
check "a date after its lead" test "$(at "ngày 15.4 lúc 8h" '%m-%d %H:%M')" = "04-15 08:00"

four_reminder_events() { [ "$(grep -c '"event":"reminder-' "$work/events")" -ge 4 ]; }
await 30 "the firing and the changes around it" four_reminder_events
kill "$epid" 2>/dev/null
check "events in order" test "$(grep -o '"event":"reminder-[a-z]*"' "$work/events" | tr '\n' ' ')" = \
  '"event":"reminder-changed" "event":"reminder-changed" "event":"reminder-fired" "event":"reminder-changed" '
check "the fired payload" grep -q '"event":"reminder-fired","payload":{"id":"r[0-9a-f]*","text":"Gọi mẹ".*"status":"fired","firedAt":[0-9]*,"lang":"vi","late":false' "$work/events"
check "Vietnamese title" grep -q '^\[notify\] Nhắc việc (' "$work/stderr"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
start_app
list=$("$exe" call reminder_list)
check "the list survives a restart, pending first" test "$(grep -o '"status":"[a-z]*"' <<<"$list" | tr '\n' ' ')" = '"status":"pending" "status":"fired" "status":"fired" '
"$exe" call quit_app >/dev/null
wait_exit "$pid"

if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
