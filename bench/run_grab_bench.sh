#!/usr/bin/env bash
# Reading the selected text: `parlavo call grab_selection` against
# `xclip -o` of the same selection (PRIMARY, held by the editor fixture on a
# private Xvfb), and the same command made CALLS times by one curl on one
# connection (the application's own part, without a client's start). The
# sides alternate, ROUNDS rounds of CALLS each; the figure is the median
# round's time per call.
#   bench/run_grab_bench.sh [build dir] [rounds] [calls]
set -euo pipefail
BUILD="${1:-build}"; ROUNDS="${2:-7}"; CALLS="${3:-30}"
PARLAVO="$(cd "$BUILD/src" && pwd)/parlavo"
EDITOR="$(cd "$BUILD/tests/desktop" && pwd)/x11_editor"
T="$(mktemp -d)"
export XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" XDG_CONFIG_HOME="$T/config" HOME="$T/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"; chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkfifo "$T/xfd"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$T/xfd" 2>/dev/null &
XPID=$!
read -r num <"$T/xfd"
export DISPLAY=":$num"
mkfifo "$T/editor.in"
"$EDITOR" "$T/text" <"$T/editor.in" >"$T/editor.out" &
EPID=$!
exec 4>"$T/editor.in"
printf 'text Hello world\nselect 0 5\n' >&4
for _ in $(seq 100); do [ "$(grep -c ok "$T/editor.out")" -ge 3 ] && break; sleep 0.05; done
"$PARLAVO" >"$T/app.log" 2>&1 &
APP=$!
trap '"$PARLAVO" call quit_app >/dev/null 2>&1 || kill $APP 2>/dev/null; wait $APP 2>/dev/null; printf "quit\n" >&4; kill $XPID; wait; rm -rf "$T"' EXIT
for _ in $(seq 100); do [ -s "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done
read -r PORT TOKEN < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["token"])' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
want='{"text":"Hello","editable":"unknown","source":"ax"}'
got=$("$PARLAVO" call grab_selection '{"fromClipboard":false}')
[ "$got" = "$want" ] || { echo "grab_selection answered $got"; exit 1; }
[ "$(xclip -o -selection primary)" = Hello ] || { echo "xclip read something else"; exit 1; }

sides=(call xclip curl)
run() {
  case "$1" in
    call) "$PARLAVO" call grab_selection '{"fromClipboard":false}' ;;
    xclip) xclip -o -selection primary ;;
  esac >/dev/null
}
urls=()
for _ in $(seq "$CALLS"); do urls+=("http://127.0.0.1:$PORT/invoke/grab_selection"); done
declare -A times
for r in $(seq "$ROUNDS"); do
  for s in "${sides[@]}"; do
    t0=$(date +%s%N)
    if [ "$s" = curl ]; then
      curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"fromClipboard":false}' "${urls[@]}" >/dev/null
    else
      for _ in $(seq "$CALLS"); do run "$s"; done
    fi
    t1=$(date +%s%N)
    times[$s]+="$(( (t1 - t0) / CALLS )) "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${sides[@]}"; do
  printf '%-8s %7.2f ms per call (median of %d rounds of %d)\n' "$s" "$(echo "${times[$s]}" | median | awk '{print $1/1e6}')" "$ROUNDS" "$CALLS"
done
