#!/usr/bin/python3
"""Loopback HTTP server for tests and the demo.

Serves the files of a folder on 127.0.0.1 (ephemeral port unless --port is
given), with Content-Length and Last-Modified (the file's modification time).
The port is printed on stdout and, with --port-file, written to that file
(atomically, so a reader never sees half of it).

Options:
  --root DIR            folder to serve (default: current folder)
  --user U --password P require HTTP Basic authorization for every request
  --log FILE            one line per request: "METHOD PATH AUTH" (AUTH = the
                        Authorization header or "-"), followed by
                        " Proxy-Authorization: VALUE" when that header came
  --stop-file FILE      stop when this file appears
  --max-lifetime S      stop after S seconds at the most (default 600)
  --parent-pid PID      stop when the process PID is gone (the test that
                        started the server)
  --delay S             seconds between blocks of /slow/ bodies (default 0.05)
  --silent-after N      answer the first N requests only; every later one is
                        read and never answered (the connection stays open)
  --redirect-loop NAME  a request whose path ends with NAME is answered with
                        a 302 to the same path and query (repeatable)
  --drip NAME           a request whose path ends with NAME gets its status
                        line and headers at once, then the body one byte per
                        --drip-interval (repeatable)
  --drip-all NAME       the same, but the whole answer (status line and
                        headers too) comes one byte per interval (repeatable)
  --drip-interval S     seconds between the bytes of a dripped answer
                        (default 10)
  --close NAME          a request whose path ends with NAME is read, and the
                        connection closed without an answer (repeatable)

Paths with a special first segment (the rest names a file under the root):
  /status/CODE/...      answer with status CODE and a short body
  /redirect/REST        302 to /REST
  /nolength/REST        the file without Content-Length (the connection closes)
  /nolastmod/REST       the file without Last-Modified
  /truncate/REST        announce the whole length, send half, close
  /slow/REST            the file in 4 KiB blocks with a pause between them
"""

import argparse
import base64
import email.utils
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestHTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def _log(self):
        if self.server.options.log:
            with self.server.log_lock, open(self.server.options.log, "a") as f:
                proxy = self.headers.get("Proxy-Authorization")
                f.write("%s %s %s%s\n" % (self.command, self.path, self.headers.get("Authorization", "-"),
                                           " Proxy-Authorization: " + proxy if proxy else ""))

    def _authorized(self):
        opts = self.server.options
        if opts.user is None:
            return True
        expected = "Basic " + base64.b64encode(("%s:%s" % (opts.user, opts.password or "")).encode("latin-1")).decode()
        return self.headers.get("Authorization") == expected

    def _simple(self, code, body=b"", extra=None):
        # 1xx, 204 and 304 answers end with their headers: a client that
        # keeps the connection would read a body as the start of the next
        # answer.
        if code < 200 or code in (204, 304):
            body = b""
        self.send_response(code)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        if body:
            self.send_header("Content-Length", str(len(body)))
        elif code >= 200 and code not in (204, 304):
            self.send_header("Content-Length", "0")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def _silenced(self):
        opts = self.server.options
        if opts.silent_after < 0:
            return False
        with self.server.log_lock:
            self.server.answered += 1
            if self.server.answered <= opts.silent_after:
                return False
        self.close_connection = True
        self.server.stopping.wait()
        return True

    def do_GET(self):
        self._log()
        if self._silenced():
            return
        path = urllib.parse.urlsplit(self.path).path
        opts = self.server.options
        if any(path.endswith(name) for name in opts.redirect_loop):
            self._simple(302, b"moved", {"Location": self.path})
            return
        if any(path.endswith(name) for name in opts.close):
            self.close_connection = True
            return
        if any(path.endswith(name) for name in opts.drip + opts.drip_all):
            self._drip(path, any(path.endswith(name) for name in opts.drip_all))
            return
        if not self._authorized():
            self._simple(401, b"authorization required", {"WWW-Authenticate": 'Basic realm="test"'})
            return
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = path.lstrip("/").split("/", 1)
        mode, rest = (parts[0], parts[1] if len(parts) > 1 else "")
        if mode == "status":
            code = int(rest.split("/", 1)[0])
            self._simple(code, ("status %d" % code).encode())
            return
        if mode == "redirect":
            self._simple(302, b"moved", {"Location": "/" + rest})
            return
        if mode not in ("nolength", "nolastmod", "truncate", "slow"):
            mode, rest = "", path.lstrip("/")
        full = os.path.realpath(os.path.join(self.server.options.root, rest))
        root = os.path.realpath(self.server.options.root)
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            self._simple(404, b"not found")
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        if mode != "nolastmod":
            self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(full), usegmt=True))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            if mode == "truncate":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.close_connection = True
                return
            if mode == "slow":
                while True:
                    block = f.read(4096)
                    if not block:
                        break
                    self.wfile.write(block)
                    self.wfile.flush()
                    time.sleep(self.server.options.delay)
                return
            self.wfile.flush()
            sendfile_all(self.connection.fileno(), f.fileno(), size)


    def _drip(self, path, everything):
        """The file's answer with its body (or all of it) one byte per interval."""
        full = os.path.join(self.server.options.root, urllib.parse.unquote(path).lstrip("/"))
        body = open(full, "rb").read() if os.path.isfile(full) else b"not found"
        head = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode()
        self.close_connection = True
        if not everything:
            self.wfile.write(head)
            self.wfile.flush()
            head = b""
        for i in range(len(head + body)):
            if self.server.stopping.wait(self.server.options.drip_interval):
                return
            try:
                self.wfile.write((head + body)[i:i + 1])
                self.wfile.flush()
            except OSError:
                return


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Closing does not wait for open connections: a client that keeps one
    # alive must not delay the stop.
    block_on_close = False
    allow_reuse_address = True


def sendfile_all(sock_fd, file_fd, size):
    offset = 0
    while offset < size:
        sent = os.sendfile(sock_fd, file_fd, offset, size - offset)
        if sent == 0:
            break
        offset += sent
    return offset


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--log")
    parser.add_argument("--stop-file")
    parser.add_argument("--max-lifetime", type=float, default=600)
    parser.add_argument("--parent-pid", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--silent-after", type=int, default=-1)
    parser.add_argument("--redirect-loop", action="append", default=[])
    parser.add_argument("--drip", action="append", default=[])
    parser.add_argument("--drip-all", action="append", default=[])
    parser.add_argument("--drip-interval", type=float, default=10)
    parser.add_argument("--close", action="append", default=[])
    options = parser.parse_args()

    server = Server(("127.0.0.1", options.port), Handler)
    server.options = options
    server.log_lock = threading.Lock()
    server.answered = 0
    server.stopping = threading.Event()
    port = server.server_address[1]
    if options.port_file:
        tmp = options.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, options.port_file)
    print(port, flush=True)

    def watch():
        start = time.time()
        while time.time() - start < options.max_lifetime:
            if options.stop_file and os.path.exists(options.stop_file):
                break
            if options.parent_pid > 0 and not os.path.exists("/proc/%d" % options.parent_pid):
                break
            time.sleep(0.05)
        server.stopping.set()
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
