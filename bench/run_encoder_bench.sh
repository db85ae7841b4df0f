#!/usr/bin/env bash
# Embedder throughput against a bare ONNX Runtime session, and tokenizer
# speed on 1 MB of mixed English/Vietnamese text, on a random-weight encoder
# of a small sentence encoder's shape (6 layers, width 384). The model
# (~50 MB) and the text are generated on first use, never committed.
#   bench/run_encoder_bench.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${PARLAVO_BENCH_BUILD:-build-bench}
data=${PARLAVO_BENCH_MODELS:-$HOME/.cache/parlavo-bench}/encoders
if [ ! -f "$data/embedder/onnx/model_quantized.onnx" ] || [ scripts/encoder_fixtures.py -nt "$data/text.txt" ]; then
  echo "[bench] writing $data"
  /usr/bin/python3 scripts/encoder_fixtures.py bench "$data"
fi
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLAVO_BUILD_BENCH=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target encoder_bench -j"${PARLAVO_BENCH_JOBS:-4}" >"$build/build.log" 2>&1 ||
  { grep -E -A5 error "$build/build.log" | head -80; exit 1; }
exec "$build/bench/encoder_bench" "$data" "$@"
