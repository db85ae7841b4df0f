#!/usr/bin/python3
"""A tiny Qwen3-ASR folder for the tensor-layer recogniser, and the ids a
float64 numpy forward pass of the same model generates for one second of
noise.

Usage: qwen3_asr_mlx_fixtures.py OUT_DIR

OUT_DIR/model/: config.json (under "thinker_config"), vocab.json,
merges.txt, tokenizer_config.json (added tokens with gaps between their
ids), model.safetensors (BF16).
OUT_DIR/samples.f32, samples_long.f32: 1 s and 8.5 s of noise (float32).
OUT_DIR/expected.json: for each case (language, prefix) the output list the
decoder hands to the parse (transcript marker and prefix included).

The weights are random; the seed is the first one for which every greedy
choice of every case wins by a clear margin, so F32 arithmetic picks the
same ids as float64.
"""
import importlib.util
import json
import math
import os
import sys

import numpy as np

from fixture_common import QWEN3_ASR_SPECIAL, bf16_bits, bf16_value, byte_symbols, write_safetensors

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("logmel", os.path.join(HERE, "asr_logmel_golden.py"))
logmel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(logmel)

VOCAB = 151936
AUDIO = dict(d_model=16, layers=2, heads=2, ffn=32, channels=4)
TEXT = dict(hidden=16, layers=2, heads=2, kv_heads=1, head_dim=8, inter=32)
RMS_EPS = 1e-6
ROPE_THETA = 1000000.0
MAX_IDS = 440
OUT_SCALE = 4.0
PREFIX = [300, 301, 302, 303, 304, 305, 306, 307, 308, 309]
# name: (language, prefix, samples file). The long input is 8.5 s: nine chunks,
# the last one partial (50 frames, 7 tokens), in two encoder windows.
CASES = {"auto": (None, [], "samples.f32"), "auto_prefix": ("auto", PREFIX, "samples.f32"),
         "english_prefix": ("English", PREFIX, "samples.f32"), "long_english": ("English", [], "samples_long.f32")}
erf = np.frompyfunc(math.erf, 1, 1)


def make_weights(rng):
    a, t = AUDIO, TEXT
    W = {}

    def mat(name, out, inp, scale=None, bias=True):
        s = scale if scale is not None else 1.0 / math.sqrt(inp)
        W[name + ".weight"] = rng.standard_normal((out, inp)) * s
        if bias:
            W[name + ".bias"] = rng.standard_normal(out) * 0.1

    def norm(name, n, bias=True):
        W[name + ".weight"] = 1.0 + 0.1 * rng.standard_normal(n)
        if bias:
            W[name + ".bias"] = 0.1 * rng.standard_normal(n)

    c = a["channels"]
    for i, cin in ((1, 1), (2, c), (3, c)):
        W[f"audio_tower.conv2d{i}.weight"] = rng.standard_normal((c, 3, 3, cin)) / math.sqrt(9 * cin)
    W["audio_tower.conv2d2.bias"] = 0.1 * rng.standard_normal(c)  # conv2d1 and conv2d3 have none
    mat("audio_tower.conv_out", a["d_model"], 16 * c, bias=False)
    for i in range(a["layers"]):
        p = f"audio_tower.layers.{i}"
        norm(p + ".self_attn_layer_norm", a["d_model"])
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            mat(f"{p}.self_attn.{n}", a["d_model"], a["d_model"])
        norm(p + ".final_layer_norm", a["d_model"])
        mat(p + ".fc1", a["ffn"], a["d_model"])
        mat(p + ".fc2", a["d_model"], a["ffn"])
    norm("audio_tower.ln_post", a["d_model"])
    mat("audio_tower.proj1", a["d_model"], a["d_model"])
    mat("audio_tower.proj2", t["hidden"], a["d_model"])
    W["model.embed_tokens.weight"] = rng.standard_normal((VOCAB, t["hidden"]))
    hd = t["head_dim"]
    for i in range(t["layers"]):
        p = f"model.layers.{i}"
        norm(p + ".input_layernorm", t["hidden"], bias=False)
        mat(p + ".self_attn.q_proj", t["heads"] * hd, t["hidden"], bias=False)
        mat(p + ".self_attn.k_proj", t["kv_heads"] * hd, t["hidden"], bias=False)
        mat(p + ".self_attn.v_proj", t["kv_heads"] * hd, t["hidden"], bias=False)
        # Strong layer outputs against the tied embedding, so a token does
        # not simply predict itself.
        mat(p + ".self_attn.o_proj", t["hidden"], t["heads"] * hd, scale=OUT_SCALE / math.sqrt(t["heads"] * hd), bias=False)
        norm(p + ".self_attn.q_norm", hd, bias=False)
        norm(p + ".self_attn.k_norm", hd, bias=False)
        norm(p + ".post_attention_layernorm", t["hidden"], bias=False)
        mat(p + ".mlp.gate_proj", t["inter"], t["hidden"], bias=False)
        mat(p + ".mlp.up_proj", t["inter"], t["hidden"], bias=False)
        mat(p + ".mlp.down_proj", t["hidden"], t["inter"], scale=OUT_SCALE / math.sqrt(t["inter"]), bias=False)
    norm("model.norm", t["hidden"], bias=False)
    bits, vals = {}, {}
    for k, v in W.items():
        bits[k] = bf16_bits(v)
        vals[k] = bf16_value(bits[k])
    return bits, vals


