#!/usr/bin/python3
"""Tiny tokenizer.json files and ONNX encoders for the tests and benchmarks.

  encoder_fixtures.py tokenizers OUT   byte-level BPE, byte-fallback BPE, Unigram
  encoder_fixtures.py models OUT       tokenizers plus the embedder and validation models
  encoder_fixtures.py bench OUT        a 6-layer 384-wide encoder, its tokenizer and 1 MB of text

Everything is made here from fixed word lists and seeded random weights;
nothing is downloaded. Run with Debian's interpreter (numpy and onnx from apt).
"""
import base64
import collections
import json
import math
import os
import re
import struct
import sys
import unicodedata

from fixture_common import bytes_to_unicode, save_onnx

ENGLISH = [
    "hello world", "the quick brown fox jumps over the lazy dog",
    "translation memory keeps the glossary", "it's a test, isn't it? 123 apples.",
    "we'll see the subtitles tonight", "up and down the river",
]
VIETNAMESE = [
    "xin chào thế giới", "tiếng Việt có dấu", "người dịch phụ đề",
    "cảm ơn bạn rất nhiều", "chúng tôi học tiếng Việt",
]
CORPUS = ENGLISH + VIETNAMESE


def write_json(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)


def added(id_, content, special=True, lstrip=False, rstrip=False, normalized=False, single_word=False):
    return {"id": id_, "content": content, "single_word": single_word, "lstrip": lstrip,
            "rstrip": rstrip, "normalized": normalized, "special": special}


# ---------------------------------------------------------------- byte-level BPE

def train_merges(words, count):
    """Greedy BPE over symbol lists: the most frequent adjacent pair, `count` times."""
    words = collections.Counter(tuple(w) for w in words)
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        if pairs[best] < 2 and len(merges) >= count // 2:
            break
        merges.append(best)
        merged = {}
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + n
        words = merged
    return merges


QWEN_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
              r"|\s*[\r\n]+|\s+(?!\S)|\s+")
# Close enough to the split above for training: words with their leading space.
TRAIN_SPLIT = re.compile(r"'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d| ?[^\s\w]+|\s+")


