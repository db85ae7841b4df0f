#!/usr/bin/python3
"""Writes GGUF language models with random weights for tests and benchmarks.

The models use the llama architecture and a byte-level vocabulary: token ids
0..255 are the 256 bytes (so a text of n ASCII bytes is n tokens), followed by
the control tokens "<bos>", "<eos>", "<|im_start|>", "<|im_end|>",
"<start_of_turn>", "<end_of_turn>" and one merged token. A ChatML chat
template is stored unless --no-chat-template is given.

The output rows of the control tokens are zero, so a random model never ends a
generation by itself; tests that need an end token force it with a grammar.

Run with Debian's interpreter and the llama.cpp tree's gguf-py:

    PYTHONPATH=$PARLAVO_LLAMA_SOURCE/gguf-py /usr/bin/python3 scripts/make_tiny_gguf.py OUT.gguf
    PYTHONPATH=... /usr/bin/python3 scripts/make_tiny_gguf.py --shape bench --quant q8_0 OUT.gguf
"""

import argparse
import os
import sys

import numpy as np

from fixture_common import bytes_to_unicode

try:
    import gguf
    from gguf import GGMLQuantizationType, TokenType
except ImportError:
    sys.exit("make_tiny_gguf: gguf-py not found; set PYTHONPATH to the llama.cpp tree's gguf-py")

CONTROL_TOKENS = ["<bos>", "<eos>", "<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>"]

CHATML = (
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)

# name: (n_vocab, n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx_train)
SHAPES = {
    # small enough to write and load in well under a second
    "tiny": (263, 64, 2, 4, 2, 128, 8192),
    # the shape of a 0.5B chat model (Qwen2.5-0.5B): 24 layers, GQA 14/2
    "bench": (151936, 896, 24, 14, 2, 4864, 32768),
}

QUANTS = {
    "f32": GGMLQuantizationType.F32,
    "f16": GGMLQuantizationType.F16,
    "q8_0": GGMLQuantizationType.Q8_0,
    "q4_0": GGMLQuantizationType.Q4_0,
}


def byte_chars():
    """GPT-2's byte-to-character table in byte order: the text of each byte token."""
    table = bytes_to_unicode()
    return [table[b] for b in range(256)]


def vocabulary(n_vocab):
    chars = byte_chars()
    tokens = list(chars)
    types = [TokenType.NORMAL] * 256
    tokens += CONTROL_TOKENS
    types += [TokenType.CONTROL] * len(CONTROL_TOKENS)
    # llama.cpp needs at least one merge; this one joins bytes 0x00 0x01,
    # which no test text contains.
    merges = [chars[0] + " " + chars[1]]
    tokens.append(chars[0] + chars[1])
    types.append(TokenType.NORMAL)
    # Padding up to a realistic vocabulary size: unreachable without merges,
    # each one a space and a short word when generated.
    i = 0
    while len(tokens) < n_vocab:
        tokens.append(chars[ord(" ")] + "tok" + str(i))
        types.append(TokenType.NORMAL)
        i += 1
    assert len(tokens) == n_vocab, (len(tokens), n_vocab)
    return tokens, types, merges


def tensor(writer, name, data, qtype):
    if data.ndim == 1 or qtype == GGMLQuantizationType.F32:
        writer.add_tensor(name, data.astype(np.float32))
    elif qtype == GGMLQuantizationType.F16:
        writer.add_tensor(name, data.astype(np.float16))
    else:
        writer.add_tensor(name, gguf.quants.quantize(data.astype(np.float32), qtype), raw_dtype=qtype)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", help="the GGUF file to write")
    ap.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    ap.add_argument("--quant", choices=sorted(QUANTS), default="f32", help="type of the 2-D weights")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-chat-template", action="store_true")
    args = ap.parse_args()

    n_vocab, n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx_train = SHAPES[args.shape]
    qtype = QUANTS[args.quant]
    head_dim = n_embd // n_head
    rng = np.random.default_rng(args.seed)

    def rand(*shape, std):
        return (rng.standard_normal(shape, dtype=np.float32) * std).astype(np.float32)

    tmp = args.out + ".tmp"
    w = gguf.GGUFWriter(tmp, "llama")
    w.add_name(f"parlavo-random-{args.shape}")
    w.add_context_length(n_ctx_train)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head_kv)
    w.add_rope_dimension_count(head_dim)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_vocab_size(n_vocab)
    w.add_file_type({"f32": 0, "f16": 1, "q4_0": 2, "q8_0": 7}[args.quant])

    tokens, types, merges = vocabulary(n_vocab)
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(256)
    w.add_eos_token_id(257)
    w.add_eot_token_id(259)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    if not args.no_chat_template:
        w.add_chat_template(CHATML)

    # Embeddings of unit scale; projections scaled so activations stay O(1)
    # and the logits spread over a few units.
    embd = rand(n_vocab, n_embd, std=1.0)
    tensor(w, "token_embd.weight", embd, qtype)
    for i in range(n_layer):
        p = f"blk.{i}."
        tensor(w, p + "attn_norm.weight", np.ones(n_embd, dtype=np.float32), qtype)
        tensor(w, p + "attn_q.weight", rand(n_embd, n_embd, std=n_embd ** -0.5), qtype)
        tensor(w, p + "attn_k.weight", rand(n_head_kv * head_dim, n_embd, std=n_embd ** -0.5), qtype)
        tensor(w, p + "attn_v.weight", rand(n_head_kv * head_dim, n_embd, std=n_embd ** -0.5), qtype)
        tensor(w, p + "attn_output.weight", rand(n_embd, n_embd, std=0.5 * n_embd ** -0.5), qtype)
        tensor(w, p + "ffn_norm.weight", np.ones(n_embd, dtype=np.float32), qtype)
        tensor(w, p + "ffn_gate.weight", rand(n_ff, n_embd, std=n_embd ** -0.5), qtype)
        tensor(w, p + "ffn_up.weight", rand(n_ff, n_embd, std=n_embd ** -0.5), qtype)
        tensor(w, p + "ffn_down.weight", rand(n_embd, n_ff, std=0.5 * n_ff ** -0.5), qtype)
    tensor(w, "output_norm.weight", np.ones(n_embd, dtype=np.float32), qtype)
    out = rand(n_vocab, n_embd, std=2.0 * n_embd ** -0.5)
    out[256:256 + len(CONTROL_TOKENS)] = 0.0
    tensor(w, "output.weight", out, qtype)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
