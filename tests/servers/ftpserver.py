#!/usr/bin/python3
"""Loopback FTP server for tests (pyftpdlib).

Serves a folder on 127.0.0.1 (ephemeral port; passive data ports are
ephemeral ports of 127.0.0.1 too). The port is printed on stdout and, with
--port-file, written to that file atomically.

Options:
  --root DIR            home folder of every user
  --account U:P:PERM    a user with password and pyftpdlib permissions
                        (repeatable; "elr" is read-only, "elradfmw" read-write)
  --log FILE            one line per command: "USER COMMAND ARG"
  --stop-file FILE      stop when this file appears
  --max-lifetime S      stop after S seconds at the most (default 600)
  --parent-pid PID      stop when the process PID is gone (the test that
                        started the server)

Files with a special name prefix (the rest of the name is an ordinary file):
  short-NAME            listed with its whole size, sent only half, then the
                        transfer ends normally ("226")
  drop-NAME             the first 4 KiB are sent, then the data connection is
                        dropped (the transfer is aborted)
  slow-NAME             sent in 4 KiB blocks with 50 ms pauses
  drop-NAME (stored)    the first 64 KiB are stored, then the data
                        connection is dropped (the upload is aborted)
"""

import argparse
import logging
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class ShortFile:
    """Reads end at half the real size."""

    def __init__(self, f):
        self._f = f
        self._left = os.fstat(f.fileno()).st_size // 2
        self.name = f.name
        self.closed = False

    def read(self, n=-1):
        if self._left <= 0:
            return b""
        data = self._f.read(min(n if n >= 0 else self._left, self._left))
        self._left -= len(data)
        return data

    def seek(self, *a):
        return self._f.seek(*a)

    def close(self):
        self.closed = True
        self._f.close()


class DropFile(ShortFile):
    """The first block comes, the next read fails (the transfer is aborted)."""

    def __init__(self, f):
        super().__init__(f)
        self._sent = False

    def read(self, n=-1):
        if self._sent:
            raise OSError("simulated dropped connection")
        self._sent = True
        return self._f.read(4096)


class SlowFile(ShortFile):
    def __init__(self, f):
        super().__init__(f)

    def read(self, n=-1):
        time.sleep(0.05)
        return self._f.read(4096)


class DropWrites:
    """Stores the first 64 KiB, then fails (the upload is aborted)."""

    def __init__(self, f):
        self._f = f
        self._left = 65536
        self.name = f.name
        self.closed = False

    def write(self, data):
        if len(data) > self._left:
            raise OSError("simulated dropped connection")
        self._left -= len(data)
        return self._f.write(data)

    def close(self):
        self.closed = True
        self._f.close()


class FaultFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        base = os.path.basename(filename)
        if "r" not in mode:
            return DropWrites(f) if base.startswith("drop-") else f
        if base.startswith("short-"):
            return ShortFile(f)
        if base.startswith("drop-"):
            return DropFile(f)
        if base.startswith("slow-"):
            return SlowFile(f)
        return f


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    parser.add_argument("--stop-file")
    parser.add_argument("--max-lifetime", type=float, default=600)
    parser.add_argument("--parent-pid", type=int, default=0)
    opts = parser.parse_args()

    authorizer = DummyAuthorizer()
    for account in opts.account:
        user, password, perm = account.split(":", 2)
        authorizer.add_user(user, password, opts.root, perm=perm)

    log_lock = threading.Lock()

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if opts.log:
                shown = "****" if cmd == "PASS" else (arg or "")
                with log_lock, open(opts.log, "a") as f:
                    f.write("%s %s %s\n" % (self.username or "-", cmd, shown))
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    Handler.abstracted_fs = FaultFS
    Handler.permit_foreign_addresses = False
    Handler.banner = "test ftp server ready"
    Handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", 0), Handler)
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    port = server.socket.getsockname()[1]
    print(port, flush=True)
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, opts.port_file)

    deadline = time.time() + opts.max_lifetime
    while time.time() < deadline:
        if opts.stop_file and os.path.exists(opts.stop_file):
            break
        if opts.parent_pid > 0 and not os.path.exists("/proc/%d" % opts.parent_pid):
            break
        server.ioloop.loop(0.1, blocking=False)
    server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
