"""Peers of the bridge's event streams, for events_process_test.sh.

  emit BRIDGE_JSON COUNT SIZE [FIRST] [numbers]   publishes COUNT events
      "seq" to every window, payload {"i": n, "pad": SIZE bytes of text, or
      with "numbers" about SIZE bytes of a list of numbers}, on one
      kept-alive connection, as a window's own emit does; prints the last
      answer's status
  stuck BRIDGE_JSON                     opens the main window's stream with a
      4 KiB receive buffer, prints "open" once the stream's head is in and
      never reads again
  readers BRIDGE_JSON N                 opens N streams of the main window,
      prints "open" once every head is in, then reads and drops everything
  pace BYTES_PER_SECOND                 copies stdin to stdout at that rate
  slow BRIDGE_JSON BYTES_PER_SECOND LAST opens the main window's stream with
      a 4 KiB receive buffer, prints "open", reads at that rate and prints
      "event I N S" for each "seq" event (its payload's size N, the seconds S
      from its first byte to its last); "cut" when the stream ends first;
      ends after the event LAST
"""
import http.client
import json
import selectors
import socket
import sys
import time


def bridge(path):
    with open(path) as f:
        info = json.load(f)
    return info["port"], info["token"]


def emit(path, count, size, first=0, numbers=False):
    port, token = bridge(path)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    pad = list(range(100000, 100000 + size // 7)) if numbers else "x" * size
    status = None
    for i in range(first, first + count):
        body = json.dumps({"event": "seq", "payload": {"i": i, "pad": pad}})
        conn.request("POST", "/invoke/plugin:event%7Cemit", body,
                     {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        res = conn.getresponse()
        res.read()
        status = res.status
        if status != 200:
            break
    print(status, flush=True)


def open_stream(port, token, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Authorization: Bearer %s\r\n\r\n" % (port, token)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            sys.exit("the stream closed before its head")
        head += got
    return s


def stuck(path):
    s = open_stream(*bridge(path), rcvbuf=4096)
    print("open", flush=True)
    while True:
        time.sleep(3600)


def readers(path, n):
    port, token = bridge(path)
    sel = selectors.DefaultSelector()
    for _ in range(n):
        s = open_stream(port, token)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    print("open", flush=True)
    buf = bytearray(1 << 20)
    while True:
        for key, _ in sel.select():
            try:
                if key.fileobj.recv_into(buf) == 0:
                    sel.unregister(key.fileobj)
            except BlockingIOError:
                pass


def slow(path, rate, last):
    s = open_stream(*bridge(path), rcvbuf=4096)
    print("open", flush=True)
    raw, body, started = b"", b"", None
    while True:
        got = s.recv(65536)
        if not got:
            print("cut", flush=True)
            return
        if started is None:
            started = time.monotonic()
        raw += got
        while True:  # chunks of the body, as they become whole
            end = raw.find(b"\r\n")
            if end < 0:
                break
            size = int(raw[:end], 16)
            if len(raw) < end + 2 + size + 2:
                break
            body += raw[end + 2:end + 2 + size]
            raw = raw[end + 2 + size + 2:]
        while b"\n\n" in body:
            ev, body = body.split(b"\n\n", 1)
            lines = dict(l.split(b": ", 1) for l in ev.split(b"\n") if b": " in l)
            if lines.get(b"event") == b"seq":
                data = lines[b"data"]
                i = json.loads(data)["i"]
                print("event %d %d %.1f" % (i, len(data), time.monotonic() - started), flush=True)
                if i == last:
                    return
            started = None if not raw and not body else time.monotonic()
        time.sleep(len(got) / rate)


def pace(rate):
    out = sys.stdout.buffer
    step = max(1, rate // 20)
    while True:
        data = sys.stdin.buffer.read1(step)
        if not data:
            break
        out.write(data)
        out.flush()
        time.sleep(len(data) / rate)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "emit":
        emit(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 0,
             len(sys.argv) > 6 and sys.argv[6] == "numbers")
    elif cmd == "readers":
        readers(sys.argv[2], int(sys.argv[3]))
    elif cmd == "stuck":
        stuck(sys.argv[2])
    elif cmd == "slow":
        slow(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "pace":
        pace(int(sys.argv[2]))
    else:
        sys.exit("unknown command " + cmd)
