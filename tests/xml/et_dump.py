"""Prints the elements of an XML file as read by ElementTree, one line per
element: depth, tag, each attribute as name=value, text and tail (text that is
only whitespace counts as empty), tab-separated, as UTF-8."""
import sys
import xml.etree.ElementTree as ET


def text(s):
    if s is None or s.strip() == "":
        return ""
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def walk(element, depth, out):
    attrs = "".join("\t%s=%s" % (k, text(v)) for k, v in element.attrib.items())
    out.append("%d\t%s%s\t%s\t%s" % (depth, element.tag, attrs, text(element.text),
                                     text(element.tail) if depth else ""))
    for child in element:
        walk(child, depth + 1, out)


lines = []
walk(ET.parse(sys.argv[1]).getroot(), 0, lines)
sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))
