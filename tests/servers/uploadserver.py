#!/usr/bin/python3
"""Loopback HTTP server that receives uploads, for tests.

Listens on 127.0.0.1 (ephemeral port). The body of every POST and PUT is
stored under --root by the last segment of the request path; the port is
written to --port-file atomically.

Options:
  --root DIR            where bodies are stored
  --log FILE            one line per request: "METHOD PATH LENGTH RECEIVED"
                        (LENGTH = the Content-Length header or "-", RECEIVED =
                        the bytes that arrived), written when it is answered
  --stop-file FILE      stop when this file appears
  --max-lifetime S      stop after S seconds at the most (default 600)
  --parent-pid PID      stop when the process PID is gone (the test that
                        started the server)

Paths with a special first segment (the rest is an ordinary path):
  /status/CODE/...      store the body, answer with status CODE
  /close/...            read the headers and close the connection at once
  /slow/...             read the body in 4 KiB pieces with 20 ms pauses
"""

import argparse
import http.server
import os
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestUpload/1.0"

    def log_message(self, fmt, *args):
        pass

    def _log(self, length, received):
        opts = self.server.options
        if opts.log:
            with self.server.log_lock, open(opts.log, "a") as f:
                f.write("%s %s %s %d\n" % (self.command, self.path, length if length is not None else "-", received))

    def _receive(self):
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        status = 200
        slow = False
        if parts[0] == "close":
            self._log(self.headers.get("Content-Length"), 0)
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if parts[0] == "status" and len(parts) > 1:
            status = int(parts[1])
            parts = parts[2:]
        elif parts[0] == "slow":
            slow = True
            parts = parts[1:]
        length_text = self.headers.get("Content-Length")
        length = int(length_text) if length_text is not None else 0
        body = bytearray()
        try:
            while len(body) < length:
                chunk = self.rfile.read(min(4096, length - len(body)) if slow else length - len(body))
                if not chunk:
                    break
                body += chunk
                if slow:
                    time.sleep(0.02)
        except OSError:
            pass
        self._log(length_text, len(body))
        if len(body) < length:
            self.close_connection = True
            return
        name = parts[-1] if parts and parts[-1] else "upload.bin"
        with open(os.path.join(self.server.options.root, name), "wb") as f:
            f.write(body)
        reply = b"stored\n"
        self.send_response(status)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_POST(self):
        self._receive()

    def do_PUT(self):
        self._receive()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    parser.add_argument("--stop-file")
    parser.add_argument("--max-lifetime", type=float, default=600)
    parser.add_argument("--parent-pid", type=int, default=0)
    opts = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.options = opts
    server.log_lock = threading.Lock()
    port = server.server_address[1]
    print(port, flush=True)
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, opts.port_file)

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    deadline = time.time() + opts.max_lifetime
    while time.time() < deadline:
        if opts.stop_file and os.path.exists(opts.stop_file):
            break
        if opts.parent_pid > 0 and not os.path.exists("/proc/%d" % opts.parent_pid):
            break
        time.sleep(0.05)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
