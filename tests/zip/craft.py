"""Makes zip archives for the archiver tests: big ZIP64 sets, crafted names
and extra fields, damaged records. Usage: craft.py KIND OUT [ARGS...]"""
import io
import struct
import sys
import zipfile
import zlib


def info(name, data=b"", method=zipfile.ZIP_DEFLATED, attr=None):
    zi = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 10, 30, 44))
    zi.compress_type = method
    if attr is not None:
        zi.external_attr = attr
    return zi, data


class Unseekable(io.RawIOBase):  # a pipe: zipfile streams its entries with data descriptors
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def write(out, entries, **kw):
    with zipfile.ZipFile(out, "w", **kw) as z:
        for zi, data in entries:
            z.writestr(zi, data)


def patch(path, fn):
    data = bytearray(open(path, "rb").read())
    fn(data)
    open(path, "wb").write(bytes(data))


def end_pos(data):
    return data.rfind(b"PK\x05\x06")


def central_pos(data, n=0):
    pos = -1
    for _ in range(n + 1):
        pos = data.find(b"PK\x01\x02", pos + 1)
    return pos


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "many":  # N small stored entries; ZIP64 end records from 65535 on
        n = int(sys.argv[3])
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            for i in range(n):
                z.writestr(info("d%d/f%05d.txt" % (i % 16, i), b"%d\n" % i, zipfile.ZIP_STORED)[0], b"%d\n" % i)
    elif kind == "force64":  # ZIP64 extra fields on every entry
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in (("a.txt", b"alpha " * 1000), ("sub/b.bin", bytes(range(256)) * 40)):
                with z.open(info(name)[0], "w", force_zip64=True) as f:
                    f.write(data)
    elif kind == "names":  # names that leave the base folder, and one that stays
        names = sys.argv[3:]
        write(out, [info(n, b"payload of " + n.encode()) for n in names] + [info("good.txt", b"good")])
    elif kind == "unicodefield":  # 0x554E fields: one valid, one with a wrong tag
        def field(tag, name):
            units = name.encode("utf-16-le")
            return struct.pack("<HH", 0x554E, len(units) + 8) + tag + struct.pack("<I", len(units) // 2) + units
        a, _ = info("plain1.txt", b"one")
        a.extra = field(b"NUCX", "Gr\u00fc\u00dfe \u0416.txt")
        b, _ = info("plain2.txt", b"two")
        b.extra = field(b"XXXX", "ignored.txt")
        write(out, [(a, b"one"), (b, b"two")])
    elif kind == "utf8flag":  # bit 11 names without a Unicode name field
        write(out, [info("caf\u00e9/\u0416\u0443\u043a.txt", b"bug"), info("plain.txt", b"plain")])
    elif kind == "attrs":  # Unix mode bits in the high half
        write(out, [info("ro.txt", b"ro", attr=(0o100444 << 16) | 0x01),
                    info("unix.txt", b"unix", attr=(0o100644 << 16)),
                    info("hidden.txt", b"h", attr=0x22)])
    elif kind == "flipcrc":  # central and local CRC-32 of the second entry wrong
        write(out, [info("ok.txt", b"fine data"), info("bad.txt", b"x" * 5000), info("last.txt", b"last")])
        def flip(d):
            c = central_pos(d, 1)
            d[c + 16] ^= 0xFF
            lh = struct.unpack_from("<I", d, c + 42)[0]
            d[lh + 14] ^= 0xFF
        patch(out, flip)
    elif kind == "count":  # end record claims far more entries than the directory holds
        write(out, [info("a.txt", b"a")])
        def count(d):
            e = end_pos(d)
            struct.pack_into("<HH", d, e + 8, 60000, 60000)
        patch(out, count)
    elif kind == "fewcount":  # end record counts ARG entries of a directory of six
        write(out, [info("f%d.txt" % i, b"file %d" % i) for i in range(6)])
        n = int(sys.argv[3])
        patch(out, lambda d: struct.pack_into("<HH", d, end_pos(d) + 8, n, n))
    elif kind == "centralsig":  # second central entry without its signature
        write(out, [info("a.txt", b"a"), info("b.txt", b"b")])
        patch(out, lambda d: d.__setitem__(slice(central_pos(d, 1), central_pos(d, 1) + 4), b"XXXX"))
    elif kind == "extralen":  # an extra field whose size runs past the extra area
        zi, _ = info("a.txt", b"abc")
        zi.extra = struct.pack("<HH", 0x7777, 2) + b"\x00\x00"
        write(out, [(zi, b"abc")])
        def grow(d):
            c = central_pos(d)
            n, m = struct.unpack_from("<HH", d, c + 28)
            struct.pack_into("<H", d, c + 46 + n + 2, 0xFFF0)
        patch(out, grow)
    elif kind == "badlocator":  # ZIP64 locator pointing at something else
        write(out, [info("a.txt", b"a")])
        def loc(d):
            e = end_pos(d)
            d[e:e] = struct.pack("<IIQI", 0x07064B50, 0, 0, 1)
        patch(out, loc)
    elif kind == "truncated":  # the end record cut short
        write(out, [info("a.txt", b"alpha" * 100), info("b/c.txt", b"charlie")])
        patch(out, lambda d: d.__delitem__(slice(len(d) - 10, len(d))))
    elif kind == "trailing":  # bytes after the end record
        write(out, [info("a.txt", b"alpha" * 100), info("b/c.txt", b"charlie")])
        patch(out, lambda d: d.extend(b"GARBAGE AFTER THE ARCHIVE"))
    elif kind == "recover":  # empty files beside a folder, read back through recovery (ARGS: trailing | cutdir)
        write(out, [info("empty.txt", b"", zipfile.ZIP_STORED), info("d/"), info("d/f.txt", b"in d"),
                    info("d/empty.dat", b"")])
        if sys.argv[3] == "trailing":
            patch(out, lambda d: d.extend(b"\0" * 100))
        else:
            patch(out, lambda d: d.__delitem__(slice(central_pos(d, 1) + 10, len(d))))
    elif kind == "folders":  # folder entries of other makers; data under the folder bit (ARGS: [stub])
        write(out, [info("d\\e\\", b"", zipfile.ZIP_STORED), info("d\\e\\f.txt", b"in e"),
                    info("data.bin", b"data under the folder bit " * 20, attr=0x10),
                    info("stored.bin", b"stored under the folder bit", zipfile.ZIP_STORED, attr=0x10),
                    info("bare", b"", zipfile.ZIP_STORED, attr=0x10)])
        if sys.argv[3:] == ["stub"]:  # a self-extractor stub the offsets do not count
            patch(out, lambda d: d.__setitem__(slice(0, 0), b"MZ" + b"\0" * 5000))
    elif kind == "nested":  # a stored zip inside a zip, end record removed
        inner = io.BytesIO()
        write(inner, [info("inner1.txt", b"i1"), info("inner2.txt", b"i2")])
        write(out, [info("inner.zip", inner.getvalue(), zipfile.ZIP_STORED), info("outer.txt", b"outer")])
        def cut(d):
            c = central_pos(d)
            # central entries of the inner zip are inside the stored data;
            # the outer directory is the last run of central entries
            outer = d.rfind(b"PK\x01\x02", 0, d.rfind(b"PK\x01\x02"))
            del d[outer:]
        patch(out, cut)
    elif kind == "aes":  # an entry marked as AES (method 99 with the 0x9901 field)
        zi, _ = info("secret.txt", b"0123456789" * 3, zipfile.ZIP_STORED)
        zi.extra = struct.pack("<HHHBBBH", 0x9901, 7, 2, ord("A"), ord("E"), 3, 0)
        zi.flag_bits |= 1
        write(out, [(zi, b"0123456789" * 3)])
        def method(d):
            for sig in (b"PK\x03\x04", b"PK\x01\x02"):
                p = d.find(sig)
                off = 6 if sig == b"PK\x03\x04" else 8
                flags = struct.unpack_from("<H", d, p + off)[0] | 1
                struct.pack_into("<HH", d, p + off, flags, 99)
        patch(out, method)
    elif kind == "zip64central":  # escaped central sizes: a full ZIP64 field, then one of 8 bytes only
        write(out, [info("full.txt", b"full " * 300), info("short.txt", b"short " * 200)])
        def escape(d):
            e = end_pos(d)
            size, offset = struct.unpack_from("<II", d, e + 12)
            entries, pos, n = [], offset, 0
            while pos < offset + size:
                h = bytearray(d[pos:pos + 46])
                nl, xl, cl = struct.unpack_from("<HHH", h, 28)
                name, rest = d[pos + 46:pos + 46 + nl], d[pos + 46 + nl:pos + 46 + nl + xl + cl]
                csize, usize = struct.unpack_from("<II", h, 20)
                field = struct.pack("<QQ", usize, csize) if n == 0 else struct.pack("<Q", usize)
                extra = struct.pack("<HH", 1, len(field)) + field
                struct.pack_into("<IIH", h, 20, 0xFFFFFFFF, 0xFFFFFFFF, nl)
                struct.pack_into("<H", h, 30, xl + len(extra))
                entries.append(bytes(h) + name + extra + rest)
                pos += 46 + nl + xl + cl
                n += 1
            directory = b"".join(entries)
            end = bytearray(d[e:])
            struct.pack_into("<I", end, 12, len(directory))
            d[offset:] = directory + end
        patch(out, escape)
    elif kind == "altsig":  # the alternative signature set
        write(out, [info("a.txt", b"alpha" * 50), info("b/c.txt", b"charlie")])
        def alt(d):
            d[:] = (d.replace(b"PK\x03\x04", b"a\\\x04\x05").replace(b"PK\x01\x02", b"a\\\x02\x03")
                    .replace(b"PK\x05\x06", b"AA\x05\x06"))
        patch(out, alt)
    elif kind == "oemname":  # an 8-bit name in the OEM code page (0x82 is e-acute in 437)
        write(out, [info("caf_.txt", b"oem")])
        patch(out, lambda d: d.__setitem__(slice(0, len(d)), d.replace(b"caf_.txt", b"caf\x82.txt")))
    elif kind == "hugesize":  # a central compressed size far beyond the file
        write(out, [info("a.txt", b"a" * 100, zipfile.ZIP_STORED), info("b.txt", b"b")])
        patch(out, lambda d: struct.pack_into("<I", d, central_pos(d, 1) + 20, 0xFFFFFF00))
    elif kind == "cutdescriptor":  # streamed entries, the last one's descriptor cut (ARGS: METHOD KEEP)
        method = {"deflated": zipfile.ZIP_DEFLATED, "stored": zipfile.ZIP_STORED}[sys.argv[3]]
        stream = Unseekable()
        with zipfile.ZipFile(stream, "w") as z:
            z.writestr(info("whole.txt", b"whole " * 500)[0], b"whole " * 500)
            z.writestr(info("cut.txt", b"", method)[0], b"cut data " * 700)
        data = bytes(stream.data)
        descriptor = data.rfind(b"PK\x07\x08", 0, data.find(b"PK\x01\x02"))
        open(out, "wb").write(data[:descriptor + int(sys.argv[4])])
    elif kind == "zip64stub":  # ZIP64 end records behind a script stub, as a zipapp has (ARGS: SRCDIR)
        import os
        zipfile.ZIP_FILECOUNT_LIMIT = 0  # ZIP64 end records for any count
        with open(out, "wb") as f:
            f.write(b"#!/usr/bin/env python3\n" + b"#" * 4000 + b"\n")
            with zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED) as z:
                root = sys.argv[3]
                for folder, dirs, files in os.walk(root):
                    rel = os.path.relpath(folder, root).replace(os.sep, "/")
                    if rel != ".":
                        z.writestr(info(rel + "/", b"", zipfile.ZIP_STORED, attr=0x10)[0], b"")
                    for name in sorted(files):
                        stored = name if rel == "." else rel + "/" + name
                        z.writestr(info(stored)[0], open(os.path.join(folder, name), "rb").read())
    elif kind == "overlap":  # entries sharing bytes (ARGS: shared | overrun N)
        write(out, [info("a.txt", b"a" * 300, zipfile.ZIP_STORED), info("b.txt", b"bravo " * 50),
                    info("c.txt", b"charlie")])
        def overlap(d):
            a, b = central_pos(d, 0), central_pos(d, 1)
            if sys.argv[3] == "shared":  # b's directory entry names a's local record
                d[b + 10:b + 28] = d[a + 10:a + 28]
                d[b + 42:b + 46] = d[a + 42:a + 46]
                return
            # a's stored data runs N bytes over b's local header, with a
            # CRC-32 and sizes that fit
            size = struct.unpack_from("<I", d, a + 20)[0] + int(sys.argv[4])
            start = 30 + len("a.txt")
            crc = zlib.crc32(bytes(d[start:start + size]))
            struct.pack_into("<III", d, a + 16, crc, size, size)
            struct.pack_into("<III", d, 14, crc, size, size)
        patch(out, overlap)
    elif kind == "twice":  # one name twice, in a folder
        import warnings
        warnings.simplefilter("ignore")  # zipfile warns of the duplicate name
        write(out, [info("d/same.txt", b"first"), info("d/same.txt", b"second")])
    elif kind == "cutcomment":  # the archive comment cut off by the end of the file
        with zipfile.ZipFile(out, "w") as z:
            for zi, data in (info("a.txt", b"alpha" * 100), info("empty.txt", b"", zipfile.ZIP_STORED),
                             info("d/", b"", zipfile.ZIP_STORED, attr=0x10), info("d/f.txt", b"in d")):
                z.writestr(zi, data)
            z.comment = b"an archive comment, cut short"
        patch(out, lambda d: d.__delitem__(slice(len(d) - 10, len(d))))
    elif kind == "padded":  # one entry's local signature damaged (ARGS: INDEX or -1, PAD bytes after, [cutdir] [stub])
        write(out, [info("a.txt", b"alpha " * 300), info("b.txt", b"bravo " * 300),
                    info("c.txt", b"charlie " * 300)])
        def damage(d):
            n = int(sys.argv[3])
            if n >= 0:
                d[struct.unpack_from("<I", d, central_pos(d, n) + 42)[0]] ^= 0xFF
            if "cutdir" in sys.argv[5:]:  # no directory, no end record: read through recovery
                del d[central_pos(d):]
            d.extend(b"\0" * int(sys.argv[4]))
            if "stub" in sys.argv[5:]:
                d[0:0] = b"MZ" + b"\0" * 5000
        patch(out, damage)
    elif kind == "cutheader":  # the file ends inside the second local header, no directory
        write(out, [info("a.txt", b"alpha " * 300), info("b.txt", b"bravo " * 300)])
        def cut(d):
            lh = struct.unpack_from("<I", d, central_pos(d, 1) + 42)[0]
            del d[lh + 20:]
        patch(out, cut)
    elif kind == "extrasizes":  # an entry per local extra-field size (ARGS: padded | nodirectory, SIZE...)
        entries = []
        for size in map(int, sys.argv[4:]):
            zi, data = info("e%d.txt" % size, b"extra field of %d bytes " % size * 40)
            zi.extra = struct.pack("<HH", 0xCAFE, size - 4) + b"x" * (size - 4)
            entries.append((zi, data))
        write(out, entries)
        if sys.argv[3] == "padded":
            patch(out, lambda d: d.extend(b"\0" * 10240))
        else:
            patch(out, lambda d: d.__delitem__(slice(central_pos(d), len(d))))
    elif kind == "claims":  # one value of a record claims more than the file holds (ARGS: FIELD VALUE)
        import random
        noise = random.Random(41)  # about 7.8 KB that do not compress
        entries = [info("f%d.bin" % i, bytes(noise.getrandbits(8) for _ in range(1900)), zipfile.ZIP_STORED)
                   for i in range(4)]
        zip64 = sys.argv[3].startswith("zip64")
        if zip64:
            zipfile.ZIP_FILECOUNT_LIMIT = 0  # ZIP64 end records for any count
        write(out, entries)
        field, value = sys.argv[3], int(sys.argv[4], 0)
        def claim(d):
            e = end_pos(d)
            if field == "none":  # the archive whole
                pass
            elif field == "disk":  # "number of this disk" and the directory's size
                struct.pack_into("<HHHHI", d, e + 4, value, 0, 4, 4, int(sys.argv[5], 0))
            elif field == "startdisk":  # the last of a set of two volumes (both this file), an entry on volume VALUE
                struct.pack_into("<H", d, e + 4, 1)
                struct.pack_into("<H", d, central_pos(d, 3) + 34, value)
            elif field == "setentry":  # the last of a set of 0x8000 volumes (all this file), one entry of VALUE bytes
                struct.pack_into("<HH", d, e + 4, 0x8000, 0x8000)
                c = central_pos(d, 3)
                struct.pack_into("<II", d, c + 20, value, value)
                struct.pack_into("<II", d, struct.unpack_from("<I", d, c + 42)[0] + 18, value, value)
            elif field == "dirsize":
                struct.pack_into("<I", d, e + 12, value)
            elif field == "zip64dirsize":
                struct.pack_into("<Q", d, d.rfind(b"PK\x06\x06") + 40, value)
            elif field == "zip64count":
                struct.pack_into("<QQ", d, d.rfind(b"PK\x06\x06") + 24, value, value)
            elif field == "extralen":  # a central extra length past the directory
                struct.pack_into("<H", d, central_pos(d, 3) + 30, value)
            elif field == "localname":  # a local name length past the file
                lh = struct.unpack_from("<I", d, central_pos(d, 3) + 42)[0]
                struct.pack_into("<H", d, lh + 26, value)
            elif field == "offset":  # a local header offset past the file
                struct.pack_into("<I", d, central_pos(d, 3) + 42, value)
            else:
                raise SystemExit("unknown field " + field)
        patch(out, claim)
    elif kind == "cutlocal":  # four entries, cut at the local header of entry ARG (no directory)
        write(out, [info("f%d.txt" % i, (b"file %d " % i) * 400) for i in range(4)])
        n = int(sys.argv[3])
        patch(out, lambda d: d.__delitem__(slice(struct.unpack_from("<I", d, central_pos(d, n) + 42)[0], len(d))))
    elif kind == "twonames":  # local name evil.txt, directory name good.txt; ARG bytes after the end record
        zi, _ = info("good.txt", b"the directory's entry")
        write(out, [(zi, b"the directory's entry")])
        def rename(d):
            d[30:38] = b"evil.txt"
            d.extend(b"\0" * int(sys.argv[3]))
        patch(out, rename)
    elif kind == "fakeend":  # the archive comment holds an end record whose comment runs past the file
        with zipfile.ZipFile(out, "w") as z:
            for zi, data in (info("a.txt", b"alpha" * 100), info("b.txt", b"bravo")):
                z.writestr(zi, data)
            fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 1000)
            z.comment = b"comment " + fake + b" end"
    elif kind == "zip64count":  # ZIP64 end record counting ARG entries of a directory of four
        zipfile.ZIP_FILECOUNT_LIMIT = 0  # (ARGS: COUNT [short]: its directory size one record short too)
        write(out, [info("f%d.txt" % i, b"file %d" % i) for i in range(4)])
        def count(d):
            z = d.rfind(b"PK\x06\x06")
            struct.pack_into("<QQ", d, z + 24, int(sys.argv[3]), int(sys.argv[3]))
            if sys.argv[4:] == ["short"]:
                size = struct.unpack_from("<Q", d, z + 40)[0] - (central_pos(d, 1) - central_pos(d, 0))
                struct.pack_into("<Q", d, z + 40, size)
        patch(out, count)
    else:
        raise SystemExit("unknown kind " + kind)


main()
