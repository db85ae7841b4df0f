#!/usr/bin/python3
"""Tiny Kokoro fixtures for the tests: a pronunciation dictionary in the
"SEAP" format and a Kokoro-like ONNX model with the real three inputs.

  kokoro_fixtures.py dict OUT.bin SPEC.json
      SPEC: {"merged": [[word, phonemes], ...],        phonemes null: a string
                                                        number past the pool
             "common": [[word, first, second], ...],
             "filler": N,                               N more merged words
             "last_unterminated": "text"}               that string goes last in
                                                        the file with no NUL
  kokoro_fixtures.py model DIR
      DIR/kokoro_vi.onnx: waveform = float(input_ids[0]) * speed + ref_s[0, 0],
      so every chunk's samples show its ids, the style row and the speed.
      DIR/voices.bin: 14 style rows of 256 little-endian floats; row r
      starts with 1000 * (r + 1).

Nothing is downloaded. Run with Debian's interpreter (numpy and onnx from apt).
"""
import json
import os
import struct
import sys

from fixture_common import save_onnx

MAGIC = b"SEAP"


def pack_dict(spec):
    merged = [(w, p) for w, p in spec.get("merged", [])]
    merged += [("zz%05d" % i, "f") for i in range(spec.get("filler", 0))]
    common = [(w, a, b) for w, a, b in spec.get("common", [])]
    merged.sort(key=lambda e: e[0].encode("utf-8"))
    common.sort(key=lambda e: e[0].encode("utf-8"))

    last = spec.get("last_unterminated")
    strings, number = [], {}

    def ref(s):
        if s is None:
            return None
        if s not in number:
            number[s] = len(strings)
            strings.append(s)
        return number[s]

    merged_refs = [(ref(w), ref(p)) for w, p in merged]
    common_refs = [(ref(w), ref(a), ref(b)) for w, a, b in common]
    if last is not None:
        ref(last)
    count = len(strings)
    bad = count + 7  # a string number the pool does not have

    order = [s for s in strings if s != last] + ([last] if last is not None else [])
    pool, offset = b"", {}
    for s in order:
        offset[s] = len(pool)
        pool += s.encode("utf-8") + (b"" if s == last else b"\0")

    index_off = 32
    merged_off = index_off + 4 * count
    common_off = merged_off + 8 * len(merged_refs)
    pool_off = common_off + 12 * len(common_refs)
    out = bytearray()
    out += MAGIC + struct.pack("<I", 2)
    out += struct.pack("<IIIIII", count, len(merged_refs), len(common_refs), index_off, merged_off, common_off)
    for s in strings:
        out += struct.pack("<I", pool_off - 32 + offset[s])
    for w, p in merged_refs:
        out += struct.pack("<II", w, bad if p is None else p)
    for w, a, b in common_refs:
        out += struct.pack("<III", w, bad if a is None else a, bad if b is None else b)
    out += pool
    return bytes(out)


def write_model(folder):
    import numpy as np
    from onnx import TensorProto, helper

    os.makedirs(folder, exist_ok=True)
    nodes = [
        helper.make_node("Constant", [], ["axis0"], value=helper.make_tensor("a0", TensorProto.INT64, [1], [0])),
        helper.make_node("Squeeze", ["input_ids", "axis0"], ["ids"]),
        helper.make_node("Cast", ["ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "speed"], ["scaled"]),
        helper.make_node("Constant", [], ["zero"], value=helper.make_tensor("z", TensorProto.INT64, [], [0])),
        helper.make_node("Gather", ["ref_s", "zero"], ["row"], axis=0),
        helper.make_node("Gather", ["row", "zero"], ["first"], axis=0),
        helper.make_node("Add", ["scaled", "first"], ["waveform"]),
    ]
    graph = helper.make_graph(
        nodes, "kokoro_like",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("ref_s", TensorProto.FLOAT, [1, 256]),
         helper.make_tensor_value_info("speed", TensorProto.FLOAT, [])],
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["m"])])
    save_onnx(graph, os.path.join(folder, "kokoro_vi.onnx"), opset=13)

    rng = np.random.default_rng(7)
    styles = rng.standard_normal((14, 256)).astype("<f4")
    styles[:, 0] = [1000.0 * (r + 1) for r in range(14)]
    with open(os.path.join(folder, "voices.bin"), "wb") as f:
        f.write(styles.tobytes())


def main(argv):
    if len(argv) == 4 and argv[1] == "dict":
        with open(argv[3], encoding="utf-8") as f:
            spec = json.load(f)
        with open(argv[2], "wb") as f:
            f.write(pack_dict(spec))
    elif len(argv) == 3 and argv[1] == "model":
        write_model(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
