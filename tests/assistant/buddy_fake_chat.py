#!/usr/bin/python3
"""A loopback chat-completions server for the chat's process test: lists one
model, answers every chat request with a fixed reply, and appends each
request body to the file named by its second argument. Prints its port."""
import http.server
import json
import sys

REPLY = "Vazode: Chào bạn! <fix>I goes||I go||verb</fix>"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer({"data": [{"id": "fake-model"}]})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(sys.argv[1], "ab") as f:
            f.write(body + b"\n")
        self.answer({"choices": [{"message": {"content": REPLY}}]})


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
