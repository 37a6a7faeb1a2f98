"""Resources of a built 32-bit Windows module (DLL or executable), written in
place: read the module's resource tree, put one resource into it (replacing
the one of that type and name), lay the tree out as a resource section again
and set the header's checksum, so that a module that checks its own file at
start-up still passes.

The new resource section takes the place of the old one when that is the
module's last section; otherwise it becomes a new last section (the old one
stays, renamed, unused), so that no other section moves. Whatever follows
the sections in the file (the COFF symbol and string tables, which also hold
the long section names) moves behind the new section. A module with a
certificate table is refused: its signature would no longer hold, so the
resource is written first and the module signed afterwards.
"""

import os
import struct

RT_BITMAP = 2
RT_RCDATA = 10

_DOS_MAGIC = b"MZ"
_PE_MAGIC = b"PE\0\0"
_PE32 = 0x10B
_DIR_RESOURCE = 2
_DIR_SECURITY = 4
_DIR_DEBUG = 6
_SECTION_HEADER = 40
_SCN_INITIALIZED_DATA = 0x00000040
_SCN_MEM_READ = 0x40000000


class PeError(Exception):
    pass


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def pe_checksum(data, checksum_offset):
    """The header checksum of a module file: the file's 16-bit little-endian
    words (the checksum field read as zero, an odd last byte on its own)
    added with end-around carry, plus the file's length."""
    body = bytearray(data)
    body[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body.append(0)
    words = memoryview(bytes(body)).cast("H")
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class Section:
    def __init__(self, raw):
        (self.name, self.virtual_size, self.virtual_address, self.raw_size, self.raw_pointer,
         self.relocations, self.line_numbers, self.relocation_count, self.line_number_count,
         self.characteristics) = struct.unpack("<8sIIIIIIHHI", raw)

    def pack(self):
        return struct.pack("<8sIIIIIIHHI", self.name, self.virtual_size, self.virtual_address, self.raw_size,
                           self.raw_pointer, self.relocations, self.line_numbers, self.relocation_count,
                           self.line_number_count, self.characteristics)

    def holds_rva(self, rva):
        return self.virtual_address <= rva < self.virtual_address + max(self.virtual_size, self.raw_size)


class Image:
    """A 32-bit PE module file in memory."""

    def __init__(self, data):
        self.data = bytearray(data)
        if len(self.data) < 0x40 or self.data[:2] != _DOS_MAGIC:
            raise PeError("not a Windows module (no MZ header)")
        self.nt = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.nt:self.nt + 4] != _PE_MAGIC:
            raise PeError("not a Windows module (no PE header)")
        self.file_header = self.nt + 4
        (_, self.section_count, _, self.symbol_pointer, self.symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", self.data, self.file_header)
        self.optional = self.file_header + 20
        if struct.unpack_from("<H", self.data, self.optional)[0] != _PE32:
            raise PeError("not a 32-bit module")
        self.section_table = self.optional + optional_size
        self.sections = [Section(self.data[self.section_table + n * _SECTION_HEADER:
                                           self.section_table + (n + 1) * _SECTION_HEADER])
                         for n in range(self.section_count)]

    # Optional header fields (offsets in the 32-bit optional header).
    def _field(self, offset, value=None):
        if value is None:
            return struct.unpack_from("<I", self.data, self.optional + offset)[0]
        struct.pack_into("<I", self.data, self.optional + offset, value)
        return value

    @property
    def section_alignment(self):
        return self._field(32)

    @property
    def file_alignment(self):
        return self._field(36)

    @property
    def checksum_offset(self):
        return self.optional + 64

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.optional + 96 + 8 * index)

    def set_directory(self, index, rva, size):
        struct.pack_into("<II", self.data, self.optional + 96 + 8 * index, rva, size)

    def read_rva(self, rva, size):
        for s in self.sections:
            if s.holds_rva(rva):
                start = s.raw_pointer + rva - s.virtual_address
                if rva - s.virtual_address + size > s.raw_size:
                    raise PeError("resource data at %#x lies outside its section's file data" % rva)
                return bytes(self.data[start:start + size])
        raise PeError("address %#x lies in no section" % rva)


# --- The resource tree -------------------------------------------------------
# A tree is {type: {name: {language: (data, code page)}}}; types and names are
# numbers or upper-case texts.


