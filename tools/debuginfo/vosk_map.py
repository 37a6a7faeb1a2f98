#!/usr/bin/python3
"""Writes the debug information of a module built by this project's GCC
toolchain as a linker map text in the layout the crash reporter reads.

Units are the code sections that GNU ld placed into the module's code
section (its own -Map output), each named after the source file it was
compiled from (the compilation unit of its line rows; an object without line
information keeps its own name), and split where its code comes from another
source file: out-of-line code of a header (a template, an inline routine) is
a unit named after that header. Routines come from the module's symbol table
(nm); a cold piece of a routine (GCC's "foo.cold") that has no symbol of its
own is named after its routine, found from its section's name or from the
branch of the routine's code that leads to it; so is a routine without a
symbol in a section of its own. Line numbers from the DWARF line table (objdump --dwarf=decodedline),
where inlined code takes the line and the file of its outermost call in the
routine it lies in (the inlined calls of the DWARF information, objdump
--dwarf=info); a row of line 0 carries no line. Addresses in the map are
relative to the start of the code section, so the text holds wherever the
module is loaded.

    vosk_map.py --module Launcher.dll --ld-map Launcher.ld.map --out Launcher.map
"""

import argparse
import bisect
import multiprocessing
import os
import re
import struct
import subprocess
import sys

# Routine names are short strings in the binary container.
MAX_NAME = 255


class ToolFailed(Exception):
    """A program this tool runs failed (raised where sys.exit would not end
    the tool: in the process that reads the inlined calls)."""


def run(tool, *args, input=None):
    return subprocess.run([tool, *args], input=input, check=True, capture_output=True, text=True,
                          errors="replace").stdout


def module_sections(objdump, module):
    """{name: (virtual address, size, file offset)} of the module's sections."""
    found = {}
    for line in run(objdump, "-h", module).splitlines():
        f = line.split()
        if len(f) >= 7 and f[0].isdigit():
            found[f[1]] = (int(f[3], 16), int(f[2], 16), int(f[5], 16))
    return found


def section_bytes(module, sections, name):
    """The contents of a section of the module file (empty without one)."""
    if name not in sections:
        return b""
    _, size, offset = sections[name]
    with open(module, "rb") as f:
        f.seek(offset)
        return f.read(size)


def entry_point(objdump, module):
    """The module's entry point address, 0 without one."""
    base = entry = 0
    for line in run(objdump, "-p", module).splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == "ImageBase":
            base = int(f[1], 16)
        elif len(f) == 2 and f[0] == "AddressOfEntryPoint":
            entry = int(f[1], 16)
    return base + entry if entry else 0


def base_name(path):
    """A file name without its folders (either slash)."""
    return re.split(r"[\\/]", path)[-1]


def unit_of(obj):
    """The unit of an input file: its member or file name without the object extension."""
    m = re.search(r"\(([^()]*)\)$", obj)
    name = os.path.basename(m.group(1) if m else obj)
    for ext in (".obj", ".o"):
        if name.endswith(ext):
            name = name[: -len(ext)]
            break
    return name.replace(" ", "_") or "?"


def input_sections(path, text_va, text_size):
    """[(start, length, section name, input file)] of every code input section
    inside .text, by address."""
    found = []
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
            found.append((start - text_va, length, f_[0], " ".join(f_[3:])))
    found.sort()
    return found


# Operator symbols, longest first, so that "operator<<=" is not read as "operator<".
OPERATORS = sorted(
    "new[] delete[] ->* -> () [] <=> <<= >>= << >> <= >= == != && || ++ -- += -= *= /= %= ^= &= |= "
    "+ - * / % ^ & | ~ ! = < > ,".split(),
    key=len, reverse=True)
QUALIFIERS = re.compile(r"(?:\s*(?:const\b|volatile\b|noexcept\b|&&|&))*")


def _is_operator_at(s, i):
    return (s.startswith("operator", i) and (i == 0 or not (s[i - 1].isalnum() or s[i - 1] == "_"))
            and not (i + 8 < len(s) and (s[i + 8].isalnum() or s[i + 8] == "_")))


