#!/usr/bin/env python3
"""ziptool add and delete stopped part way, as a power cut or the user's
Ctrl+C stops them: SIGKILL of the Wine process, and SIGTERM and SIGINT to
its process group, each as the new archive beside the old one appears, a
third and two thirds into its writing (told by that file's size).

After every stop the archive is the old one byte for byte and `unzip -t`
passes (a first add, stopped, leaves none or an empty file, which the next
add takes as a new archive); beside it stays at most the stopped run's own new file (what an
earlier stop left goes at the next run), and nothing in the temporary
folder. A run to the end then makes the new archive, with every earlier
entry byte for byte.

Usage: stops.py ZIPTOOL WORKFOLDER TEMPFOLDER (Unix paths; the Wine prefix
is the one of the environment). Prints a line a stop and each check that
failed; exit code 0 when every check held.
"""

import hashlib
import os
import re
import signal
import subprocess
import sys
import time
import zipfile

ZIPTOOL, WORK, TEMP = sys.argv[1:4]
ADDED_BYTES = 48 << 20  # deflated at level 1: seconds of work under Wine
COPIED_BYTES = 160 << 20  # copied entry by entry by a delete
WAIT_SECONDS = 120
STOPS = {
    "SIGKILL": lambda process: os.kill(process.pid, signal.SIGKILL),
    "SIGTERM to its group": lambda process: os.killpg(process.pid, signal.SIGTERM),
    "SIGINT to its group": lambda process: os.killpg(process.pid, signal.SIGINT),
}
# Each stop at two moments, each moment with two stops: thirds of the new
# archive written.
PLAN = [
    ("SIGKILL", 0),
    ("SIGTERM to its group", 1),
    ("SIGINT to its group", 2),
    ("SIGKILL", 2),
    ("SIGTERM to its group", 0),
    ("SIGINT to its group", 1),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)
    return ok


def path(name):
    return os.path.join(WORK, name)


def beside(archive):
    pattern = re.compile(re.escape(archive) + r"\.[0-9A-Fa-f]{8}\.tmp$")
    return sorted(name for name in os.listdir(WORK) if pattern.match(name))


def temporaries():
    return {name for name in os.listdir(TEMP) if re.fullmatch(r"(?i)fc.*\.tmp", name)}


def digest(name):
    sha = hashlib.sha256()
    with open(path(name), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def entries(archive):
    """Each entry's name and the digest of its bytes (read and CRC-checked)."""
    with zipfile.ZipFile(path(archive)) as z:
        return {info.filename: hashlib.sha256(z.read(info)).hexdigest() for info in z.infolist()}


def unzip_test(archive):
    return subprocess.run(["unzip", "-tq", path(archive)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def start(args):
    # Output to a file: a pipe would keep Wine's helpers waiting on it.
    with open(path("ziptool.log"), "ab") as log:
        return subprocess.Popen(["wine", ZIPTOOL] + args, cwd=WORK, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)


def end(process):
    try:
        return process.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


def written(archive, known):
    """The size of the new archive file that the running commit writes."""
    for name in beside(archive):
        if name not in known:
            try:
                return os.path.getsize(path(name))
            except OSError:
                pass
    return None


def stopped(label, archive, args, stop, thirds, final_size):
    """Starts args and stops them once the new archive holds thirds/3 of
    final_size; the stop's description, or None when the run ended first."""
    known = set(beside(archive))
    due = final_size * thirds // 3
    process = start(args)
    deadline = time.monotonic() + WAIT_SECONDS
    size = None
    while process.poll() is None and time.monotonic() < deadline:
        size = written(archive, known)
        if size is not None and size >= due:
            break
        time.sleep(0.005)
    what = "%s, %s at %d/3 (%s bytes of the new archive)" % (label, stop, thirds, size)
    print(what)
    if not check(process.poll() is None, what + ": the run ended before the stop"):
        return None
    STOPS[stop](process)
    check(end(process) is not None, what + ": the stopped run did not end")
    return what


def sweep(label, archive, args, final_size):
    original = digest(archive)
    for stop, thirds in PLAN:
        known = set(beside(archive))
        what = stopped(label, archive, args, stop, thirds, final_size)
        if what is None:
            continue
        check(digest(archive) == original, what + ": the archive is not the old one")
        check(unzip_test(archive), what + ": unzip -t fails")
        left = beside(archive)
        check(len(left) <= 1 and not set(left) & known, what + ": files pile up beside the archive: %s" % left)


def complete(label, archive, args, expected):
    process = start(args)
    check(end(process) == 0, label + " to the end: it failed")
    check(unzip_test(archive), label + " to the end: unzip -t fails")
    check(entries(archive) == expected, label + " to the end: the entries are not the expected ones")
    check(beside(archive) == [], label + " to the end: files stay beside the archive: %s" % beside(archive))


def main():
    temporaries_before = temporaries()
    for name, text in (("a.txt", b"one\n"), ("b.txt", b"two\n"), ("c.txt", b"three\n")):
        with open(path(name), "wb") as f:
            f.write(text)
    with open(path("added.bin"), "wb") as f:
        f.write(os.urandom(ADDED_BYTES))
    with open(path("copied.bin"), "wb") as f:
        f.write(os.urandom(COPIED_BYTES))
    subprocess.run(["zip", "-q", "add.zip", "a.txt", "b.txt", "c.txt"], cwd=WORK, check=True)
    subprocess.run(["zip", "-q0", "delete.zip", "a.txt", "copied.bin", "c.txt"], cwd=WORK, check=True)
    os.remove(path("copied.bin"))

    # An add of 48 MiB to a 3-entry archive.
    expected = entries("add.zip")
    expected["added.bin"] = digest("added.bin")
    add = ["add", "add.zip", "added.bin", "--level", "1"]
    sweep("add", "add.zip", add, os.path.getsize(path("add.zip")) + ADDED_BYTES)
    complete("add", "add.zip", add, expected)

    # A delete of the first entry: the 160 MiB behind it are copied.
    expected = entries("delete.zip")
    del expected["a.txt"]
    delete = ["delete", "delete.zip", "a.txt"]
    sweep("delete", "delete.zip", delete, os.path.getsize(path("delete.zip")))
    complete("delete", "delete.zip", delete, expected)

    # A first add, which makes the archive: stopped, it leaves no archive or
    # an empty one (nothing to keep), and the next add makes it whole.
    first = ["add", "new.zip", "added.bin", "--level", "1"]
    what = stopped("first add", "new.zip", first, "SIGKILL", 1, ADDED_BYTES)
    if what is not None:
        check(not os.path.exists(path("new.zip")) or os.path.getsize(path("new.zip")) == 0,
              what + ": a part of an archive is left")
    complete("first add", "new.zip", first, {"added.bin": digest("added.bin")})

    check(temporaries() <= temporaries_before,
          "files left in the temporary folder: %s" % sorted(temporaries() - temporaries_before))
    print("%d checks failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
