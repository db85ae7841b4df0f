#!/usr/bin/python3
"""Qwen3-ASR model folders of realistic shape with random weights, for the
recogniser benchmark (never committed: the ONNX folder is about 2.5 GB, the
safetensors one about 1.8 GB).

Usage: qwen3_asr_bench_models.py OUT_DIR [onnx] [tensor]

OUT_DIR/onnx/: the four graphs of the 0.6B export (front end and encoder in
float32 with external data; prompt and step decoders with int8 weights in
the dynamic-quantisation form MatMulInteger over DynamicQuantizeLinear),
embed_tokens.bin and a byte-level tokenizer.json.
OUT_DIR/tensor/: the same shapes as BF16 model.safetensors with config.json,
vocab.json, merges.txt and tokenizer_config.json.

Shapes: audio encoder 896 wide, 18 layers of 14 heads, FFN 3584, a 480-channel
stem; text decoder 1024 wide, 28 layers, 16 query and 8 key/value heads of
128, MLP 3072, vocabulary 151936.
"""
import json
import math
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fixture_common import QWEN3_ASR_SPECIAL, bf16_bits, byte_symbols, safetensors_header, save_onnx

A = dict(d=896, layers=18, heads=14, ffn=3584, ch=480)
T = dict(d=1024, layers=28, heads=16, kv=8, hd=128, inter=3072, vocab=151936)
rng = np.random.default_rng(0)


def f32(*shape, scale=None):
    s = scale if scale is not None else 1.0 / math.sqrt(shape[0])
    return (rng.standard_normal(shape, dtype=np.float32) * s).astype(np.float32)


