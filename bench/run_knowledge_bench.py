#!/usr/bin/python3
"""The knowledge store at 10^5 and 5x10^5 terms through the running program:
a second client times an at-once command (`mlx_supported`) alone and while a
knowledge command works on the store, alternating, ROUNDS rounds each; also
the time to "ready" (the bridge file) and to the first answer of the store,
whether an edit that changes nothing writes, and what the use counters'
flush writes; and a burst (one snapshot, then 600 lookups at once, each on
its own connection): mlx_supported's longest wait during it and the most
threads the program ran.

    /usr/bin/python3 bench/run_knowledge_bench.py [build dir] [rounds] [sizes...]
"""
import json, os, random, shutil, statistics, subprocess, sys, tempfile, threading, time, urllib.request

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SIZES = [int(x) for x in sys.argv[3:]] or [100_000, 500_000]
EXE = os.path.abspath(os.path.join(BUILD, "src", "parlavo"))


def make_store(path, n):
    rnd = random.Random(n)
    syl = ["ka", "lo", "mi", "ne", "ra", "tu", "vo", "zen", "pri", "sta", "gle", "mon", "dri", "fex", "qua"]
    word = lambda: "".join(rnd.choice(syl) for _ in range(rnd.randint(2, 4)))
    terms = [{"id": f"{i:x}", "source": f"{word()} {word()}", "target": f"{word()} {word()} {word()}",
              "sourceLang": "English", "targetLang": "Vietnamese", "domain": rnd.choice(["", "medical", "legal"]),
              "note": "a note about the term, as users write them", "origin": "user", "hits": 0,
              "created": 1700000000 + i} for i in range(n)]
    with open(path, "w") as f:
        json.dump({"memories": [], "terms": terms, "tm": [], "mistakes": [], "domains": []}, f, indent=2,
                  ensure_ascii=False)
    return terms


class App:
    def __init__(self, home):
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.bridge = os.path.join(self.env["XDG_RUNTIME_DIR"], "parlavo", "bridge.json")

    def start(self):
        if os.path.exists(self.bridge):
            os.remove(self.bridge)
        t0 = time.monotonic()
        self.proc = subprocess.Popen([EXE], env=self.env, stderr=subprocess.DEVNULL)
        while not os.path.exists(self.bridge):
            time.sleep(0.005)
        ready = time.monotonic() - t0
        time.sleep(0.05)
        b = json.load(open(self.bridge))
        self.port, self.token = b["port"], b["token"]
        return ready

    def call(self, cmd, args=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/invoke/{cmd}", data=json.dumps(args or {}).encode(),
                                     headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        t0 = time.monotonic()
        with urllib.request.urlopen(req, timeout=300) as r:
            r.read()
        return time.monotonic() - t0

    def stop(self):
        try:
            self.call("quit_app")
        except Exception:
            pass
        self.proc.wait(timeout=120)


BURST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "knowledge", "burst.py")


