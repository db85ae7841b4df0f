#!/usr/bin/python3
"""Tiny CTC aligner folders for the tests.

  ctc_aligner_fixtures.py OUT

writes two folders with the file layout and the input/output names of the
real aligner:

  OUT/plain/   onnx/model.onnx (one input, "speech"), vocab.json
  OUT/masked/  onnx/model_quantized.onnx (inputs "attention_mask" then
               "input_values"), onnx/model.onnx (not a model: the loader
               must take the quantized file), vocab.json
  OUT/noinput/ onnx/model.onnx (a constant, no inputs), vocab.json

The model cuts the audio into 320-sample frames (20 ms at 16 kHz) and
scores token v (1..V-1) by the frame's correlation with a sine of v cycles
per frame; the blank (0) has a fixed score. So a test speaks a character by
writing that sine for a few frames, and silence reads as blank. The masked
model multiplies the audio by the mask, so a mask that is not all ones, or
not of the audio's length, changes or breaks the result.

Nothing is downloaded or random. Run with Debian's interpreter (numpy and
onnx from apt).
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fixture_common import save_onnx

FRAME = 320
VOCAB = 30          # blank, a-z, apostrophe, two specials
GAIN = 40.0         # token score of a unit-amplitude matching sine
BLANK_SCORE = 10.0  # blank's score on every frame


def vocab():
    v = {"<pad>": 0}
    for i, c in enumerate("abcdefghijklmnopqrstuvwxyz'"):
        v[c] = i + 1
    v["<unk>"] = 28
    v["|"] = 29
    v["-"] = 29.5   # not an integer: ignored by the loader
    v["#"] = 2 ** 63  # not a signed 64-bit number: ignored too
    return v


def weights():
    n = np.arange(FRAME)
    w = np.zeros((VOCAB, 1, FRAME), dtype=np.float32)
    for k in range(1, VOCAB):
        w[k, 0, :] = (GAIN / (FRAME / 2)) * np.sin(2 * np.pi * k * n / FRAME)
    b = np.zeros(VOCAB, dtype=np.float32)
    b[0] = BLANK_SCORE
    return w, b


def graph(masked):
    w, b = weights()
    audio_name = "input_values" if masked else "speech"
    inputs = []
    nodes = []
    if masked:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "samples"]))
    inputs.append(helper.make_tensor_value_info(audio_name, TensorProto.FLOAT, ["batch", "samples"]))
    x = audio_name
    if masked:
        nodes.append(helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("Mul", [audio_name, "mask_f"], ["masked"]))
        x = "masked"
    nodes += [
        helper.make_node("Unsqueeze", [x, "axis1"], ["x3"]),
        helper.make_node("Conv", ["x3", "W", "B"], ["frames"], kernel_shape=[FRAME], strides=[FRAME]),
        helper.make_node("Transpose", ["frames"], ["logits"], perm=[0, 2, 1]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
        numpy_helper.from_array(w, "W"),
        numpy_helper.from_array(b, "B"),
    ]
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "frames", VOCAB])
    return helper.make_graph(nodes, "tiny_ctc_aligner", inputs, [out], inits)


def no_input_graph():
    value = numpy_helper.from_array(np.zeros((1, 1, VOCAB), dtype=np.float32), "value")
    node = helper.make_node("Constant", [], ["logits"], value=value)
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, VOCAB])
    return helper.make_graph([node], "no_input", [], [out])


def write_vocab(root):
    with open(os.path.join(root, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab(), f)


def write_folder(root, masked):
    os.makedirs(os.path.join(root, "onnx"), exist_ok=True)
    name = "model_quantized.onnx" if masked else "model.onnx"
    save_onnx(graph(masked), os.path.join(root, "onnx", name), opset=13)
    if masked:
        with open(os.path.join(root, "onnx", "model.onnx"), "wb") as f:
            f.write(b"not a model")
    write_vocab(root)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write_folder(os.path.join(out, "plain"), masked=False)
    write_folder(os.path.join(out, "masked"), masked=True)
    root = os.path.join(out, "noinput")
    os.makedirs(os.path.join(root, "onnx"), exist_ok=True)
    save_onnx(no_input_graph(), os.path.join(root, "onnx", "model.onnx"), opset=13)
    write_vocab(root)


if __name__ == "__main__":
    main()
