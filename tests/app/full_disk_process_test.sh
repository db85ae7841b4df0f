#!/usr/bin/env bash
# A full disk: a command whose save failed answers the save's error, keeps
# nothing it could not store, and leaves no temporary file. The application
# runs in a mount namespace of its own where the library and mesh folders
# are small tmpfs mounts, filled once it is up.
set -u
. "$(dirname "$0")/../process_support.sh"
data="$HOME/.local/share/parlavo"
mkdir -p "$data/library" "$data/mesh"
if ! unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs "$1"' _ "$data/library" 2>/dev/null; then
  echo "skip: no private mount namespace here"
  exit 0
fi
unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs "$1" && mount -t tmpfs -o size=256k tmpfs "$2" && exec "$3"' \
  _ "$data/library" "$data/mesh" "$exe" 2>"$work/stderr" &
pid=$!
answers() { test "$(limited 5 "$exe" call mlx_supported 2>/dev/null)" = true; }
check "the application answers" await 30 "the application to answer" answers
before=$(limited 10 "$exe" call mesh_status)
inside() { nsenter -t "$pid" -m "$@"; }
inside sh -c 'for d in "$@"; do dd if=/dev/zero of="$d/fill" bs=4k 2>/dev/null; done; true' _ "$data/library" "$data/mesh"
check "both folders are full" inside sh -c '! echo x >"$1/probe" && ! echo x >"$2/probe"' _ "$data/library" "$data/mesh"

mkdir -p "$work/docs" && echo "field notes about the harbour" >"$work/docs/notes.txt"
err=$(limited 20 "$exe" call library_add "{\"domain\":\"Research\",\"paths\":[\"$work/docs/notes.txt\"],\"urls\":[]}" 2>&1 >/dev/null); rc=$?
check "library_add on a full disk exits 1 ($err)" test "$rc" = 1
check "its message is the save's" sh -c 'printf %s "$1" | grep -q "No space left on device"' _ "$err"
list=$(limited 10 "$exe" call library_list '{"domain":"Research"}' 2>&1)
check "the document is not listed as queued ($list)" sh -c '! printf %s "$1" | grep -q "notes"' _ "$list"

err=$(limited 20 "$exe" call mesh_set_profile '{"profile":{"name":"Ann","dept":"Sales"}}' 2>&1 >/dev/null); rc=$?
check "mesh_set_profile on a full disk exits 1 ($err)" test "$rc" = 1
check "its message is the save's" sh -c 'printf %s "$1" | grep -q "No space left on device"' _ "$err"
check "the profile is as it was" test "$(limited 10 "$exe" call mesh_status)" = "$before"
left=$(inside find "$data/library" "$data/mesh" -name '*.tmp*' 2>&1)
check "no temporary file is left (${left:-none})" test -z "$left"

limited 10 "$exe" call quit_app >/dev/null
wait "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
