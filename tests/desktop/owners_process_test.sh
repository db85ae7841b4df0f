#!/usr/bin/env bash
# Grabs and replaces through the running program against clipboard owners
# a user meets, under openbox on a private Xvfb, with the editor fixture
# as the applications in front: owners whose INCR transfer never ends or
# only trickles, owners that do not list their formats, the focus moving
# to a second editor during a grab or a replace, a copy soon after a grab,
# a grab soon after one that copied nothing, two grabs at once, and Shift
# still held from the shortcut.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
editor="$2"
unset WAYLAND_DISPLAY

mkfifo "$work/xfd"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/xfd" 2>/dev/null &
read -r -t 20 num <"$work/xfd"
export DISPLAY=":$num"
openbox --sm-disable 2>/dev/null &
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
await 60 "openbox" wm_up

# start_editor <name> <text>: an editor with its own class, driven on fd
# of $ed_<name>; its state files are $work/<name>*.
declare -A ed
start_editor() {
  mkfifo "$work/$1.in"
  "$editor" "$work/$1" <"$work/$1.in" >"$work/$1.out" &
  exec {fd}>"$work/$1.in"
  ed[$1]=$fd
  : >"$work/$1.sent"
  await 60 "editor $1 to start" oks "$1"
  cmd "$1" "class $1 Editor$1"
  cmd "$1" "text $2"
  cmd "$1" "primary off"
}
# oks <name>: every line sent to the editor has been answered.
oks() { [ "$(grep -c ok "$work/$1.out")" -gt "$(wc -l <"$work/$1.sent")" ]; }
cmd() { printf '%s\n' "$2" >&"${ed[$1]}"; echo "$2" >>"$work/$1.sent"; await 60 "editor $1: $2" oks "$1"; }
win_of() { xdotool search --classname "^$1\$" | head -n1; }
front() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$(win_of "$1")" ]; }
activate() { xdotool windowactivate "$(win_of "$1")" 2>/dev/null; await 30 "editor $1 in front" front "$1"; }
clip() { timeout 20 xclip -selection clipboard -o 2>/dev/null; }
# offer <name> <text> [mode...]: the editor owns the clipboard with the text.
offer() {
  printf '%s' "$2" >"$work/$1.clip"
  cmd "$1" "clip-mode ${3:-normal} ${4:-}"
  cmd "$1" "clip UTF8_STRING $work/$1.clip"
  cmd "$1" "clip-own"
}

start_editor a "Hello world"
start_editor b "Other text"
start_editor owner "x"
"$exe" 2>"$work/stderr" &
pid=$!
app_ready

# Owners whose INCR transfer never ends: refused by the size cap, or by the
# whole read's time, and the requests thread is free again at once. Which
# cap an endless one meets first depends on how fast the machine is.
too_large="The selection's owner sent more than 64 MiB; nothing of it was kept"
too_slow="The selection's owner did not send it whole within 5 s"
ms() { echo $(($(date +%s%N) / 1000000)); }
endless_refused() { [ "$1" = "$too_large" ] || [ "$1" = "$too_slow" ]; }
offer owner before endless 60000
err=$(pcall 40 grab_selection '{"fromClipboard":true}' 2>&1)
check "an endless transfer is refused by a cap ($err)" endless_refused "$err"
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
under_asan || check "reading it kept memory bounded ($rss kB)" test "$rss" -lt 600000
check "the next command answers at once" test "$(pcall 5 trigger_input_translate '{"text":"Hi"}')" = null
offer owner before trickle
t0=$(ms)
err=$(pcall 12 grab_selection '{"fromClipboard":true}' 2>&1)
took=$(($(ms) - t0))
check "a trickling transfer is refused by its time ($err)" test "$err" = "$too_slow"
check "it is refused within its time ($took ms)" test "$took" -lt 9000
check "the next command answers at once after it" test "$(pcall 5 trigger_input_translate '{"text":"Hi"}')" = null