# ---- float64 forward pass ----

def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)).astype(np.float64))


def conv2d(x, w, b):
    """x [n, cin, H, W]; w [out, kh, kw, in]; stride 2, padding 1."""
    n, cin, H, Wd = x.shape
    out, kh, kw, _ = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    Ho, Wo = (H + 2 - kh) // 2 + 1, (Wd + 2 - kw) // 2 + 1
    y = np.zeros((n, out, Ho, Wo))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, :, i:i + 2 * Ho:2, j:j + 2 * Wo:2]  # [n, cin, Ho, Wo]
            y += np.einsum("nchw,oc->nohw", patch, w[:, i, j, :])
    if b is not None:
        y += b[None, :, None, None]
    return y


def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def rms_norm(x, w, eps=RMS_EPS):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def sinusoids(channels):
    half = channels // 2
    inc = -math.log(10000.0) / (half - 1)
    out = np.zeros((13, channels))
    for p in range(13):
        for j in range(half):
            ang = p * math.exp(inc * j)
            out[p, j], out[p, half + j] = math.sin(ang), math.cos(ang)
    return out.astype(np.float32).astype(np.float64)


def window_mask(counts):
    total = sum(counts)
    m = np.full((total, total), -np.inf)
    g = 0
    for i in range(0, len(counts), 8):
        n = sum(counts[i:i + 8])
        m[g:g + n, g:g + n] = 0.0
        g += n
    return m


