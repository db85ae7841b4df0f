#!/usr/bin/python3
"""Tiny Qwen3-ASR ONNX folders for the recogniser tests.

Usage: qwen3_asr_onnx_fixtures.py OUT_DIR

Each variant folder holds onnx_models/ (front end, encoder, prompt and step
decoders; the front end and encoder with external .data files) and a
byte-level tokenizer.json. embed_tokens.bin is written by the tests, since
its rows are the script the decoders follow.

The decoders "speak" through the embedding table: the next id is
    row[0] + row[1] * position + row[2] * past_length
of the last input row (position and past length from the inputs), so a
test writes the rows of the ids it wants and the decoder follows them.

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


def front_end(path, in_name):
    rng = np.random.default_rng(7)
    w = rng.standard_normal((4, 1, 128, 8)).astype(np.float32) * 0.01
    b = np.zeros(4, np.float32)  # small: stays inline
    nodes = [
        helper.make_node("Conv", [in_name, "w", "b"], ["c"], strides=[1, 8], pads=[0, 0, 0, 7]),
        helper.make_node("Squeeze", ["c", "ax2"], ["s"]),
        helper.make_node("Transpose", ["s"], ["features"], perm=[0, 2, 1]),
    ]
    g = helper.make_graph(
        nodes, "front_end",
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, ["k", 1, 128, "T"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["k", "U", 4])],
        [const("w", w), const("b", b), const("ax2", np.array([2], np.int64))])
    save_onnx(g, path, external=os.path.basename(path) + ".data")


def encoder(path, hidden_name, mask_name, rank3):
    nodes = [
        helper.make_node("Pad", [hidden_name, "pads"], ["p"]),
        helper.make_node("Add", ["p", "bias"], ["q"]),
    ]
    inputs = [helper.make_tensor_value_info(hidden_name, TensorProto.FLOAT, ["N", 4])]
    last = "q"
    if mask_name:
        # The window mask holds zeros on its diagonal: its maximum is 0.
        nodes.append(helper.make_node("ReduceMax", [mask_name], ["mmax"], keepdims=0))
        nodes.append(helper.make_node("Add", ["q", "mmax"], ["qm"]))
        inputs.append(helper.make_tensor_value_info(mask_name, TensorProto.FLOAT, [1, 1, "N", "N"]))
        last = "qm"
    if rank3:
        nodes.append(helper.make_node("Unsqueeze", [last, "ax0"], ["audio"]))
        out_shape = [1, "N", HIDDEN]
    else:
        nodes.append(helper.make_node("Identity", [last], ["audio"]))
        out_shape = ["N", HIDDEN]
    g = helper.make_graph(
        nodes, "encoder", inputs, [helper.make_tensor_value_info("audio", TensorProto.FLOAT, out_shape)],
        [const("pads", np.array([0, 0, 0, HIDDEN - 4], np.int64)), const("bias", np.zeros(HIDDEN, np.float32))]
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
        helper.make_node("ReduceSum", [emb, "ax2"], ["rs"], keepdims=1),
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
    ]
    inputs = [helper.make_tensor_value_info(emb, TensorProto.FLOAT, [1, "L", HIDDEN]),
              helper.make_tensor_value_info(pos, TensorProto.INT64, [1, "L"])]
    if with_past:
        inits.append(const("two_i", np.array(2, np.int64)))
        pk, pv = names["in"][2], names["in"][3]
        inputs += [helper.make_tensor_value_info(pk, TensorProto.FLOAT, [1, 1, "S", 1]),
                   helper.make_tensor_value_info(pv, TensorProto.FLOAT, [1, 1, "S", 1])]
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
        helper.make_node("Concat", ["one_f", "pf", "plen", "zero_f"], ["coef"], axis=0),
        helper.make_node("MatMul", ["c", "coef"], ["idx_f"]),
        helper.make_node("Add", ["idx_f", "half"], ["idx_h"]),
        helper.make_node("Floor", ["idx_h"], ["idx_fl"]),
        helper.make_node("Cast", ["idx_fl"], ["idx"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["idx", "depth", "onehot_values"], [logits], axis=-1),
    ]
    outputs = [helper.make_tensor_value_info(logits, TensorProto.FLOAT, [1, 1, VOCAB]),
               helper.make_tensor_value_info(pk_out, TensorProto.FLOAT, [1, 1, "S2", 1]),
               helper.make_tensor_value_info(pv_out, TensorProto.FLOAT, [1, 1, "S2", 1])]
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
