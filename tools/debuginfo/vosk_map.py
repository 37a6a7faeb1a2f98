#!/usr/bin/python3
"""Writes the debug information of a module built by this project's GCC
toolchain as a linker map text in the layout the crash reporter reads.

Units come from the object files that GNU ld placed into the module's code
section (its own -Map output), routines from the module's symbol table (nm),
line numbers from the DWARF line table (objdump --dwarf=decodedline).
Addresses in the map are relative to the start of the code section, so the
text holds wherever the module is loaded.

    vosk_map.py --module Launcher.dll --ld-map Launcher.ld.map --out Launcher.map
"""

import argparse
import os
import re
import subprocess
import sys

# Routine names are short strings in the binary container.
MAX_NAME = 255


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True,
                          errors="replace").stdout


def code_section(objdump, module):
    """(virtual address, size) of the module's .text section and its entry point."""
    va = size = None
    for line in run(objdump, "-h", module).splitlines():
        f = line.split()
        if len(f) >= 4 and f[1] == ".text":
            size, va = int(f[2], 16), int(f[3], 16)
            break
    if va is None:
        sys.exit(f"{module}: no .text section")
    base = entry = 0
    for line in run(objdump, "-p", module).splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == "ImageBase":
            base = int(f[1], 16)
        elif len(f) == 2 and f[0] == "AddressOfEntryPoint":
            entry = int(f[1], 16)
    return va, size, (base + entry if entry else 0)


def unit_of(obj):
    """The unit of an input file: its member or file name without the object extension."""
    m = re.search(r"\(([^()]*)\)$", obj)
    name = os.path.basename(m.group(1) if m else obj)
    for ext in (".obj", ".o"):
        if name.endswith(ext):
            name = name[: -len(ext)]
            break
    return name.replace(" ", "_") or "?"


def units_from_ld_map(path, text_va, text_size):
    """[(start, length, unit)] of every code input section inside .text, by address."""
    units = []
    inside = False
    pending = None  # an input section name whose numbers follow on the next line
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith(" "):
                inside = line.startswith(".text ") or line == ".text"
                pending = None
                continue
            if not inside:
                continue
            f_ = line.split()
            if pending is not None:
                name, pending = pending, None
                if len(f_) >= 3 and f_[0].startswith("0x"):
                    f_ = [name] + f_
                else:
                    continue
            if len(f_) == 1 and f_[0].startswith(".text"):
                pending = f_[0]
                continue
            if len(f_) < 4 or not f_[0].startswith(".text") or not f_[1].startswith("0x"):
                continue
            start, length = int(f_[1], 16), int(f_[2], 16)
            if length == 0 or start < text_va or start + length > text_va + text_size:
                continue
            units.append((start - text_va, length, unit_of(" ".join(f_[3:]))))
    units.sort()
    return units


def _skip_operator(s, i):
    """Index after the symbol of an "operator" token (i is just past "operator")."""
    if s.startswith("()", i) or s.startswith("[]", i):
        return i + 2
    if i < len(s) and s[i] == " ":  # operator new, operator delete, conversions
        j = i + 1
        while j < len(s) and (s[j].isalnum() or s[j] == "_"):
            j += 1
        return j
    j = i
    while j < len(s) and s[j] in "<>=!+-*/%^&|~,":
        j += 1
    if s.startswith(" <", j):  # template arguments of an operator: "operator<< <char>"
        j += 1
    return j


def _is_operator_at(s, i):
    return s.startswith("operator", i) and (i == 0 or not (s[i - 1].isalnum() or s[i - 1] == "_"))


def _matching(s, i):
    """Index after the bracket group that opens at s[i]."""
    depth = 0
    while i < len(s):
        if _is_operator_at(s, i):
            i = _skip_operator(s, i + len("operator"))
            continue
        if s[i] in "(<[{":
            depth += 1
        elif s[i] in ")>]}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


QUALIFIERS = re.compile(r"(?:\s*(?:const\b|volatile\b|&&|&))*")


def readable_name(name):
    """A demangled symbol as a routine name without blanks: the qualified name
    without return type, parameter lists, qualifiers and clone suffixes."""
    name = re.sub(r" \[clone [^\]]*\]", "", name)
    name = name.replace("(anonymous namespace)", "{anonymous}")
    out = []
    i = 0
    while i < len(name):
        if _is_operator_at(name, i):
            j = _skip_operator(name, i + len("operator"))
            out.append(name[i:j])
            i = j
        elif name.startswith("{lambda(", i):
            j = _matching(name, i)
            out.append("{lambda" + name[_matching(name, i + len("{lambda")):j])
            i = j
        elif name[i] == "(":
            # A parameter list (and the qualifiers after it) goes.
            i = _matching(name, i)
            i += QUALIFIERS.match(name, i).end() - i
        elif name[i] in "<[{":
            j = _matching(name, i)
            out.append(name[i:j])
            i = j
        else:
            out.append(name[i])
            i += 1
    name = "".join(out)
    # A return type (or "non-virtual thunk to" and the like) in front.
    i = last = 0
    while i < len(name):
        if _is_operator_at(name, i):
            i = _skip_operator(name, i + len("operator"))
        elif name[i] in "<[{(":
            i = _matching(name, i)
        else:
            if name[i] == " ":
                last = i + 1
            i += 1
    name = name[last:]
    name = re.sub(r",\s+", ",", name)
    name = re.sub(r"\s+([<>])", r"\1", name)
    name = name.strip().replace(" ", "_")
    return name[:MAX_NAME]


