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
  /form/...             also parse the body as multipart/form-data (Python's
                        email package under its HTTP policy, as strict
                        parsers read it; an unquoted boundary that holds "="
                        finds no part): NAME.form (UTF-8)
                        gets a line "FIELD|FILENAME|CONTENT-TYPE|NAME.part-K"
                        per part (FILENAME empty for plain fields,
                        CONTENT-TYPE empty when the part names none), the
                        part's bytes go to NAME.part-K
  /redirect/...?to=URL  answer 302 with Location: URL (URL percent-encoded)
  /continue/...         answer "100 Continue" and "200 OK" in one write
Every stored body NAME also gets NAME.request: the request line and the
header lines as received. A request line with an absolute address (as a
client sends it to a proxy) is served by the address's path.
"""

import argparse
import email
import email.policy
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

from serverlife import Lifetime, add_lifetime_args, publish_port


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

    def _store_form(self, name, body):
        root = self.server.options.root
        head = "Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")
        message = email.message_from_bytes(head.encode("latin-1") + body, policy=email.policy.HTTP)
        lines = []
        if message.is_multipart():
            for k, part in enumerate(message.get_payload(), 1):
                disposition = part.get("Content-Disposition", "")
                field = part.get_param("name", header="Content-Disposition") or ""
                filename = part.get_param("filename", header="Content-Disposition") or ""
                data = part.get_payload(decode=True) or b""
                with open(os.path.join(root, "%s.part-%d" % (name, k)), "wb") as f:
                    f.write(data)
                content_type = part.get("Content-Type", "")
                lines.append("%s|%s|%s|%s.part-%d" % (field, filename, content_type, name, k))
        with open(os.path.join(root, name + ".form"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("".join(line + "\n" for line in lines))

    def _receive(self):
        # A request through a proxy names the whole address: its path counts.
        path = self.path
        if path.startswith("http://"):
            path = "/" + (path.split("/", 3) + [""])[3]
        query = urllib.parse.parse_qs(path.split("?", 1)[1]) if "?" in path else {}
        parts = path.split("?", 1)[0].strip("/").split("/")
        status = 200
        slow = False
        form = redirect = interim = False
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
        elif parts[0] in ("form", "redirect", "continue"):
            form = parts[0] == "form"
            redirect = parts[0] == "redirect"
            interim = parts[0] == "continue"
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
        with open(os.path.join(self.server.options.root, name + ".request"), "w", encoding="latin-1") as f:
            f.write(self.requestline + "\n" + "".join("%s: %s\n" % item for item in self.headers.items()))
        if form:
            self._store_form(name, bytes(body))
        reply = b"stored\n"
        if interim:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(reply), reply))
            return
        self.send_response(302 if redirect else status)
        if redirect:
            self.send_header("Location", query.get("to", [""])[0])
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
    add_lifetime_args(parser)
    opts = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.options = opts
    server.log_lock = threading.Lock()
    port = server.server_address[1]
    print(port, flush=True)
    publish_port(opts, port)

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    lifetime = Lifetime(opts)
    while not lifetime.over():
        time.sleep(0.05)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
