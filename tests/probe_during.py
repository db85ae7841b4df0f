#!/usr/bin/python3
"""Times an at-once command (`mlx_supported`) over and over while one slow
command runs in the running program, until the slow one answers. Prints one
JSON object: the probes' longest wait, how many ran, the slow command's time
and the start of its answer.

    probe_during.py <bridge.json> <command> <json>
"""
import json, sys, threading, time, urllib.request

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


def slow():
    t0 = time.monotonic()
    answer = call(cmd, args.encode())
    out["command_s"] = round(time.monotonic() - t0, 2)
    out["answer"] = answer[:200].decode("utf-8", "replace")


t = threading.Thread(target=slow)
t.start()
waits = []
while t.is_alive():
    t0 = time.monotonic()
    assert call("mlx_supported", b"{}") == b"true"
    waits.append((time.monotonic() - t0) * 1000)
    time.sleep(0.01)
t.join()
out["probes"] = len(waits)
out["worst_ms"] = round(max(waits), 1) if waits else None
print(json.dumps(out))
