"""Checks the bug-report file of a test host's fault against what the host
said of it: exactly one report; its exception class; the faulting thread's
section first; the instruction pointer at the fault's address (when known);
stack dump rows of 16 bytes each, one after the other, from the stack
pointer; a call-stack checksum of three values in 31 characters.

    check_report.py FILE CLASS THREAD SITE

THREAD is "$" and the thread id in hexadecimal, SITE eight hexadecimal
digits or "-". Prints "ok", or one line per finding."""

import re
import sys


def split(text):
    """The header fields and the sections (title, lines) of one report."""
    header, sections = {}, []
    blocks = text.split("\r\n\r\n")
    for line in blocks[0].split("\r\n"):
        label, _, value = line.partition(":")
        header[label.rstrip()] = value[1:]
    for block in blocks[1:]:
        lines = block.split("\r\n")
        if lines[0]:
            sections.append((lines[0], lines[1:]))
    return header, sections


def check(path, klass, thread, site):
    data = open(path, "rb").read().decode("cp1252")
    findings = []
    if data.count("date/time          :") != 1 or not data.startswith("date/time"):
        findings.append("not exactly one report")
    if not data.endswith("\r\n\r\n"):
        findings.append("the report does not end with an empty line")
    header, sections = split(data)
    if header.get("exception class") != klass:
        findings.append("exception class %r" % header.get("exception class"))
    crc = header.get("callstack crc", "")
    if len(crc) != 31 or not re.fullmatch(r"\$[0-9a-f]{8}, \$[0-9a-f]{8}, \$[0-9a-f]{8}", crc):
        findings.append("callstack crc %r" % crc)
    if not sections or not sections[0][0].endswith("(%s):" % thread) and \
            not sections[0][0].startswith("thread %s" % thread):
        findings.append("first section %r" % (sections[0][0] if sections else None))
    registers = dict(line.split(" = ") for title, lines in sections if title == "cpu registers:"
                     for line in lines if " = " in line)
    if site != "-" and registers.get("eip", "").upper() != site.upper():
        findings.append("eip %r" % registers.get("eip"))
    dump = [lines for title, lines in sections if title == "stack dump:"]
    row = re.compile(r"([0-9a-f]{8})  (?:[0-9a-f]{2} ){8}- (?:[0-9a-f]{2} ){7}[0-9a-f]{2}  .{16}$")
    rows = [row.match(line) for line in (dump[0] if dump else [])]
    if not rows or None in rows[:-1]:
        findings.append("stack dump rows")
    else:
        addresses = [int(m.group(1), 16) for m in rows if m]
        if addresses[0] != int(registers.get("esp", "0"), 16):
            findings.append("stack dump starts at %08x" % addresses[0])
        if any(b - a != 16 for a, b in zip(addresses, addresses[1:])):
            findings.append("stack dump rows are not consecutive")
    print("\n".join(findings) if findings else "ok")


if __name__ == "__main__":
    check(*sys.argv[1:5])