def _operator_end(s, i):
    """Index after the operator name that starts at s[i] ("operator..."), its
    template arguments included: "operator+<char>", "operator<< <char>",
    "operator new[]", "operator bool", "operator void (*)()"."""
    j = _operator_symbol_end(s, i)
    k = j + 1 if s.startswith(" <", j) else j
    return _matching(s, k) if k < len(s) and s[k] == "<" else j


def _operator_symbol_end(s, i):
    """Index after "operator" and its symbol, before any template arguments."""
    j = i + len("operator")
    if s.startswith(" ", j):
        k = j + 1
        while k < len(s) and (s[k].isalnum() or s[k] == "_"):
            k += 1
        word = s[j + 1:k]
        if word in ("new", "delete", "co_await"):
            j = k + 2 if word != "co_await" and s.startswith("[]", k) else k
        else:
            # A conversion: its type runs to the empty parameter list that
            # ends the function (qualifiers, a nested name or the end follow).
            k = j
            while k < len(s):
                if s.startswith("()", k):
                    after = QUALIFIERS.match(s, k + 2).end()
                    if after == len(s) or s.startswith("::", after) or s[after] in ">,)] ":
                        return k
                    k += 2
                elif s[k] in "(<[{":
                    k = _matching(s, k)
                else:
                    k += 1
            return k
    elif s.startswith('""', j):  # a literal operator: operator"" _suffix
        j += 2
        while j < len(s) and (s[j] in " _" or s[j].isalnum()):
            j += 1
        return j
    else:
        for op in OPERATORS:
            if s.startswith(op, j):
                return j + len(op)
    return j


def _matching(s, i):
    """Index after the bracket group that opens at s[i]."""
    depth = 0
    while i < len(s):
        if _is_operator_at(s, i):
            i = _operator_end(s, i)
            continue
        if s[i] in "(<[{":
            depth += 1
        elif s[i] in ")>]}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


def _shortened(s, top):
    """A demangled name without the parameter lists of functions: at the top
    level every one (with the qualifiers after it), inside template arguments
    those of a function that encloses a local entity ("f(int)::{lambda()#1}"
    becomes "f::{lambda#1}"); lambdas lose their parameters everywhere."""
    out = []
    i = 0
    while i < len(s):
        if _is_operator_at(s, i):
            j = _operator_symbol_end(s, i)
            out.append(s[i:j])
            i = j
            if s.startswith(" <", i):
                out.append(" ")
                i += 1
        elif s.startswith("{lambda(", i):
            j = _matching(s, i)
            out.append("{lambda" + s[_matching(s, i + len("{lambda")):j])
            i = j
        elif s[i] == "(":
            j = _matching(s, i)
            after = QUALIFIERS.match(s, j).end()
            if top or s.startswith("::", after):
                i = after
            else:
                out.append("(" + _shortened(s[i + 1:j - 1], False) + s[j - 1:j])
                i = j
        elif s[i] in "<[{":
            j = _matching(s, i)
            out.append(s[i] + _shortened(s[i + 1:j - 1], False) + s[j - 1:j])
            i = j
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


# Names the demangler gives to code the compiler made for a routine.
SPECIAL = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
           "TLS init function for ", "TLS wrapper function for ", "transaction clone for ")
# Suffixes GCC gives to the parts and copies it makes of a C routine
# (a C++ routine's come as " [clone .cold]").
C_CLONE = re.compile(r"(?:\.(?:cold|part|isra|constprop|lto_priv|localalias)(?:\.\d+)?)+$")


def readable_name(name):
    """A demangled symbol as a routine name without blanks: the qualified name
    with its template arguments, without return type, parameter lists,
    qualifiers and GCC's clone suffixes (a cold part is named after its
    routine); a thunk keeps the words that say so."""
    name = re.sub(r" \[clone [^\]]*\]", "", name)
    if "(" not in name:
        name = C_CLONE.sub("", name)
    special = next((p for p in SPECIAL if name.startswith(p)), "")
    name = name[len(special):].replace("(anonymous namespace)", "{anonymous}")
    name = _shortened(name, True)
    # A return type in front ends at the last blank outside brackets.
    i = last = 0
    while i < len(name):
        if _is_operator_at(name, i):
            i = _operator_end(name, i)
        elif name[i] in "<[{(":
            i = _matching(name, i)
        else:
            if name[i] == " ":
                last = i + 1
            i += 1
    name = name[last:]
    name = re.sub(r",\s+", ",", name)
    name = re.sub(r"\s+>", ">", name)
    name = (special + name.strip()).replace(" ", "_")
    return name[:MAX_NAME]


