#!/usr/bin/env python3
"""A stand-in for chromedriver: answers GET /status as ready on --port=N and, like the real
driver, starts a browser in its session whose helpers outlive a driver ended by SIGTERM
(one of them already re-parented away from the driver)."""
import http.server
import subprocess
import sys

port = int(next(a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--port=")))
subprocess.Popen(["sleep", "600"])
subprocess.Popen(["sh", "-c", "sleep 600 & exit 0"])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"value": {"ready": true, "message": "ready"}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
