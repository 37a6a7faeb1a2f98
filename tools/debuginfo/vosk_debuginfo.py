#!/usr/bin/python3
"""Writes the crash reporter's debug information of a module in one step:
the module's units, routines and lines (vosk_map.py, from the module and its
linker map) packed into the container "<module>.vosk" beside it (vosktool.exe
under Wine), where the reporter looks for it.

    vosk_debuginfo.py MODULE --ld-map MODULE.ld.map [--out FILE.vosk]
                      [--map FILE.map] [--strip RELEASE] [--build DIR]

MODULE is the linked module as the linker wrote it (symbols and DWARF line
information still in it), MODULE.ld.map its link's map (-Wl,-Map=...).
--out     the container (default: MODULE's name with ".vosk").
--map     also keep the map text there (never beside the module: the reporter
          would read it as the module's own map).
--strip   also write RELEASE: the module without its symbols and debug
          sections, and its own container beside it (RELEASE's name with
          ".vosk"), stamped with the stripped module's headers. These two
          are what a release ships.
--build   the build folder that holds tools/debuginfo/vosktool.exe and
          wine-run.sh (default: $LAUNCHER_BUILD_DIR, else build/ of this tree).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "i686-w64-mingw32-"


def fail(text):
    sys.stderr.write("vosk_debuginfo: %s\n" % text)
    sys.exit(1)


def beside(module):
    return os.path.splitext(module)[0] + ".vosk"


def wine_path(path):
    return "Z:" + os.path.abspath(path)


def pack(build, map_text, module, out):
    """vosktool.exe: the map text into a container stamped with module's headers."""
    result = subprocess.run([os.path.join(build, "wine-run.sh"), os.path.join(build, "tools", "debuginfo",
                                                                              "vosktool.exe"),
                             wine_path(map_text), wine_path(module), wine_path(out)],
                            capture_output=True, text=True, errors="replace")
    if result.returncode != 0 or not os.path.isfile(out):
        fail("vosktool could not write %s: %s" % (out, (result.stderr or result.stdout).strip()))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("module")
    p.add_argument("--ld-map", required=True, help="the linker map of the module's link")
    p.add_argument("--out", help="the container (default: beside MODULE)")
    p.add_argument("--map", help="also keep the map text in this file")
    p.add_argument("--strip", metavar="RELEASE", help="also write the stripped module and its container")
    p.add_argument("--build", help="the build folder with vosktool.exe and wine-run.sh")
    args = p.parse_args()

    build = args.build or os.environ.get("LAUNCHER_BUILD_DIR") or os.path.join(HERE, os.pardir, os.pardir, "build")
    for needed in ("wine-run.sh", os.path.join("tools", "debuginfo", "vosktool.exe")):
        if not os.path.isfile(os.path.join(build, needed)):
            fail("%s not found: build this tree first (scripts/build.sh) or give --build" %
                 os.path.join(build, needed))
    for given in (args.module, args.ld_map):
        if not os.path.isfile(given):
            fail("%s not found" % given)

    with tempfile.TemporaryDirectory(prefix="vosk_debuginfo.") as work:
        map_text = args.map or os.path.join(work, "module.map")
        mapped = subprocess.run([sys.executable, os.path.join(HERE, "vosk_map.py"), "--module", args.module,
                                 "--ld-map", args.ld_map, "--out", map_text],
                                capture_output=True, text=True, errors="replace")
        if mapped.returncode != 0:
            fail("vosk_map.py: %s" % (mapped.stderr or mapped.stdout).strip())
        pack(build, map_text, args.module, args.out or beside(args.module))
        if args.strip:
            stripped = os.path.join(work, "stripped" + os.path.splitext(args.strip)[1])
            result = subprocess.run([PREFIX + "strip", "-o", stripped, args.module], capture_output=True, text=True)
            if result.returncode != 0:
                fail("strip: %s" % result.stderr.strip())
            os.makedirs(os.path.dirname(os.path.abspath(args.strip)), exist_ok=True)
            shutil.copyfile(stripped, args.strip)
            shutil.copymode(args.module, args.strip)
            pack(build, map_text, args.strip, beside(args.strip))


if __name__ == "__main__":
    main()
