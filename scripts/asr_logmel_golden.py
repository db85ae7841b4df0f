#!/usr/bin/python3
"""Golden log-mel values for the recogniser front end, computed in float64
with numpy from first principles (Slaney mel filters, reflect padding,
periodic Hann window, real FFT), independent of the C++ code.

Usage: asr_logmel_golden.py OUT_DIR
Writes case_<name>.bin, each: u32 sample count, u32 frame count, the float32
samples, then 128 x frames float32 values (band-major).
"""
import os
import struct
import sys

import numpy as np

SR = 16000
N_FFT = 400
HOP = 160
BANDS = 128


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3.0)
    logstep = np.log(6.4) / 27.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / logstep, lin)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    logstep = np.log(6.4) / 27.0
    return np.where(m >= 15.0, 1000.0 * np.exp(logstep * (m - 15.0)), m * (200.0 / 3.0))


def filters():
    freqs = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    pts = mel_to_hz(np.linspace(0.0, hz_to_mel(SR / 2), BANDS + 2))
    w = np.zeros((BANDS, freqs.size))
    for m in range(BANDS):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        w[m] = np.maximum(0.0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return w


def log_mel(samples):
    x = samples.astype(np.float64)
    if x.size <= 201:
        x = np.concatenate([x, np.zeros(202 - x.size)])
    padded = np.pad(x, N_FFT // 2, mode="reflect")
    frames = max(1, x.size // HOP)
    win = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    spec = np.fft.rfft(padded[idx] * win, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = filters() @ power.T  # bands x frames
    v = np.log10(np.maximum(mel, 1e-10))
    v = (np.maximum(v, v.max() - 8.0) + 4.0) * 0.25
    return v.astype(np.float32), frames


def cases():
    rng = np.random.default_rng(1234)
    t = np.arange(SR * 2) / SR
    noise = rng.normal(0.0, 0.1, t.size)
    tones = 0.05 * np.sin(2 * np.pi * 440 * t) + 0.03 * np.sin(2 * np.pi * 3150 * t)
    speechy = (noise + tones).astype(np.float32)
    half_silent = speechy[:12345].copy()
    half_silent[:6000] = 0.0
    return {
        "empty": np.zeros(0, dtype=np.float32),
        "short": speechy[:150],
        "odd": speechy[:3333],
        "two_seconds": speechy,
        "half_silent": half_silent,
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, s in cases().items():
        v, frames = log_mel(s)
        with open(os.path.join(out, f"case_{name}.bin"), "wb") as f:
            f.write(struct.pack("<II", s.size, frames))
            f.write(s.astype("<f4").tobytes())
            f.write(v.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