def publics(nm, module, text_va, text_size):
    """[(offset, name)] of the code symbols, one per address."""
    seen = {}
    for line in run(nm, "-n", "-C", "--defined-only", module).splitlines():
        f = line.split(" ", 2)
        if len(f) < 3 or f[1] not in "Tt" or f[2].startswith("."):
            continue
        address = int(f[0], 16)
        if not text_va <= address < text_va + text_size:
            continue
        off = address - text_va
        name = readable_name(f[2])
        # Global names come before local aliases at the same address.
        if name and (off not in seen or (f[1] == "T" and seen[off][0] == "t")):
            seen[off] = (f[1], name)
    return sorted((off, v[1]) for off, v in seen.items())


LINE_ROW = re.compile(r"^(\S.*?)\s+(\d+|-)\s+0x([0-9a-fA-F]+)(?:\s+\d+)?(?:\s+x)?\s*$")


def lines(objdump, module, text_va, text_size):
    """[(offset, line)] from the DWARF line table: at one address the last row
    counts; the end of a sequence counts as line 0 unless a row starts there."""
    rows = {}
    ends = set()
    out = subprocess.Popen([objdump, "--dwarf=decodedline", module], stdout=subprocess.PIPE,
                           text=True, errors="replace")
    for line in out.stdout:
        m = LINE_ROW.match(line)
        if not m:
            continue
        address = int(m.group(3), 16)
        if not text_va <= address <= text_va + text_size:
            continue
        off = address - text_va
        if m.group(2) == "-":
            ends.add(off)
        else:
            rows[off] = int(m.group(2))
    if out.wait() != 0:
        sys.exit(f"{objdump} --dwarf=decodedline {module} failed")
    for off in ends:
        rows.setdefault(off, 0)
    result = []
    for off in sorted(rows):
        # A row that repeats the line before it adds nothing to a lookup.
        if not result or result[-1][1] != rows[off]:
            result.append((off, rows[off]))
    return result


def write_map(path, text_size, units, pubs, line_rows, entry_offset):
    out = []
    out.append("")
    out.append(" Start         Length     Name                   Class")
    out.append(f" 0001:00000000 {text_size:08X}H .text                   CODE")
    out.append("")
    out.append("")
    out.append("Detailed map of segments")
    out.append("")
    for start, length, unit in units:
        out.append(f" 0001:{start:08X} {length:08X} C=CODE     S=.text    G=(none)   M={unit} ACBP=A9")
    out.append("")
    out.append("")
    out.append("  Address         Publics by Value")
    out.append("")
    for off, name in pubs:
        out.append(f" 0001:{off:08X}       {name}")
    out.append("")
    # Line numbers grouped by the unit whose code holds them, in address order.
    i = 0
    for start, length, unit in units:
        while i < len(line_rows) and line_rows[i][0] < start:
            i += 1
        pairs = []
        while i < len(line_rows) and line_rows[i][0] < start + length:
            pairs.append(line_rows[i])
            i += 1
        if not pairs:
            continue
        out.append("")
        out.append(f"Line numbers for {unit}({unit}) segment .text")
        out.append("")
        for k in range(0, len(pairs), 4):
            out.append("".join(f"{line:6d} 0001:{off:08X}" for off, line in pairs[k:k + 4]))
    out.append("")
    if entry_offset is not None:
        out.append(f"Program entry point at 0001:{entry_offset:08X}")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii", errors="replace", newline="\r\n") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--module", required=True)
    p.add_argument("--ld-map", required=True, help="GNU ld's -Map output of the module's link")
    p.add_argument("--out", required=True)
    p.add_argument("--prefix", default="i686-w64-mingw32-", help="prefix of the binutils programs")
    a = p.parse_args()
    objdump, nm = a.prefix + "objdump", a.prefix + "nm"

    text_va, text_size, entry = code_section(objdump, a.module)
    units = units_from_ld_map(a.ld_map, text_va, text_size)
    if not units:
        sys.exit(f"{a.ld_map}: no code sections of {a.module}")
    pubs = publics(nm, a.module, text_va, text_size)
    line_rows = lines(objdump, a.module, text_va, text_size)
    entry_offset = entry - text_va if text_va <= entry < text_va + text_size else None
    write_map(a.out, text_size, units, pubs, line_rows, entry_offset)


if __name__ == "__main__":
    main()
