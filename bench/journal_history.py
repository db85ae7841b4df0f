#!/usr/bin/python3
"""Writes a git fast-import stream of a history shaped like an application's
own: a tree of a few thousand source files of a few hundred lines, most
commits a small edit in one to three of them, some features and refactors
over many files, renames, deletions, lock-file and picture updates, several
authors, messages with bodies and trailers.

    journal_history.py COMMITS | git -C REPO fast-import --quiet
"""
import random
import sys

rng = random.Random(11)
commits = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
authors = [("Lan Tran", "lan"), ("Minh Vo", "minh"), ("Ada Park", "ada"), ("Sam Ortiz", "sam"), ("Kim Le", "kim")]
words = ("cache decoder frame buffer queue retry parser token config loader window stream session index "
         "render layout state worker timer socket handler error path import export").split()
dirs = ["src/" + a + "/" + b for a in ("core", "ui", "net", "store", "audio") for b in ("", "impl", "util")]


def line():
    n = rng.randint(2, 9)
    return "    " + " ".join(rng.choice(words) for _ in range(n)) + ";"


files = {}  # path -> list of lines
next_id = 0


def new_path(ext=".c"):
    global next_id
    next_id += 1
    return f"{rng.choice(dirs)}/{rng.choice(words)}_{next_id}{ext}".replace("//", "/")


for _ in range(400):
    files[new_path()] = [line() for _ in range(int(rng.lognormvariate(5.0, 0.8)) + 5)]

out = sys.stdout.buffer
clock = 1500000000
mark = 0


def data(b):
    out.write(b"data %d\n" % len(b))
    out.write(b)
    out.write(b"\n")


for c in range(1, commits + 1):
    clock += rng.randint(60, 20000)
    roll = rng.random()
    ops = []  # (kind, path, extra)
    if c == 1:
        ops = [("add", p, 0) for p in sorted(files)]
    elif roll < 0.70:
        for p in rng.sample(sorted(files), rng.randint(1, 3)):
            ops.append(("edit", p, rng.randint(1, 8)))
    elif roll < 0.88:
        for p in rng.sample(sorted(files), rng.randint(4, 8)):
            ops.append(("edit", p, rng.randint(2, 15)))
        if rng.random() < 0.5:
            ops.append(("add", new_path(), rng.randint(20, 200)))
    elif roll < 0.93:
        for p in rng.sample(sorted(files), rng.randint(15, 60)):
            ops.append(("edit", p, rng.randint(5, 40)))
    elif roll < 0.95:
        p = rng.choice(sorted(files))
        ops.append(("rename", p, new_path()))
    elif roll < 0.96 and len(files) > 300:
        ops.append(("delete", rng.choice(sorted(files)), 0))
    elif roll < 0.985:
        ops.append(("lock", "package-lock.json", rng.randint(10, 300)))
        ops.append(("edit", rng.choice(sorted(files)), 1))
    else:
        ops.append(("blob", f"assets/img_{rng.randint(1, 40)}.png", rng.randint(2000, 40000)))
    name, user = rng.choice(authors)
    subject = f"{rng.choice(['Fix', 'Add', 'Speed up', 'Clean up', 'Handle'])} {rng.choice(words)} {rng.choice(words)}"
    body = ""
    if rng.random() < 0.6:
        body = "\n\n" + " ".join(rng.choice(words) for _ in range(rng.randint(8, 60)))
    if rng.random() < 0.2:
        body += "\n\nSigned-off-by: %s <%s@example.com>" % (name, user)
    msg = (subject + body + "\n").encode()
    out.write(b"commit refs/heads/main\n")
    who = f"{name} <{user}@example.com> {clock} +0700\n".encode()
    out.write(b"author " + who + b"committer " + who)
    data(msg)
    for kind, p, extra in ops:
        if kind == "edit":
            body_lines = files[p]
            for _ in range(extra):
                i = rng.randrange(len(body_lines) + 1)
                if body_lines and rng.random() < 0.5:
                    body_lines[min(i, len(body_lines) - 1)] = line()
                else:
                    body_lines.insert(i, line())
            blob = ("\n".join(body_lines) + "\n").encode()
        elif kind == "add":
            if extra:
                files[p] = [line() for _ in range(extra)]
            blob = ("\n".join(files[p]) + "\n").encode()
        elif kind == "rename":
            files[extra] = files.pop(p)
            out.write(f"R {p} {extra}\n".encode())
            continue
        elif kind == "delete":
            files.pop(p)
            out.write(f"D {p}\n".encode())
            continue
        elif kind == "lock":
            blob = "".join('  "pkg-%d": "%d.%d.%d",\n' % (i, rng.randint(0, 9), rng.randint(0, 30), rng.randint(0, 99))
                           for i in range(extra * 3)).encode()
        else:
            blob = rng.randbytes(extra)
        out.write(f"M 100644 inline {p}\n".encode())
        data(blob)
    out.write(b"\n")
