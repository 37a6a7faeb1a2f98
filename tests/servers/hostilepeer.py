#!/usr/bin/python3
"""A hostile SMTP or HTTP peer on loopback, for the tests that every send of
the crash reporter ends in bounded time.

Listens on --listen (default 127.0.0.1), ephemeral port (written to
--port-file atomically), with a small receive buffer so that a client
sending much fills it soon. Each connection is served by a thread of its own
in the --mode given; --interval is the pause between the pieces it sends.

  smtp-stop-reading   an SMTP server until DATA is answered with 354, then
                      reads nothing more
  smtp-drip           sends its greeting one byte per interval, for ever
  smtp-endless        sends "220-" greeting lines, one per interval, for ever
  http-stop-reading   reads the request line and headers, then nothing more
  http-drip           reads the request, then answers "HTTP/1.1 200 OK" and
                      header bytes one per interval, never ending the header
  http-continue       reads the request, then answers "100 Continue" once
                      per interval, for ever

Logs "connected" for every connection and "request" when an HTTP request
was read whole. Also --log, --stop-file, --max-lifetime, --parent-pid
(serverlife.py).
"""

import argparse
import socket
import sys
import threading
import time

from serverlife import Lifetime, add_lifetime_args, publish_port


class Peer:
    def __init__(self, opts, lifetime):
        self.opts = opts
        self.lifetime = lifetime
        self.lock = threading.Lock()

    def log(self, line):
        if self.opts.log:
            with self.lock, open(self.opts.log, "a") as f:
                f.write(line + "\n")

    def idle(self):
        """Waits, reading nothing, until the peer stops."""
        while not self.lifetime.over():
            time.sleep(0.05)

    def drip(self, conn, data, forever=b""):
        """Sends data, then forever, one byte per interval."""
        pending = data
        while not self.lifetime.over():
            if not pending:
                pending = forever
            if not pending:
                self.idle()
                return
            conn.sendall(pending[:1])
            pending = pending[1:]
            time.sleep(self.opts.interval)

    def repeat(self, conn, piece):
        while not self.lifetime.over():
            conn.sendall(piece)
            time.sleep(self.opts.interval)

    def read_line(self, stream):
        line = stream.readline(4096)
        if not line:
            raise ConnectionError("closed")
        return line

    def read_request(self, conn):
        stream = conn.makefile("rb")
        length = 0
        while True:
            line = self.read_line(stream)
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        return stream, length

    def serve(self, conn):
        mode = self.opts.mode
        self.log("connected")
        if mode == "smtp-stop-reading":
            stream = conn.makefile("rb")
            conn.sendall(b"220 hostile ESMTP\r\n")
            while True:
                command = self.read_line(stream).upper()
                if command.startswith(b"DATA"):
                    conn.sendall(b"354 go ahead\r\n")
                    self.idle()
                    return
                conn.sendall(b"250 OK\r\n")
        elif mode == "smtp-drip":
            self.drip(conn, b"220 hostile", b"x")
        elif mode == "smtp-endless":
            self.repeat(conn, b"220-hostile greeting that never ends\r\n")
        elif mode == "http-stop-reading":
            self.read_request(conn)
            self.idle()
        elif mode in ("http-drip", "http-continue"):
            stream, length = self.read_request(conn)
            while length > 0:
                chunk = stream.read(min(length, 65536))
                if not chunk:
                    return
                length -= len(chunk)
            self.log("request")
            if mode == "http-drip":
                self.drip(conn, b"HTTP/1.1 200 OK\r\nX-Hostile: ", b"x")
            else:
                self.repeat(conn, b"HTTP/1.1 100 Continue\r\n\r\n")

    def run_connection(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--mode", required=True)
    parser.add_argument("--interval", type=float, default=0.2)
    add_lifetime_args(parser)
    opts = parser.parse_args()
    lifetime = Lifetime(opts)
    peer = Peer(opts, lifetime)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind((opts.listen, 0))
    listener.listen(8)
    listener.settimeout(0.05)
    publish_port(opts, listener.getsockname()[1])
    while not lifetime.over():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=peer.run_connection, args=(conn,), daemon=True).start()
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
