#!/usr/bin/python3
"""Supertonic-like model folders: the real file layout, graph names, inputs
and outputs, with weights that are either transparent (tests) or random
(benchmarks). Nothing is downloaded. Run with Debian's interpreter (numpy
and onnx from apt).

  supertonic_fixtures.py tiny DIR
      Rate 1024 Hz, 4 latent channels, 4 samples per latent frame.
      duration  = sum(ids) * style_dp[0] + sum(text_mask) * style_dp[1]
                  (ids outside -1000..999 make the graph fail, like a broken model)
      text_emb  = float(ids) * text_mask, shape [1, 1, N]
      denoised  = noisy * style_ttl[0] + current_step / total_step * style_ttl[1]
      wav_tts   = the latent frame by frame: sample 4t + c = latent[c, t]
      Index table: 128 entries, entry k = k, except "q" -3, "z" 2.5, "{" a
      string, "|" null, "}" 2^70 and "~" 5000. Every voice: style_ttl [1, 1]
      over dims [1, 2], style_dp [0, 1/64] over dims [1, 2].

  supertonic_fixtures.py bench DIR
      Random weights in the shapes of the real model: 44.1 kHz, 24 x 6 = 144
      latent channels, 512 x 6 = 3072 samples per frame, style_ttl
      [1, 50, 256], style_dp [1, 8, 16]; convolution stacks of about 43 M
      parameters in all.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper

from fixture_common import const, save_onnx

VOICES = ["F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"]


def save(graph, path):
    save_onnx(graph, path, producer="parlavo-fixtures")


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def i64(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT64, shape)


def write_common(folder, config, index, style_ttl, style_dp):
    os.makedirs(os.path.join(folder, "onnx"), exist_ok=True)
    os.makedirs(os.path.join(folder, "voice_styles"), exist_ok=True)
    with open(os.path.join(folder, "onnx", "tts.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "onnx", "unicode_indexer.json"), "w") as f:
        f.write(index)
    for v in VOICES:
        with open(os.path.join(folder, "voice_styles", v + ".json"), "w") as f:
            json.dump({"style_ttl": style_ttl(v), "style_dp": style_dp(v)}, f)


# ---- tiny, transparent graphs ----

def tiny(folder):
    config = {"ae": {"sample_rate": 1024, "base_chunk_size": 2}, "ttl": {"chunk_compress_factor": 2, "latent_dim": 2}}
    entries = [str(k) for k in range(128)]
    entries[ord("q")] = "-3"
    entries[ord("z")] = "2.5"
    entries[ord("{")] = '"x"'
    entries[ord("|")] = "null"
    entries[ord("}")] = str(2 ** 70)
    entries[ord("~")] = "5000"
    write_common(folder, config, "[" + ",".join(entries) + "]",
                 lambda v: {"dims": [1, 2], "data": [[1.0, 1.0]]},
                 lambda v: {"dims": [1, 2], "data": [[0.0, 1.0 / 64]]})
    d = os.path.join(folder, "onnx")
    N, C, T = "N", "C", "T"

    # duration predictor
    nodes = [
        helper.make_node("Cast", ["text_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["ids_f"], ["sum_ids"], keepdims=0),
        helper.make_node("ReduceSum", ["text_mask"], ["count"], keepdims=0),
        helper.make_node("Gather", ["zeros", "text_ids"], ["guard_v"], axis=0),
        helper.make_node("ReduceSum", ["guard_v"], ["guard"], keepdims=0),
        helper.make_node("Reshape", ["style_dp", "flat"], ["dp"]),
        helper.make_node("Gather", ["dp", "i0"], ["a"], axis=0),
        helper.make_node("Gather", ["dp", "i1"], ["b"], axis=0),
        helper.make_node("Mul", ["sum_ids", "a"], ["x1"]),
        helper.make_node("Mul", ["count", "b"], ["x2"]),
        helper.make_node("Add", ["x1", "x2"], ["x3"]),
        helper.make_node("Add", ["x3", "guard"], ["x4"]),
        helper.make_node("Reshape", ["x4", "one"], ["duration"]),
    ]
    g = helper.make_graph(nodes, "duration_predictor",
                          [i64("text_ids", [1, N]), f32("style_dp", ["A", "B"]), f32("text_mask", [1, 1, N])],
                          [f32("duration", [1])],
                          [const("zeros", np.zeros(1000, np.float32)), const("flat", np.array([-1], np.int64)),
                           const("i0", np.array(0, np.int64)), const("i1", np.array(1, np.int64)),
                           const("one", np.array([1], np.int64))])
    save(g, os.path.join(d, "duration_predictor.onnx"))

    # text encoder
    nodes = [
        helper.make_node("Cast", ["text_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["ids_f", "shape3"], ["ids3"]),
        helper.make_node("Mul", ["ids3", "text_mask"], ["emb"]),
        helper.make_node("ReduceSum", ["style_ttl"], ["s"], keepdims=0),
        helper.make_node("Mul", ["s", "zero"], ["s0"]),
        helper.make_node("Add", ["emb", "s0"], ["text_emb"]),
    ]
    g = helper.make_graph(nodes, "text_encoder",
                          [i64("text_ids", [1, N]), f32("style_ttl", ["A", "B"]), f32("text_mask", [1, 1, N])],
                          [f32("text_emb", [1, 1, N])],
                          [const("shape3", np.array([1, 1, -1], np.int64)), const("zero", np.array(0, np.float32))])
    save(g, os.path.join(d, "text_encoder.onnx"))

    # vector estimator
    nodes = [
        helper.make_node("Reshape", ["style_ttl", "flat"], ["ttl"]),
        helper.make_node("Gather", ["ttl", "i0"], ["a"], axis=0),
        helper.make_node("Gather", ["ttl", "i1"], ["b"], axis=0),
        helper.make_node("Mul", ["noisy_latent", "a"], ["x1"]),
        helper.make_node("Div", ["current_step", "total_step"], ["frac"]),
        helper.make_node("Mul", ["frac", "b"], ["x2"]),
        helper.make_node("Add", ["x1", "x2"], ["x3"]),
        # The other inputs take part with weight zero, so the graph needs them all.
        helper.make_node("ReduceSum", ["text_emb"], ["r1"], keepdims=0),
        helper.make_node("ReduceSum", ["latent_mask"], ["r2"], keepdims=0),
        helper.make_node("ReduceSum", ["text_mask"], ["r3"], keepdims=0),
        helper.make_node("Add", ["r1", "r2"], ["r12"]),
        helper.make_node("Add", ["r12", "r3"], ["r123"]),
        helper.make_node("Mul", ["r123", "zero"], ["z"]),
        helper.make_node("Add", ["x3", "z"], ["denoised_latent"]),
    ]
    g = helper.make_graph(nodes, "vector_estimator",
                          [f32("noisy_latent", [1, C, T]), f32("text_emb", [1, "E", N]), f32("style_ttl", ["A", "B"]),
                           f32("latent_mask", [1, 1, T]), f32("text_mask", [1, 1, N]),
                           f32("current_step", [1]), f32("total_step", [1])],
                          [f32("denoised_latent", [1, C, T])],
                          [const("flat", np.array([-1], np.int64)), const("i0", np.array(0, np.int64)),
                           const("i1", np.array(1, np.int64)), const("zero", np.array(0, np.float32))])
    save(g, os.path.join(d, "vector_estimator.onnx"))

    # vocoder
    nodes = [
        helper.make_node("Transpose", ["latent"], ["lt"], perm=[0, 2, 1]),
        helper.make_node("Reshape", ["lt", "shape2"], ["wav_tts"]),
    ]
    g = helper.make_graph(nodes, "vocoder", [f32("latent", [1, C, T])], [f32("wav_tts", [1, "S"])],
                          [const("shape2", np.array([1, -1], np.int64))])
    save(g, os.path.join(d, "vocoder.onnx"))


# ---- realistic shapes, random weights ----

class Builder:
    def __init__(self, name, seed):
        self.nodes, self.inits, self.n = [], [], 0
        self.rng = np.random.default_rng(seed)
        self.name = name

    def tmp(self):
        self.n += 1
        return "%s_%d" % (self.name, self.n)

    def weight(self, shape, scale=None):
        name = self.tmp()
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else shape[0]
        s = scale if scale is not None else 1.0 / np.sqrt(max(fan_in, 1))
        self.inits.append(const(name, (self.rng.standard_normal(shape) * s).astype(np.float32)))
        return name

    def constant(self, array):
        name = self.tmp()
        self.inits.append(const(name, np.asarray(array)))
        return name

    def op(self, kind, inputs, **attrs):
        out = self.tmp()
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k=1, group=1):
        w = self.weight([cout, cin // group, k])
        b = self.weight([cout], 0.01)
        return self.op("Conv", [x, w, b], pads=[k // 2, k // 2], group=group, kernel_shape=[k])

    def convnext(self, x, ch, hidden, k=5):
        # depthwise conv, then a pointwise expansion and projection, residual
        y = self.conv(x, ch, ch, k, group=ch)
        y = self.conv(y, ch, hidden, 1)
        y = self.op("Gelu" if False else "Relu", [y])
        y = self.conv(y, hidden, ch, 1)
        return self.op("Add", [x, y])

    def attend(self, x_bct, ctx_bct, ch, ctx_ch):
        # x [1, ch, T] attends over ctx [1, ctx_ch, M]
        xt = self.op("Transpose", [x_bct], perm=[0, 2, 1])
        ct = self.op("Transpose", [ctx_bct], perm=[0, 2, 1])
        q = self.op("MatMul", [xt, self.weight([ch, ch])])
        k = self.op("MatMul", [ct, self.weight([ctx_ch, ch])])
        v = self.op("MatMul", [ct, self.weight([ctx_ch, ch])])
        kt = self.op("Transpose", [k], perm=[0, 2, 1])
        s = self.op("Mul", [self.op("MatMul", [q, kt]), self.constant(np.float32(1.0 / np.sqrt(ch)))])
        a = self.op("Softmax", [s], axis=-1)
        o = self.op("MatMul", [self.op("MatMul", [a, v]), self.weight([ch, ch])])
        return self.op("Add", [x_bct, self.op("Transpose", [o], perm=[0, 2, 1])])


def bench(folder):
    C, CHUNK, RATE = 144, 3072, 44100
    VOCAB = 512
    config = {"ae": {"sample_rate": RATE, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}}
    # Latin, Vietnamese and other letters spread over a small vocabulary.
    index = [(k * 7) % VOCAB if k >= 32 else 0 for k in range(8192)]
    rng = np.random.default_rng(7)
    styles = {v: (rng.standard_normal((1, 50, 256)).astype(np.float32) * 0.1,
                  rng.standard_normal((1, 8, 16)).astype(np.float32) * 0.1) for v in VOICES}
    write_common(folder, config, json.dumps(index),
                 lambda v: {"dims": [1, 50, 256], "data": styles[v][0].tolist()},
                 lambda v: {"dims": [1, 8, 16], "data": styles[v][1].tolist()})
    d = os.path.join(folder, "onnx")
    N, T = "N", "T"

    # duration predictor: embedding, three conv blocks, pooled with the style
    b = Builder("dp", 1)
    emb = b.op("Gather", [b.weight([VOCAB, 64], 1.0), "text_ids"], axis=0)          # [1, N, 64]
    x = b.op("Transpose", [emb], perm=[0, 2, 1])                                    # [1, 64, N]
    x = b.op("Mul", [x, "text_mask"])
    for _ in range(3):
        x = b.convnext(x, 64, 256)
    pooled = b.op("ReduceMean", [x], axes=[2], keepdims=0)                          # [1, 64]
    st = b.op("Reshape", ["style_dp", b.constant(np.array([1, 128], np.int64))])
    h = b.op("Concat", [pooled, st], axis=1)                                        # [1, 192]
    h = b.op("Relu", [b.op("MatMul", [h, b.weight([192, 128])])])
    h = b.op("MatMul", [h, b.weight([128, 1], 0.01)])
    # about 0.08 s per character, as speech runs
    count = b.op("ReduceSum", ["text_mask"], keepdims=0)
    per = b.op("Add", [b.op("Sigmoid", [h]), b.constant(np.float32(-0.5))])
    per = b.op("Add", [b.op("Mul", [per, b.constant(np.float32(0.02))]), b.constant(np.float32(0.08))])
    dur = b.op("Mul", [per, count])
    b.nodes.append(helper.make_node("Reshape", [dur, b.constant(np.array([1], np.int64))], ["duration"]))
    g = helper.make_graph(b.nodes, "duration_predictor",
                          [i64("text_ids", [1, N]), f32("style_dp", [1, 8, 16]), f32("text_mask", [1, 1, N])],
                          [f32("duration", [1])], b.inits)
    save(g, os.path.join(d, "duration_predictor.onnx"))

    # text encoder: embedding, six conv blocks, attention to the style
    b = Builder("te", 2)
    emb = b.op("Gather", [b.weight([VOCAB, 256], 1.0), "text_ids"], axis=0)
    x = b.op("Mul", [b.op("Transpose", [emb], perm=[0, 2, 1]), "text_mask"])        # [1, 256, N]
    for _ in range(6):
        x = b.convnext(x, 256, 1024)
    style = b.op("Transpose", ["style_ttl"], perm=[0, 2, 1])                        # [1, 256, 50]
    x = b.attend(x, style, 256, 256)
    x = b.attend(x, style, 256, 256)
    b.nodes.append(helper.make_node("Mul", [x, "text_mask"], ["text_emb"]))
    g = helper.make_graph(b.nodes, "text_encoder",
                          [i64("text_ids", [1, N]), f32("style_ttl", [1, 50, 256]), f32("text_mask", [1, 1, N])],
                          [f32("text_emb", [1, 256, N])], b.inits)
    save(g, os.path.join(d, "text_encoder.onnx"))

    # vector estimator: latent in, eight conv blocks with a step embedding,
    # four attention passes over the text, latent out
    b = Builder("ve", 3)
    x = b.conv("noisy_latent", C, 512, 1)
    t = b.op("Div", ["current_step", "total_step"])                                 # [1]
    t = b.op("Reshape", [t, b.constant(np.array([1, 1], np.int64))])
    temb = b.op("Sin", [b.op("MatMul", [t, b.weight([1, 128], 3.0)])])               # [1, 128]
    temb = b.op("MatMul", [temb, b.weight([128, 512])])
    temb = b.op("Reshape", [temb, b.constant(np.array([1, 512, 1], np.int64))])
    x = b.op("Add", [x, temb])
    style = b.op("Transpose", ["style_ttl"], perm=[0, 2, 1])
    for i in range(8):
        x = b.convnext(x, 512, 2048)
        x = b.op("Mul", [x, "latent_mask"])
        if i % 2 == 1:
            x = b.attend(x, "text_emb", 512, 256)
    x = b.attend(x, style, 512, 256)
    y = b.conv(x, 512, C, 1)
    b.nodes.append(helper.make_node("Add", ["noisy_latent", b.op("Mul", [y, b.constant(np.float32(0.1))])],
                                    ["denoised_latent"]))
    # text_mask shapes nothing here but is part of the interface
    g = helper.make_graph(b.nodes, "vector_estimator",
                          [f32("noisy_latent", [1, C, T]), f32("text_emb", [1, 256, N]), f32("style_ttl", [1, 50, 256]),
                           f32("latent_mask", [1, 1, T]), f32("text_mask", [1, 1, N]),
                           f32("current_step", [1]), f32("total_step", [1])],
                          [f32("denoised_latent", [1, C, T])], b.inits)
    save(g, os.path.join(d, "vector_estimator.onnx"))

    # vocoder: ten conv blocks, then each frame to 3072 samples
    b = Builder("voc", 4)
    x = b.conv("latent", C, 512, 7)
    for _ in range(10):
        x = b.convnext(x, 512, 1536, 7)
    y = b.conv(x, 512, CHUNK, 1)                                                    # [1, 3072, T]
    y = b.op("Tanh", [y])
    y = b.op("Transpose", [y], perm=[0, 2, 1])
    b.nodes.append(helper.make_node("Reshape", [y, b.constant(np.array([1, -1], np.int64))], ["wav_tts"]))
    g = helper.make_graph(b.nodes, "vocoder", [f32("latent", [1, C, T])], [f32("wav_tts", [1, "S"])], b.inits)
    save(g, os.path.join(d, "vocoder.onnx"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tiny", "bench"):
        sys.exit(__doc__)
    {"tiny": tiny, "bench": bench}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