# A replace against those owners: refused by name within the read's time,
# nothing pasted, and the owner keeps the clipboard (it still answers once
# it serves as usual again).
for mode in "endless 60000" trickle; do
  offer owner before $mode
  activate a
  cmd a "select 0 5"
  : >"$work/a.keys"
  t0=$(ms)
  err=$(pcall 40 replace_selection '{"text":"Xin chào"}' 2>&1)
  took=$(($(ms) - t0))
  case "$err" in
    "The clipboard could not be saved (it is larger than 64 MiB a format or 128 MiB in all); nothing was pasted") why=size ;;
    "The clipboard could not be saved (its owner did not send it whole within 5 s); nothing was pasted") why=time ;;
    *) why="" ;;
  esac
  [ "$mode" = trickle ] && [ "$why" = size ] && why=""
  check "${mode% *}: the replace is refused by name ($err)" test -n "$why"
  check "${mode% *}: within the read's time ($took ms)" test "$took" -lt 9000
  cmd owner "clip-mode normal"
  check "${mode% *}: the owner keeps the clipboard" test "$(clip)" = before
  cmd a sync
  check "${mode% *}: the editor got no keys" test ! -s "$work/a.keys"
  check "${mode% *}: the editor's text is untouched" test "$(cat "$work/a")" = "Hello world"
done

# A copy that is too large to read: the grab says so by name, and the
# clipboard is back.
offer owner before
activate a
cmd a "select 0 5"
cmd a "clip-mode endless 60000"
err=$(pcall 40 grab_selection '{"fromClipboard":false}' 2>&1)
check "a copy past the caps is refused by name ($err)" endless_refused "$err"
cmd a "clip-mode normal"
check "the clipboard is back after it" test "$(clip)" = before

# Owners that do not list their formats keep their clipboard.
for mode in no-targets targets8; do
  offer owner before "$mode"
  activate a
  cmd a "select 0 5"
  check "$mode: the grab copies nothing over it" test "$(pcall 30 grab_selection '{"fromClipboard":false}')" = '{"text":"","editable":"unknown","source":"none"}'
  check "$mode: its clipboard stays after the grab" test "$(clip)" = before
  err=$(pcall 30 replace_selection '{"text":"Xin chào"}' 2>&1)
  check "$mode: the replace is refused" test "$err" = "The clipboard could not be saved (its owner does not list its formats); nothing was pasted"
  check "$mode: its clipboard stays after the replace" test "$(clip)" = before
  check "$mode: the editor's text is untouched" test "$(cat "$work/a")" = "Hello world"
done

# The focus moves to the second editor while the grab saves a slow
# owner's clipboard: no keys go to it, and the clipboard stays.
offer owner before
cmd owner "serve-delay 400"
activate a
cmd a "select 0 5"
cmd b "select 0 5"
: >"$work/owner.requests"
pcall 30 grab_selection '{"fromClipboard":false}' >"$work/grab" 2>&1 &
grab=$!
await 30 "the grab's first read of the clipboard" test -s "$work/owner.requests"
xdotool windowactivate "$(win_of b)"
wait "$grab"
check "the grab did not copy from the window that came to the front" test "$(grep -c Other "$work/grab")" = 0
cmd owner "serve-delay 0"
check "the clipboard stays after the focus moved" test "$(clip)" = before
cmd b sync
check "the second editor got no keys" test ! -s "$work/b.keys"

# A grab soon after one that copied nothing, and two grabs at once.
activate a
offer owner before
cmd a "select 0 0"
check "a grab of nothing answers none" test "$(pcall 30 grab_selection '{"fromClipboard":false}')" = '{"text":"","editable":"unknown","source":"none"}'
cmd a "select 0 5"
check "the next grab answers its own copy" test "$(pcall 30 grab_selection '{"fromClipboard":false}')" = '{"text":"Hello","editable":"unknown","source":"copy"}'
check "the clipboard is back after both" test "$(clip)" = before
for i in 1 2 3; do
  pcall 30 grab_selection '{"fromClipboard":false}' >"$work/g1" 2>&1 &
  g1=$!
  pcall 30 grab_selection '{"fromClipboard":false}' >"$work/g2" 2>&1 &
  g2=$!
  wait "$g1" "$g2"
  check "two grabs at once, round $i: both read the selection" test "$(cat "$work/g1" "$work/g2" | grep -c '"text":"Hello"')" = 2
  check "two grabs at once, round $i: the clipboard is back" test "$(clip)" = before
