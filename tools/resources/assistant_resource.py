#!/usr/bin/env python3
"""Writer of the crash reporter's assistant page resources.

Reads pages in the text form of component streams and writes a resource
script with one RCDATA resource per page, named "TVE" + the page name in
upper case, holding the page's binary component stream:

    object ContactForm: TNVForm
      Message = 'Your contact details'
      OnAction = 'voskExcept.HandleContactForm'
      object NameLbl: TNVLabel
        Caption = 'Your name:'
      end
      object NameEdit: TNVEdit
        Optional = True
      end
      object AbortBtn: TNVButton
        Caption = 'Stop'
      end
    end

Values: 'text' (a quote inside doubled; #13#10 and other #nn character codes
may follow or join quoted parts: 'a'#13#10'b'), integers, True and False,
bare identifiers, and { hex bytes } for a binary value (value type 10, which
pages don't take: for tests of damaged pages). A line whose first non-blank
character is ";" or "//" is a comment.

Usage: assistant_resource.py PAGES.txt [-o OUT.rc]
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import component_stream as cs  # noqa: E402


class PageError(Exception):
    pass


_OBJECT = re.compile(r"^object\s+([A-Za-z_][A-Za-z0-9_]*)\s*:\s*([A-Za-z_][A-Za-z0-9_]*)$")
_PROPERTY = re.compile(r"^([A-Za-z_][A-Za-z0-9_.]*)\s*=\s*(.*)$")


def parse_value(text, where):
    text = text.strip()
    if text.startswith("{"):
        if not text.endswith("}"):
            raise PageError("%s: binary value without closing brace" % where)
        data = bytes.fromhex(text[1:-1].replace(" ", ""))
        return cs.Raw(10, len(data).to_bytes(4, "little") + data)
    if text.startswith("'") or text.startswith("#"):
        return cs_text(text, where)
    if re.fullmatch(r"[-+]?\d+", text):
        return int(text)
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", text):
        return cs.Ident(text)
    raise PageError("%s: value not understood: %s" % (where, text))


def cs_text(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "'":
            j = i + 1
            while True:
                k = text.find("'", j)
                if k < 0:
                    raise PageError("%s: unterminated text" % where)
                if k + 1 < len(text) and text[k + 1] == "'":
                    out.append(text[j:k + 1])
                    j = k + 2
                    continue
                out.append(text[j:k])
                i = k + 1
                break
        elif c == "#":
            m = re.match(r"#(\d+)", text[i:])
            if not m:
                raise PageError("%s: bad character code" % where)
            out.append(chr(int(m.group(1))))
            i += len(m.group(0))
        elif c.isspace():
            i += 1
        else:
            raise PageError("%s: unexpected %r in text" % (where, c))
    return "".join(out)


def parse_pages(source, name="<pages>"):
    """The page objects (component_stream.Object) of a text."""
    pages, stack = [], []
    for number, raw in enumerate(source.splitlines(), 1):
        line = raw.strip()
        where = "%s:%d" % (name, number)
        if not line or line.startswith(";") or line.startswith("//"):
            continue
        m = _OBJECT.match(line)
        if m:
            obj = cs.Object(m.group(2), m.group(1))
            (stack[-1].children if stack else pages).append(obj)
            stack.append(obj)
            continue
        if line == "end":
            if not stack:
                raise PageError("%s: 'end' without object" % where)
            stack.pop()
            continue
        m = _PROPERTY.match(line)
        if m and stack:
            stack[-1].properties.append((m.group(1), parse_value(m.group(2), where)))
            continue
        raise PageError("%s: line not understood: %s" % (where, line))
    if stack:
        raise PageError("%s: object %s has no 'end'" % (name, stack[-1].name))
    return pages


def resource_name(page_name):
    return "TVE" + page_name.upper()


def resource_script(pages):
    """An .rc text with one RCDATA resource per page."""
    seen = set()
    out = ["// Assistant pages, written by assistant_resource.py.\n"]
    for page in pages:
        rname = resource_name(page.name)
        if rname in seen:
            raise PageError("page %s appears twice" % page.name)
        seen.add(rname)
        out.append(cs.rc_rcdata(rname, cs.stream(page)))
    return "".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pages")
    parser.add_argument("-o", "--output")
    args = parser.parse_args(argv)
    with open(args.pages, encoding="utf-8") as f:
        try:
            script = resource_script(parse_pages(f.read(), args.pages))
        except PageError as e:
            print("assistant_resource.py: %s" % e, file=sys.stderr)
            return 1
    if args.output:
        with open(args.output, "w", encoding="ascii") as f:
            f.write(script)
    else:
        sys.stdout.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
