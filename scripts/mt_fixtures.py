#!/usr/bin/python3
"""Tiny fixtures for the tensor layer and the two MLX-layout translators.

  mt_fixtures.py ops OUT.safetensors            cases for the tensor operations
  mt_fixtures.py hunyuan DIR [--bits 8 --group 64 --shards 2 --chat-tokens]
  mt_fixtures.py gemma DIR                      a TranslateGemma-shaped model
  mt_fixtures.py greedy DIR --ids 1,2,3 --steps 8 [--plain-rope]

Models are written in the exact folder layout (safetensors shards in MLX's
affine quantization, config.json, generation_config.json, tokenizer.json).
`greedy` is the reference: a float64 forward pass over the whole sequence at
every step; it prints JSON {"ids": [...], "margins": [...]} where a margin is
the gap between the best and the second-best logit of that step, so callers
can tell a decision from a near tie. Run with /usr/bin/python3 (Debian's numpy).
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np

from fixture_common import DT, bf16_bits, bf16_value, bytes_to_unicode, write_safetensors

# ---------------------------------------------------------------- safetensors


def round_dtype(a, dtype):
    """The float64 value of `a` stored in `dtype` ("BF16", "F16", "F32")."""
    a = np.asarray(a, dtype=np.float64)
    if dtype == "BF16":
        return bf16_value(bf16_bits(a.astype(np.float32)))
    if dtype == "F16":
        return a.astype(np.float16).astype(np.float64)
    return a.astype(np.float32).astype(np.float64)


def read_safetensors(path):
    """name -> float64 array (BF16 decoded) or integer array."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, en = e["data_offsets"]
        raw = data[b:en]
        if e["dtype"] == "BF16":
            a = bf16_value(np.frombuffer(raw, dtype=np.uint16))
        else:
            a = np.frombuffer(raw, dtype=DT[e["dtype"]])
            if a.dtype.kind == "f":
                a = a.astype(np.float64)
        out[name] = a.reshape(e["shape"])
    return out


def stored(a, dtype):
    """(dtype, bits) of a float array for write_safetensors."""
    if dtype == "BF16":
        return ("BF16", bf16_bits(a))
    return (dtype, np.asarray(a, dtype=DT[dtype]))


# ------------------------------------------------------- MLX affine quantization


