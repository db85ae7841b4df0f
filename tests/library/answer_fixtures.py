"""Fixtures of the library's process test.

  answer_fixtures.py embedder DIR    a tiny embedder of the real width (1024) in DIR
  answer_fixtures.py writer PORTFILE a streaming chat-completions writer on
                                     127.0.0.1; its port goes to PORTFILE
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))


def embedder(out):
    import encoder_fixtures as ef
    tok = ef.unigram(out, name=".")
    vocab = len(tok["model"]["vocab"]) + 1
    ef.onnx_encoder(os.path.join(out, "onnx", "model_quantized.onnx"), vocab, 1024, ["last_hidden_state"],
                    token_type_ids=False)


ANSWER = ["The break shot ", "opens the rack [1]", "[1] [7]."]


class Writer(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(self.server.log, "ab") as f:
            f.write(body + b"\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for piece in ANSWER:
            event = {"choices": [{"delta": {"content": piece}}]}
            self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
            self.wfile.flush()
        self.wfile.write(b"data: [DONE]\n\n")

    def log_message(self, *args):
        pass


def writer(port_file):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Writer)
    srv.log = port_file + ".requests"
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("embedder", "writer"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    {"embedder": embedder, "writer": writer}[sys.argv[1]](sys.argv[2])