# GNU ld's labels of the places in code that the runtime patches where the
# code uses data of a DLL ("__fu<n>_<symbol>", auto-import): inside a routine,
# never the start of one.
FIXUP_LABEL = re.compile(r"^_+fu\d+_")


def publics(nm, module, text_va, text_size):
    """[(offset, name)] of the code symbols, one per address."""
    seen = {}
    for line in run(nm, "-n", "-C", "--defined-only", module).splitlines():
        f = line.split(" ", 2)
        if len(f) < 3 or f[1] not in "Tt" or f[2].startswith(".") or FIXUP_LABEL.match(f[2]):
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


# The section GCC puts the cold pieces of routines into ("foo.cold"): with
# -ffunction-sections one per routine, named after it, else one per object.
COLD_SECTION = re.compile(r"^\.text\.unlikely(?:[.$](.+))?$")
# GCC's placement words in code section names.
PLACEMENTS = ("unlikely", "startup", "exit", "hot")
# A section of one routine, named after it: ".text$name" (this linker's
# COMDAT form) or ".text.name", also behind a placement word.
ROUTINE_SECTION = re.compile(r"^\.text(?:[.$](?:%s))?[.$](.+)$" % "|".join(PLACEMENTS))
BRANCH = re.compile(r"\t(?:j[a-z]+|call)\s+(?:0x)?([0-9a-f]+)\b")


def demangled(cxxfilt, names):
    """{name: demangled name}; a name the demangler does not take stays."""
    names = sorted(set(names))
    if not names:
        return {}
    out = run(cxxfilt, "-n", input="\n".join(names) + "\n").split("\n")
    return {n: (out[i] if i < len(out) and out[i] else n) for i, n in enumerate(names)}


FDE = re.compile(r"\bFDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+)")


def routine_starts(objdump, module, text_va):
    """[(start, end)] of the module's routines (and of their cold pieces) as
    their unwind tables give them, by start."""
    ranges = set()
    for line in run(objdump, "--dwarf=frames", module).splitlines():
        m = FDE.search(line)
        if m:
            ranges.add((int(m.group(1), 16) - text_va, int(m.group(2), 16) - text_va))
    return sorted(ranges)


def section_publics(sections, pubs, objdump, cxxfilt, module, text_va):
    """[(offset, name)] of the routines and cold pieces of routines that have
    no symbol of their own (a static routine of a library whose local
    symbols are gone, GCC's "foo.cold"), each named after its routine: the
    routine its section is named after, else (a section of a whole object's
    cold pieces) the routine of the same object whose code branches to the
    piece, as its symbol and its unwind table's range say. A cold piece whose
    routine has no name is "{cold}", so that no routine that merely lies
    below it names it."""
    names_at = dict(pubs)
    named, unnamed = [], []
    for start, length, name, obj in sections:
        m = ROUTINE_SECTION.match(name)
        if m and m.group(1) not in PLACEMENTS:
            named.append((start, m.group(1)))
        elif COLD_SECTION.match(name):
            unnamed.append((start, length, obj))
    names = demangled(cxxfilt, [n for _, n in named])
    found = {}
    for start, mangled in named:
        if start not in names_at:
            found[start] = readable_name(names.get(mangled, mangled))
    if not unnamed:
        return sorted(found.items())
    # The hot code of an object's routines lies in its other sections: their
    # branches into a piece of its cold section name the piece.
    ranges = routine_starts(objdump, module, text_va)
    starts = [r[0] for r in ranges]

    def routine_of(off):
        k = bisect.bisect_right(starts, off) - 1
        return names_at.get(ranges[k][0]) if k >= 0 and off < ranges[k][1] else None

    for start, length, obj in unnamed:
        targets = {}
        for s, n, sec, o in sections:
            if o != obj or COLD_SECTION.match(sec):
                continue
            listing = run(objdump, "-d", "--no-show-raw-insn", "--start-address=%#x" % (text_va + s),
                          "--stop-address=%#x" % (text_va + s + n), module)
            for line in listing.splitlines():
                b = BRANCH.search(line)
                at = line.split(":", 1)[0].strip()
                if not b or not re.fullmatch(r"[0-9a-f]+", at):
                    continue
                target = int(b.group(1), 16) - text_va
                if start <= target < start + length:
                    routine = routine_of(int(at, 16) - text_va)
                    if targets.get(target) is None:
                        targets[target] = routine
        # Every piece of the section: where a branch or an unwind range starts.
        pieces = set(targets) | {r for r in starts if start <= r < start + length}
        for piece in sorted(pieces):
            if piece not in names_at:
                found[piece] = targets.get(piece) or "{cold}"
    return sorted(found.items())


