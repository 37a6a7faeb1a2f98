"""Writer of binary component streams: the format of the crash reporter's
settings resource and of its assistant page resources.

A stream is the signature "TPF0" followed by one object. An object is its
class name and object name (each a length byte and characters), its
properties, a zero byte, its child objects and another zero byte. A property
is its name (length byte and characters), a value-type byte and the value.

Values are given as Python objects and written with the smallest type that
holds them, unless a type is forced with one of the wrappers below:
  bool        -> 8 (false) / 9 (true)
  int         -> 2 (8-bit), 3 (16-bit) or 4 (32-bit), signed, little-endian
  str         -> 6 (length byte) up to 255 bytes, else 12 (32-bit length);
                 text is encoded in Windows-1252 (the reader's ANSI code page)
  Ident(s)    -> 7 (length byte), an identifier
  WideStr(s)  -> 18 (32-bit length in characters, UTF-16LE)
  Utf8Str(s)  -> 20 (32-bit length in bytes, UTF-8)
  Raw(t, b)   -> value type t followed by the bytes b as they are (for
                 damaged or unknown values in tests)
"""

import struct

SIGNATURE = b"TPF0"
ANSI = "cp1252"


class Ident(str):
    pass


class WideStr(str):
    pass


class Utf8Str(str):
    pass


class Raw:
    def __init__(self, value_type, data=b""):
        self.value_type = value_type
        self.data = bytes(data)


class Object:
    """One object: class name, object name, ordered properties, children."""

    def __init__(self, class_name, name, properties=None, children=None):
        self.class_name = class_name
        self.name = name
        self.properties = list(properties.items() if isinstance(properties, dict) else properties or [])
        self.children = list(children or [])


def short_string(text):
    data = text.encode(ANSI) if isinstance(text, str) else bytes(text)
    if len(data) > 255:
        raise ValueError("short string longer than 255 bytes: %r" % text)
    return bytes([len(data)]) + data


def value(v):
    if isinstance(v, Raw):
        return bytes([v.value_type]) + v.data
    if isinstance(v, bool):
        return b"\x09" if v else b"\x08"
    if isinstance(v, int):
        if -128 <= v <= 127:
            return b"\x02" + struct.pack("<b", v)
        if -32768 <= v <= 32767:
            return b"\x03" + struct.pack("<h", v)
        return b"\x04" + struct.pack("<i", v)
    if isinstance(v, Ident):
        return b"\x07" + short_string(v)
    if isinstance(v, WideStr):
        data = v.encode("utf-16-le")
        return b"\x12" + struct.pack("<I", len(data) // 2) + data
    if isinstance(v, Utf8Str):
        data = v.encode("utf-8")
        return b"\x14" + struct.pack("<I", len(data)) + data
    if isinstance(v, str):
        data = v.encode(ANSI)
        if len(data) <= 255:
            return b"\x06" + bytes([len(data)]) + data
        return b"\x0c" + struct.pack("<I", len(data)) + data
    raise TypeError("no component-stream value type for %r" % (v,))


def object_bytes(obj):
    out = bytearray(short_string(obj.class_name) + short_string(obj.name))
    for name, v in obj.properties:
        out += short_string(name) + value(v)
    out += b"\x00"
    for child in obj.children:
        out += object_bytes(child)
    out += b"\x00"
    return bytes(out)


def stream(obj):
    """The whole stream of one object with its children."""
    return SIGNATURE + object_bytes(obj)


def rc_rcdata(name, data, resource_type="RCDATA"):
    """An .rc statement that embeds data under name as one string literal
    of octal escapes (windres reads it byte for byte)."""
    body = "".join("\\%03o" % b for b in data)
    return '%s %s\nBEGIN\n  "%s"\nEND\n' % (name, resource_type, body)
