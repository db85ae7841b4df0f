#!/usr/bin/python3
"""A stand-in sound server socket at a unix path, in front of a real one.

usage: pulse_proxy.py <listen path> <mode file> [upstream path]

The mode file is read for every new connection, and a line is added to
"<mode file>.accepted" for each:
  pass      relay both ways to the upstream socket
  slow N    wait N seconds, then relay
  gate FILE wait until FILE exists (at most 120 s), then relay
  hang      accept and never answer
  stall     relay the handshake (the client's first two packets), then
            nothing more from the client: the server answers no request

Every connection is told on stdout: "open <n> <mode>" when it is accepted,
"closed <n>" when a relayed client has gone (its relay is over).
"""
import os
import socket
import sys
import threading
import time

listen_path, mode_file = sys.argv[1], sys.argv[2]
upstream = sys.argv[3] if len(sys.argv) > 3 else None
held = []  # sockets kept open so a hung or stalled peer never sees a close


def mode():
    try:
        with open(mode_file) as f:
            return f.read().split()
    except OSError:
        return ["pass"]


def say(line):
    with say_lock:
        print(line, flush=True)


say_lock = threading.Lock()


def pump(src, dst, done=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    if done:
        say(done)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        data = s.recv(n - len(out))
        if not data:
            raise OSError("closed")
        out += data
    return out


def handshake_only(client, up):
    # A packet is a 20-byte descriptor (payload length first, big-endian)
    # and its payload.
    try:
        for _ in range(2):
            head = recv_exact(client, 20)
            up.sendall(head + recv_exact(client, int.from_bytes(head[:4], "big")))
    except OSError:
        pass


def serve(client, n):
    m = mode()
    with open(mode_file + ".accepted", "a") as f:
        f.write(" ".join(m) + "\n")
    say(f"open {n} {m[0]}")
    if m[0] == "hang" or upstream is None:
        held.append(client)
        return
    if m[0] == "slow":
        time.sleep(float(m[1]))
    if m[0] == "gate":
        until = time.monotonic() + 120
        while not os.path.exists(m[1]) and time.monotonic() < until:
            time.sleep(0.02)
    up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        up.connect(upstream)
    except OSError:
        client.close()
        say(f"closed {n}")
        return
    if m[0] == "stall":
        held.extend([client, up])
        threading.Thread(target=handshake_only, args=(client, up), daemon=True).start()
    else:
        threading.Thread(target=pump, args=(client, up, f"closed {n}"), daemon=True).start()
    threading.Thread(target=pump, args=(up, client), daemon=True).start()


def main():
    if os.path.exists(listen_path):
        os.unlink(listen_path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(listen_path)
    srv.listen(16)
    say("ready")
    n = 0
    while True:
        c, _ = srv.accept()
        n += 1
        threading.Thread(target=serve, args=(c, n), daemon=True).start()


main()