def quantize(w, bits, group, sdtype):
    """MLX-style affine quantization of w [out, in] -> (packed U32, scales, biases).

    Scales and biases are returned as stored (rounded to sdtype); the matching
    dequantized matrix is scales*q + biases in float64."""
    out_, in_ = w.shape
    g = w.reshape(out_, in_ // group, group)
    lo, hi = g.min(axis=2), g.max(axis=2)
    levels = (1 << bits) - 1
    scale = np.where(hi > lo, (hi - lo) / levels, 1e-3)
    scale = round_dtype(scale, sdtype)
    bias = round_dtype(lo, sdtype)
    q = np.clip(np.rint((g - bias[:, :, None]) / scale[:, :, None]), 0, levels).astype(np.uint64)
    q = q.reshape(out_, in_)
    per = 32 // bits
    q = q.reshape(out_, in_ // per, per)
    shifts = (np.arange(per, dtype=np.uint64) * bits)[None, None, :]
    words = (q << shifts).sum(axis=2).astype(np.uint32)
    return words, scale, bias


def dequantize(words, scales, biases, bits):
    out_, wpr = words.shape
    per = 32 // bits
    shifts = (np.arange(per, dtype=np.uint32) * bits)[None, None, :]
    q = ((words[:, :, None] >> shifts) & ((1 << bits) - 1)).reshape(out_, wpr * per).astype(np.float64)
    group = q.shape[1] // scales.shape[1]
    s = np.repeat(scales, group, axis=1)
    b = np.repeat(biases, group, axis=1)
    return s * q + b


def put_quant(tensors, name, w, bits, group, sdtype):
    words, s, b = quantize(w, bits, group, sdtype)
    tensors[name + ".weight"] = ("U32", words)
    tensors[name + ".scales"] = stored(s, sdtype)
    tensors[name + ".biases"] = stored(b, sdtype)


# --------------------------------------------------------------- math helpers


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope(x, pos, base, scale):
    """x [L, heads, d]; rotate-half pairing j with j + d/2."""
    d = x.shape[-1]
    half = d // 2
    inv = base ** (-2.0 * np.arange(half) / d)
    ang = (np.asarray(pos, dtype=np.float64) * scale)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def attention(q, k, v, scale):
    """q [L, heads, d], k/v [T, kvh, d]; query j sees keys 0..T-L+j."""
    L, heads, d = q.shape
    T, kvh, _ = k.shape
    rep = heads // kvh
    out = np.zeros((L, heads, d))
    hidden = np.arange(T)[None, :] > (T - L + np.arange(L))[:, None]
    for h in range(heads):
        kk, vv = k[:, h // rep], v[:, h // rep]
        s = q[:, h] @ kk.T * scale
        s[hidden] = -np.inf
        s = np.exp(s - s.max(axis=1, keepdims=True))
        s /= s.sum(axis=1, keepdims=True)
        out[:, h] = s @ vv
    return out.reshape(L, heads * d)


def silu(x):
    return x / (1 + np.exp(-x))


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def gelu_erf(x):
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


# ------------------------------------------------------------------ ops cases


def make_ops(path):
    rng = np.random.default_rng(7)
    t = {}
    for bits, group, sdt in [(4, 32, "BF16"), (4, 64, "F16"), (8, 32, "F16"), (8, 64, "BF16")]:
        n = f"q{bits}g{group}"
        w = rng.normal(0, 0.5, size=(48, 128))
        words, s, b = quantize(w, bits, group, sdt)
        wd = dequantize(words, s, b, bits)
        x = rng.normal(0, 1, size=(3, 128))
        ids = np.array([5, 0, 47, 5], dtype=np.int32)
        t[n + ".weight"] = ("U32", words)
        t[n + ".scales"] = stored(s, sdt)
        t[n + ".biases"] = stored(b, sdt)
        t[n + ".x"] = ("F32", x)
        t[n + ".ids"] = ("I32", ids)
        t[n + ".matmul"] = ("F32", x @ wd.T)
        t[n + ".gather"] = ("F32", wd[ids])
    x = rng.normal(0, 2, size=(3, 64))
    w = rng.normal(1, 0.2, size=64)
    b = rng.normal(0, 0.2, size=64)
    t["norm.x"], t["norm.w"], t["norm.b"] = ("F32", x), ("F32", w), ("F32", b)
    t["norm.rms"] = ("F32", rms(x, w, 1e-5))
    mu = x.mean(axis=1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
    t["norm.layer"] = ("F32", (x - mu) / np.sqrt(var + 1e-5) * w + b)
    x = rng.normal(0, 1, size=(5, 3, 16))
    pos = np.arange(7, 12)
    t["rope.x"] = ("F32", x)
    t["rope.local"] = ("F32", rope(x, pos, 10000.0, 1.0))
    t["rope.global"] = ("F32", rope(x, pos, 1e6, 0.125))
    q = rng.normal(0, 1, size=(4, 4, 16))
    k = rng.normal(0, 1, size=(9, 2, 16))
    v = rng.normal(0, 1, size=(9, 2, 16))
    t["attn.q"], t["attn.k"], t["attn.v"] = ("F32", q), ("F32", k), ("F32", v)
    t["attn.out"] = ("F32", attention(q, k, v, 0.25))
    x = np.linspace(-6, 6, 200)
    t["act.x"] = ("F32", x)
    t["act.silu"] = ("F32", silu(x))
    t["act.gelu_tanh"] = ("F32", gelu_tanh(x))
    t["act.gelu_erf"] = ("F32", gelu_erf(x))
    am = rng.normal(0, 1, size=50)
    am[3] = am[10] = am.max() + 1
    t["argmax.x"] = ("F32", am)
    t["argmax.index"] = ("I32", np.array([3], dtype=np.int32))
    write_safetensors(path, t, {"format": "mlx"})


# ------------------------------------------------------------------ tokenizer


def write_tokenizer(path, specials, merges, reserved=()):
    """A byte-level BPE: the 256 byte symbols, a few merges, and `specials`
    (content -> id) as special added tokens. Ids listed in `reserved` are
    kept free for the specials; byte symbols fill the rest in order."""
    b2u = bytes_to_unicode()
    taken = set(specials.values()) | set(reserved)
    vocab, nxt = {}, 0
    for b in range(256):
        while nxt in taken:
            nxt += 1
        vocab[b2u[b]] = nxt
        nxt += 1
    for a, b in merges:
        while nxt in taken:
            nxt += 1
        vocab[a + b] = nxt
        nxt += 1
    for content, i in specials.items():
        vocab[content] = i
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for c, i in sorted(specials.items(), key=lambda kv: kv[1])
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": False, "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    return max(vocab.values()) + 1


MERGES = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("i", "n"), ("Ġ", "a")]

# --------------------------------------------------------------- Hy-MT2 model

HY_SPECIALS_PLAIN = ["<|startoftext|>", "<|extra_0|>", "<|eos|>"]
HY_SPECIALS_CHAT = ["<｜hy_begin▁of▁sentence｜>", "<｜hy_User｜>", "<｜hy_Assistant｜>", "<|eos|>"]


def make_hunyuan(d, bits, group, shards, chat, seed):
    rng = np.random.default_rng(seed)
    os.makedirs(d, exist_ok=True)
    names = HY_SPECIALS_CHAT if chat else HY_SPECIALS_PLAIN
    specials = {c: 256 + len(MERGES) + i for i, c in enumerate(names)}
    vocab = write_tokenizer(os.path.join(d, "tokenizer.json"), specials, MERGES)
    hidden, heads, kvh, hd, inter, layers = 64, 4, 2, 16, 128, 2
    cfg = {
        "architectures": ["HunYuanDenseV1ForCausalLM"],
        "num_hidden_layers": layers, "hidden_size": hidden, "num_attention_heads": heads,
        "num_key_value_heads": kvh, "head_dim": hd, "intermediate_size": inter,
        "vocab_size": vocab, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
        "rope_scaling": {"alpha": 1000.0, "type": "dynamic"},
        "eos_token_id": specials["<|eos|>"],
        "quantization": {"group_size": group, "bits": bits},
    }
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    with open(os.path.join(d, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": [specials["<|eos|>"]]}, f)
    t = {}
    sd = "BF16"
    # Rows past the vocabulary, with large norms: they would win every
    # argmax if the vocabulary cut were missing.
    rows = vocab + 32
    emb = rng.normal(0, 0.3, size=(rows, hidden))
    emb[vocab:] *= 20
    put_quant(t, "model.embed_tokens", emb, bits, group, sd)
    s_in = 1 / math.sqrt(hidden)
    for i in range(layers):
        p = f"model.layers.{i}"
        t[p + ".input_layernorm.weight"] = stored(rng.normal(1, 0.1, hidden), sd)
        t[p + ".post_attention_layernorm.weight"] = stored(rng.normal(1, 0.1, hidden), sd)
        put_quant(t, p + ".self_attn.q_proj", rng.normal(0, s_in, (heads * hd, hidden)), bits, group, sd)
        put_quant(t, p + ".self_attn.k_proj", rng.normal(0, s_in, (kvh * hd, hidden)), bits, group, sd)
        put_quant(t, p + ".self_attn.v_proj", rng.normal(0, s_in, (kvh * hd, hidden)), bits, group, sd)
        put_quant(t, p + ".self_attn.o_proj", rng.normal(0, s_in, (hidden, heads * hd)), bits, group, sd)
        t[p + ".self_attn.query_layernorm.weight"] = stored(rng.normal(1, 0.1, hd), sd)
        t[p + ".self_attn.key_layernorm.weight"] = stored(rng.normal(1, 0.1, hd), sd)
        put_quant(t, p + ".mlp.gate_proj", rng.normal(0, s_in, (inter, hidden)), bits, group, sd)
        put_quant(t, p + ".mlp.up_proj", rng.normal(0, s_in, (inter, hidden)), bits, group, sd)
        put_quant(t, p + ".mlp.down_proj", rng.normal(0, 1 / math.sqrt(inter), (hidden, inter)), bits, group, sd)
    t["model.norm.weight"] = stored(rng.normal(1, 0.1, hidden), sd)
    # A tensor the loader must ignore.
    t["lm_head.unused"] = ("F32", np.zeros(4, dtype=np.float32))
    names = list(t)
    per = (len(names) + shards - 1) // shards
    for s in range(shards):
        part = {n: t[n] for n in names[s * per:(s + 1) * per]}
        write_safetensors(os.path.join(d, f"model-{s + 1:05d}-of-{shards:05d}.safetensors"), part, {"format": "mlx"})


_CACHE = {}


def _weights(d):
    """The folder's tensors (later shards win), read once per run."""
    if d not in _CACHE:
        w = {}
        for f in sorted(os.listdir(d)):
            if f.endswith(".safetensors"):
                w.update(read_safetensors(os.path.join(d, f)))
        _CACHE[d] = (w, {})
    return _CACHE[d]


def _mat(d, n, bits):
    w, deq = _weights(d)
    if n not in deq:
        deq[n] = dequantize(w[n + ".weight"], w[n + ".scales"], w[n + ".biases"], bits)
    return deq[n]


def hunyuan_logits(d, ids, plain_rope):
    cfg = json.load(open(os.path.join(d, "config.json")))
    w, _ = _weights(d)
    bits = cfg["quantization"]["bits"]

    def mat(n):
        return _mat(d, n, bits)

    hd, heads, kvh, eps = cfg["head_dim"], cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["rms_norm_eps"]
    base = cfg["rope_theta"]
    if not plain_rope:
        base = base * cfg["rope_scaling"]["alpha"] ** (hd / (hd - 2))
    base = float(np.float32(base))
    emb = mat("model.embed_tokens")
    x = emb[ids]
    L = len(ids)
    pos = np.arange(L)
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}"
        h = rms(x, w[p + ".input_layernorm.weight"], eps)
        q = (h @ mat(p + ".self_attn.q_proj").T).reshape(L, heads, hd)
        k = (h @ mat(p + ".self_attn.k_proj").T).reshape(L, kvh, hd)
        v = (h @ mat(p + ".self_attn.v_proj").T).reshape(L, kvh, hd)
        q = rope(rms(q, w[p + ".self_attn.query_layernorm.weight"], eps), pos, base, 1.0)
        k = rope(rms(k, w[p + ".self_attn.key_layernorm.weight"], eps), pos, base, 1.0)
        a = attention(q, k, v, float(np.float32(1 / math.sqrt(hd))))
        x = x + a @ mat(p + ".self_attn.o_proj").T
        n = rms(x, w[p + ".post_attention_layernorm.weight"], eps)
        x = x + (silu(n @ mat(p + ".mlp.gate_proj").T) * (n @ mat(p + ".mlp.up_proj").T)) @ mat(p + ".mlp.down_proj").T
    h = rms(x[-1], w["model.norm.weight"], eps)
    return (emb @ h)[: cfg["vocab_size"]]


# --------------------------------------------------------- TranslateGemma model

# The tiny model's constants; the C++ tests build the same record.
GEMMA_TINY = {
    "layers": 7, "hidden": 64, "heads": 4, "kv_heads": 2, "head_dim": 16, "intermediate": 128,
    "eps": 1e-6, "attn_scale": 0.25, "global_every": 6, "global_base": 1e6, "global_scale": 0.125,
    "local_base": 1e4, "bits": 4, "group": 64,
}
GEMMA_SPECIALS = {"<pad>": 0, "<eos>": 1, "<bos>": 2, "<unk>": 3, "<start_of_turn>": 105, "<end_of_turn>": 106}


def make_gemma(d, seed):
    c = GEMMA_TINY
    rng = np.random.default_rng(seed)
    os.makedirs(d, exist_ok=True)
    vocab = write_tokenizer(os.path.join(d, "tokenizer.json"), GEMMA_SPECIALS, MERGES)
    hidden, heads, kvh, hd, inter = c["hidden"], c["heads"], c["kv_heads"], c["head_dim"], c["intermediate"]
    t, sd, b, g = {}, "BF16", c["bits"], c["group"]
    s_in = 1 / math.sqrt(hidden)
    put_quant(t, "language_model.model.embed_tokens", rng.normal(0, 0.2, (vocab, hidden)), b, g, sd)
    for i in range(c["layers"]):
        p = f"language_model.model.layers.{i}"
        for n in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm"]:
            t[f"{p}.{n}.weight"] = stored(rng.normal(0, 0.1, hidden), sd)
        put_quant(t, p + ".self_attn.q_proj", rng.normal(0, s_in, (heads * hd, hidden)), b, g, sd)
        put_quant(t, p + ".self_attn.k_proj", rng.normal(0, s_in, (kvh * hd, hidden)), b, g, sd)
        put_quant(t, p + ".self_attn.v_proj", rng.normal(0, s_in, (kvh * hd, hidden)), b, g, sd)
        put_quant(t, p + ".self_attn.o_proj", rng.normal(0, s_in, (hidden, heads * hd)), b, g, sd)
        t[p + ".self_attn.q_norm.weight"] = stored(rng.normal(0, 0.1, hd), sd)
        t[p + ".self_attn.k_norm.weight"] = stored(rng.normal(0, 0.1, hd), sd)
        put_quant(t, p + ".mlp.gate_proj", rng.normal(0, s_in, (inter, hidden)), b, g, sd)
        put_quant(t, p + ".mlp.up_proj", rng.normal(0, s_in, (inter, hidden)), b, g, sd)
        put_quant(t, p + ".mlp.down_proj", rng.normal(0, 1 / math.sqrt(inter), (hidden, inter)), b, g, sd)
    t["language_model.model.norm.weight"] = stored(rng.normal(0, 0.1, hidden), sd)
    t["vision_tower.unused"] = ("F32", np.zeros(4, dtype=np.float32))
    write_safetensors(os.path.join(d, "model.safetensors"), t, {"format": "mlx"})
    with open(os.path.join(d, "tiny_constants.json"), "w") as f:
        json.dump(c, f)


def gemma_logits(d, ids):
    c = json.load(open(os.path.join(d, "tiny_constants.json")))
    w, _ = _weights(d)
    b = c["bits"]

    def mat(n):
        return _mat(d, n, b)

    def norm_w(n):  # stored weight + 1, in the stored type (BF16)
        return round_dtype(w[n] + 1.0, "BF16")

    hd, heads, kvh, eps = c["head_dim"], c["heads"], c["kv_heads"], c["eps"]
    emb = mat("language_model.model.embed_tokens")
    x = emb[ids] * round_dtype(math.sqrt(c["hidden"]), "BF16")
    L = len(ids)
    pos = np.arange(L)
    for i in range(c["layers"]):
        p = f"language_model.model.layers.{i}"
        is_global = (i + 1) % c["global_every"] == 0
        base, scale = (c["global_base"], c["global_scale"]) if is_global else (c["local_base"], 1.0)
        h = rms(x, norm_w(p + ".input_layernorm.weight"), eps)
        q = (h @ mat(p + ".self_attn.q_proj").T).reshape(L, heads, hd)
        k = (h @ mat(p + ".self_attn.k_proj").T).reshape(L, kvh, hd)
        v = (h @ mat(p + ".self_attn.v_proj").T).reshape(L, kvh, hd)
        q = rope(rms(q, norm_w(p + ".self_attn.q_norm.weight"), eps), pos, base, scale)
        k = rope(rms(k, norm_w(p + ".self_attn.k_norm.weight"), eps), pos, base, scale)
        a = attention(q, k, v, c["attn_scale"])
        x = x + rms(a @ mat(p + ".self_attn.o_proj").T, norm_w(p + ".post_attention_layernorm.weight"), eps)
        h = rms(x, norm_w(p + ".pre_feedforward_layernorm.weight"), eps)
        m = gelu_tanh(h @ mat(p + ".mlp.gate_proj").T) * (h @ mat(p + ".mlp.up_proj").T)
        x = x + rms(m @ mat(p + ".mlp.down_proj").T, norm_w(p + ".post_feedforward_layernorm.weight"), eps)
    h = rms(x[-1], norm_w("language_model.model.norm.weight"), eps)
    return emb @ h


# --------------------------------------------------------------------- greedy


def greedy(d, ids, steps, plain_rope):
    is_gemma = os.path.exists(os.path.join(d, "tiny_constants.json"))
    ids = list(ids)
    out, margins = [], []
    for _ in range(steps):
        lg = gemma_logits(d, ids) if is_gemma else hunyuan_logits(d, ids, plain_rope)
        top = np.argsort(-lg, kind="stable")
        out.append(int(top[0]))
        margins.append(float(lg[top[0]] - lg[top[1]]))
        ids.append(int(top[0]))
    return {"ids": out, "margins": margins, "spread": float(np.std(lg))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["ops", "hunyuan", "gemma", "greedy"])
    ap.add_argument("path")
    ap.add_argument("--bits", type=int, default=8)
    ap.add_argument("--group", type=int, default=64)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--chat-tokens", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ids", default="")
    ap.add_argument("--steps", type=int, default=8)
    ap.add_argument("--plain-rope", action="store_true")
    a = ap.parse_args()
    if a.what == "ops":
        make_ops(a.path)
    elif a.what == "hunyuan":
        make_hunyuan(a.path, a.bits, a.group, a.shards, a.chat_tokens, a.seed)
    elif a.what == "gemma":
        make_gemma(a.path, a.seed)
    else:
        ids = [int(v) for v in a.ids.split(",") if v]
        json.dump(greedy(a.path, ids, a.steps, a.plain_rope), sys.stdout)
        print()


if __name__ == "__main__":
    main()
