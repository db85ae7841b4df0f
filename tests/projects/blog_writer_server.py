#!/usr/bin/python3
"""A chat-completions stand-in on 127.0.0.1 for the blog process test.

  blog_writer_server.py PORT_FILE LOG_FILE

Answers an outline request (its system text asks for one JSON object) with a
fixed outline, and any other request with one section of prose, streamed as
server-sent events in a few pieces. Each request body goes to LOG_FILE, one
JSON line each. Writes the port it listens on to PORT_FILE.
"""
import http.server
import json
import sys

OUTLINE = {"title": "Caching the Decoder output",
           "sections": [{"heading": "The slow decoder", "points": ["Latency was 480 ms."], "sources": ["S1"]},
                        {"heading": "One cache for frames", "points": ["It fell to 120 ms."], "sources": ["S2", "S1"]},
                        {"heading": "What changed", "points": ["The cache stays."], "sources": ["S1"]}]}
SECTION = "The decoder cache cut latency from 480 ms to 120 ms. Every frame is decoded once and kept in the cache."


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with open(sys.argv[2], "a", encoding="utf-8") as log:
            log.write(json.dumps(body) + "\n")
        system = body["messages"][0]["content"]
        text = json.dumps(OUTLINE) if "JSON object" in system else SECTION
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        step = max(1, len(text) // 4)
        for i in range(0, len(text), step):
            piece = {"choices": [{"delta": {"content": text[i:i + step]}}]}
            self.wfile.write(("data: " + json.dumps(piece) + "\n\n").encode())
            self.wfile.flush()
        self.wfile.write(b"data: [DONE]\n\n")


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