def encode_audio(W, mel, frames):
    a = AUDIO
    n = max(1, -(-frames // 100))
    x = np.zeros((n, 1, 128, 100))
    counts = []
    for c in range(n):
        f = min(100, max(1, frames - 100 * c))
        x[c, 0, :, :f] = mel[:, 100 * c:100 * c + f]
        counts.append(-(-f // 8))
    for i in (1, 2, 3):
        x = gelu(conv2d(x, W[f"audio_tower.conv2d{i}.weight"], W.get(f"audio_tower.conv2d{i}.bias")))
    nn, C, Hb, Wf = x.shape  # [n, C, 16 bands, 13 frames]
    x = x.transpose(0, 3, 1, 2).reshape(nn, Wf, C * Hb)
    x = x @ W["audio_tower.conv_out.weight"].T
    x = x + sinusoids(a["d_model"])[None]
    total = sum(counts)
    x = x.reshape(nn * Wf, a["d_model"])[:total]
    mask = window_mask(counts)
    hd = a["d_model"] // a["heads"]
    lin = lambda name, v: v @ W[name + ".weight"].T + W[name + ".bias"]
    for i in range(a["layers"]):
        p = f"audio_tower.layers.{i}"
        h = layer_norm(x, W[p + ".self_attn_layer_norm.weight"], W[p + ".self_attn_layer_norm.bias"])
        q, k, v = (lin(f"{p}.self_attn.{n}", h).reshape(total, a["heads"], hd).transpose(1, 0, 2)
                   for n in ("q_proj", "k_proj", "v_proj"))
        att = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd) + mask) @ v
        x = x + lin(p + ".self_attn.out_proj", att.transpose(1, 0, 2).reshape(total, a["d_model"]))
        h = layer_norm(x, W[p + ".final_layer_norm.weight"], W[p + ".final_layer_norm.bias"])
        x = x + lin(p + ".fc2", gelu(lin(p + ".fc1", h)))
    x = layer_norm(x, W["audio_tower.ln_post.weight"], W["audio_tower.ln_post.bias"])
    return lin("audio_tower.proj2", gelu(lin("audio_tower.proj1", x)))


def rope(x, pos):
    """x [heads, L, d]; rotate-half over all of d."""
    d = x.shape[-1]
    half = d // 2
    inv = ROPE_THETA ** (-2.0 * np.arange(half) / d)
    ang = np.asarray(pos, np.float64)[:, None] * inv[None, :]
    cos, sin = np.cos(ang), np.sin(ang)
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


class Decoder:
    def __init__(self, W):
        self.W = W
        self.cache = [([], []) for _ in range(TEXT["layers"])]

    def forward(self, x, offset):
        """x [L, hidden] → (best id, gap between the two best logits, logit spread)."""
        W, t = self.W, TEXT
        L, hd, H, Hk = x.shape[0], t["head_dim"], t["heads"], t["kv_heads"]
        pos = np.arange(offset, offset + L)
        for i in range(t["layers"]):
            p = f"model.layers.{i}"
            h = rms_norm(x, W[p + ".input_layernorm.weight"])
            q = (h @ W[p + ".self_attn.q_proj.weight"].T).reshape(L, H, hd).transpose(1, 0, 2)
            k = (h @ W[p + ".self_attn.k_proj.weight"].T).reshape(L, Hk, hd).transpose(1, 0, 2)
            v = (h @ W[p + ".self_attn.v_proj.weight"].T).reshape(L, Hk, hd).transpose(1, 0, 2)
            q = rope(rms_norm(q, W[p + ".self_attn.q_norm.weight"]), pos)
            k = rope(rms_norm(k, W[p + ".self_attn.k_norm.weight"]), pos)
            ks, vs = self.cache[i]
            ks.append(k)
            vs.append(v)
            K, V = np.concatenate(ks, 1), np.concatenate(vs, 1)
            T = K.shape[1]
            mask = np.where(np.arange(T)[None, :] <= (offset + np.arange(L))[:, None], 0.0, -np.inf)
            rep = H // Hk
            out = np.zeros((H, L, hd))
            for hh in range(H):
                s = q[hh] @ K[hh // rep].T / math.sqrt(hd) + mask
                out[hh] = softmax(s) @ V[hh // rep]
            x = x + out.transpose(1, 0, 2).reshape(L, H * hd) @ W[p + ".self_attn.o_proj.weight"].T
            h = rms_norm(x, W[p + ".post_attention_layernorm.weight"])
            g = h @ W[p + ".mlp.gate_proj.weight"].T
            u = h @ W[p + ".mlp.up_proj.weight"].T
            x = x + (g / (1.0 + np.exp(-g)) * u) @ W[p + ".mlp.down_proj.weight"].T
        hl = rms_norm(x[-1], W["model.norm.weight"])
        logits = W["model.embed_tokens.weight"] @ hl
        best = int(np.argmax(logits))
        top2 = np.partition(logits, -2)[-2:]
        return best, float(top2[1] - top2[0]), float(logits.std())


def transcribe(W, audio, first, second, prefix, forced):
    E = W["model.embed_tokens.weight"]
    if forced:
        second = second + prefix
    x = np.concatenate([E[first], audio, E[second]], 0)
    dec = Decoder(W)
    tok, gap, spread = dec.forward(x, 0)
    margin = gap / spread
    ids = [151704] + prefix if forced else []
    position = x.shape[0]
    while len(ids) < MAX_IDS:
        if tok in (151645, 151643):
            break
        ids.append(tok)
        if len(ids) >= MAX_IDS:
            break
        tok, gap, spread = dec.forward(E[[tok]], position)
        margin = min(margin, gap / spread)
        position += 1
    return ids, margin


# ---- tokenizer files ----

def tokenizer_files(d):
    vocab = {s: i for i, s in enumerate(byte_symbols())}
    merges = []
    for word in ("language", "ĠEnglish"):
        cur = word[0]
        for ch in word[1:]:
            merges.append(f"{cur} {ch}")
            cur += ch
            vocab.setdefault(cur, len(vocab))
    with open(os.path.join(d, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(d, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(merges) + "\n")
    added = {str(i): {"content": c, "lstrip": False, "normalized": False, "rstrip": False, "single_word": False,
                      "special": True} for i, c in QWEN3_ASR_SPECIAL.items()}
    with open(os.path.join(d, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens_decoder": added, "model_max_length": 131072}, f, ensure_ascii=False)
    return [vocab["language"], vocab["ĠEnglish"]]


def main():
    out = sys.argv[1]
    d = os.path.join(out, "model")
    os.makedirs(d, exist_ok=True)
    english = tokenizer_files(d)
    a, t = AUDIO, TEXT
    config = {"thinker_config": {
        "audio_config": {"d_model": a["d_model"], "encoder_layers": a["layers"], "encoder_attention_heads": a["heads"]},
        "text_config": {"hidden_size": t["hidden"], "num_hidden_layers": t["layers"], "num_attention_heads": t["heads"],
                        "num_key_value_heads": t["kv_heads"], "head_dim": t["head_dim"], "vocab_size": VOCAB,
                        "rms_norm_eps": RMS_EPS, "rope_theta": ROPE_THETA}}}
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f)

    mels = {}
    for name, n in (("samples.f32", 16000), ("samples_long.f32", 136000)):
        samples = np.random.default_rng(99).normal(0.0, 0.1, n).astype(np.float32)
        samples.astype("<f4").tofile(os.path.join(out, name))
        mel, frames = logmel.log_mel(samples)
        mels[name] = (mel.astype(np.float64), frames)

    first = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669]
    second = [151670, 151645, 198, 151644, 77091, 198]
    for seed in range(100):
        bits, W = make_weights(np.random.default_rng(seed))
        audio = {name: encode_audio(W, *m) for name, m in mels.items()}
        expected, worst = {}, float("inf")
        for name, (lang, prefix, samples) in CASES.items():
            forced = lang not in (None, "auto")
            sec = second + english + [151704] if forced else second
            ids, margin = transcribe(W, audio[samples], first, sec, prefix, forced)
            expected[name] = {"language": lang, "prefix": prefix, "samples": samples, "ids": ids}
            worst = min(worst, margin)
        if worst > 1e-3:
            break
    else:
        sys.exit("no seed gives clear greedy choices")
    write_safetensors(os.path.join(d, "model.safetensors"), {k: ("BF16", b) for k, b in bits.items()})
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"seed": seed, "margin": worst, "cases": expected}, f)


if __name__ == "__main__":
    main()