def byte_level_bpe(out):
    b2u = bytes_to_unicode()
    cs = list(b2u.values())
    words = []
    for line in CORPUS * 3:
        for piece in TRAIN_SPLIT.findall(unicodedata.normalize("NFC", line)):
            words.append([b2u[b] for b in piece.encode("utf-8")])
    merges = train_merges(words, 160)
    vocab = {c: i for i, c in enumerate(cs)}
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    n = len(vocab)
    tokens = [added(n, "<|endoftext|>"), added(n + 1, "<|im_start|>"), added(n + 2, "<|im_end|>"),
              added(n + 3, "<|turn>"), added(n + 4, "<turn|>"), added(n + 5, "<think>", special=False)]
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": tokens,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }
    write_json(os.path.join(out, "bpe", "tokenizer.json"), tok)
    # The same model as the separate files some model folders ship.
    write_json(os.path.join(out, "bpe", "vocab.json"), vocab)
    with open(os.path.join(out, "bpe", "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(f"{a} {b}\n")


# ---------------------------------------------------------------- byte-fallback BPE (SentencePiece style)

def fallback_bpe(out):
    specials = ["<pad>", "<eos>", "<bos>", "<unk>"]
    vocab = {t: i for i, t in enumerate(specials)}
    for b in range(256):
        vocab[f"<0x{b:02X}>"] = len(vocab)
    # Only the English letters: Vietnamese letters fall back to bytes.
    words = []
    for line in ENGLISH * 3:
        for w in line.split(" "):
            words.append(["▁"] + list(w))
    for c in sorted({c for w in words for c in w}):
        vocab.setdefault(c, len(vocab))
    merges = train_merges(words, 120)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    n = len(vocab)
    tokens = [added(0, "<pad>"), added(1, "<eos>"), added(2, "<bos>"), added(3, "<unk>"),
              added(n, "<start_of_turn>"), added(n + 1, "<end_of_turn>"), added(n + 2, "<|turn>"),
              added(n + 3, "<turn|>")]
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": tokens,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "▁"},
        "pre_tokenizer": None,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "<bos>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }
    write_json(os.path.join(out, "fallback", "tokenizer.json"), tok)


# ---------------------------------------------------------------- Unigram (XLM-R style)

def darts_blob(mapping):
    """SentencePiece's precompiled character map: a darts-clone double array
    over the source byte strings, then the NUL-terminated replacements."""
    normalized = bytearray()
    values = {}
    for key in sorted(mapping):
        values[key.encode("utf-8")] = len(normalized)
        normalized += mapping[key].encode("utf-8") + b"\0"
    trie = {}
    for k, v in values.items():
        node = trie
        for b in k:
            node = node.setdefault(b, {})
        node[None] = v
    units = [0] * 256
    used, bases = {0}, set()
    queue = collections.deque([(trie, 0)])
    while queue:
        node, pos = queue.popleft()
        labels = sorted(b for b in node if b is not None)
        need = ([0] if None in node else []) + labels
        base = 1
        while base in bases or any((base ^ l) in used for l in need):
            base += 1
        bases.add(base)
        while len(units) <= base | 0xFF:
            units += [0] * 256
        units[pos] |= (base ^ pos) << 10
        if None in node:
            units[pos] |= 1 << 8
            units[base] = (1 << 31) | node[None]
            used.add(base)
        for l in labels:
            units[base ^ l] = l
            used.add(base ^ l)
            queue.append((node[l], base ^ l))
    blob = struct.pack("<I", len(units) * 4) + b"".join(struct.pack("<I", u) for u in units) + bytes(normalized)
    return base64.b64encode(blob).decode("ascii")


def charsmap():
    m = {"Ａ": "A", "ｂ": "b", "ﬁ": "fi", "\u00a0": " ", "…": "..."}
    # Decomposed letters to their composed form, with every decomposed prefix
    # that is itself a letter (as the full map has): e + dot below is ẹ, and
    # e + dot below + circumflex is ệ.
    for c in sorted({c for line in VIETNAMESE for c in line}):
        d = unicodedata.normalize("NFD", c)
        for k in range(2, len(d) + 1):
            m[d[:k]] = unicodedata.normalize("NFC", d[:k])
    return m


def unigram_vocab():
    counts = collections.Counter()
    chars = collections.Counter()
    for line in CORPUS * 2 + ["up down", "down up"]:
        for w in unicodedata.normalize("NFC", line).replace(",", " ,").replace("?", " ?").split():
            counts["▁" + w] += 1
            for c in "▁" + w:
                chars[c] += 1
            # A few sub-words so words outside the list still split well.
            if len(w) > 4:
                counts["▁" + w[:3]] += 1
                counts[w[3:]] += 1
    total = sum(counts.values()) + sum(chars.values())
    pieces = [("<s>", 0.0), ("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0)]
    seen = set(p for p, _ in pieces)
    for p, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        pieces.append((p, round(math.log(n / total), 4)))
        seen.add(p)
    for p, n in sorted(chars.items(), key=lambda kv: (-kv[1], kv[0])):
        if p not in seen:
            pieces.append((p, round(math.log(n / total) - 2.0, 4)))
            seen.add(p)
    for p in "0123456789.!'-":
        if p not in seen:
            pieces.append((p, -12.0))
    return pieces


def unigram(out, name="unigram"):
    pieces = unigram_vocab()
    n = len(pieces)
    tokens = [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
              added(n, "<mask>", lstrip=True)]
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": tokens,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": darts_blob(charsmap())},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": [[p, s] for p, s in pieces], "byte_fallback": False},
    }
    write_json(os.path.join(out, name, "tokenizer.json"), tok)
    return tok


def tokenizers(out):
    byte_level_bpe(out)
    fallback_bpe(out)
    return unigram(out)


# ---------------------------------------------------------------- ONNX encoders

def onnx_encoder(path, vocab, hidden, outputs, token_type_ids=True, seed=1, table=None):
    """Embedding lookup plus a masked sum mixed into every position, so the
    first token's vector depends on every kept token. `outputs` names the
    graph outputs in order: last_hidden_state [1,n,h], sentence_embedding
    [1,h] (masked mean, sign-flipped so the two can be told apart), or
    anything else (a copy of the hidden states)."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    emb = rng.standard_normal((vocab, hidden)).astype(np.float32) if table is None else table
    inits = [numpy_helper.from_array(emb, "emb"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
             numpy_helper.from_array(np.array(0.05, dtype=np.float32), "mix")]
    if "sentence_embedding" in outputs:
        inits += [numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
                  numpy_helper.from_array(-np.eye(hidden, dtype=np.float32)[::-1].copy(), "flip")]
    nodes = [helper.make_node("Gather", ["emb", "input_ids"], ["tok"]),
             helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"])]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    if token_type_ids:
        types = np.zeros((2, hidden), dtype=np.float32)
        types[1] = 1.0
        inits.append(numpy_helper.from_array(types, "types"))
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"]))
        nodes += [helper.make_node("Gather", ["types", "token_type_ids"], ["typ"]),
                  helper.make_node("Add", ["tok", "typ"], ["x"])]
    else:
        nodes.append(helper.make_node("Identity", ["tok"], ["x"]))
    nodes += [helper.make_node("Mul", ["x", "mask3"], ["xm"]),
              helper.make_node("ReduceSum", ["xm", "axis1"], ["sum"], keepdims=1),
              helper.make_node("Mul", ["sum", "mix"], ["summix"]),
              helper.make_node("Add", ["x", "summix"], ["hidden"])]
    outs = []
    for name in outputs:
        if name == "last_hidden_state":
            nodes.append(helper.make_node("Identity", ["hidden"], [name]))
            outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", "seq", hidden]))
        elif name == "sentence_embedding":
            nodes += [helper.make_node("ReduceSum", ["mask3", "axis1"], ["cnt"], keepdims=0),
                      helper.make_node("ReduceSum", ["xm", "axis1"], ["sum2"], keepdims=0),
                      helper.make_node("Max", ["cnt", "one"], ["cnt1"]),
                      helper.make_node("Div", ["sum2", "cnt1"], ["mean"]),
                      helper.make_node("MatMul", ["mean", "flip"], [name])]
            outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", hidden]))
        elif name == "flat":
            nodes.append(helper.make_node("ReduceSum", ["hidden", "axis1"], [name], keepdims=0))
            outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", hidden]))
        else:
            nodes.append(helper.make_node("Identity", ["hidden"], [name]))
            outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", "seq", hidden]))
    graph = helper.make_graph(nodes, "encoder", inputs, outs, inits)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    save_onnx(graph, path, producer="parlavo-fixtures")


def models(out):
    import numpy as np

    tok = tokenizers(out)
    pieces = [p for p, _ in tok["model"]["vocab"]]
    vocab = len(pieces) + 1  # <mask>
    tok_text = json.dumps(tok, ensure_ascii=False)

    def folder(name, with_tokenizer=True):
        d = os.path.join(out, name)
        os.makedirs(os.path.join(d, "onnx"), exist_ok=True)
        if with_tokenizer:
            with open(os.path.join(d, "tokenizer.json"), "w", encoding="utf-8") as f:
                f.write(tok_text)
        return d

    hidden = 8
    # The embedder: bge-m3's names, the first output is the hidden states.
    d = folder("embedder")
    onnx_encoder(os.path.join(d, "onnx", "model_quantized.onnx"), vocab, hidden,
                 ["last_hidden_state"], token_type_ids=False)
    d = folder("embedder_flat")
    onnx_encoder(os.path.join(d, "onnx", "model_quantized.onnx"), vocab, hidden, ["flat"], token_type_ids=False)

    # The validation encoder: "▁down" is the opposite of "▁up".
    rng = np.random.default_rng(7)
    table = rng.standard_normal((vocab, hidden)).astype(np.float32)
    table[pieces.index("▁down")] = -table[pieces.index("▁up")]
    d = folder("val_mean")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden, ["last_hidden_state"], table=table)
    d = folder("val_no_types")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden, ["last_hidden_state"],
                 token_type_ids=False, table=table)
    d = folder("val_pooled")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden, ["sentence_embedding"], table=table)
    d = folder("val_quantized")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden, ["last_hidden_state"], table=table)
    onnx_encoder(os.path.join(d, "onnx", "model_quantized.onnx"), vocab, hidden, ["sentence_embedding"], table=table)
    d = folder("val_hidden_first")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden,
                 ["token_embeddings", "last_hidden_state", "sentence_embedding"], table=table)
    d = folder("val_pooled_first")
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden,
                 ["sentence_embedding", "last_hidden_state"], table=table)
    d = folder("val_unknown_output", with_tokenizer=False)
    onnx_encoder(os.path.join(d, "onnx", "model.onnx"), vocab, hidden, ["logits"], table=table)


# ---------------------------------------------------------------- benchmark model and text

BENCH_EN = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
            "they you were her she there been one all we their has would when if so no what up out who them some "
            "subtitle translation glossary memory model speech caption voice document library project meeting "
            "morning evening weather market family school doctor computer window river mountain city country").split()
BENCH_VI = ("và của là có trong cho được một những người không với các đã này khi để đến từ tôi bạn chúng "
            "thì như nhưng cũng sẽ ra làm nói gì đây đó nhiều năm ngày thời gian việc học tiếng Việt dịch phụ đề "
            "giọng nói tài liệu thư viện dự án cuộc họp buổi sáng buổi tối thời tiết chợ gia đình trường bác sĩ "
            "máy tính cửa sổ sông núi thành phố đất nước").split()


VI_ONSETS = ["", "b", "c", "ch", "d", "đ", "g", "gi", "h", "k", "kh", "l", "m", "n", "ng", "nh", "p", "ph",
             "qu", "r", "s", "t", "th", "tr", "v", "x"]
VI_RHYMES = ["a", "ai", "am", "an", "ang", "anh", "ao", "at", "ay", "ăn", "ăng", "âm", "ân", "ây", "e", "em", "en",
             "eo", "ê", "êm", "ên", "i", "ia", "im", "in", "inh", "iêu", "o", "oa", "oai", "oan", "oi", "om", "on",
             "ong", "ô", "ôi", "ông", "ơ", "ơi", "ơn", "u", "ua", "ui", "um", "un", "ung", "uôi", "uông", "ư", "ưa",
             "ươi", "ương", "ưu", "y", "yêu"]
VI_TONES = ["", "\u0301", "\u0300", "\u0309", "\u0303", "\u0323"]
EN_SUFFIXES = ["", "", "", "s", "ed", "ing", "ly", "er", "ness"]


def bench_text(size, seed=3):
    """Mixed English and Vietnamese sentences with thousands of distinct
    words (inflected English, Vietnamese syllables with their tones)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    vowels = "aăâeêioôơuưy"

    def syllable():
        rhyme = VI_RHYMES[int(rng.integers(len(VI_RHYMES)))]
        tone = VI_TONES[int(rng.integers(len(VI_TONES)))]
        k = next(i for i, c in enumerate(rhyme) if c in vowels)
        word = VI_ONSETS[int(rng.integers(len(VI_ONSETS)))] + rhyme[:k + 1] + tone + rhyme[k + 1:]
        return unicodedata.normalize("NFC", word)

    def english():
        return BENCH_EN[int(rng.integers(len(BENCH_EN)))] + EN_SUFFIXES[int(rng.integers(len(EN_SUFFIXES)))]

    parts, n = [], 0
    while n < size:
        vi = rng.random() < 0.5
        k = int(rng.integers(5, 16))
        words = [(BENCH_VI[int(rng.integers(len(BENCH_VI)))] if rng.random() < 0.4 else syllable()) if vi
                 else english() for _ in range(k)]
        s = " ".join(words)
        s = s[0].upper() + s[1:] + str(rng.choice([".", "?", "!", ","])) + " "
        if rng.random() < 0.1:
            s += str(int(rng.integers(0, 10000))) + " "
        parts.append(s)
        n += len(s.encode("utf-8"))
    return "".join(parts).encode("utf-8")[:size].decode("utf-8", "ignore")


def bench_unigram(text, size):
    """An XLM-R-shaped Unigram vocabulary from the text: words, their
    prefixes and suffixes, and every character."""
    counts = collections.Counter()
    for w in text.split():
        counts["▁" + w] += 2
        for k in range(1, min(len(w), 6)):
            counts["▁" + w[:k]] += 1
            counts[w[k:]] += 1
    for c in text:
        counts[c] += 1
    counts["▁"] += 1
    total = sum(counts.values())
    pieces = [("<s>", 0.0), ("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0)]
    for p, n in counts.most_common(size - 5):
        pieces.append((p, round(math.log(n / total), 4)))
    return pieces


def bench(out):
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    text = bench_text(1 << 20)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "text.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    pieces = bench_unigram(text, 32000)
    vocab = len(pieces) + 1
    tok = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
                         added(vocab - 1, "<mask>", lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": darts_blob(charsmap())},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                                              "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": [[p, s] for p, s in pieces], "byte_fallback": False},
    }
    write_json(os.path.join(out, "embedder", "tokenizer.json"), tok)

    # A byte-level BPE of Qwen's shape trained on the same text.
    b2u = bytes_to_unicode()
    cs = list(b2u.values())
    words = collections.Counter()
    for piece in TRAIN_SPLIT.findall(text[:300000]):
        words["".join(b2u[b] for b in piece.encode("utf-8"))] += 1
    common = [w for w, _ in words.most_common(3000)]
    merges = train_merges([list(w) for w in common for _ in range(min(words[w], 3))], 1500)
    bvocab = {c: i for i, c in enumerate(cs)}
    for a, b in merges:
        bvocab.setdefault(a + b, len(bvocab))
    btok = {"version": "1.0", "truncation": None, "padding": None,
            "added_tokens": [added(len(bvocab), "<|endoftext|>")],
            "normalizer": {"type": "NFC"},
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                      "ignore_merges": False, "vocab": bvocab, "merges": [f"{a} {b}" for a, b in merges]}}
    write_json(os.path.join(out, "bpe", "tokenizer.json"), btok)

    # BERT-shaped encoder: 6 layers, width 384, 12 heads, feed-forward 1536.
    layers, hidden, heads, ffn = 6, 384, 12, 1536
    rng = np.random.default_rng(11)
    inits, nodes = [], []

    def w(name, *shape, scale=0.05):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    def layer_norm(x, name):
        g = const(name + ".g", np.ones(hidden, np.float32))
        b = const(name + ".b", np.zeros(hidden, np.float32))
        return node("LayerNormalization", [x, g, b], name + ".out", axis=-1, epsilon=1e-5)

    def linear(x, name, n_in, n_out):
        y = node("MatMul", [x, w(name + ".w", n_in, n_out)], name + ".mm")
        return node("Add", [y, w(name + ".b", n_out, scale=0.01)], name + ".out")

    const("shape_heads", np.array([0, 0, heads, hidden // heads], np.int64))
    const("shape_back", np.array([0, 0, hidden], np.int64))
    const("scale", np.array(1.0 / math.sqrt(hidden // heads), np.float32))
    const("neg", np.array(-10000.0, np.float32))
    const("onef", np.array(1.0, np.float32))
    const("ax12", np.array([1, 2], np.int64))
    const("half", np.array(0.5, np.float32))
    const("rsqrt2", np.array(1.0 / math.sqrt(2.0), np.float32))
    x = node("Gather", [w("word_emb", vocab, hidden, scale=0.1), "input_ids"], "emb")
    x = layer_norm(x, "emb_ln")
    m = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    m = node("Unsqueeze", [m, "ax12"], "mask4")
    m = node("Sub", ["onef", m], "maskinv")
    bias = node("Mul", [m, "neg"], "maskbias")
    for i in range(layers):
        p = f"l{i}"

        def split(t, nm):
            t = node("Reshape", [t, "shape_heads"], nm + ".r")
            return node("Transpose", [t], nm + ".t", perm=[0, 2, 1, 3])

        q = split(linear(x, p + ".q", hidden, hidden), p + ".qh")
        k = split(linear(x, p + ".k", hidden, hidden), p + ".kh")
        v = split(linear(x, p + ".v", hidden, hidden), p + ".vh")
        kt = node("Transpose", [k], p + ".kt", perm=[0, 1, 3, 2])
        s = node("MatMul", [q, kt], p + ".s")
        s = node("Mul", [s, "scale"], p + ".ss")
        s = node("Add", [s, bias], p + ".sb")
        a = node("Softmax", [s], p + ".a", axis=-1)
        c = node("MatMul", [a, v], p + ".c")
        c = node("Transpose", [c], p + ".ct", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "shape_back"], p + ".cr")
        o = linear(c, p + ".o", hidden, hidden)
        x = layer_norm(node("Add", [x, o], p + ".res1"), p + ".ln1")
        h = linear(x, p + ".f1", hidden, ffn)
        # GELU as x * 0.5 * (1 + erf(x / sqrt 2)).
        e = node("Erf", [node("Mul", [h, "rsqrt2"], p + ".hs")], p + ".erf")
        h = node("Mul", [h, node("Mul", [node("Add", [e, "onef"], p + ".e1"), "half"], p + ".e2")], p + ".gelu")
        h = linear(h, p + ".f2", ffn, hidden)
        x = layer_norm(node("Add", [x, h], p + ".res2"), p + ".ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    graph = helper.make_graph(
        nodes, "bench-encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", hidden])], inits)
    os.makedirs(os.path.join(out, "embedder", "onnx"), exist_ok=True)
    save_onnx(graph, os.path.join(out, "embedder", "onnx", "model_quantized.onnx"), producer="parlavo-bench",
              check=False)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tokenizers", "models", "bench"):
        sys.stderr.write(__doc__)
        return 2
    {"tokenizers": tokenizers, "models": models, "bench": bench}[sys.argv[1]](sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
