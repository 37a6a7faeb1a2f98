"""Every command line of README.md and docs/*.md, run as the page shows it.

The command lines of a page are the lines of its ```sh blocks, the lines of
its indented code blocks and its inline code that start like a command
(python3, a script, build/wine-run.sh), and every one of them must have a row
in COMMANDS below: how it runs and what it must give, or why this test does
not run it. A command a page gains without a row, or a row whose command no
page holds any more, fails the test, so the pages cannot drift from what the
tree does.

Each page runs in an empty work folder of its own, as a reader's own folder,
holding the files of the page's blocks that name one ("```xml ledger.xml"):
its ```sh blocks first, in page order, then its other commands. Only the
commands that build and test the tree itself (README.md's) run in the
checkout. Ports of the pages (8080 to 8089) become free ports of 127.0.0.1,
"/path/to/this/tree" the checkout. A line ending in "&" starts a server in the
background; the next line runs once its port answers. "export NAME=VALUE"
holds for the page's later commands; a Wine prefix a page makes so is the
page's own, stopped and removed with its work folder.

    test_doc_commands.py [--alone]

--alone runs only the example that needs the display to itself (it presses a
key); ctest runs it as a test of its own that runs alone.
"""

import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("LAUNCHER_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("LAUNCHER_BINARY_DIR") or os.path.join(SOURCE, "build")
PAGES = ["README.md"] + sorted(os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, "docs", "*.md")))
TREE = "/path/to/this/tree"
COMMAND_TIMEOUT = 600


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Run:
    """A command that runs: its exit code (a set: any of them) and texts its
    output must hold; setup runs before it (shell, in the work folder), check
    after it (a function of the work folder, the output; raises on failure)."""

    def __init__(self, rc=0, out=(), setup=None, check=None, in_tree=False):
        self.rc = rc if isinstance(rc, (set, frozenset)) else {rc}
        self.out = out
        self.setup = setup
        self.check = check
        self.in_tree = in_tree


class Skip:
    def __init__(self, why):
        self.why = why


def file_holds(path, *texts):
    def check(work, output):
        full = os.path.join(work, path)
        assert os.path.isfile(full), "no file %s\n%s" % (path, output)
        content = read(full, "rb").decode("latin-1")
        for text in texts:
            assert text in content, "%s does not hold %r" % (path, text)
    return check


def same_files(a, b):
    """Files of the work folder (or absolute paths)."""
    def check(work, output):
        assert read(os.path.join(work, a), "rb") == read(os.path.join(work, b), "rb"), "%s differs from %s" % (a, b)
    return check


def report_names_routines(work, output):
    report = read(os.path.join(work, "myapp/build/dist/bugreport.txt"), "rb").decode("latin-1")
    for routine in ("ReadEntry", "SumEntries", "Worker"):
        assert re.search(r"MyApp\.exe\s+main\.cpp\s+\d+\s+\+\d+\s+" + routine, report), \
            "the report does not name %s in main.cpp:\n%s" % (routine, report[:3000])