def _read_name(image, base_rva, offset):
    length = struct.unpack("<H", image.read_rva(base_rva + offset, 2))[0]
    return image.read_rva(base_rva + offset + 2, 2 * length).decode("utf-16-le")


def _read_directory(image, base_rva, offset, depth):
    header = image.read_rva(base_rva + offset, 16)
    named, numbered = struct.unpack_from("<HH", header, 12)
    entries = {}
    for n in range(named + numbered):
        name_field, target = struct.unpack("<II", image.read_rva(base_rva + offset + 16 + 8 * n, 8))
        key = _read_name(image, base_rva, name_field & 0x7FFFFFFF) if name_field & 0x80000000 else name_field
        if target & 0x80000000:
            if depth == 2:
                raise PeError("resource tree deeper than type, name and language")
            entries[key] = _read_directory(image, base_rva, target & 0x7FFFFFFF, depth + 1)
        else:
            data_rva, size, code_page, _ = struct.unpack("<IIII", image.read_rva(base_rva + target, 16))
            entries[key] = (image.read_rva(data_rva, size), code_page)
    return entries


def read_resources(image):
    rva, size = image.directory(_DIR_RESOURCE)
    if rva == 0 or size == 0:
        return {}
    return _read_directory(image, rva, 0, 0)


def _sorted_keys(entries):
    """Named entries first, ordered by their UTF-16 code units, then the
    numbered ones in ascending order: the loader's search relies on it."""
    names = sorted((k for k in entries if isinstance(k, str)), key=lambda k: k.encode("utf-16-be"))
    return names + sorted(k for k in entries if isinstance(k, int))


def build_resource_section(tree, base_rva):
    """The resource section for the tree, placed at base_rva: the directory
    tables, then the names, then the data entries, then the data."""
    tables = []  # (entries, offset) in layout order

    def plan(entries, depth):
        tables.append(entries)
        if depth < 2:
            for key in _sorted_keys(entries):
                plan(entries[key], depth + 1)

    plan(tree, 0)
    offsets, at = {}, 0
    for entries in tables:
        offsets[id(entries)] = at
        at += 16 + 8 * len(entries)
    name_offsets = {}
    for entries in tables:
        for key in entries:
            if isinstance(key, str) and key not in name_offsets:
                name_offsets[key] = at
                at += 2 + 2 * len(key)
    at = _align(at, 4)
    leaves = [leaf for entries in tables for leaf in entries.values() if isinstance(leaf, tuple)]
    leaf_offsets = {}
    for leaf in leaves:
        leaf_offsets[id(leaf)] = at
        at += 16
    data_offsets = {}
    for leaf in leaves:
        at = _align(at, 8)
        data_offsets[id(leaf)] = at
        at += len(leaf[0])

    out = bytearray(at)
    for entries in tables:
        keys = _sorted_keys(entries)
        named = sum(isinstance(k, str) for k in keys)
        offset = offsets[id(entries)]
        struct.pack_into("<IIHHHH", out, offset, 0, 0, 0, 0, named, len(keys) - named)
        for n, key in enumerate(keys):
            name = (0x80000000 | name_offsets[key]) if isinstance(key, str) else key
            child = entries[key]
            target = leaf_offsets[id(child)] if isinstance(child, tuple) else 0x80000000 | offsets[id(child)]
            struct.pack_into("<II", out, offset + 16 + 8 * n, name, target)
    for name, offset in name_offsets.items():
        encoded = name.encode("utf-16-le")
        struct.pack_into("<H", out, offset, len(name))
        out[offset + 2:offset + 2 + len(encoded)] = encoded
    for leaf in leaves:
        data, code_page = leaf
        struct.pack_into("<IIII", out, leaf_offsets[id(leaf)], base_rva + data_offsets[id(leaf)], len(data),
                         code_page, 0)
        out[data_offsets[id(leaf)]:data_offsets[id(leaf)] + len(data)] = data
    return bytes(out)


def put_resource(tree, res_type, name, data):
    """Puts data into the tree as the one resource of that type and name, in
    the language of the resource it replaces (else neutral)."""
    key = name.upper() if isinstance(name, str) else name
    names = tree.setdefault(res_type, {})
    old = names.get(key, {})
    language = min(old) if old else 0
    names[key] = {language: (bytes(data), 0)}


# --- Writing the module ------------------------------------------------------


def _resource_section_index(image):
    rva, size = image.directory(_DIR_RESOURCE)
    if rva == 0 or size == 0:
        return None
    for n, s in enumerate(image.sections):
        if s.holds_rva(rva):
            return n
    return None


