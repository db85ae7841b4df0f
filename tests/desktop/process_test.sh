#!/usr/bin/env bash
# Quick translate through the running program, as the front end drives it:
# a private Xvfb with openbox, the editor fixture as the application in front, a fake
# translation server on loopback; grab the selection, announce it,
# translate it on the server, replace it, finish, and undo.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../process_support.sh"
editor="$2"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
unset WAYLAND_DISPLAY

mkfifo "$work/xfd"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/xfd" 2>/dev/null &
pids+=($!)
read -r -t 10 num <"$work/xfd"
export DISPLAY=":$num"
openbox --sm-disable 2>/dev/null &
pids+=($!)
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
await 60 "openbox" wm_up

# The fake translation server: every chat request answers "Xin chào".
port_file="$work/port"
/usr/bin/python3 - "$port_file" <<'PY' &
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"choices": [{"message": {"content": "Xin chào"}}]}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
pids+=($!)
await 60 "the model server's port" test -s "$port_file"
vllm="http://127.0.0.1:$(cat "$port_file")/v1"

# The editor: "Hello world" with "Hello" selected, offered on PRIMARY.
mkfifo "$work/editor.in"
"$editor" "$work/text" <"$work/editor.in" >"$work/editor.out" &
pids+=($!)
exec 4>"$work/editor.in"
await 60 "the editor to start" grep -q ok "$work/editor.out"
printf 'text Hello world\nselect 0 5\n' >&4
editor_oks() { [ "$(grep -c ok "$work/editor.out")" -ge "$1" ]; }
await 60 "the editor to take the text and selection" editor_oks 3

PARLAVO_PET_SHOW_LATCH="$work/pet.latch" "$exe" 2>"$work/stderr" &
pid=$!
pids+=($pid)
app_ready
check "the application started" test -f "$XDG_RUNTIME_DIR/parlavo/bridge.json"

events_to "$work/events" --window translate-popup
pids+=($events_pid)

sel=$("$exe" call grab_selection '{"fromClipboard":false}')
check "the selection is read" test "$sel" = '{"text":"Hello","editable":"unknown","source":"ax"}'
check "trigger answers null" test "$("$exe" call trigger_input_translate '{"text":"Hello"}')" = null
tr=$("$exe" call translate_segment_vllm "{\"text\":\"Hello\",\"sourceLang\":\"English\",\"targetLang\":\"Vietnamese\",\"context\":\"\",\"category\":\"general\",\"vllmUrl\":\"$vllm\",\"vllmModel\":\"m\"}")
check "the server translates" test "$tr" = '"Xin chào"'
check "replace answers null" test "$("$exe" call replace_selection '{"text":"Xin chào"}')" = null
editor_holds() { [ "$(cat "$work/text")" = "$1" ]; }
await 30 "the editor to hold the translation" editor_holds "Xin chào world"
check "the editor holds the translation" test "$(cat "$work/text")" = "Xin chào world"
"$exe" call finish_input_translate '{"original":"Hello","translated":"Xin chào","mode":"replaced","editable":"unknown"}' >/dev/null
check "undo answers null" test "$("$exe" call undo_replace)" = null
await 30 "the editor to hold the original" editor_holds "Hello world"
check "undo brings the original back" test "$(cat "$work/text")" = "Hello world"
check "the popup was told it is loading" await 30 "the popup's loading event" grep -qx '{"event":"translate-popup-loading","payload":{"original":"Hello"}}' "$work/events"
check "the popup got the result" await 30 "the popup's result event" grep -qx '{"event":"translate-popup-result","payload":{"original":"Hello","translated":"Xin chào","mode":"replaced","editable":"unknown"}}' "$work/events"

# The pet shows in its default place on the 1280 x 800 screen.
check "pet_show places the pet" test "$("$exe" call pet_show '{"show":true,"scale":1}')" = '{"centerX":1194.0,"bottomY":800.0,"onEdge":true,"bubbleBelow":false,"visibleLeft":0.0,"visibleRight":316.0}'
# The pet's X window and the application's record of it agree: after a
# show and a hide fired at once, and after the window API hides it.
pet_viewable() { xwininfo -name "Parlavo Pet" 2>/dev/null | grep -q "Map State: IsViewable"; }
pet_unmapped() { xwininfo -name "Parlavo Pet" 2>/dev/null | grep -q "Map State: IsUnMapped"; }
pet_recorded() { "$exe" call 'plugin:window|state' '{"label":"pet"}' | grep -q "\"visible\":$1"; }
agree=0
for i in $(seq 40); do
  "$exe" call pet_show '{"show":true,"scale":1}' >/dev/null &
  s1=$!
  "$exe" call pet_show '{"show":false,"scale":1}' >/dev/null &
  s2=$!
  wait "$s1" "$s2"
  if pet_recorded true; then await 5 "the pet on screen (pair $i)" pet_viewable || break
  else await 5 "the pet off screen (pair $i)" pet_unmapped || break; fi
  agree=$i
