#!/usr/bin/env bash
# The command line a key binding gets, from a copy of the program: after
# the installed file was replaced by an update while it runs, and with an
# APPIMAGE that is not valid UTF-8 (not taken).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$(realpath "$1")")
copy=$(mktemp -d)
cp "$build/parlavo" "$build/libparlavo_engine.so" "$copy/"
. "$here/../process_support.sh" "$copy/parlavo"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work" "$copy"' EXIT
unset DISPLAY WAYLAND_DISPLAY

APPIMAGE=$'/opt/Parlavo\xff.AppImage' "$exe" 2>"$work/stderr" &
pid=$!
app_ready
# An update puts a new file in its place (a rename over it, as package managers do).
cp "$copy/parlavo" "$copy/parlavo.new" && mv "$copy/parlavo.new" "$copy/parlavo"
check "the replaced program is named by its path" test "$(pcall 10 shortcut_command '{"action":"quick"}')" = "\"$copy/parlavo --trigger quick\""
pcall 10 quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then cat "$work/stderr"; exit 1; fi