def burst(app, lookup, n=600):
    """tests/knowledge/burst.py's figures for one burst of n lookups."""
    out = subprocess.run(["/usr/bin/python3", BURST, app.bridge, str(app.proc.pid), str(n), json.dumps(lookup)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def probe_during(app, cmd, args):
    """The longest wait of `mlx_supported` while `cmd` runs, and cmd's own time."""
    done = threading.Event()
    took = {}

    def run():
        took["cmd"] = app.call(cmd, args)
        done.set()

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.01)
    waits = []
    while not done.is_set():
        waits.append(app.call("mlx_supported"))
    t.join()
    return (max(waits) if waits else 0.0), took["cmd"], (statistics.median(waits) if waits else 0.0)


def main():
    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print(f"command: /usr/bin/python3 bench/run_knowledge_bench.py {BUILD} {ROUNDS} {' '.join(map(str, SIZES))}")
    for n in SIZES:
        home = tempfile.mkdtemp(prefix="kbench-")
        data = os.path.join(home, "data", "parlavo")
        os.makedirs(data)
        store = os.path.join(data, "knowledge.json")
        terms = make_store(store, n)
        print(f"\n{n} terms, knowledge.json {os.path.getsize(store) / 1e6:.0f} MB")
        app = App(home)
        term = {"id": "", "source": "zen pri", "target": "x", "sourceLang": "English", "targetLang": "Vietnamese",
                "domain": "", "note": "", "origin": "", "hits": 0, "created": 0}
        # A term of no domain, which a lookup without one finds.
        used = next(t for t in terms[7:] if t["domain"] == "")
        lookup = {"text": f"we saw {used['source']} today", "sourceLang": "English", "targetLang": "Vietnamese",
                  "domain": ""}
        cases = [("knowledge_snapshot", {}), ("knowledge_upsert_term", {"term": term}),
                 ("knowledge_lookup", lookup), ("knowledge_delete", {"kind": "term", "id": "no-such-id"})]
        res = {c: {"probe": [], "cmd": [], "median": []} for c, _ in cases}
        alone, ready, first, bursts = [], [], [], []
        for r in range(ROUNDS):
            ready.append(app.start())
            # The first answer that needs the store (it loads in the background).
            first.append(app.call("knowledge_lookup", lookup))
            for c, a in cases:
                alone.append(max(app.call("mlx_supported") for _ in range(5)))
                p, t, m = probe_during(app, c, a)
                res[c]["probe"].append(p)
                res[c]["median"].append(m)
                res[c]["cmd"].append(t)
            threads_before = len(os.listdir(f"/proc/{app.proc.pid}/task"))
            bursts.append((burst(app, lookup), threads_before))
            ino = (os.stat(store).st_ino, os.stat(store).st_mtime_ns)
            app.call("knowledge_delete", {"kind": "term", "id": "no-such-id"})
            app.call("knowledge_review_mistake", {"id": "no-such-id", "remembered": True})
            rewritten = (os.stat(store).st_ino, os.stat(store).st_mtime_ns) != ino
            ino = (os.stat(store).st_ino, os.stat(store).st_mtime_ns)
            app.call("knowledge_lookup", lookup)
            t0 = time.monotonic()
            app.stop()
            exit_s = time.monotonic() - t0
        ms = lambda v: f"{statistics.median(v) * 1000:.0f} ms"
        print(f"start to ready (bridge file): {ms(ready)}; first knowledge answer after ready: {ms(first)}")
        print(f"mlx_supported alone, longest of 5: {ms(alone)}")
        for c, _ in cases:
            print(f"{c}: takes {ms(res[c]['cmd'])}; mlx_supported meanwhile: median {ms(res[c]['median'])}, "
                  f"longest {ms(res[c]['probe'])}")
        worst = [b["worst_ms"] for b, _ in bursts]
        arrival = [b["arrival_ms"] for b, _ in bursts]
        print(f"burst of 600 lookups after a snapshot: takes {statistics.median([b['burst_s'] for b, _ in bursts]):.1f} s; "
              f"mlx_supported behind its arrival {statistics.median(arrival):.0f} ms (rounds: {arrival}), "
              f"while it waits longest {statistics.median(worst):.0f} ms (rounds: {worst}); "
              f"threads at most {max(b['threads_max'] for b, _ in bursts)} ({bursts[0][1]} before)")
        hits = os.path.join(data, "knowledge_hits.json")
        print(f"no-op delete and review rewrote knowledge.json: {rewritten}")
        print(f"counters flush at exit: knowledge.json rewritten: {(os.stat(store).st_ino, os.stat(store).st_mtime_ns) != ino}; "
              f"knowledge_hits.json {os.path.getsize(hits) if os.path.exists(hits) else 0} bytes; exit took {exit_s * 1000:.0f} ms")
        shutil.rmtree(home)


main()