def private_report(work, output):
    """The example program's next report, made with the library that carries
    Private.settings: without the processes, the other threads and the stack
    dump, with the rest."""
    dist = os.path.join(work, "myapp", "build", "dist")
    shutil.copyfile(os.path.join(work, "dist", "Launcher.dll"), os.path.join(dist, "Launcher.dll"))
    report_file = os.path.join(dist, "bugreport.txt")
    if os.path.exists(report_file):
        os.remove(report_file)
    subprocess.run([os.path.join(BUILD, "wine-run.sh"), os.path.join(dist, "MyApp.exe"), "crash"], env=environment(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
    report = read(report_file, "rb").decode("latin-1")
    sections = re.findall(r"\r\n\r\n([^\r\n]*):", report)
    for gone in ("processes", "stack dump"):
        assert gone not in sections, "the report holds %s:\n%s" % (gone, report[:3000])
    for kept in ("modules", "hardware", "cpu registers"):
        assert kept in sections, "the report lacks %s:\n%s" % (kept, report[:3000])
    assert "user name" in report


def upload_received(work, output):
    folder = os.path.join(work, "reports", "report-1")
    assert os.path.isdir(folder), "the receiver kept no report\n" + output
    assert read(os.path.join(folder, "MailSubject.txt")) == "crdialog_hostc.exe:EAccessViolation"
    assert read(os.path.join(folder, "product.txt")) == "MyApp"
    assert "EAccessViolation" in read(os.path.join(folder, "bugreport.txt"), "rb").decode("latin-1")


WORKED_EXAMPLE = Skip("the worked example: tests/docs/test_publishing_guide.cpp runs it from the page")
DIALOG_EXAMPLE = Skip("presses a key on the display: DialogExample runs it alone (--alone)")
LONG_BENCHMARK = Skip("a long benchmark: its --help runs (BenchmarkHelp)")
RELEASE_COPY = "cp %s/release/Launcher.dll dist/" % BUILD
WINE_RUN = TREE + "/build/wine-run.sh "
TOOL = WINE_RUN + TREE + "/build/tools/"

COMMANDS = {
    # README.md
    "scripts/demo.sh": Run(out=["== Done", "ok: installed version.txt is 1.0.2",
                                "ok: the host installed the library update before loading it"], in_tree=True),
    "scripts/test.sh": Skip("the test command: it runs this suite"),
    "scripts/test.sh -R test_rtl": Skip("the test command: it runs this suite"),
    ".ci/run": Skip("runs scripts/test.sh"),
    "scripts/setup.sh": Run(out=["[setup] done"], in_tree=True),
    "scripts/build.sh": Run(in_tree=True),
    "scripts/format.sh --check": Run(rc={0, 1, 2}, in_tree=True),
    "scripts/format.sh PATH...": Skip("lays sources out in place; its --check form runs"),
    # docs/publishing.md
    'openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 '
    '-subj "/CN=Marquellon Corporation/O=Marquellon Corporation" -keyout key.pem -out cert.pem': Run(),
    'osslsigncode sign -certs cert.pem -key key.pem -h sha256 -n "Tally Book" -in TallyBook.exe '
    '-out product/TallyBook.exe': Run(
        setup="mkdir -p product && cp %s/tools/sampleapp/SampleApp.exe TallyBook.exe" % BUILD,
        check=file_holds("product/TallyBook.exe", "Marquellon Corporation")),
    "mkdir -p product launcher www": WORKED_EXAMPLE,
    "cp /path/to/this/tree/build/tools/sampleapp/signed/SampleApp.exe product/TallyBook.exe": WORKED_EXAMPLE,
    "cp /path/to/this/tree/build/tools/host/VelmoraLauncherApp.exe /path/to/this/tree/build/release/Launcher.dll "
    "/path/to/this/tree/build/release/Launcher.vosk launcher/": WORKED_EXAMPLE,
    "(cd product && zip -X -r ../www/tallyapps/apps/TallyBook-1.0/TallyBook-1.0.3.zip .)": WORKED_EXAMPLE,
    "(cd launcher && zip -X ../www/tallyapps/autoUpdate/Launcher-3.2.zip Launcher.dll Launcher.vosk)": WORKED_EXAMPLE,
    'export LAUNCHER_WINEPREFIX="$PWD/wineprefix"': Run(),
    "python3 -m http.server 8080 --bind 127.0.0.1 --directory www &": WORKED_EXAMPLE,
    'VELMORA_HOST_OPTIONS="hidden confirm=yes" /path/to/this/tree/build/wine-run.sh launcher/VelmoraLauncherApp.exe':
        WORKED_EXAMPLE,
    "(cd product && zip -X -r ../www/tallyapps/apps/TallyBook-1.1/TallyBook-1.1.0.zip .)": WORKED_EXAMPLE,
    # docs/crash-reporter.md
    "python3 /path/to/this/tree/tools/resources/settings_resource.py MyApp.settings --into dist/Launcher.dll": Run(
        setup="mkdir -p dist && " + RELEASE_COPY),
    "python3 /path/to/this/tree/tools/resources/settings_resource.py --list": Run(out=["Enabled", "HttpServer"]),
    "python3 /path/to/this/tree/tools/resources/settings_resource.py Private.settings --into dist/Launcher.dll": Run(
        check=private_report),
    "python3 /path/to/this/tree/tools/debuginfo/vosk_debuginfo.py MyApp.exe --ld-map MyApp.ld.map "
    "--strip dist/MyApp.exe": Run(
        setup="cp myapp/build/MyApp.exe myapp/build/vosk-maps/MyApp.ld.map .",
        check=file_holds("dist/MyApp.vosk")),
    "cmake -S myapp -B myapp/build -DCMAKE_TOOLCHAIN_FILE=/path/to/this/tree/cmake/toolchain-mingw32.cmake "
    "-DLAUNCHER_TREE=/path/to/this/tree": Run(),
    "cmake --build myapp/build": Run(check=file_holds("myapp/build/dist/MyApp.vosk")),
    "cp /path/to/this/tree/build/release/Launcher.dll /path/to/this/tree/build/release/Launcher.vosk "
    "myapp/build/dist/": Run(),
    "python3 /path/to/this/tree/tools/resources/settings_resource.py MyApp.settings --into "
    "myapp/build/dist/Launcher.dll": Run(),
    "/path/to/this/tree/build/wine-run.sh myapp/build/dist/MyApp.exe crash": Run(
        out=["An error occurred in the application.", "MyApp goes on"], check=report_names_routines),
    "python3 receiver/receive.py 8081 reports &": Run(),
    "/path/to/this/tree/build/wine-run.sh /path/to/this/tree/build/tests/crdialog_hostc.exe out.txt AutoSend=true "
    "SendInBackgr=false "
    "UploadViaHttp=true HttpServer=127.0.0.1/crash/upload HttpPort=8081 MailViaMapi=false MailViaMailto=false "
    "MailSubj=%appname%:%exceptClass% AddFields=product=MyApp": Run(check=upload_received),
    # docs/tools.md
    "LAUNCHER_TEST_LANG=C.UTF-8 " + TOOL + "xmltool/xmltool.exe dump R\u00e9sum\u00e9.xml": Run(
        rc=1, out=['Cannot open file "R\u00e9sum\u00e9.xml"']),
    "python3 -m http.server 8082 --bind 127.0.0.1 --directory /path/to/this/tree/docs &": Run(),
    TOOL + "webtool/webtool.exe get http://127.0.0.1:8082/tools.md downloads": Run(
        out=["Succeeded=1"], check=same_files("downloads/tools.md", os.path.join(SOURCE, "docs", "tools.md"))),
    TOOL + "xmltool/xmltool.exe dump ledger.xml": Run(out=["Ledger", "Ann & Bo"]),
    TOOL + "xmltool/xmltool.exe resave ledger.xml resaved.xml": Run(
        check=file_holds("resaved.xml", "<Entry amount=\"12.50\">Paper</Entry>")),
    "zip -q notes.zip ledger.xml": Run(),
    TOOL + "ziptool/ziptool.exe add notes.zip resaved.xml --password secret --aes 256": Run(),
    TOOL + "ziptool/ziptool.exe list notes.zip": Run(out=["ledger.xml", "resaved.xml"]),
    TOOL + "ziptool/ziptool.exe test notes.zip secret": Run(),
    TOOL + "ziptool/ziptool.exe extract notes.zip unpacked secret": Run(
        check=same_files("unpacked/resaved.xml", "resaved.xml")),
    TOOL + "ziptool/ziptool.exe delete notes.zip ledger.xml": Run(),
    "cp -r /path/to/this/tree/build/tools/crashhost crashhost": Run(),
    WINE_RUN + "crashhost/crashhost.exe load av-worker state": Run(
        out=["load=ok", "state threads="], check=file_holds("crashhost/bugreport.txt", "EAccessViolation")),
    WINE_RUN + "crashhost/crashhost.exe load scenario throw-worker": Run(out=["load=ok"]),
    WINE_RUN + "crashhost/crashhost.exe --debugger --lib crashhost/passive/Launcher.dll load scenario "
    "trap-terminate scenario throw-main": Run(rc=set(range(256)), out=["load=ok", "Backtrace:"]),
    "Xvfb :5 -screen 0 1024x768x24 & export DISPLAY=:5": DIALOG_EXAMPLE,
    WINE_RUN + "crashhost/crashhostw.exe load av &": DIALOG_EXAMPLE,
    "xdotool search --sync --name 'crashhostw.exe' >/dev/null; xwd -root -out dialog.xwd": DIALOG_EXAMPLE,
    "xdotool key Escape": DIALOG_EXAMPLE,
    'wait $!; echo "exit code $?"': DIALOG_EXAMPLE,
    "cat crashhost/bugreport.txt": DIALOG_EXAMPLE,
    WINE_RUN + "/path/to/this/tree/build/tests/crdialog_host.exe out.txt wait dump key esc gone": Run(
        check=file_holds("out.txt", "gone=done")),
    WINE_RUN + "/path/to/this/tree/build/tests/crreport_host.exe av report.txt": Run(
        check=file_holds("report.txt", "EAccessViolation")),
    "python3 /path/to/this/tree/tools/resources/settings_resource.py "
    "/path/to/this/tree/tools/resources/examples/http-upload.settings settings.rc": Run(
        check=file_holds("settings.rc", "TVOSKEXCEPT")),
    "python3 /path/to/this/tree/tools/resources/assistant_resource.py pages.txt -o pages.rc": Run(
        check=file_holds("pages.rc", "RCDATA")),
    "python3 /path/to/this/tree/tools/resources/dialog_images.py images": Run(
        check=file_holds("images/dialog_images.rc", "VEIPLWAIT")),
    "python3 /path/to/this/tree/tools/debuginfo/vosk_debuginfo.py /path/to/this/tree/build/tests/vendorapp.exe "
    "--ld-map /path/to/this/tree/build/vosk-maps/vendorapp.ld.map --out vendorapp.vosk --strip dist/vendorapp.exe":
        Run(check=file_holds("dist/vendorapp.vosk")),
    "bench/launch/run.sh [runs]": LONG_BENCHMARK,
    "bench/webtransfer/run.sh": LONG_BENCHMARK,
    "bench/xml/run.sh [runs]": LONG_BENCHMARK,
    "bench/zip/run.sh [WORKDIR]": LONG_BENCHMARK,
    "bench/zip/damaged.sh [runs]": LONG_BENCHMARK,
    "bench/crypt/run.sh [runs]": LONG_BENCHMARK,
    "bench/faults/run.sh [runs]": LONG_BENCHMARK,
    "bench/hooks/run.sh [throws]": LONG_BENCHMARK,
    "bench/crashreport/run.sh [properties] [units]": LONG_BENCHMARK,
    "bench/pending/run.sh [copies] [runs]": LONG_BENCHMARK,
}

# The example that presses a key: run as one script, on the test's display
# (its first line starts a display of its own for a reader without one).
DIALOG_BLOCK_FIRST = "Xvfb :5 -screen 0 1024x768x24 & export DISPLAY=:5"


# --- Reading the pages -----------------------------------------------------------------------------------------

def is_command(text, block=False):
    """Inline code counts when it starts like a command of this tree; a line
    of an indented block also when it starts with a program of the system."""
    words = text.split()
    first = words[0] if words else ""
    if block and first in ("openssl", "osslsigncode", "zip", "cmake", "cp", "cat"):
        return True
    if first.endswith("build/wine-run.sh"):
        return len(words) > 1
    return first in ("python3", ".ci/run") or (first.endswith(".sh") and "/" in first)


def joined(lines):
    """Lines with a trailing backslash continue on the next one."""
    out, pending = [], ""
    for line in lines:
        if line.endswith("\\"):
            pending += line[:-1].strip() + " "
            continue
        out.append((pending + line.strip()).strip())
        pending = ""
    return out


def read_page(page):
    """(blocks, commands): blocks as (lang, path, text); commands as
    (command, from a sh block)."""
    lines = read(os.path.join(SOURCE, page)).split("\n")
    blocks, commands = [], []
    fence = None
    indented = []

    def flush_indented():
        for command in joined(indented):
            if command and is_command(command, block=True):
                commands.append((command, False))
        indented.clear()

    for n, line in enumerate(lines):
        if fence is not None:
            if line.strip() == "```":
                blocks.append(fence)
                if fence[0] == "sh":
                    for command in joined(fence[2].split("\n")):
                        if command and not command.startswith("#"):
                            commands.append((command, True))
                fence = None
            else:
                fence = (fence[0], fence[1], fence[2] + line + "\n")
            continue
        if line.startswith("```"):
            flush_indented()
            info = line[3:].split()
            fence = (info[0] if info else "", info[1] if len(info) > 1 else "", "")
            continue
        if line.startswith("    ") and (indented or not lines[n - 1].strip()):
            indented.append(line[4:])
            continue
        flush_indented()
        for span in re.findall(r"`([^`]+)`", line):
            if is_command(span):
                commands.append((span, False))
    flush_indented()
    return blocks, commands


# --- Running them -----------------------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    for _ in range(300):
        if process.poll() is not None:
            raise AssertionError("the server ended with exit code %s" % process.returncode)
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise AssertionError("nothing answers on port %d" % port)


def environment():
    env = dict(os.environ)
    env["LAUNCHER_BUILD_DIR"] = BUILD
    if "LAUNCHER_DEPS_DIR" not in env and os.path.isdir(os.path.join(SOURCE, ".deps")):
        env["LAUNCHER_DEPS_DIR"] = os.path.join(SOURCE, ".deps")
    return env


class WorkFolder:
    """A reader's own folder, empty but for the page's files."""

    def __init__(self, blocks):
        self.path = tempfile.mkdtemp(prefix="doccommands-")
        self.exports = {}
        for lang, path, text in blocks:
            if path and not path.startswith(("launcher/", "www/", "product/")):
                full = os.path.join(self.path, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
        self.background = []
        self.ports = {}

    def substitute(self, command):
        command = command.replace(TREE + "/build", BUILD).replace(TREE, SOURCE)
        if TREE in command:
            raise AssertionError(command)
        for port in re.findall(r"\b808\d\b", command):
            self.ports.setdefault(port, free_port())
        return re.sub(r"\b808\d\b", lambda m: str(self.ports[m.group(0)]), command)

    def run(self, command, row):
        actual = self.substitute(command)
        if TREE in command and os.path.join(SOURCE, "build") != BUILD and command.startswith("cmake -S"):
            actual += " -DVOSK_LAUNCHER_BUILD_DIR=" + shlex.quote(BUILD)
        cwd = SOURCE if row.in_tree else self.path
        env = dict(environment(), **self.exports)
        export = re.fullmatch(r"export (\w+)=(.*)", actual)
        if export:
            value = subprocess.run(["bash", "-c", "printf %s " + export.group(2)], cwd=cwd, env=env,
                                   stdout=subprocess.PIPE, check=True).stdout.decode()
            self.exports[export.group(1)] = value
            return ""
        if row.setup:
            subprocess.run(["bash", "-ec", row.setup], cwd=cwd, env=env, check=True, timeout=COMMAND_TIMEOUT)
        if actual.endswith("&"):
            process = subprocess.Popen(["bash", "-c", "exec " + actual[:-1]], cwd=cwd, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.background.append(process)
            for port in re.findall(r"\b\d{4,5}\b", actual):
                if int(port) in self.ports.values():
                    wait_for_port(int(port), process)
            return ""
        result = subprocess.run(["bash", "-c", actual], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        output = result.stdout.decode("latin-1")
        assert result.returncode in row.rc, "exit code %d (expected %s)\n%s" % (
            result.returncode, sorted(row.rc), output[-4000:])
        for text in row.out:
            assert text in output, "no %r in the output:\n%s" % (text, output[-4000:])
        if row.check:
            row.check(self.path, output)
        return output

    def close(self):
        for process in self.background:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        prefix = self.exports.get("LAUNCHER_WINEPREFIX", "")
        if prefix.startswith(self.path + os.sep) and os.path.isdir(prefix):
            # The page's own prefix: its wineserver goes with it.
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), timeout=60)
        shutil.rmtree(self.path, ignore_errors=True)


class DocCommands(unittest.TestCase):
    def test_every_command_has_a_row_and_every_row_a_command(self):
        found = set()
        for page in PAGES:
            for command, _ in read_page(page)[1]:
                found.add(command)
                self.assertIn(command, COMMANDS, "%s: a command without a row in COMMANDS" % page)
        self.assertEqual(sorted(set(COMMANDS) - found), [], "rows whose command no page holds any more")

    def test_commands_run_as_the_pages_show_them(self):
        for page in PAGES:
            blocks, commands = read_page(page)
            ordered = [c for c, sh in commands if sh] + [c for c, sh in commands if not sh]
            work = WorkFolder(blocks)
            try:
                done = set()
                for command in ordered:
                    row = COMMANDS.get(command)
                    if command in done or not isinstance(row, Run):
                        continue
                    done.add(command)
                    with self.subTest(page=page, command=command):
                        work.run(command, row)
            finally:
                work.close()

    def test_usage_blocks_are_what_the_tools_print(self):
        for page in PAGES:
            for lang, path, text in read_page(page)[0]:
                if not path.endswith("-usage"):
                    continue
                tool = path[:-len("-usage")]
                with self.subTest(tool=tool):
                    # (wine-run.sh gives the program's standard error with its output)
                    result = subprocess.run([os.path.join(BUILD, "wine-run.sh"),
                                             os.path.join(BUILD, "tools", tool, tool + ".exe")],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment(),
                                            timeout=COMMAND_TIMEOUT)
                    self.assertEqual(result.returncode, 2)
                    printed = result.stdout.decode("latin-1").replace("\r\n", "\n")
                    self.assertEqual("".join(line for line in printed.splitlines(True) if not line.startswith("wine:")),
                                     text)

    def test_load_snippet_is_what_the_example_program_does(self):
        blocks = read_page("docs/crash-reporter.md")[0]
        snippets = [text for lang, path, text in blocks if lang == "cpp" and not path]
        programs = [text for lang, path, text in blocks if path == "myapp/main.cpp"]
        self.assertEqual((len(snippets), len(programs)), (1, 1))
        program = [line.strip() for line in programs[0].split("\n")]
        snippet = [line.strip() for line in snippets[0].split("\n") if line.strip()]
        start = program.index(snippet[0]) if snippet[0] in program else -1
        self.assertEqual(program[start:start + len(snippet)] if start >= 0 else None, snippet)

    def test_release_sizes_are_the_readmes(self):
        readme = read(os.path.join(SOURCE, "README.md"))
        match = re.search(r"about (\d+) MB instead of\s+the about (\d+) MB", readme)
        self.assertIsNotNone(match, "README.md names no sizes of the release files")
        for said, path in ((match.group(1), "release/Launcher.dll"), (match.group(2), "src/Launcher.dll")):
            size = os.path.getsize(os.path.join(BUILD, path)) / 1e6
            self.assertLess(abs(size - int(said)), 0.25 * int(said), "%s is %.1f MB" % (path, size))


class BenchmarkHelp(unittest.TestCase):
    def test_help_tells_and_does_nothing_else(self):
        for script in sorted(glob.glob(os.path.join(SOURCE, "bench", "*", "run.sh"))):
            name = os.path.relpath(script, SOURCE)
            with self.subTest(benchmark=name):
                for flag in ("--help", "-h"):
                    result = subprocess.run(["bash", script, flag], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            env=dict(environment(), LAUNCHER_BUILD_DIR="/nonexistent"), timeout=60)
                    text = result.stdout.decode()
                    self.assertEqual(result.returncode, 0, text)
                    self.assertIn("usage: " + name, text)
                    self.assertIn("Builds the tree first", text)


class WineRunPrefix(unittest.TestCase):
    """What docs/tools.md says of LAUNCHER_WINEPREFIX: a 64-bit prefix is
    refused with a sentence, and never marked ready."""

    def test_a_64_bit_prefix_is_refused(self):
        work = tempfile.mkdtemp(prefix="wineprefix64-")
        try:
            with open(os.path.join(work, "system.reg"), "w") as f:
                f.write("WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\Machine\n\n#arch=win64\n")
            result = subprocess.run([os.path.join(BUILD, "wine-run.sh"), "cmd.exe", "/c", "echo", "ran"],
                                    env=dict(environment(), LAUNCHER_WINEPREFIX=work), stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
            output = result.stdout.decode("latin-1")
            self.assertEqual(result.returncode, 2, output)
            self.assertIn("is a 64-bit Wine prefix", output)
            self.assertIn("LAUNCHER_WINEPREFIX", output)
            self.assertNotIn("ran", output)
            self.assertFalse(os.path.exists(os.path.join(work, ".launcher-ready")))
        finally:
            shutil.rmtree(work, ignore_errors=True)


class DialogExample(unittest.TestCase):
    def test_escape_closes_the_dialog_of_a_main_thread_fault(self):
        for page in PAGES:
            for lang, path, text in read_page(page)[0]:
                if lang == "sh" and text.startswith(DIALOG_BLOCK_FIRST + "\n"):
                    script = text[len(DIALOG_BLOCK_FIRST) + 1:]
                    break
            else:
                continue
            break
        else:
            self.fail("no page shows the dialog example")
        self.assertIn("DISPLAY", os.environ, "the test runs on the display of the test run")
        work = WorkFolder([])
        try:
            # The page's copy of the crash hosts, made earlier on the page.
            shutil.copytree(os.path.join(BUILD, "tools", "crashhost"), os.path.join(work.path, "crashhost"))
            script = work.substitute(script)
            result = subprocess.run(["bash", "-c", "timeout 120 bash -c " + shlex.quote(script)], cwd=work.path,
                                    env=environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=COMMAND_TIMEOUT)
            output = result.stdout.decode("latin-1")
            self.assertEqual(result.returncode, 0, output)
            self.assertIn("exit code 1", output)
            self.assertIn("EAccessViolation", output)
            self.assertTrue(os.path.getsize(os.path.join(work.path, "dialog.xwd")) > 0)
        finally:
            work.close()


if __name__ == "__main__":
    if "--alone" in sys.argv:
        sys.argv.remove("--alone")
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(DialogExample)
    else:
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                                   for case in (DocCommands, BenchmarkHelp, WineRunPrefix))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
