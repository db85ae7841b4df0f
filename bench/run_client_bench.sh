#!/usr/bin/env bash
# The command-line client against curl making the same request, on a private
# running application: `parlavo call mlx_supported`, `parlavo --version`,
# `parlavo --trigger` and `curl` alternate, ROUNDS rounds of CALLS each; the
# figure is the median round's time per call.
#   bench/run_client_bench.sh [build dir] [rounds] [calls]
set -euo pipefail
BUILD="${1:-build}"; ROUNDS="${2:-7}"; CALLS="${3:-50}"
PARLAVO="$(cd "$BUILD/src" && pwd)/parlavo"
T="$(mktemp -d)"
export XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" XDG_CONFIG_HOME="$T/config" HOME="$T/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"; chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
"$PARLAVO" >"$T/app.log" 2>&1 &
APP=$!
trap '"$PARLAVO" call quit_app >/dev/null 2>&1 || kill $APP 2>/dev/null; wait $APP 2>/dev/null; rm -rf "$T"' EXIT
for _ in $(seq 100); do [ -s "$XDG_RUNTIME_DIR/parlavo/bridge.json" ] && break; sleep 0.1; done
read -r PORT TOKEN < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["token"])' "$XDG_RUNTIME_DIR/parlavo/bridge.json")
"$PARLAVO" call mlx_supported >/dev/null

sides=(call version trigger curl)
run() {
  case "$1" in
    call) "$PARLAVO" call mlx_supported ;;
    version) "$PARLAVO" --version ;;
    trigger) "$PARLAVO" --trigger bench ;;
    curl) curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
            -d '{}' "http://127.0.0.1:$PORT/invoke/mlx_supported" ;;
  esac >/dev/null
}
declare -A times
for r in $(seq "$ROUNDS"); do
  for s in "${sides[@]}"; do
    t0=$(date +%s%N)
    for _ in $(seq "$CALLS"); do run "$s"; done
    t1=$(date +%s%N)
    times[$s]+="$(( (t1 - t0) / CALLS )) "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${sides[@]}"; do
  printf '%-8s %7.2f ms per call (median of %d rounds of %d)\n' "$s" "$(echo "${times[$s]}" | median | awk '{print $1/1e6}')" "$ROUNDS" "$CALLS"
done