def _move_debug_data(image, raw_end, moved_by):
    """Debug directory entries whose data lay behind the sections follow it."""
    rva, size = image.directory(_DIR_DEBUG)
    if rva == 0 or size < 28:
        return
    for s in image.sections:
        if s.holds_rva(rva) and s.raw_size:
            at = s.raw_pointer + rva - s.virtual_address
            for entry in range(at, at + size - 27, 28):
                pointer = struct.unpack_from("<I", image.data, entry + 24)[0]
                if pointer >= raw_end:
                    struct.pack_into("<I", image.data, entry + 24, pointer + moved_by)
            return


def _replace_resource_section(image, tree):
    sections = image.sections
    raw_end = max((s.raw_pointer + s.raw_size for s in sections if s.raw_size), default=0)
    trailer = bytes(image.data[raw_end:])  # symbol and string tables, other appended data
    last = max(range(len(sections)), key=lambda n: sections[n].virtual_address)
    index = _resource_section_index(image)
    # In place only when the section holds the resources alone and nothing
    # lies behind it, in the image or in the file.
    in_place = (index == last and sections[index].raw_size
                and sections[index].virtual_address == image.directory(_DIR_RESOURCE)[0]
                and sections[index].raw_pointer + sections[index].raw_size == raw_end)
    if in_place:
        target = sections[index]
        old_raw = target.raw_size
        del image.data[target.raw_pointer:]
    else:
        table_end = image.section_table + _SECTION_HEADER * (len(sections) + 1)
        first_data = min((s.raw_pointer for s in sections if s.raw_size), default=len(image.data))
        if table_end > image._field(60) or table_end > first_data:  # SizeOfHeaders
            raise PeError("no room in the headers for another section")
        if index is not None:
            sections[index].name = b".rsrc0\0\0"
        top = sections[last]
        target = Section(b"\0" * _SECTION_HEADER)
        target.name = b".rsrc\0\0\0"
        target.virtual_address = _align(top.virtual_address + max(top.virtual_size, top.raw_size),
                                        image.section_alignment)
        target.characteristics = _SCN_INITIALIZED_DATA | _SCN_MEM_READ
        target.raw_pointer = _align(raw_end, image.file_alignment)
        old_raw = 0
        del image.data[raw_end:]
        image.data.extend(b"\0" * (target.raw_pointer - raw_end))
        sections.append(target)
        image.section_count += 1
        struct.pack_into("<H", image.data, image.file_header + 2, image.section_count)

    content = build_resource_section(tree, target.virtual_address)
    target.virtual_size = len(content)
    target.raw_size = _align(len(content), image.file_alignment)
    image.data.extend(content + b"\0" * (target.raw_size - len(content)))
    moved_by = len(image.data) - raw_end
    image.data.extend(trailer)
    if image.symbol_pointer >= raw_end:
        image.symbol_pointer += moved_by
        struct.pack_into("<I", image.data, image.file_header + 8, image.symbol_pointer)
    _move_debug_data(image, raw_end, moved_by)

    for n, s in enumerate(sections):
        image.data[image.section_table + n * _SECTION_HEADER:
                   image.section_table + (n + 1) * _SECTION_HEADER] = s.pack()
    image.set_directory(_DIR_RESOURCE, target.virtual_address, len(content))
    end = max(s.virtual_address + max(s.virtual_size, s.raw_size) for s in sections)
    image._field(56, _align(end, image.section_alignment))  # SizeOfImage
    image._field(8, max(0, image._field(8) + target.raw_size - old_raw) & 0xFFFFFFFF)  # SizeOfInitializedData


def write_resource(path, res_type, name, data):
    """Puts one resource into the module file at path (replacing the one of
    that type and name) and sets the header checksum. The file is replaced
    only when the whole new module was written."""
    with open(path, "rb") as f:
        image = Image(f.read())
    if image.directory(_DIR_SECURITY)[1]:
        raise PeError("the module is signed: write its resources first, then sign it")
    tree = read_resources(image)
    put_resource(tree, res_type, name, data)
    _replace_resource_section(image, tree)
    struct.pack_into("<I", image.data, image.checksum_offset, pe_checksum(image.data, image.checksum_offset))
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as f:
            f.write(image.data)
        os.chmod(temporary, os.stat(path).st_mode & 0o7777)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
