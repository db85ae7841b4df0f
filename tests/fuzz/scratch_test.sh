#!/usr/bin/env bash
# A fuzz replay ($1 on the corpus $2) leaves nothing in the temporary folder.
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" "$1" "$2" >/dev/null || { echo "FAILED: the replay itself"; exit 1; }
left=$(ls -A "$tmp")
if [ -n "$left" ]; then echo "FAILED: the replay left $left in the temporary folder"; exit 1; fi
echo "ok: the replay left nothing in the temporary folder"
