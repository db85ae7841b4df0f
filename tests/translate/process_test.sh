#!/usr/bin/env bash
# Subtitles and remote services as a user meets them, through the running
# program: exported subtitles read back whole, an export onto a named pipe,
# a DeepL stand-in whose glossary endpoint never answers and whose quota is
# used up, and servers that send far more than any answer.
set -u
. "$(dirname "$0")/../process_support.sh"

# One stand-in for DeepL (/v2, /v3), an OpenAI-compatible server (/v1) and
# a recogniser (/asr/v1).
/usr/bin/python3 - "$work/glossary-asks" >"$work/server-port" 2>"$work/server.log" <<'PY' &
import http.server, json, sys, time
HUGE = 200 << 20
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def send(self, code, body, ctype="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def huge(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(HUGE))
        self.end_headers()
        chunk = b"a" * (1 << 20)
        try:
            for _ in range(HUGE >> 20): self.wfile.write(chunk)
        except OSError:
            pass
    def do_GET(self):
        if self.path.startswith("/v3/glossaries"):
            with open(sys.argv[1], "a") as f: f.write("x")
            time.sleep(60)  # accepts, never answers
            return
        if self.path.startswith("/asr/v1/models"):
            return self.huge()
        self.send(404, b"{}")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        req = json.loads(self.rfile.read(n) or b"{}")
        if self.path.startswith("/v2/translate"):
            text = req.get("text", [""])[0]
            if "quota" in text: return self.send(456, b'{"message":"Quota exceeded"}')
            if "huge" in text: return self.huge()
            return self.send(200, json.dumps({"translations": [{"text": "xin chao"}]}).encode())
        if self.path.startswith("/v1/chat/completions"):
            return self.huge()
        self.send(404, b"{}")
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
PY
await 60 "the stand-in server's port" test -s "$work/server-port"
base="http://127.0.0.1:$(cat "$work/server-port")"
export PARLAVO_DEEPL_BASE="$base/v2"
start_app || exit 1
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# 1. Exported subtitles read back whole: a translation holding a blank line,
# an empty translation, text with spaces at its ends.
srt="$work/film_vi.srt"
segments='[{"index":1,"startTime":"00:00:01,000","endTime":"00:00:02,000","text":"one","translatedText":"line1\n\nline2"},
{"index":2,"startTime":"00:00:03,000","endTime":"00:00:04,000","text":"two","translatedText":""},
{"index":3,"startTime":"00:00:05,000","endTime":"00:00:06,000","text":"  three  ","translatedText":null}]'
check "export" test "$(app_call 10 export_srt "{\"path\":\"$srt\",\"segments\":$(echo "$segments" | tr -d '\n')}")" = null
out=$(app_call 10 parse_srt "{\"path\":\"$srt\"}")
check "read back whole ($out)" test "$out" = '[{"index":1,"startTime":"00:00:01,000","endTime":"00:00:02,000","text":"line1\nline2","translatedText":null},{"index":2,"startTime":"00:00:03,000","endTime":"00:00:04,000","text":"two","translatedText":null},{"index":3,"startTime":"00:00:05,000","endTime":"00:00:06,000","text":"three","translatedText":null}]'
check "ffmpeg reads three cues" test "$(ffmpeg -v error -i "$srt" -f srt - | grep -c -- '-->')" = 3

# A cue line past 15 bytes, the size past which a string's text moves to
# the heap, is written as given.
long="$work/long.srt"
check "export a long cue" test "$(app_call 10 export_srt "{\"path\":\"$long\",\"segments\":[{\"index\":1,\"startTime\":\"00:00:00,000\",\"endTime\":\"00:00:01,000\",\"text\":\"Good morning everyone, welcome to the lecture\",\"translatedText\":null},{\"index\":2,\"startTime\":\"00:00:01,000\",\"endTime\":\"00:00:02,000\",\"text\":\"one\",\"translatedText\":\"Chào buổi sáng mọi người, chào mừng\\r\\nđến với bài giảng\"}]}")" = null
printf '1\n00:00:00,000 --> 00:00:01,000\nGood morning everyone, welcome to the lecture\n\n2\n00:00:01,000 --> 00:00:02,000\nChào buổi sáng mọi người, chào mừng\nđến với bài giảng\n\n' >"$work/long.want"
check "the long cue's bytes" cmp "$long" "$work/long.want"

