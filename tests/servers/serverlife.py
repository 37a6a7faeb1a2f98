"""The life of a loopback test server: the options every server of this
folder takes (--log, --port-file, --stop-file, --max-lifetime,
--parent-pid), publishing the port, and when to stop."""

import os
import time


def add_lifetime_args(parser):
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    parser.add_argument("--stop-file")
    parser.add_argument("--max-lifetime", type=float, default=600)
    parser.add_argument("--parent-pid", type=int, default=0)


def publish_port(opts, port):
    """Writes the port to --port-file atomically."""
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, opts.port_file)


class Lifetime:
    """Over when the stop file appears, the parent process is gone or the
    longest lifetime has passed."""

    def __init__(self, opts):
        self.opts = opts
        self.deadline = time.time() + opts.max_lifetime

    def over(self):
        if time.time() >= self.deadline:
            return True
        if self.opts.stop_file and os.path.exists(self.opts.stop_file):
            return True
        return self.opts.parent_pid > 0 and not os.path.exists("/proc/%d" % self.opts.parent_pid)
