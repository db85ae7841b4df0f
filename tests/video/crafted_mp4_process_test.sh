#!/usr/bin/env bash
# MP4 files a few hundred bytes long whose tables claim millions or billions
# of one-byte samples over a hole (a sparse file, so the samples "fit"):
# refused at once with the box that claims them, through the running program;
# at the ceiling of samples, taken within a fixed bound of memory.
# The program runs with a ceiling on its address space, so one that expands
# such a table fails fast instead of taking the machine's memory.
set -u
. "$(dirname "$0")/../process_support.sh"
call() { "$exe" call "$@" 2>&1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

if under_asan; then
  # AddressSanitizer reserves terabytes of address space for its shadow;
  # its own ceiling on resident memory stands in for the address-space one.
  (ASAN_OPTIONS="${ASAN_OPTIONS:-}:hard_rss_limit_mb=6144" exec "$exe") 2>"$work/stderr" &
else
  (ulimit -v $((6 << 20)) && exec "$exe") 2>"$work/stderr" &
fi
pid=$!
app_ready

# crafted <file> <stsz|trun> <count>: writes the boxes and prints where the
# sample data begins (for trun, also the moof's offset); the caller extends
# the file over the data with a hole.
crafted() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
path, form, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def box(kind, *parts): body = b"".join(parts); return struct.pack(">I", 8 + len(body)) + kind + body
def full(kind, *fields): return box(kind, b"\0\0\0\0", *(struct.pack(">I", f) for f in fields))
ftyp = box(b"ftyp", b"isom", struct.pack(">I", 0x200), b"isomiso2avc1mp41")
mvhd = box(b"mvhd", b"\0" * 12, struct.pack(">II", 1000, 0), b"\0" * 80)
tkhd = box(b"tkhd", b"\0\0\0\x03", b"\0" * 8, struct.pack(">I", 1), b"\0" * 68)
mdhd = full(b"mdhd", 0, 0, 30, 0, 0)
hdlr = box(b"hdlr", b"\0" * 8, b"vide", b"\0" * 13)
stsd = full(b"stsd", 0)
def moov(tables, extra=b""):
    stbl = box(b"stbl", stsd, *tables)
    minf = box(b"minf", full(b"vmhd", 0, 0), stbl)
    return box(b"moov", mvhd, box(b"trak", tkhd, box(b"mdia", mdhd, hdlr, minf)), extra)
head = ftyp
if form == "stsz":
    # Every sample one byte, in one chunk right after the mdat header.
    start = len(ftyp) + len(moov([full(b"stts", 1, n, 1), full(b"stsc", 1, 1, n, 1), full(b"stsz", 1, n),
                                  full(b"stco", 1, 0)])) + 8
    head += moov([full(b"stts", 1, n, 1), full(b"stsc", 1, 1, n, 1), full(b"stsz", 1, n), full(b"stco", 1, start)])
    print(start)
else:
    # Empty tables, a trex of one-byte samples, and a moof with one trun of n of them.
    empty = [full(b"stts", 0), full(b"stsc", 0), full(b"stsz", 0, 0), full(b"stco", 0)]
    head += moov(empty, box(b"mvex", full(b"trex", 1, 1, 1, 1, 0)))
    at = len(head)
    mfhd = full(b"mfhd", 1)
    tfhd = box(b"tfhd", struct.pack(">II", 0x020000, 1))
    tfdt = full(b"tfdt", 0)
    trun_size = 20
    moof_size = 8 + len(mfhd) + 8 + len(tfhd) + len(tfdt) + trun_size
    trun = box(b"trun", struct.pack(">III", 0x000001, n, moof_size + 8))
    head += box(b"moof", mfhd, box(b"traf", tfhd, tfdt, trun))
    assert len(head) - at == moof_size
    print(len(head) + 8, at)
head += struct.pack(">I", 0) + b"mdat"  # to the end of the file
open(path, "wb").write(head)
PY
}

for form in stsz trun; do
  for n in $((1 << 24)) $(((1 << 32) - 1)); do
    f="$work/$form-$n.mp4"
    # Read once the writer has ended: its line may come before its file
    # (PYTHONUNBUFFERED), and the hole must come after the file.
    read -r start moof <<<"$(crafted "$f" "$form" "$n")"
    truncate -s $((start + n)) "$f"
    case $form in
      stsz) want="mp4 parse: stsz: sample count $n is past the 4194304 samples a movie may hold" ;;
      trun) want="mp4 parse: moof at $moof: trun: sample count $n is past the 4194304 samples a movie may hold" ;;
    esac
    t0=$(now_ms)
    out=$(call prepare_fragmented_video "{\"path\":\"$f\"}")
    took=$(($(now_ms) - t0))
    check "$form with $n one-byte samples in a file of $(stat -c %s "$f") bytes ($(du -k "$f" | cut -f1) KB on disk): refused ($out)" \
      test "$out" = "$want"
    check "$form with $n samples: answered within a second (${took} ms)" test "$took" -lt 1000
    rm -f "$f"
  done
done
check "no copy left behind" test -z "$(ls "$HOME/.cache/parlavo/tmp" 2>/dev/null)"

# At the ceiling itself the movie is taken, and what is built per sample
# stays within a fixed bound: the tables, never a list of the samples or a
# whole trun on top of them.
n=$((1 << 22))
f="$work/ceiling.mp4"
read -r start _ <<<"$(crafted "$f" stsz "$n")"
truncate -s $((start + n)) "$f"
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }  # peak resident size, kB
before=$(hwm)
out=$(call prepare_fragmented_video "{\"path\":\"$f\"}")
grown=$(($(hwm) - before))
copy=$(printf %s "$out" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[0])' 2>/dev/null)
check "$n one-byte samples are taken ($(printf %s "$out" | cut -c1-120))" test -f "$copy"
if under_asan; then
  echo "skip: resident size under AddressSanitizer"
else
  check "and cost at most 192 MB at their peak ($((grown / 1024)) MB)" test "$grown" -lt $((192 << 10))
fi
rm -f "$f" "$copy"

"$exe" call quit_app >/dev/null
wait_exit "$pid"
if [ "$failures" -ne 0 ]; then
  echo "--- application stderr"; cat "$work/stderr"
  exit 1
fi
