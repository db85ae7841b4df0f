#!/usr/bin/python3
"""Tiny Qwen3-ASR ONNX folders for the recogniser tests.

Usage: qwen3_asr_onnx_fixtures.py OUT_DIR

Each variant folder holds onnx_models/ (front end, encoder, prompt and step
decoders; the front end and encoder with external .data files) and a
byte-level tokenizer.json. embed_tokens.bin is written by the tests, since
its rows are the script the decoders follow.

The decoders "speak" through the embedding table: the next id is
    row[0] + row[1] * position + row[2] * past_length
        + row[3] * (row[6:16] . K[sel][0:10])
of the last input row (position and past length from the inputs), so a
test writes the rows of the ids it wants and the decoder follows them.
K holds columns 16..31 of every row seen (the caches), and
sel = row[4] + the rows of K whose column 10 (row column 26) is 1, so
reader rows that carry that mark walk through the prompt one row a step.

The audio rows carry their history in columns 16..24: 1, the chunk and
row index the front end gave them, the real (non-zero) frames of their
window and its loudest frame in band BAND, then, where the encoder takes
a mask, that mask row's count of zeros, first and last zero and count of
-inf.

Variants (input / output names):
  exact       front end "mel", encoder "hidden_states" + "attention_mask",
              decoders inputs_embeds, position_ids, past_keys, past_values /
              logits, present_keys, present_values
  substring   front end "input_features", encoder "x" (no mask, rank-2
              output), decoders inputs_embeds, position_ids,
              past_key_values_key, past_key_values_value / logits,
              present_key_values_key, present_key_values_value
  positional  front end "a", encoder "h", decoders in0..in3 / out0..out2
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper

from fixture_common import QWEN3_ASR_SPECIAL, byte_symbols, const, save_onnx

VOCAB = 151936
HIDDEN = 1024
BAND = 5      # the band whose loudest frame the front end reports
FIELDS = 16   # first column of the audio fields in an encoder row
CACHE = 16    # columns FIELDS.. that the decoders keep in their caches


def front_end(path, in_name):
    # features[c, u] = (c, u, real frames of window u, loudest frame of BAND
    # in window u): the rows tell where they came from and what they saw.
    ones = np.ones((1, 1, 128, 8), np.float32) / 128  # over 1 kB: goes to the .data file
    pool = dict(kernel_shape=[1, 8], strides=[1, 8], pads=[0, 0, 0, 7])
    nodes = [
        # A real frame has all 128 bands non-zero, the padding none.
        helper.make_node("Equal", [in_name, "zero_f"], ["is0"]),
        helper.make_node("Not", ["is0"], ["nz_b"]),
        helper.make_node("Cast", ["nz_b"], ["nz"], to=TensorProto.FLOAT),
        helper.make_node("Conv", ["nz", "ones", "b"], ["count"], strides=[1, 8], pads=[0, 0, 0, 7]),
        # MaxPool's indices are flat over [k, 1, 1, T]: mod T is the frame.
        helper.make_node("Slice", [in_name, "band", "band1", "ax2"], ["one_band"]),
        helper.make_node("MaxPool", ["one_band"], ["peak_v", "peak_i"], **pool),
        helper.make_node("Shape", [in_name], ["shape"]),
        helper.make_node("Gather", ["shape", "three"], ["T"], axis=0),
        helper.make_node("Mod", ["peak_i", "T"], ["peak_t"]),
        helper.make_node("Cast", ["peak_t"], ["peak"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["count", "zero_f"], ["z"]),
        helper.make_node("Add", ["z", "one_f"], ["ones_ku"]),
        helper.make_node("CumSum", ["ones_ku", "axis0"], ["c1"]),
        helper.make_node("Sub", ["c1", "one_f"], ["chunk"]),
        helper.make_node("CumSum", ["ones_ku", "axis3"], ["u1"]),
        helper.make_node("Sub", ["u1", "one_f"], ["row"]),
        helper.make_node("Concat", ["chunk", "row", "count", "peak"], ["cat"], axis=1),
        helper.make_node("Squeeze", ["cat", "ax2"], ["s"]),
        helper.make_node("Transpose", ["s"], ["features"], perm=[0, 2, 1]),
    ]
    g = helper.make_graph(
        nodes, "front_end",
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, ["k", 1, 128, "T"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["k", "U", 4])],
        [const("ones", ones), const("b", np.zeros(1, np.float32)), const("ax2", np.array([2], np.int64)),
         const("zero_f", np.array(0.0, np.float32)), const("one_f", np.array(1.0, np.float32)),
         const("band", np.array([BAND], np.int64)), const("band1", np.array([BAND + 1], np.int64)),
         const("three", np.array(3, np.int64)), const("axis0", np.array(0, np.int64)),
         const("axis3", np.array(3, np.int64))])
    save_onnx(g, path, external=os.path.basename(path) + ".data")


def encoder(path, hidden_name, mask_name, rank3):
    # Row i out = zeros, then at FIELDS: 1, the front end's four values and,
    # with a mask, row i of the mask as (zeros, first zero, last zero, -inf count).
    nodes = [
        helper.make_node("Slice", [hidden_name, "z1", "one1", "ax1"], ["h0"]),
        helper.make_node("Mul", ["h0", "zero_f"], ["h00"]),
        helper.make_node("Add", ["h00", "one_f"], ["flag"]),
    ]
    inputs = [helper.make_tensor_value_info(hidden_name, TensorProto.FLOAT, ["N", 4])]
    parts = ["flag", hidden_name]
    if mask_name:
        nodes += [
            helper.make_node("Equal", [mask_name, "zero_f"], ["is0"]),
            helper.make_node("Cast", ["is0"], ["z"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["z", "ax3"], ["zeros"], keepdims=0),
            helper.make_node("ArgMax", ["z"], ["first_i"], axis=3, keepdims=0),
            helper.make_node("ArgMax", ["z"], ["last_i"], axis=3, keepdims=0, select_last_index=1),
            helper.make_node("Cast", ["first_i"], ["first"], to=TensorProto.FLOAT),
            helper.make_node("Cast", ["last_i"], ["last"], to=TensorProto.FLOAT),
            helper.make_node("IsInf", [mask_name], ["isninf"], detect_positive=0),
            helper.make_node("Cast", ["isninf"], ["ninf_f"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["ninf_f", "ax3"], ["ninf"], keepdims=0),
        ]
        for n in ["zeros", "first", "last", "ninf"]:
            nodes.append(helper.make_node("Reshape", [n, "col"], [n + "_c"]))
            parts.append(n + "_c")
        inputs.append(helper.make_tensor_value_info(mask_name, TensorProto.FLOAT, [1, 1, "N", "N"]))
    width = 1 + 4 + (4 if mask_name else 0)
    nodes += [
        helper.make_node("Concat", parts, ["fields"], axis=1),
        helper.make_node("Pad", ["fields", "pads"], ["p"]),
        helper.make_node("Add", ["p", "bias"], ["q"]),
    ]
    if rank3:
        nodes.append(helper.make_node("Unsqueeze", ["q", "ax0"], ["audio"]))
        out_shape = [1, "N", HIDDEN]
    else:
        nodes.append(helper.make_node("Identity", ["q"], ["audio"]))
        out_shape = ["N", HIDDEN]
    g = helper.make_graph(
        nodes, "encoder", inputs, [helper.make_tensor_value_info("audio", TensorProto.FLOAT, out_shape)],
        [const("pads", np.array([0, FIELDS, 0, HIDDEN - FIELDS - width], np.int64)),
         const("bias", np.zeros(HIDDEN, np.float32)),  # over 1 kB: goes to the .data file
         const("z1", np.array([0], np.int64)), const("one1", np.array([1], np.int64)),
         const("ax1", np.array([1], np.int64)),
         const("zero_f", np.array(0.0, np.float32)), const("one_f", np.array(1.0, np.float32))]
        + ([const("ax3", np.array([3], np.int64)), const("col", np.array([-1, 1], np.int64))] if mask_name else [])
        + ([const("ax0", np.array([0], np.int64))] if rank3 else []))
    save_onnx(g, path, external=os.path.basename(path) + ".data")


def decoder(path, names, with_past):
    emb, pos = names["in"][0], names["in"][1]
    logits, pk_out, pv_out = names["out"]
    nodes = [
        # The last input row's first four values and the coefficients
        # (1, position, past length, 0).
        helper.make_node("Slice", [emb, "m1", "big", "ax1"], ["last"]),
        helper.make_node("Slice", ["last", "z", "four", "ax2"], ["c"]),
        helper.make_node("Slice", [pos, "m1", "big", "ax1"], ["plast"]),
        helper.make_node("Cast", ["plast"], ["pf2"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["pf2", "one_shape"], ["pf"]),
        # The caches keep columns FIELDS.. of every row seen.
        helper.make_node("Slice", [emb, "f0", "f1", "ax2"], ["rs"]),
        helper.make_node("Unsqueeze", ["rs", "ax1"], ["new_k"]),
        helper.make_node("Mul", ["new_k", "two"], ["new_v"]),
    ]
    inits = [
        const("m1", np.array([-1], np.int64)), const("big", np.array([2**62], np.int64)),
        const("ax1", np.array([1], np.int64)), const("ax2", np.array([2], np.int64)),
        const("z", np.array([0], np.int64)), const("four", np.array([4], np.int64)),
        const("one_shape", np.array([1], np.int64)), const("two", np.array(2.0, np.float32)),
        const("one_f", np.array([1.0], np.float32)),
        const("zero_f", np.array([0.0], np.float32)), const("half", np.array(0.5, np.float32)),
        const("depth", np.array(VOCAB, np.int64)), const("onehot_values", np.array([0.0, 1.0], np.float32)),
        const("f0", np.array([FIELDS], np.int64)), const("f1", np.array([FIELDS + CACHE], np.int64)),
        const("c3", np.array([3], np.int64)), const("c4", np.array([4], np.int64)),
        const("c5", np.array([5], np.int64)), const("c6", np.array([6], np.int64)),
        const("c10", np.array([10], np.int64)), const("c11", np.array([11], np.int64)),
        const("c16", np.array([16], np.int64)), const("ax3", np.array([3], np.int64)),
        const("two_i", np.array(2, np.int64)),
    ]
    inputs = [helper.make_tensor_value_info(emb, TensorProto.FLOAT, [1, "L", HIDDEN]),
              helper.make_tensor_value_info(pos, TensorProto.INT64, [1, "L"])]
    if with_past:
        pk, pv = names["in"][2], names["in"][3]
        inputs += [helper.make_tensor_value_info(pk, TensorProto.FLOAT, [1, 1, "S", CACHE]),
                   helper.make_tensor_value_info(pv, TensorProto.FLOAT, [1, 1, "S", CACHE])]
        nodes += [
            helper.make_node("Shape", [pk], ["pks"]),
            helper.make_node("Gather", ["pks", "two_i"], ["plen_i"], axis=0),
            helper.make_node("Cast", ["plen_i"], ["plen0"], to=TensorProto.FLOAT),
            helper.make_node("Reshape", ["plen0", "one_shape"], ["plen"]),
            helper.make_node("Concat", [pk, "new_k"], [pk_out], axis=2),
            helper.make_node("Concat", [pv, "new_v"], [pv_out], axis=2),
        ]
    else:
        nodes += [
            helper.make_node("Identity", ["zero_f"], ["plen"]),
            helper.make_node("Identity", ["new_k"], [pk_out]),
            helper.make_node("Identity", ["new_v"], [pv_out]),
        ]
    nodes += [
        # The reader term row[3] * (row[6:16] . fields of cached row sel), with
        # sel = row[4] + the cached rows whose marker (column FIELDS + 10) is
        # set: each reader step moves on by one row.
        helper.make_node("Slice", [pk_out, "c10", "c11", "ax3"], ["marks"]),
        helper.make_node("ReduceSum", ["marks"], ["nmarks"], keepdims=0),
        helper.make_node("Slice", ["last", "c4", "c5", "ax2"], ["selb"]),
        helper.make_node("Reshape", ["selb", "one_shape"], ["selb1"]),
        helper.make_node("Add", ["selb1", "nmarks"], ["sel_f"]),
        helper.make_node("Add", ["sel_f", "half"], ["sel_h"]),
        helper.make_node("Floor", ["sel_h"], ["sel_fl"]),
        helper.make_node("Shape", [pk_out], ["pko"]),
        helper.make_node("Gather", ["pko", "two_i"], ["rows_i"], axis=0),
        helper.make_node("Cast", ["rows_i"], ["rows_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["rows_f", "one_f"], ["top_f"]),
        helper.make_node("Min", ["sel_fl", "top_f"], ["sel_c"]),
        helper.make_node("Max", ["sel_c", "zero_f"], ["sel_c2"]),
        helper.make_node("Cast", ["sel_c2"], ["sel"], to=TensorProto.INT64),
        helper.make_node("Gather", [pk_out, "sel"], ["picked"], axis=2),
        helper.make_node("Slice", ["picked", "z", "c10", "ax3"], ["pfields"]),
        helper.make_node("Reshape", ["pfields", "ten"], ["pf10"]),
        helper.make_node("Slice", ["last", "c6", "c16", "ax2"], ["w"]),
        helper.make_node("Reshape", ["w", "ten"], ["w10"]),
        helper.make_node("Mul", ["pf10", "w10"], ["pw"]),
        helper.make_node("ReduceSum", ["pw"], ["read"], keepdims=1),
        helper.make_node("Slice", ["last", "c3", "c4", "ax2"], ["ra"]),
        helper.make_node("Reshape", ["ra", "one_shape"], ["ra1"]),
        helper.make_node("Mul", ["ra1", "read"], ["reader"]),
        helper.make_node("Concat", ["one_f", "pf", "plen", "zero_f"], ["coef"], axis=0),
        helper.make_node("MatMul", ["c", "coef"], ["idx_b"]),
        helper.make_node("Add", ["idx_b", "reader"], ["idx_f"]),
        helper.make_node("Add", ["idx_f", "half"], ["idx_h"]),
        helper.make_node("Floor", ["idx_h"], ["idx_fl"]),
        helper.make_node("Cast", ["idx_fl"], ["idx"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["idx", "depth", "onehot_values"], [logits], axis=-1),
    ]
    inits.append(const("ten", np.array([10], np.int64)))
    outputs = [helper.make_tensor_value_info(logits, TensorProto.FLOAT, [1, 1, VOCAB]),
               helper.make_tensor_value_info(pk_out, TensorProto.FLOAT, [1, 1, "S2", CACHE]),
               helper.make_tensor_value_info(pv_out, TensorProto.FLOAT, [1, 1, "S2", CACHE])]
    save_onnx(helper.make_graph(nodes, "decoder", inputs, outputs, inits), path)


# Words the scripted transcripts use, after the 256 byte symbols.
WORDS = ["language", "ĠEnglish", "ĠVietnamese", "Hello", "Ġworld", "ĠNone", "Ġ"]


def tokenizer_json():
    vocab = {s: i for i, s in enumerate(byte_symbols())}
    for w in WORDS:
        if w not in vocab:
            vocab[w] = len(vocab)
    return {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, c in QWEN3_ASR_SPECIAL.items()],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True},
        "model": {"type": "BPE", "vocab": vocab, "merges": []},
    }


VARIANTS = {
    "exact": dict(conv="mel", hidden="hidden_states", mask="attention_mask", rank3=True,
                  init={"in": ["inputs_embeds", "position_ids"], "out": ["logits", "present_keys", "present_values"]},
                  step={"in": ["inputs_embeds", "position_ids", "past_keys", "past_values"],
                        "out": ["logits", "present_keys", "present_values"]}),
    "substring": dict(conv="input_features", hidden="x", mask=None, rank3=False,
                      init={"in": ["inputs_embeds", "position_ids"],
                            "out": ["logits", "present_key_values_key", "present_key_values_value"]},
                      step={"in": ["inputs_embeds", "position_ids", "past_key_values_key", "past_key_values_value"],
                            "out": ["logits", "present_key_values_key", "present_key_values_value"]}),
    "positional": dict(conv="a", hidden="h", mask=None, rank3=True,
                       init={"in": ["in0", "in1"], "out": ["out0", "out1", "out2"]},
                       step={"in": ["in0", "in1", "in2", "in3"], "out": ["out0", "out1", "out2"]}),
}


def main():
    out = sys.argv[1]
    tok = tokenizer_json()
    for name, v in VARIANTS.items():
        d = os.path.join(out, name, "onnx_models")
        os.makedirs(d, exist_ok=True)
        front_end(os.path.join(d, "encoder_conv.onnx"), v["conv"])
        encoder(os.path.join(d, "encoder_transformer.onnx"), v["hidden"], v["mask"], v["rank3"])
        decoder(os.path.join(d, "decoder_init.int8.onnx"), v["init"], False)
        decoder(os.path.join(d, "decoder_step.int8.onnx"), v["step"], True)
        with open(os.path.join(out, name, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tok, f, ensure_ascii=False)
    with open(os.path.join(out, "words.json"), "w", encoding="utf-8") as f:
        json.dump({w: tok["model"]["vocab"][w] for w in WORDS}, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