class G:
    """A small graph builder: unique names, initializers, nodes."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, p="t"):
        self.n += 1
        return f"{p}{self.n}"

    def const(self, arr, p="c"):
        n = self.name(p)
        self.inits.append(numpy_helper.from_array(np.asarray(arr), n))
        return n

    def op(self, kind, ins, n_out=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, ins, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def save(self, inputs, outputs, path, external=None):
        save_onnx(helper.make_graph(self.nodes, "g", inputs, outputs, self.inits), path, check=False, external=external)


def gelu(g, x):
    e = g.op("Erf", [g.op("Mul", [x, g.const(np.float32(1 / math.sqrt(2)))])])
    return g.op("Mul", [g.op("Mul", [x, g.const(np.float32(0.5))]), g.op("Add", [e, g.const(np.float32(1))])])


def linear(g, x, i, o, bias=True):
    y = g.op("MatMul", [x, g.const(f32(i, o))])
    return g.op("Add", [y, g.const(f32(o, scale=0.02))]) if bias else y


def front_end(path):
    g = G()
    x = "mel"
    cin = 1
    for _ in range(3):
        w = f32(A["ch"], cin, 3, 3, scale=1 / math.sqrt(9 * cin))
        x = gelu(g, g.op("Conv", [x, g.const(w), g.const(f32(A["ch"], scale=0.02))], strides=[2, 2], pads=[1, 1, 1, 1]))
        cin = A["ch"]
    # [k, 480, 16 bands, 13 frames] → [k, 13, 480·16]
    x = g.op("Transpose", [x], perm=[0, 3, 1, 2])
    x = g.op("Reshape", [x, g.const(np.array([0, 0, -1], np.int64))])
    x = linear(g, x, A["ch"] * 16, A["d"])
    pos = np.zeros((13, A["d"]), np.float32)
    g.op("Add", [x, g.const(pos)])
    g.nodes[-1].output[0] = "features"
    g.save([helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["k", 1, 128, "T"])],
           [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["k", "U", A["d"]])], path,
           os.path.basename(path) + ".data")


def encoder(path):
    g = G()
    d, H = A["d"], A["heads"]
    hd = d // H
    x = "hidden_states"
    # [1, 1, N, N] → [N, N], broadcast over the heads.
    mask = g.op("Squeeze", ["attention_mask", g.const(np.array([0, 1], np.int64))])

    def ln(x):
        return g.op("LayerNormalization", [x, g.const(np.ones(d, np.float32)), g.const(np.zeros(d, np.float32))],
                    axis=-1, epsilon=1e-5)

    heads_shape = g.const(np.array([0, H, hd], np.int64))
    for _ in range(A["layers"]):
        h = ln(x)
        q, k, v = (g.op("Transpose", [g.op("Reshape", [linear(g, h, d, d), heads_shape])], perm=[1, 0, 2]) for _ in range(3))
        s = g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])])
        s = g.op("Add", [g.op("Mul", [s, g.const(np.float32(1 / math.sqrt(hd)))]), mask])
        a = g.op("MatMul", [g.op("Softmax", [s], axis=-1), v])
        a = g.op("Reshape", [g.op("Transpose", [a], perm=[1, 0, 2]), g.const(np.array([0, d], np.int64))])
        x = g.op("Add", [x, linear(g, a, d, d)])
        x = g.op("Add", [x, linear(g, gelu(g, linear(g, ln(x), d, A["ffn"])), A["ffn"], d)])
    x = linear(g, gelu(g, linear(g, ln(x), d, d)), d, T["d"])
    g.op("Identity", [x])
    g.nodes[-1].output[0] = "audio"
    g.save([helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, ["N", d]),
            helper.make_tensor_value_info("attention_mask", TensorProto.FLOAT, [1, 1, "N", "N"])],
           [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["N", T["d"]])], path,
           os.path.basename(path) + ".data")


def qlinear(g, x, i, o):
    """Dynamic int8: x quantised per call, weights int8 with one scale."""
    xq, xs, xz = g.op("DynamicQuantizeLinear", [x], n_out=3)
    w = rng.integers(-127, 128, size=(i, o), dtype=np.int8)
    y = g.op("MatMulInteger", [xq, g.const(w, "w"), xz, g.const(np.int8(0))])
    scale = g.op("Mul", [xs, g.const(np.float32(1.0 / (127 * math.sqrt(i))))])
    return g.op("Mul", [g.op("Cast", [y], to=TensorProto.FLOAT), scale])


def rms(g, x, n):
    m = g.op("ReduceMean", [g.op("Mul", [x, x])], axes=[-1], keepdims=1)
    r = g.op("Div", [x, g.op("Sqrt", [g.op("Add", [m, g.const(np.float32(1e-6))])])])
    return g.op("Mul", [r, g.const(np.ones(n, np.float32))])


def decoder(path, with_past):
    g = G()
    d, H, K, hd, I = T["d"], T["heads"], T["kv"], T["hd"], T["inter"]
    x = "inputs_embeds"
    # Rotary tables from the positions: [1, L, 1, hd].
    inv = (1e6 ** (-np.arange(0, hd, 2, dtype=np.float64) / hd)).astype(np.float32)
    pos = g.op("Unsqueeze", [g.op("Cast", ["position_ids"], to=TensorProto.FLOAT), g.const(np.array([2], np.int64))])
    fr = g.op("Mul", [pos, g.const(inv)])
    fr = g.op("Concat", [fr, fr], axis=-1)
    ax2 = g.const(np.array([2], np.int64))
    cos = g.op("Unsqueeze", [g.op("Cos", [fr]), ax2])
    sin = g.op("Unsqueeze", [g.op("Sin", [fr]), ax2])
    split = g.const(np.array([hd // 2, hd // 2], np.int64))

    def rope(t):
        a, b = g.op("Split", [t, split], n_out=2, axis=-1)
        rot = g.op("Concat", [g.op("Neg", [b]), a], axis=-1)
        return g.op("Add", [g.op("Mul", [t, cos]), g.op("Mul", [rot, sin])])

    # Causal mask [L, T]: key t is visible to query j when t <= j + (T - L).
    shape_x = g.op("Shape", [x])
    L = g.op("Gather", [shape_x, g.const(np.int64(1))], axis=0)
    if with_past:
        P = g.op("Gather", [g.op("Shape", ["past_keys"]), g.const(np.int64(3))], axis=0)
    else:
        P = g.const(np.int64(0))
    Tn = g.op("Add", [L, P])
    rows = g.op("Unsqueeze", [g.op("Add", [g.op("Range", [g.const(np.int64(0)), L, g.const(np.int64(1))]), P]),
                              g.const(np.array([1], np.int64))])
    cols = g.op("Unsqueeze", [g.op("Range", [g.const(np.int64(0)), Tn, g.const(np.int64(1))]), g.const(np.array([0], np.int64))])
    mask = g.op("Where", [g.op("Greater", [cols, rows]), g.const(np.float32(-1e9)), g.const(np.float32(0))])

    q_shape = g.const(np.array([1, -1, H, hd], np.int64))
    kv_shape = g.const(np.array([1, -1, K, hd], np.int64))
    grp_q = g.const(np.array([1, K, H // K, -1, hd], np.int64))
    grp_kv = g.const(np.array([1, K, 1, -1, hd], np.int64))
    presents_k, presents_v = [], []
    for i in range(T["layers"]):
        h = rms(g, x, d)
        q = rope(rms(g, g.op("Reshape", [qlinear(g, h, d, H * hd), q_shape]), hd))
        k = rope(rms(g, g.op("Reshape", [qlinear(g, h, d, K * hd), kv_shape]), hd))
        v = g.op("Reshape", [qlinear(g, h, d, K * hd), kv_shape])
        q, k, v = (g.op("Transpose", [t], perm=[0, 2, 1, 3]) for t in (q, k, v))  # [1, heads, L, hd]
        if with_past:
            idx = g.const(np.int64(i))
            k = g.op("Concat", [g.op("Gather", ["past_keys", idx], axis=0), k], axis=2)
            v = g.op("Concat", [g.op("Gather", ["past_values", idx], axis=0), v], axis=2)
        presents_k.append(g.op("Unsqueeze", [k, g.const(np.array([0], np.int64))]))
        presents_v.append(g.op("Unsqueeze", [v, g.const(np.array([0], np.int64))]))
        qg = g.op("Reshape", [q, grp_q])
        kg = g.op("Reshape", [k, grp_kv])
        vg = g.op("Reshape", [v, grp_kv])
        s = g.op("MatMul", [qg, g.op("Transpose", [kg], perm=[0, 1, 2, 4, 3])])
        s = g.op("Add", [g.op("Mul", [s, g.const(np.float32(1 / math.sqrt(hd)))]), mask])
        a = g.op("MatMul", [g.op("Softmax", [s], axis=-1), vg])  # [1, K, H/K, L, hd]
        a = g.op("Reshape", [a, g.const(np.array([1, H, -1, hd], np.int64))])
        a = g.op("Reshape", [g.op("Transpose", [a], perm=[0, 2, 1, 3]), g.const(np.array([1, -1, H * hd], np.int64))])
        x = g.op("Add", [x, qlinear(g, a, H * hd, d)])
        h = rms(g, x, d)
        gate = qlinear(g, h, d, I)
        mlp = g.op("Mul", [g.op("Mul", [gate, g.op("Sigmoid", [gate])]), qlinear(g, h, d, I)])
        x = g.op("Add", [x, qlinear(g, mlp, I, d)])
    last = g.op("Slice", [x, g.const(np.array([-1], np.int64)), g.const(np.array([2**62], np.int64)),
                          g.const(np.array([1], np.int64))])
    g.op("Identity", [qlinear(g, rms(g, last, d), d, T["vocab"])])
    g.nodes[-1].output[0] = "logits"
    g.op("Concat", presents_k, axis=0)
    g.nodes[-1].output[0] = "present_keys"
    g.op("Concat", presents_v, axis=0)
    g.nodes[-1].output[0] = "present_values"
    inputs = [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, [1, "L", d]),
              helper.make_tensor_value_info("position_ids", TensorProto.INT64, [1, "L"])]
    if with_past:
        inputs += [helper.make_tensor_value_info(n, TensorProto.FLOAT, [T["layers"], 1, K, "P", hd])
                   for n in ("past_keys", "past_values")]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, T["vocab"]]),
               helper.make_tensor_value_info("present_keys", TensorProto.FLOAT, [T["layers"], 1, K, "T", hd]),
               helper.make_tensor_value_info("present_values", TensorProto.FLOAT, [T["layers"], 1, K, "T", hd])]
    g.save(inputs, outputs, path)


def onnx_folder(out):
    d = os.path.join(out, "onnx_models")
    os.makedirs(d, exist_ok=True)
    front_end(os.path.join(d, "encoder_conv.onnx"))
    encoder(os.path.join(d, "encoder_transformer.onnx"))
    decoder(os.path.join(d, "decoder_init.int8.onnx"), False)
    decoder(os.path.join(d, "decoder_step.int8.onnx"), True)
    with open(os.path.join(d, "embed_tokens.bin"), "wb") as f:
        for r in range(0, T["vocab"], 8192):
            n = min(8192, T["vocab"] - r)
            f.write(rng.standard_normal((n, T["d"]), dtype=np.float32).astype("<f4").tobytes())
    vocab = {s: i for i, s in enumerate(byte_symbols())}
    tok = {"added_tokens": [{"id": i, "content": c, "special": True} for i, c in QWEN3_ASR_SPECIAL.items()],
           "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "use_regex": True},
           "decoder": {"type": "ByteLevel"}, "model": {"type": "BPE", "vocab": vocab, "merges": []}}
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)


def tensor_folder(out):
    os.makedirs(out, exist_ok=True)
    W = {}
    c = A["ch"]
    for i, cin in ((1, 1), (2, c), (3, c)):
        W[f"audio_tower.conv2d{i}.weight"] = (c, 3, 3, cin)
        W[f"audio_tower.conv2d{i}.bias"] = (c,)
    W["audio_tower.conv_out.weight"] = (A["d"], 16 * c)
    for i in range(A["layers"]):
        p = f"audio_tower.layers.{i}"
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            W[f"{p}.{n}.weight"] = W[f"{p}.{n}.bias"] = (A["d"],)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            W[f"{p}.self_attn.{n}.weight"] = (A["d"], A["d"])
            W[f"{p}.self_attn.{n}.bias"] = (A["d"],)
        W[f"{p}.fc1.weight"], W[f"{p}.fc1.bias"] = (A["ffn"], A["d"]), (A["ffn"],)
        W[f"{p}.fc2.weight"], W[f"{p}.fc2.bias"] = (A["d"], A["ffn"]), (A["d"],)
    W["audio_tower.ln_post.weight"] = W["audio_tower.ln_post.bias"] = (A["d"],)
    W["audio_tower.proj1.weight"], W["audio_tower.proj1.bias"] = (A["d"], A["d"]), (A["d"],)
    W["audio_tower.proj2.weight"], W["audio_tower.proj2.bias"] = (T["d"], A["d"]), (T["d"],)
    W["model.embed_tokens.weight"] = (T["vocab"], T["d"])
    hd = T["hd"]
    for i in range(T["layers"]):
        p = f"model.layers.{i}"
        W[f"{p}.input_layernorm.weight"] = W[f"{p}.post_attention_layernorm.weight"] = (T["d"],)
        W[f"{p}.self_attn.q_proj.weight"] = (T["heads"] * hd, T["d"])
        W[f"{p}.self_attn.k_proj.weight"] = W[f"{p}.self_attn.v_proj.weight"] = (T["kv"] * hd, T["d"])
        W[f"{p}.self_attn.o_proj.weight"] = (T["d"], T["heads"] * hd)
        W[f"{p}.self_attn.q_norm.weight"] = W[f"{p}.self_attn.k_norm.weight"] = (hd,)
        W[f"{p}.mlp.gate_proj.weight"] = W[f"{p}.mlp.up_proj.weight"] = (T["inter"], T["d"])
        W[f"{p}.mlp.down_proj.weight"] = (T["d"], T["inter"])
    W["model.norm.weight"] = (T["d"],)
    # Written tensor by tensor, so the 1.8 GB of weights are never all in memory.
    with open(os.path.join(out, "model.safetensors"), "wb") as f:
        f.write(safetensors_header({k: ("BF16", s, int(np.prod(s)) * 2) for k, s in W.items()}))
        for k, s in W.items():
            if len(s) == 1:
                a = np.ones(s, np.float32) if "norm" in k else np.zeros(s, np.float32)
            else:
                fan_in = int(np.prod(s[1:]))
                a = rng.standard_normal(s, dtype=np.float32) / math.sqrt(fan_in)
            f.write(bf16_bits(a).tobytes())
    config = {"thinker_config": {
        "audio_config": {"d_model": A["d"], "encoder_layers": A["layers"], "encoder_attention_heads": A["heads"]},
        "text_config": {"hidden_size": T["d"], "num_hidden_layers": T["layers"], "num_attention_heads": T["heads"],
                        "num_key_value_heads": T["kv"], "head_dim": hd, "vocab_size": T["vocab"],
                        "rms_norm_eps": 1e-6, "rope_theta": 1000000}}}
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f)
    vocab = {s: i for i, s in enumerate(byte_symbols())}
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out, "merges.txt"), "w") as f:
        f.write("#version: 0.2\n")
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        added = {str(i): {"content": c, "special": True} for i, c in QWEN3_ASR_SPECIAL.items()}
        json.dump({"added_tokens_decoder": added}, f)


def main():
    out = sys.argv[1]
    what = set(sys.argv[2:]) or {"onnx", "tensor"}
    if "onnx" in what:
        onnx_folder(os.path.join(out, "onnx"))
    if "tensor" in what:
        tensor_folder(os.path.join(out, "tensor"))


if __name__ == "__main__":
    main()
