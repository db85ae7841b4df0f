#!/usr/bin/env bash
# Model files as a hub stand-in and the file system leave them, through the
# running program: a page served in a model's place, a tokenizer.json nested
# past any real one, a named pipe where an ONNX model belongs, a hub that
# refuses HEAD or trickles, a truncated GGUF, a pipe or link at a partial name.
set -u
. "$(dirname "$0")/../process_support.sh"
tiny_gguf="$2"     # a tiny GGUF model
encoders="$3"      # the tiny ONNX encoder fixtures

# The hub stand-in, as $work/hub-mode says: "page", a captive portal's page
# (status 200) for every file; "short", a GGUF shorter than its announced
# length; "truncated", half the GGUF with its honest length; "nohead STATUS",
# HEAD refused with that status and a length of a page of its own; "trickle", a GGUF of 50 MB at 2 kB/s once
# $work/release exists; "real", the tiny model for a .gguf and a file of
# $work/served (by its last name) for anything else.
echo page >"$work/hub-mode"
mkdir -p "$work/served"
/usr/bin/python3 - "$work/hub-mode" "$tiny_gguf" "$work/served" >"$work/hub-port" 2>"$work/hub.log" <<'PY' &
import http.server, os, sys, time
mode_file, model, served = sys.argv[1], sys.argv[2], sys.argv[3]
release = os.path.join(os.path.dirname(mode_file), "release")
PAGE = b"<!DOCTYPE html><html><body>Log in to continue</body></html>\n"
class H(http.server.BaseHTTPRequestHandler):
    def body(self):
        mode = open(mode_file).read().strip()
        if mode == "page": return PAGE
        if self.path.endswith(".gguf"):
            b = open(model, "rb").read()
            cut = mode == "truncated" or (mode == "short" and self.command == "GET")
            return b[: len(b) // 2] if cut else b
        f = os.path.join(served, self.path.rsplit("/", 1)[-1])
        return open(f, "rb").read() if os.path.isfile(f) else None
    def head(self, b):
        self.send_response(200 if b is not None else 404)
        self.send_header("Content-Length", str(len(b or b"")))
        self.end_headers()
    def mode(self):
        return open(mode_file).read().strip()
    def do_HEAD(self):
        if self.mode().startswith("nohead "):
            self.send_response(int(self.mode().split()[1])); self.send_header("Content-Length", "44"); self.end_headers()
            return
        self.head(self.body())
    def do_GET(self):
        if self.mode() == "trickle" and self.path.endswith(".gguf"):
            self.send_response(200); self.send_header("Content-Length", "50000000"); self.end_headers()
            self.wfile.flush()
            while not os.path.exists(release): time.sleep(0.02)
            try:
                while True:
                    self.wfile.write(b"x" * 200); self.wfile.flush(); time.sleep(0.1)
            except OSError:
                return
        b = self.body(); self.head(b); self.wfile.write(b or b"")
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
await 60 "the hub stand-in's port" test -s "$work/hub-port" || exit 1
export PARLAVO_HUB_BASE="http://127.0.0.1:$(cat "$work/hub-port")"
export PARLAVO_DOWNLOAD_RATE_WINDOW_SECS=2  # a trickle's window, in seconds rather than minutes
start_app || exit 1
data="$HOME/.local/share/parlavo"

# 1. A page with status 200 is no model: refused, named, nothing counts as present.
model=$(app_call 10 get_default_model_path | tr -d '"')
out=$(app_call 60 download_model '{"variant":null}')
check "a downloaded page is refused ($out)" bash -c "[[ '$out' == *'is not a GGUF file (it is a 60-byte web page); download it again' ]]"
check "nothing left at the model's name" test ! -e "$model"
check "model_exists stays false" test "$(app_call 10 model_exists '{"variant":null}')" = false

# 2. A page an earlier version kept as the model: not present, its load names
# the file and says what to do, and the next download sets it aside.
mkdir -p "$(dirname "$model")"
printf '<!DOCTYPE html><html><body>Log in to continue</body></html>\n' >"$model"
check "a kept page is not a present model" test "$(app_call 10 model_exists '{"variant":null}')" = false
out=$(app_call 30 load_model "{\"path\":\"$model\"}")
check "its load names the file ($out)" test "$out" = "$model is not a GGUF file (it is a 60-byte web page); download it again"
# A proxy's plain-text refusal kept as the model is no GGUF either.
printf 'Forbidden\n' >"$model"
check "a kept refusal is not a present model" test "$(app_call 10 model_exists '{"variant":null}')" = false
out=$(app_call 30 load_model "{\"path\":\"$model\"}")
check "its load says it is no GGUF ($out)" test "$out" = "$model is not a GGUF file (its first bytes do not match); download it again"
printf '<!DOCTYPE html><html><body>Log in to continue</body></html>\n' >"$model"
echo real >"$work/hub-mode"
out=$(app_call 60 download_model '{"variant":null}')
check "the download after the hub is mended fetches the model ($out)" test "$out" = "\"$(dirname "$model")\""
check "which is the model" cmp -s "$tiny_gguf" "$model"
check "the page was set aside" grep -q "Log in" "$model".bad-*
check "model_exists true" test "$(app_call 10 model_exists '{"variant":null}')" = true
check "and it loads" test "$(app_call 60 load_model "{\"path\":\"$model\"}")" = null

# A body shorter than the survey announced (a proxy's stale copy) is no
# model either, though it starts as one.
rm "$model"
echo short >"$work/hub-mode"
out=$(app_call 60 download_model '{"variant":null}')
check "a body shorter than announced is refused ($out)" bash -c "[[ '$out' == *': the hub announced $(stat -c %s "$tiny_gguf") bytes but sent $(( $(stat -c %s "$tiny_gguf") / 2 )); download it again' ]]"
check "and not kept" test ! -e "$model"

# The writer's and the embedder's downloads follow the same rule.
echo page >"$work/hub-mode"
writer="$data/writer-qwen3-4b/Qwen3-4B-Instruct-2507-Q4_K_M.gguf"
out=$(app_call 60 download_writer)
check "the writer: a page is refused ($out)" test "$out" = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf is not a GGUF file (it is a 60-byte web page); download it again"
check "the writer: nothing at its name" test ! -e "$writer"
printf '<!DOCTYPE html><html><body>Log in to continue</body></html>\n' >"$writer"
check "the writer: a kept page is not present" test "$(app_call 10 writer_exists)" = false
out=$(app_call 30 load_writer)
check "the writer: its load names the file ($out)" test "$out" = "$writer is not a GGUF file (it is a 60-byte web page); download it again"
echo real >"$work/hub-mode"
check "the writer: the next download fetches it" test "$(app_call 60 download_writer)" = null
check "the writer: which is the model" cmp -s "$tiny_gguf" "$writer"
check "the writer: the page was set aside" grep -q "Log in" "$writer".bad-*
echo page >"$work/hub-mode"
out=$(app_call 60 download_embedder)
check "the embedder: a page is refused ($out)" test "$out" = "tokenizer.json is not a JSON file (it is a 60-byte web page); download it again"
check "the embedder: nothing at its name" test ! -e "$data/bge-m3/tokenizer.json"
check "the embedder: not present" test "$(app_call 10 embedder_exists)" = false

# 3. A tokenizer.json nested far past any real one fails its load; the app stays up.
val="$data/paraphrase-multilingual-minilm"
mkdir -p "$val/onnx"
cp "$encoders/val_quantized/onnx/model_quantized.onnx" "$val/onnx/"
deep() { # <levels>: normalizer Sequences inside each other
  /usr/bin/python3 -c '
import sys
n = int(sys.argv[1])
inner = "{\"type\":\"Sequence\",\"normalizers\":[" * n + "{\"type\":\"NFC\"}" + "]}" * n
sys.stdout.write("{\"normalizer\":" + inner + ",\"model\":{\"type\":\"BPE\",\"vocab\":{},\"merges\":[]}}")' "$1" >"$val/tokenizer.json"
}
deep 30000
check "a 1 MB tokenizer.json" test "$(stat -c %s "$val/tokenizer.json")" -gt 1000000
out=$(app_call 30 load_validation_model)
check "30,000 levels are refused ($out)" test "$out" = "tokenizer.json: JSON nested deeper than 512 levels"
deep 100
out=$(app_call 30 load_validation_model)
check "100 Sequences are refused ($out)" test "$out" = "tokenizer.json: normalizer Sequence nested deeper than 32 levels"
check "the app is still up" test "$(app_call 10 mlx_supported)" = true

# 4. A named pipe at the ONNX model's path answers at once and holds no worker.
cp "$encoders/val_quantized/tokenizer.json" "$val/"
rm "$val/onnx/model_quantized.onnx"
mkfifo "$val/onnx/model_quantized.onnx"
out=$(app_call 10 load_validation_model)
check "a pipe as the model is refused ($out)" test "$out" = "$val/onnx/model_quantized.onnx: not a regular file"
rm "$val/onnx/model_quantized.onnx"
cp "$encoders/val_quantized/onnx/model_quantized.onnx" "$val/onnx/"
check "the real model loads after it" test "$(app_call 30 load_validation_model)" = null

# 5. A hub or mirror that refuses HEAD (405 or 403, with a page of its own)
# serves the model all the same.
name=$(basename "$model")
size=$(stat -c %s "$tiny_gguf")
for status in 405 403; do
  rm -f "$model"
  echo "nohead $status" >"$work/hub-mode"
  out=$(app_call 60 download_model '{"variant":null}')
  check "a hub that answers HEAD with $status still serves the model ($out)" test "$out" = "\"$(dirname "$model")\""
  check "which is the model ($status)" cmp -s "$tiny_gguf" "$model"
done
rm -f "$model"

# 6. A GGUF cut in half, served with its honest length: named as truncated,
# at the download and at the load of a copy kept from before.
echo truncated >"$work/hub-mode"
truncated="is truncated: its tensors end at byte $size but the file holds $((size / 2)); download it again"
out=$(app_call 60 download_model '{"variant":null}')
check "a truncated GGUF is refused as truncated ($out)" test "$out" = "$name $truncated"
check "and not kept" test ! -e "$model"
head -c $((size / 2)) "$tiny_gguf" >"$model"
out=$(app_call 30 load_model "{\"path\":\"$model\"}")
check "its load names it truncated ($out)" test "$out" = "$model $truncated"
rm -f "$model"

# 7. A pipe or a link at the partial name is refused at once, its target untouched.
echo real >"$work/hub-mode"
part="$model.part"
mkfifo "$part"
out=$(app_call 10 download_model '{"variant":null}')
check "a pipe at the partial name is refused at once ($out)" test "$out" = "Create $name: $part: not a regular file"
rm -f "$part"
echo precious >"$work/victim"
ln -s "$work/victim" "$part"
out=$(app_call 10 download_model '{"variant":null}')
check "a link at the partial name is refused ($out)" test "$out" = "Create $name: $part: not a regular file"
check "and its target keeps its bytes" test "$(cat "$work/victim")" = precious
rm -f "$part"

# 8. While a download trickles, a second one of the same model answers at
# once; the trickle ends after its window, named with its rate.
echo trickle >"$work/hub-mode"
app_call 60 download_model '{"variant":null}' >"$work/first" 2>&1 &
first=$!
await 30 "the first download's partial file" test -e "$part"
out=$(app_call 10 download_model '{"variant":null}')
check "a second download answers at once that one is running ($out)" \
  test "$out" = "$(dirname "$model"): a download of this model is already running; wait for it to end"
touch "$work/release"
wait "$first"
out=$(cat "$work/first")
check "the trickle ends after its window, with its rate ($out)" bash -c \
  '[[ $1 == "$2: too slow: "[0-9]*" B/s over 2 s, under the floor of 8192 B/s; try again later" ]]' _ "$out" "$name"
check "nothing at the model's name" test ! -e "$model"

stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
