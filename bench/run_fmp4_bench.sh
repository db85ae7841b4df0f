#!/usr/bin/env bash
# Makes a 10-minute 1080p clip (H.264 + AAC) and a 1-minute cut of it, then
# runs the remux benchmark on both: the time ratio on the long one, and peak
# memory on both to show it does not grow with the file's length.
#   bench/run_fmp4_bench.sh <build dir> [rounds]
set -eu
build="$1"; rounds="${2:-5}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=d=600:r=30:s=1920x1080 -f lavfi -i sine=d=600:f=440 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 60 -b:v 6M -c:a aac -b:a 128k -threads 2 "$work/long.mp4"
ffmpeg -v error -y -i "$work/long.mp4" -t 60 -c copy "$work/short.mp4"
cat /proc/loadavg
"$build/bench/fmp4_bench" "$work/long.mp4" "$rounds"
"$build/bench/fmp4_bench" "$work/short.mp4" "$rounds"
cat /proc/loadavg