done

# A copy that follows a grab's keys is undone whoever made it, within the
# guard's time (2 s): here the second editor copies right after a grab of
# nothing. A round whose copy came too late for the guard is tried again.
printf 'late' >"$work/b.clip"
cmd b "clip UTF8_STRING $work/b.clip"
for try in 1 2 3; do
  offer owner before
  activate a
  cmd a "select 0 0"
  out=$(pcall 30 grab_selection '{"fromClipboard":false}')
  t0=$(ms)
  cmd b "clip-own"
  took=$(($(ms) - t0))
  [ "$took" -lt 1500 ] && break
  echo "note: the second editor's copy came $took ms after the grab; trying again"
  cmd b "clip UTF8_STRING $work/b.clip"
done
check "the grab copied nothing" test "$out" = '{"text":"","editable":"unknown","source":"none"}'
clip_is() { [ "$(clip)" = "$1" ]; }
check "another application's copy right after it is undone" await 10 "the clipboard back" clip_is before
cmd a "select 0 5"

# Shift still held from the shortcut: the copy keys are Control+C all the same.
: >"$work/a.keys"
xdotool keydown shift
out=$(pcall 30 grab_selection '{"fromClipboard":false}')
xdotool keyup shift
cmd a sync
check "with Shift held the grab copies" test "$out" = '{"text":"Hello","editable":"unknown","source":"copy"}'
check "with Shift held the editor got Control+C" test "$(cat "$work/a.keys")" = "ctrl+c"

# Shift held during a replace: the paste goes with Control+V alone, or not
# at all and the answer says so.
offer owner before
activate a
pcall 30 grab_selection '{"fromClipboard":false}' >/dev/null  # records the editor
cmd a "select 0 5"
: >"$work/a.keys"
xdotool keydown shift
out=$(pcall 30 replace_selection '{"text":"Xin chào"}' 2>&1)
xdotool keyup shift
cmd a sync
case "$out|$(cat "$work/a.keys")|$(cat "$work/a")" in
  "null|ctrl+v|Xin chào world") pasted=yes ;;
  "Modifier keys stay held: no keys were sent||Hello world") pasted=no ;;
  *) pasted="" ;;
esac
check "with Shift held the replace pastes with Control+V or says it did not ($out)" test -n "$pasted"
check "the clipboard is back after the replace with Shift held" test "$(clip)" = before
cmd a "text Hello world"

# The focus moves to the second editor during a replace (it takes the
# front back whenever it loses it): an error, and nothing pasted there.
offer owner before
activate a
cmd a "select 0 5"
pcall 30 grab_selection '{"fromClipboard":false}' >/dev/null  # records the editor
: >"$work/a.keys"
: >"$work/b.keys"
cmd b "steal on"
await 30 "the second editor in front" front b
out=$(pcall 30 replace_selection '{"text":"Xin chào"}' 2>&1)
cmd b "steal off"
cmd b sync
cmd a sync
case "$out" in
  "The application to paste into is no longer in front" | "The window the keys were meant for is no longer in front: no keys were sent") moved=yes ;;
  *) moved="" ;;
esac
check "a replace whose window lost the front answers an error ($out)" test -n "$moved"
check "the second editor got no paste" test ! -s "$work/b.keys"
check "the second editor's text is untouched" test "$(cat "$work/b")" = "Other text"
check "the clipboard is back after the focus moved" test "$(clip)" = before

pcall 10 quit_app >/dev/null
wait_exit "$pid"
for n in a b owner; do printf 'quit\n' >&"${ed[$n]}"; done
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
