#!/usr/bin/python3
"""One side of a SPAKE2 exchange with Debian's python3-spake2, over stdin and
stdout: prints its message as hex, reads the other side's, prints the key."""
import sys
from spake2 import SPAKE2_A, SPAKE2_B

side, password = sys.argv[1], sys.argv[2].encode()
cls = SPAKE2_A if side == "A" else SPAKE2_B
s = cls(password, idA=b"pvjoiner", idB=b"pvshower")
print(s.start().hex(), flush=True)
other = bytes.fromhex(sys.stdin.readline().strip())
try:
    print(s.finish(other).hex(), flush=True)
except Exception as e:
    print("error " + type(e).__name__, flush=True)
