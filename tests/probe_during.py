#!/usr/bin/python3
"""Times an at-once command (`mlx_supported`) over and over while one slow
command runs in the running program, until the slow one answers. Prints one
JSON object: the probes' longest wait, how many ran, the slow command's time
and the start of its answer, the longest of the same probes before the slow
command began, and `quick`: whether no probe was held up behind the slow
command's work. A command that holds the main thread makes one probe wait
for most of its work, seconds; a loaded machine gives a probe a pause of a
few hundred ms now and then (at the start and the end of a large answer),
so a probe counts as held up past a second, or past a third of the slow
command's time, or past 50 ms for a command shorter than that.

    probe_during.py <bridge.json> <command> <json>
"""
import json, os, subprocess, sys, tempfile, time, urllib.request

bridge, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3]
b = json.load(open(bridge))
base, token = f"http://127.0.0.1:{b['port']}/invoke/", b["token"]


def call(name, body):
    req = urllib.request.Request(base + name, data=body, headers={"Authorization": f"Bearer {token}",
                                                                   "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        return e.read()


out = {}
# The slow command runs in a process of its own: reading its large answer in
# this one would hold the interpreter's lock and time that, not the app.
answer_file = tempfile.NamedTemporaryFile(prefix="probe-answer-", delete=False)
answer_file.close()


def start_slow():
    return subprocess.Popen(["curl", "-s", "--max-time", "600", "-o", answer_file.name, "-w", "%{time_total}",
                             "-H", f"Authorization: Bearer {token}", "-H", "Content-Type: application/json",
                             "--data-binary", "@-", base + cmd],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def probe():
    t0 = time.monotonic()
    assert call("mlx_supported", b"{}") == b"true"
    return (time.monotonic() - t0) * 1000


alone = []
for _ in range(30):
    alone.append(probe())
    time.sleep(0.01)
slow = start_slow()
slow.stdin.write(args.encode())
slow.stdin.close()
waits = []
while slow.poll() is None:
    waits.append(probe())
    time.sleep(0.01)
out["command_s"] = round(float(slow.stdout.read() or 0), 2)
with open(answer_file.name, "rb") as f:
    out["answer"] = f.read(200).decode("utf-8", "replace")
os.unlink(answer_file.name)
out["probes"] = len(waits)
out["worst_ms"] = round(max(waits), 1) if waits else None
out["alone_worst_ms"] = round(max(alone), 1)
waits.sort()
out["median_ms"] = round(waits[len(waits) // 2], 1) if waits else None
command_ms = out["command_s"] * 1000
out["quick"] = waits[-1] < max(50, min(1000, command_ms / 3)) if waits else command_ms < 50
print(json.dumps(out))
