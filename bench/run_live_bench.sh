#!/usr/bin/env bash
# Live captions' capture conversion and segmenter on 10 minutes of speech:
# espeak-ng sentences with pauses, at 48 kHz stereo with a faint noise bed,
# as a sound card would deliver them. Usage: run_live_bench.sh <build dir>
set -euo pipefail
build="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sentences=(
  "Good morning everyone, and thank you for joining the call today."
  "Before we start, let me share the agenda for this meeting."
  "The first item is the release schedule for the next quarter."
  "We moved the deadline by two weeks because the tests were not ready."
  "Does anyone have questions about the new plan?"
  "Yes."
  "I think the design review should happen before the end of the month, so that the team has enough time to respond to the feedback and fix what needs fixing."
  "Let us look at the numbers from last week."
  "Sales grew by seven percent in the northern region."
  "That is great news."
  "The marketing team will present the campaign results on Thursday afternoon."
  "Please send me your slides by Wednesday evening at the latest."
  "We also need a volunteer to take notes for the next session."
  "Thank you, that was very helpful."
)
parts=()
i=0
for s in "${sentences[@]}"; do
  espeak-ng -s 160 -w "$work/s$i.wav" "$s"
  pause=$(awk -v i="$i" 'BEGIN { printf "%.2f", 0.35 + (i * 37 % 100) / 100.0 }')
  sox "$work/s$i.wav" -r 48000 -c 2 "$work/p$i.wav" pad 0 "$pause"
  parts+=("$work/p$i.wav")
  i=$((i + 1))
done
sox "${parts[@]}" "$work/round.wav"
len=$(soxi -D "$work/round.wav")
reps=$(awk -v l="$len" 'BEGIN { printf "%d", 600 / l }')
sox "$work/round.wav" "$work/speech.wav" repeat "$reps" trim 0 600
sox -n -r 48000 -c 2 "$work/noise.wav" synth 600 whitenoise vol 0.002
sox -m "$work/speech.wav" "$work/noise.wav" -e floating-point -b 32 "$work/live.wav"
echo "load average: $(cat /proc/loadavg)"
"$build/bench/live_bench" "$work/live.wav"