done
check "the pet's window follows its record through 40 shows and hides at once" test "$agree" = 40
# The same race met every time: the show is held between its record and
# its X window (a latch of the program's, while the file exists) until the
# hide fired meanwhile has answered, or for 3 s when the hide waits for the
# show to end first.
pcall 10 pet_show '{"show":false,"scale":1}' >/dev/null
touch "$work/pet.latch"
rm -f "$work/hide.done"
"$exe" call pet_show '{"show":true,"scale":1}' >/dev/null &
s1=$!
await 30 "the held show's record" pet_recorded true
{ "$exe" call pet_show '{"show":false,"scale":1}' >/dev/null; : >"$work/hide.done"; } &
s2=$!
await 3 "the hide during the held show" test -e "$work/hide.done" 2>/dev/null
rm -f "$work/pet.latch"
wait "$s1" "$s2"
if pet_recorded true; then where="on"; pet_agrees() { pet_viewable; }; else where="off"; pet_agrees() { pet_unmapped; }; fi
check "a hide during a show's gap leaves the window as its record ($where screen)" await 5 "the pet's window to follow its record" pet_agrees
pcall 10 pet_show '{"show":true,"scale":1}' >/dev/null
await 5 "the pet on screen" pet_viewable
pcall 10 'plugin:window|hide' '{"label":"pet"}' >/dev/null
check "the window API's hide takes the pet off screen" await 5 "the pet off screen" pet_unmapped
check "the double copy can be switched on" test "$("$exe" call set_double_copy '{"enabled":true}')" = true

# Text recognition of an image rendered by ImageMagick.
/usr/bin/convert -size 600x200 xc:white -font DejaVu-Sans -pointsize 56 -fill black -annotate +40+120 'Hello world' "$work/hello.png"
ocr=$("$exe" call ocr_image "{\"path\":\"$work/hello.png\"}")
check "ocr_image reads the line" test "$(echo "$ocr" | sed 's/"x".*//')" = '[{"text":"Hello world",'

"$exe" call quit_app >/dev/null
wait_exit "$pid"

# Without an X11 display, the selection commands answer why.
DISPLAY= WAYLAND_DISPLAY=wayland-0 "$exe" 2>>"$work/stderr" &
pid=$!
pids+=($pid)
app_ready
err=$("$exe" call grab_selection '{"fromClipboard":false}' 2>&1 >/dev/null)
check "grab_selection without X11" test "$err" = "This needs X11: the Wayland session has no X11 display (DISPLAY is not set)"
"$exe" call quit_app >/dev/null
wait_exit "$pid"

# Without language data, text recognition says what is missing and the
# application goes on; when its X server goes away, it says so and shuts
# down the ordinary way (the bridge file is removed).
mkfifo "$work/xfd2"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/xfd2" 2>/dev/null &
xpid=$!
pids+=($xpid)
read -r -t 10 num2 <"$work/xfd2"
mkdir -p "$work/notess"
DISPLAY=":$num2" TESSDATA_PREFIX="$work/notess/" "$exe" 2>"$work/stderr3" &
pid=$!
pids+=($pid)
app_ready
err=$("$exe" call ocr_image "{\"path\":\"$work/hello.png\"}" 2>&1 >/dev/null)
check "ocr_image without language data" test "$err" = "Text recognition has no language data in $work/notess/: install tesseract-ocr-eng (and tesseract-ocr-vie for Vietnamese)"
check "the application still answers" test "$("$exe" call grab_selection '{"fromClipboard":true}')" = '{"text":"","editable":"unknown","source":"clipboard"}'
"$exe" call pet_show '{"show":true,"scale":1}' >/dev/null
kill "$xpid"
wait_exit "$pid" 30
rc=$?
check "losing the X server ends the application" test "$rc" != 124
check "it ends with status 1" test "$rc" = 1
check "it says why" grep -qx "\[x11\] the connection to the X11 display :$num2 was lost; shutting down" "$work/stderr3"
check "it shut down the ordinary way" test ! -e "$XDG_RUNTIME_DIR/parlavo/bridge.json"

printf 'quit\n' >&4
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr" "$work/stderr3" 2>/dev/null
  echo "--- events"; cat "$work/events"
  exit 1
fi
