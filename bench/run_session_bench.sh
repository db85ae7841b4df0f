#!/usr/bin/env bash
# Session decode speed against a bare llama_decode loop, and prefix-reuse
# time to first token, on a random-weight model of a 0.5B chat model's shape.
# The model (~650 MB) is generated on first use, never committed.
#   bench/run_session_bench.sh [generated tokens] [rounds]
# PARLAVO_BENCH_QUANT=q4_0 picks the other weight type; PARLAVO_LLAMA_THREADS
# and PARLAVO_LLAMA_THREADS_BATCH set the threads as in the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${PARLAVO_BENCH_BUILD:-build-bench}
models=${PARLAVO_BENCH_MODELS:-$HOME/.cache/parlavo-bench}
quant=${PARLAVO_BENCH_QUANT:-q8_0}
model=$models/random-0.5b-$quant.gguf
deps=${PARLAVO_DEPS_CACHE:-$HOME/.cache/parlavo-deps}/deps.cmake
llama_source=$(sed -n 's/^set(PARLAVO_LLAMA_SOURCE "\(.*\)")$/\1/p' "$deps")
if [ ! -f "$model" ]; then
  echo "[bench] writing $model"
  mkdir -p "$models"
  PYTHONPATH=$llama_source/gguf-py /usr/bin/python3 scripts/make_tiny_gguf.py --shape bench --quant "$quant" "$model"
fi
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLAVO_BUILD_BENCH=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target session_bench -j"${PARLAVO_BENCH_JOBS:-4}" >"$build/build.log" 2>&1 ||
  { grep -E -A5 error "$build/build.log" | head -80; exit 1; }
exec "$build/bench/session_bench" "$model" "$@"
