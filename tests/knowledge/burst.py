#!/usr/bin/python3
"""A burst of knowledge commands against the running program: one
knowledge_snapshot, then N knowledge_lookup calls at once, each on its own
connection, and while they wait an at-once command (`mlx_supported`) is
timed again and again. Prints one JSON object: the same probe's wait with
no burst (the median of 11), the first probe's wait (it comes in behind the
burst's arrival), the later probes' waits, the most
threads the program ran (from /proc), when the probes and the burst ended,
and how many lookups answered with the term.

    burst.py <bridge.json> <pid> <lookups> <lookup json> [<expected in each answer>]
"""
import json, os, selectors, socket, sys, threading, time

sys.setswitchinterval(0.0005)  # the reader thread must not hold up a probe's timing

bridge, pid, n, lookup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
expected = sys.argv[5].encode() if len(sys.argv) > 5 else b""
b = json.load(open(bridge))
port, token = b["port"], b["token"]


def request(cmd, body):
    body = body.encode()
    return (f"POST /invoke/{cmd} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def threads():
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


# The thread count, sampled until the burst is over.
most = [threads()]
over = threading.Event()


def sample():
    while not over.is_set():
        most[0] = max(most[0], threads())
        time.sleep(0.005)


def probe():
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as p:
        p.sendall(request("mlx_supported", "{}"))
        got = b""
        while True:
            c = p.recv(4096)
            if not c:
                break
            got += c
    assert got.startswith(b"HTTP/1.1 200") and got.endswith(b"true"), got
    return round((time.monotonic() - t0) * 1000, 1)


# The probe alone first: what the machine's load costs it, burst or not.
alone = []
for _ in range(11):
    alone.append(probe())
    time.sleep(0.02)
alone.sort()

sampler = threading.Thread(target=sample)
sampler.start()

# Each request goes as its connection opens, as a client sends it.
socks = []
for i in range(n + 1):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request("knowledge_lookup", lookup) if i else request("knowledge_snapshot", "{}"))
    socks.append(s)
sent = time.monotonic()

# Every answer is read as it comes (the snapshot's is large), in the background.
answers = {}
ended = {}


def read_all():
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        answers[i] = bytearray()
    left = len(socks)
    deadline = time.monotonic() + 600
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            chunk = key.fileobj.recv(1 << 20)
            if chunk:
                answers[key.data] += chunk
            else:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                ended[key.data] = time.monotonic()
                left -= 1


reader = threading.Thread(target=read_all)
reader.start()

# The first probe is accepted and routed after every request of the burst,
# so its answer says the burst is in and waiting; the probes after it are
# what an at-once command waits while the burst waits for the store.
probes = []
probes_end = None
for _ in range(11):
    probes.append(probe())
    probes_end = time.monotonic()
    time.sleep(0.02)

reader.join()
over.set()
sampler.join()
lookups = [answers[i] for i in range(1, n + 1)]
print(json.dumps({
    "alone_ms": alone[len(alone) // 2],
    "arrival_ms": probes[0],
    "probes_ms": probes[1:],
    "worst_ms": max(probes[1:]),
    "threads_max": most[0],
    "lookups_ok": sum(1 for a in lookups if a.startswith(b"HTTP/1.1 200") and expected in a),
    "snapshot_ok": bytes(answers[0][:12]) == b"HTTP/1.1 200",
    # The burst was still waiting when the last probe answered.
    "burst_outlasted_probes": len(ended) == n + 1 and max(ended.values()) > probes_end,
    "burst_s": round(max(ended.values()) - sent, 2) if ended else None,
}))