# 2. An export onto a named pipe is refused; the pipe stays.
mkfifo "$work/pipe.srt"
out=$(app_call 10 export_srt "{\"path\":\"$work/pipe.srt\",\"segments\":[]}")
check "export onto a pipe refused ($out)" test "$out" = "Write: $work/pipe.srt: not a regular file"
check "the pipe is still a pipe" test -p "$work/pipe.srt"

# 3. A glossary endpoint that never answers costs one short wait, not one per segment.
app_call 10 knowledge_upsert_term '{"term":{"id":"","source":"cue","target":"tín hiệu","sourceLang":"English","targetLang":"Vietnamese","domain":"","note":"","origin":"","hits":0,"created":0}}' >/dev/null
deepl() { app_call 60 translate_segment_deepl "{\"text\":\"$1\",\"sourceLang\":\"English\",\"targetLang\":\"Vietnamese\",\"apiKey\":\"k:fx\",\"category\":null}"; }
t=$(date +%s%N); out=$(deepl "Take the cue."); first=$(ms "$t")
check "the first segment is translated ($out)" test "$out" = '"xin chao"'
check "after a short wait for the glossary (${first} ms)" test "$first" -lt 20000
t=$(date +%s%N); out=$(deepl "Miss the cue."); second=$(ms "$t")
check "the next segment is translated ($out)" test "$out" = '"xin chao"'
check "without waiting again (${second} ms)" test "$second" -lt 5000
check "the glossary endpoint was asked once" test "$(wc -c <"$work/glossary-asks")" = 1

# 4. DeepL's quota answer is named.
out=$(deepl "quota")
check "456 named ($out)" test "$out" = 'DeepL HTTP 456 Quota Exceeded: {"message":"Quota exceeded"}'

# 5. Replies far larger than any answer are cut off, not kept.
rss() { awk '/VmHWM/ {print $2}' /proc/$pid/status; }
before=$(rss)
out=$(deepl "huge")
check "DeepL's runaway reply is cut ($out)" bash -c "[[ '$out' == *'reply larger than 16 MiB'* ]]"
out=$(app_call 60 translate_segment_vllm "{\"text\":\"hi\",\"sourceLang\":\"English\",\"targetLang\":\"Vietnamese\",\"context\":\"\",\"category\":\"general\",\"vllmUrl\":\"$base/v1\",\"vllmModel\":\"m\"}")
check "the server's runaway reply is cut ($out)" bash -c "[[ '$out' == *'reply larger than 16 MiB'* ]]"
out=$(app_call 60 load_qwen3_asr "{\"variant\":\"vllm\",\"remote\":{\"url\":\"$base/asr/v1\",\"model\":\"\",\"apiKey\":\"\",\"mode\":\"\",\"timeoutSecs\":null}}")
check "the recogniser's runaway reply is cut ($out)" bash -c "[[ '$out' == *'reply larger than 16 MiB'* ]]"
if under_asan; then
  echo "skip: resident size under AddressSanitizer"
else
  check "memory did not grow by the replies ($before -> $(rss) kB)" test $(( $(rss) - before )) -lt 150000
fi

# 6. A subtitle file of 40 MB parses off the main thread: an at-once
# command is not held up meanwhile.
/usr/bin/python3 - "$work/big.srt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(400_000):
        s, e = i * 2000, i * 2000 + 1500
        t = lambda ms: f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02},{ms % 1000:03}"
        f.write(f"{i + 1}\n{t(s)} --> {t(e)}\nline {i} of a long film, as subtitles run on\nand its second line\n\n")
PY
out=$(limited 600 /usr/bin/python3 "$(dirname "$0")/../probe_during.py" "$XDG_RUNTIME_DIR/parlavo/bridge.json" \
  parse_srt "{\"path\":\"$work/big.srt\"}")
echo "parse_srt of $(stat -c %s "$work/big.srt") bytes: $out"
check "the file parses" bash -c "[[ '$out' == *'\"answer\": \"[{'* ]]"
check "mlx_supported is not held up meanwhile" /usr/bin/python3 -c '
import json, sys; sys.exit(0 if json.loads(sys.argv[1])["quick"] else 1)' "$out"

stop_app
echo "$failures failure(s)"
[ "$failures" = 0 ]