LINE_ROW = re.compile(r"^(\S.*?)\s+(\d+|-)\s+0x([0-9a-fA-F]+)(?:\s+\d+)?(?:\s+x)?\s*$")


class Row:
    """One row of the line table: its line (0: none), the file it names and
    the compilation unit (source file) it belongs to."""
    __slots__ = ("line", "file", "cu")

    def __init__(self, line, file=None, cu=None):
        self.line, self.file, self.cu = line, file, cu

    def __eq__(self, other):
        return (self.line, self.file, self.cu) == (other.line, other.file, other.cu)

    def __repr__(self):
        return f"Row({self.line}, {self.file!r}, {self.cu!r})"


def line_rows(stream, text_va, text_size):
    """{offset: Row} from objdump's decoded DWARF line table: at one address
    the last row counts, and the end of a sequence voids the rows of that
    sequence at its address (a row of line 0 there); a row of another
    sequence that starts there comes before it. A compilation unit's rows
    follow its heading (its source file and ":") and the column titles."""
    rows = {}
    ends = set()
    at_end = []  # the offsets of the current sequence's rows at its last address
    heading = cu = None
    for line in stream:
        if " 0x" not in line:
            text = line.strip()
            if text.startswith("File name") and heading is not None:
                cu = base_name(heading[4:] if heading.startswith("CU: ") else heading)
            heading = text[:-1] if text.endswith(":") else None
            continue
        f = line.split(None, 3)
        if len(f) < 3 or not f[2].startswith("0x") or not (f[1].isdigit() or f[1] == "-"):
            m = LINE_ROW.match(line)  # a file name with blanks
            if not m:
                continue
            f = [m.group(1), m.group(2), "0x" + m.group(3)]
        address = int(f[2], 16)
        if not text_va <= address <= text_va + text_size:
            at_end = []
            continue
        off = address - text_va
        if f[1] == "-":
            if at_end and at_end[0] == off:
                rows.pop(off, None)
            ends.add(off)
            at_end = []
        else:
            rows[off] = Row(int(f[1]), base_name(f[0]), cu)
            at_end = [off]
    for off in ends:
        rows.setdefault(off, Row(0))
    return rows


