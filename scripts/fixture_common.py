"""Helpers the fixture scripts share: the byte-level symbol table, BF16 bits,
the safetensors layout and ONNX model saving.

numpy and onnx are imported where they are used, so a script mode that
needs neither (encoder_fixtures.py tokenizers) runs without them.
"""
import json
import struct

# ---------------------------------------------------------------- byte-level symbols


def bytes_to_unicode():
    """GPT-2's byte -> symbol table. Its order is the vocabulary order of
    byte-level BPE models: the printable bytes first, then the others."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def byte_symbols():
    """The 256 byte symbols in vocabulary order (id i is the i-th symbol)."""
    return list(bytes_to_unicode().values())


# ---------------------------------------------------------------- BF16


def bf16_bits(a):
    """float32 -> bfloat16 bit patterns (uint16), round to nearest even."""
    import numpy as np

    a = np.asarray(a, dtype=np.float32)
    u = np.atleast_1d(a).view(np.uint32).astype(np.uint64)
    one, sh = np.uint64(1), np.uint64(16)
    u = (u + np.uint64(0x7FFF) + ((u >> sh) & one)) >> sh
    return u.astype(np.uint16).reshape(a.shape)


def bf16_value(bits):
    """bfloat16 bit patterns -> the float64 values they hold."""
    import numpy as np

    b = np.atleast_1d(bits).astype(np.uint32) << np.uint32(16)
    return b.view(np.float32).astype(np.float64).reshape(np.shape(bits))


# ---------------------------------------------------------------- safetensors

# dtype name -> numpy type name; BF16 is stored as its uint16 bits.
DT = {"F32": "float32", "F16": "float16", "U32": "uint32", "I32": "int32", "F64": "float64"}


def safetensors_header(layout, metadata=None):
    """The length prefix and the space-padded JSON header of a safetensors
    file. layout: name -> (dtype name, shape, byte count), in file order."""
    header, off = {}, 0
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, (dtype, shape, n) in layout.items():
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [off, off + n]}
        off += n
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    return struct.pack("<Q", len(h)) + h


def write_safetensors(path, tensors, metadata=None):
    """tensors: name -> (dtype name, numpy array of the stored bits); arrays
    of a dtype in DT are converted to it first."""
    import numpy as np

    layout, blobs = {}, []
    for name, (dtype, arr) in tensors.items():
        if dtype in DT:
            arr = np.asarray(arr).astype(DT[dtype])
        raw = np.ascontiguousarray(arr).tobytes()
        layout[name] = (dtype, arr.shape, len(raw))
        blobs.append(raw)
    with open(path, "wb") as f:
        f.write(safetensors_header(layout, metadata))
        for b in blobs:
            f.write(b)


# ---------------------------------------------------------------- ONNX


def const(name, arr):
    """An initializer named `name` holding `arr`."""
    import numpy as np
    from onnx import numpy_helper

    return numpy_helper.from_array(np.asarray(arr), name)


def save_onnx(graph, path, opset=17, producer=None, check=True, external=None):
    """Saves `graph` as an IR-8 model of the default opset `opset`; with
    `external`, tensors over 1 kB go to that one file beside it."""
    import onnx
    from onnx import helper

    # An empty producer_name would still be written, so it is set only when given.
    extra = {"producer_name": producer} if producer is not None else {}
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], **extra)
    model.ir_version = 8
    if check:
        onnx.checker.check_model(model)
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=external, size_threshold=1024)
    else:
        onnx.save_model(model, path)


# ---------------------------------------------------------------- Qwen3-ASR

# The special tokens of the Qwen3-ASR vocabulary the fixtures use, by id.
QWEN3_ASR_SPECIAL = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>",
                     151669: "<|audio_start|>", 151670: "<|audio_end|>", 151704: "<asr_text>"}