def _uleb(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def _cstring(data, i):
    """The zero-terminated text at data[i] and the index after it."""
    j = data.index(b"\0", i)
    return data[i:j].decode("utf-8", "replace"), j + 1


# The sizes of the DWARF forms of a line table's entries that carry no name.
FORM_SIZES = {0x0b: 1, 0x05: 2, 0x06: 4, 0x07: 8, 0x1e: 16}


def _form_value(data, i, form, line_str, debug_str):
    """One value of a line table's directory or file entry: a text (inline,
    or an offset into .debug_line_str or .debug_str) or None."""
    if form == 0x08:  # DW_FORM_string
        return _cstring(data, i)
    if form in (0x1f, 0x0e):  # DW_FORM_line_strp, DW_FORM_strp
        at = struct.unpack_from("<I", data, i)[0]
        return _cstring(line_str if form == 0x1f else debug_str, at)[0], i + 4
    if form == 0x0f:  # DW_FORM_udata
        return None, _uleb(data, i)[1]
    if form == 0x09:  # DW_FORM_block
        n, i = _uleb(data, i)
        return None, i + n
    if form in FORM_SIZES:
        return None, i + FORM_SIZES[form]
    raise ValueError(f"form {form:#x}")


def _file_names(data, i, line_str, debug_str):
    """The file names of the line program header at data[i] (past its
    length), by the index DW_AT_call_file gives: from 0 in DWARF 5, from 1
    before (index 0 then empty)."""
    version = struct.unpack_from("<H", data, i)[0]
    i += 2 + (2 if version >= 5 else 0) + 4 + 1 + (1 if version >= 4 else 0) + 3
    opcode_base = data[i]
    i += opcode_base
    if version < 5:
        while data[i] != 0:  # the include directories
            i = _cstring(data, i)[1]
        i += 1
        names = [""]
        while data[i] != 0:
            name, i = _cstring(data, i)
            for _ in range(3):  # directory, time, length
                i = _uleb(data, i)[1]
            names.append(name)
        return names

    def entries(i):
        formats = []
        count = data[i]
        i += 1
        for _ in range(count):
            kind, i = _uleb(data, i)
            form, i = _uleb(data, i)
            formats.append((kind, form))
        count, i = _uleb(data, i)
        found = []
        for _ in range(count):
            path = ""
            for kind, form in formats:
                value, i = _form_value(data, i, form, line_str, debug_str)
                if kind == 1 and isinstance(value, str):  # DW_LNCT_path
                    path = value
            found.append(path)
        return found, i

    i = entries(i)[1]  # the directories
    return entries(i)[0]


def line_file_tables(debug_line, line_str, debug_str):
    """{offset of a line program in .debug_line: [file names]}; a program
    whose header this reader does not take is left out."""
    tables = {}
    i = 0
    while i + 4 <= len(debug_line):
        length = struct.unpack_from("<I", debug_line, i)[0]
        if length >= 0xFFFFFFF0:  # 64-bit DWARF
            break
        try:
            tables[i] = _file_names(debug_line, i + 4, line_str, debug_str)
        except (IndexError, ValueError, struct.error):
            pass
        i += 4 + length
    return tables


def address_ranges(data, offset, base, version):
    """[(start, end)] of the range list at offset: .debug_rnglists entries
    (version 5) or .debug_ranges pairs (earlier versions); None when the list
    uses a form this reader does not take (indexed addresses)."""
    ranges = []
    i = offset
    try:
        if version < 5:
            while True:
                a, b = struct.unpack_from("<II", data, i)
                i += 8
                if a == 0 and b == 0:
                    return ranges
                if a == 0xFFFFFFFF:
                    base = b
                else:
                    ranges.append((base + a, base + b))
        while True:
            kind = data[i]
            i += 1
            if kind == 0:  # end of list
                return ranges
            if kind == 4:  # offset pair
                a, i = _uleb(data, i)
                b, i = _uleb(data, i)
                ranges.append((base + a, base + b))
            elif kind == 5:  # base address
                base = struct.unpack_from("<I", data, i)[0]
                i += 4
            elif kind == 6:  # start, end
                a, b = struct.unpack_from("<II", data, i)
                i += 8
                ranges.append((a, b))
            elif kind == 7:  # start, length
                a = struct.unpack_from("<I", data, i)[0]
                b, i = _uleb(data, i + 4)
                ranges.append((a, a + b))
            else:
                return None
    except (IndexError, struct.error):
        return None


# The lines of objdump's DWARF information that the inlined calls need: the
# heads of the entries with their depth, and the attributes read.
INFO_LINES = ("Compilation Unit @", "   Version:", "Abbrev Number", "DW_AT_low_pc", "DW_AT_high_pc",
              "DW_AT_ranges", "DW_AT_call_line", "DW_AT_call_file", "DW_AT_stmt_list")
# The heads of entries that have none of those attributes and no entries
# below them that have one, most of the listing: they can go unseen (a
# pattern for grep -E).
INFO_UNNEEDED = (r": Abbrev Number: 0$|\(DW_TAG_(formal_parameter|call_site_parameter|variable|template_type_param|"
                 r"template_value_param|typedef|imported_declaration|const_type|member|reference_type|"
                 r"rvalue_reference_type|pointer_type|base_type|enumerator)\)$")


class _Entry:
    __slots__ = ("low", "high", "ranges", "call_line", "call_file", "stmt_list")

    def __init__(self):
        self.low = self.high = self.ranges = self.call_line = self.call_file = self.stmt_list = None

    def read(self, line):
        """Takes the value of an attribute line of the listing."""
        value = line.rsplit(":", 1)[-1].strip()
        try:
            for attribute, field, base in (("DW_AT_low_pc", "low", 16), ("DW_AT_high_pc", "high", 16),
                                           ("DW_AT_ranges", "ranges", 16), ("DW_AT_call_line", "call_line", 10),
                                           ("DW_AT_call_file", "call_file", 10),
                                           ("DW_AT_stmt_list", "stmt_list", 16)):
                if attribute in line:
                    setattr(self, field, int(value, base))
                    return
        except ValueError:
            pass


def _call_spans(entry, cu, version, rnglists, ranges, file_tables):
    """[(start, end, line, file)] of the code of one inlined call."""
    spans = []
    if entry.ranges is not None:
        base = (cu.low or 0) if cu is not None else 0
        data = rnglists if version >= 5 else ranges
        spans = address_ranges(data, entry.ranges, base, version) or []
    elif entry.low is not None and entry.high is not None:
        # The end is an address when it lies above the start, else a length.
        spans = [(entry.low, entry.high if entry.high > entry.low else entry.low + entry.high)]
    names = (file_tables or {}).get(cu.stmt_list if cu is not None else None, [])
    call_file = entry.call_file
    file = base_name(names[call_file]) if call_file is not None and 0 <= call_file < len(names) else None
    return [(start, end, entry.call_line, file or None) for start, end in spans]


def inlined_calls(stream, rnglists, ranges, text_va, text_size, file_tables=None):
    """[(start, end, line, file)], by start, of the code of every outermost
    inlined call, that is one not inside another inlined call, with the line
    and the file (None when unknown) of its call site in the routine it lies
    in: that is where its code belongs in the routine's own source."""
    calls = []
    version = 5
    cu = entry = None
    outer_depth = None  # depth of the inlined call whose entries are being read

    def finish():
        if entry is None or entry is cu or entry.call_line is None:
            return
        for start, end, line, file in _call_spans(entry, cu, version, rnglists, ranges, file_tables):
            if text_va <= start < end <= text_va + text_size:
                calls.append((start - text_va, end - text_va, line, file))

    for line in stream:
        if line.startswith(" <"):  # " <depth><offset>: Abbrev Number: n (DW_TAG_...)"
            finish()
            entry = None
            depth = int(line[2:line.index(">")])
            if outer_depth is not None and depth <= outer_depth:
                outer_depth = None
            if depth == 0:
                entry = cu = _Entry()
            elif outer_depth is None and line.endswith("(DW_TAG_inlined_subroutine)\n"):
                outer_depth = depth
                entry = _Entry()
        elif "Compilation Unit @" in line:
            finish()
            entry = cu = outer_depth = None
        elif line.startswith("   Version:"):
            version = int(line.split()[-1])
        elif entry is not None:
            entry.read(line)
    finish()
    calls.sort()
    return calls


def module_inlined_calls(objdump, module, sections, text_va, text_size):
    """inlined_calls() of the module's DWARF information. objdump lists it as
    hundreds of MB of text; grep cuts that down to the lines read."""
    info = subprocess.Popen([objdump, "--dwarf=info", module], stdout=subprocess.PIPE)
    keep = subprocess.Popen(["grep", "-F", *[a for k in INFO_LINES for a in ("-e", k)]], stdin=info.stdout,
                            stdout=subprocess.PIPE)
    info.stdout.close()
    drop = subprocess.Popen(["grep", "-v", "-E", INFO_UNNEEDED], stdin=keep.stdout, stdout=subprocess.PIPE,
                            text=True, errors="replace")
    keep.stdout.close()
    tables = line_file_tables(section_bytes(module, sections, ".debug_line"),
                              section_bytes(module, sections, ".debug_line_str"),
                              section_bytes(module, sections, ".debug_str"))
    calls = inlined_calls(drop.stdout, section_bytes(module, sections, ".debug_rnglists"),
                          section_bytes(module, sections, ".debug_ranges"), text_va, text_size, tables)
    if info.wait() != 0 or keep.wait() not in (0, 1) or drop.wait() not in (0, 1):
        raise ToolFailed(f"{objdump} --dwarf=info {module} failed")
    return calls


def module_line_rows(objdump, module, text_va, text_size):
    """line_rows() of the module's DWARF line table."""
    decoded = subprocess.Popen([objdump, "--dwarf=decodedline", module], stdout=subprocess.PIPE, text=True,
                               errors="replace")
    rows = line_rows(decoded.stdout, text_va, text_size)
    if decoded.wait() != 0:
        raise ToolFailed(f"{objdump} --dwarf=decodedline {module} failed")
    return rows


def own_lines(rows, calls, unit_starts=()):
    """[(offset, line, file)] of the rows, each with the line and the file of
    the routine's own source that its address belongs to: for inlined code
    those of the outermost call. A row of line 0 keeps no line and no file.
    A row that repeats the one before it is left out, but where a unit starts
    (unit_starts: the code sections of the link): lines are looked up within
    the unit that holds the address, and its first row names its source."""
    starts = [c[0] for c in calls]
    unit_starts = set(unit_starts)
    result = []
    for off in sorted(rows):
        row = rows[off]
        line, file = row.line, row.file
        k = bisect.bisect_right(starts, off) - 1
        if line and k >= 0 and off < calls[k][1]:
            line, file = calls[k][2], calls[k][3]
        if not line:
            file = None
        # A row that repeats the one before it adds nothing to a lookup.
        if not result or result[-1][1:] != (line, file) or off in unit_starts:
            result.append((off, line, file))
    return result


def source_units(units, rows, lines):
    """[(start, length, unit)]: each code section of the link named after the
    source file it was compiled from (the compilation unit of its rows,
    else the section's object), split where the own file of its lines
    changes (out-of-line code of a header is filed under the header); a row
    without a line or a file changes nothing."""
    cus = sorted((off, row.cu) for off, row in rows.items() if row.cu)
    cu_offsets = [c[0] for c in cus]
    out = []
    i = 0
    for start, length, name in units:
        end = start + length
        k = bisect.bisect_left(cu_offsets, start)
        home = cus[k][1] if k < len(cus) and cus[k][0] < end else name
        piece_start, piece_unit = start, home
        while i < len(lines) and lines[i][0] < start:
            i += 1
        while i < len(lines) and lines[i][0] < end:
            off, line, file = lines[i]
            i += 1
            if not line or not file or file == piece_unit:
                continue
            if off > piece_start:
                out.append((piece_start, off - piece_start, piece_unit))
            piece_start, piece_unit = off, file
        out.append((piece_start, end - piece_start, piece_unit))
    return out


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
            pairs.append(line_rows[i][:2])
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

    sections = module_sections(objdump, a.module)
    if ".text" not in sections:
        sys.exit(f"{a.module}: no .text section")
    text_va, text_size, _ = sections[".text"]
    entry = entry_point(objdump, a.module)
    inputs = input_sections(a.ld_map, text_va, text_size)
    units = [(start, length, unit_of(obj)) for start, length, _, obj in inputs]
    if not units:
        sys.exit(f"{a.ld_map}: no code sections of {a.module}")
    # The inlined calls are read by a second process meanwhile: reading each
    # listing takes seconds of work of its own.
    with multiprocessing.get_context("fork").Pool(1) as pool:
        calls = pool.apply_async(module_inlined_calls, (objdump, a.module, sections, text_va, text_size))
        pubs = publics(nm, a.module, text_va, text_size)
        pubs = sorted(pubs + section_publics(inputs, pubs, objdump, a.prefix + "c++filt", a.module, text_va))
        rows = module_line_rows(objdump, a.module, text_va, text_size)
        line_rows = own_lines(rows, calls.get(), [u[0] for u in units])
    entry_offset = entry - text_va if text_va <= entry < text_va + text_size else None
    write_map(a.out, text_size, source_units(units, rows, line_rows), pubs, line_rows, entry_offset)


if __name__ == "__main__":
    try:
        main()
    except ToolFailed as e:
        sys.exit(str(e))
