#include "zip/ZAFormat.h"

#include <algorithm>

namespace zip {

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, static_cast<uint16_t>(v));
    PutU16(p + 2, static_cast<uint16_t>(v >> 16));
}

void PutU64(uint8_t* p, uint64_t v)
{
    PutU32(p, static_cast<uint32_t>(v));
    PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

void TZALocalHeader::Parse(const uint8_t* p)
{
    Signature = GetU32(p);
    VersionNeeded = GetU16(p + 4);
    Flags = GetU16(p + 6);
    Method = GetU16(p + 8);
    Time = GetU16(p + 10);
    Date = GetU16(p + 12);
    Crc32 = GetU32(p + 14);
    CompressedSize = GetU32(p + 18);
    UncompressedSize = GetU32(p + 22);
    NameLength = GetU16(p + 26);
    ExtraLength = GetU16(p + 28);
}

void TZALocalHeader::Serialize(uint8_t* p) const
{
    PutU32(p, Signature);
    PutU16(p + 4, VersionNeeded);
    PutU16(p + 6, Flags);
    PutU16(p + 8, Method);
    PutU16(p + 10, Time);
    PutU16(p + 12, Date);
    PutU32(p + 14, Crc32);
    PutU32(p + 18, CompressedSize);
    PutU32(p + 22, UncompressedSize);
    PutU16(p + 26, NameLength);
    PutU16(p + 28, ExtraLength);
}

TZACentralHeader CentralHeaderFromLocal(const TZALocalHeader& local)
{
    TZACentralHeader h;
    h.VersionMadeBy = h.VersionNeeded = local.VersionNeeded;
    h.Flags = local.Flags;
    h.Method = local.Method;
    h.Time = local.Time;
    h.Date = local.Date;
    h.Crc32 = local.Crc32;
    h.CompressedSize = local.CompressedSize;
    h.UncompressedSize = local.UncompressedSize;
    h.NameLength = local.NameLength;
    h.ExtraLength = local.ExtraLength;
    return h;
}

void TZACentralHeader::Parse(const uint8_t* p)
{
    Signature = GetU32(p);
    VersionMadeBy = GetU16(p + 4);
    VersionNeeded = GetU16(p + 6);
    Flags = GetU16(p + 8);
    Method = GetU16(p + 10);
    Time = GetU16(p + 12);
    Date = GetU16(p + 14);
    Crc32 = GetU32(p + 16);
    CompressedSize = GetU32(p + 20);
    UncompressedSize = GetU32(p + 24);
    NameLength = GetU16(p + 28);
    ExtraLength = GetU16(p + 30);
    CommentLength = GetU16(p + 32);
    DiskNumberStart = GetU16(p + 34);
    InternalAttributes = GetU16(p + 36);
    ExternalAttributes = GetU32(p + 38);
    LocalHeaderOffset = GetU32(p + 42);
}

void TZACentralHeader::Serialize(uint8_t* p) const
{
    PutU32(p, Signature);
    PutU16(p + 4, VersionMadeBy);
    PutU16(p + 6, VersionNeeded);
    PutU16(p + 8, Flags);
    PutU16(p + 10, Method);
    PutU16(p + 12, Time);
    PutU16(p + 14, Date);
    PutU32(p + 16, Crc32);
    PutU32(p + 20, CompressedSize);
    PutU32(p + 24, UncompressedSize);
    PutU16(p + 28, NameLength);
    PutU16(p + 30, ExtraLength);
    PutU16(p + 32, CommentLength);
    PutU16(p + 34, DiskNumberStart);
    PutU16(p + 36, InternalAttributes);
    PutU32(p + 38, ExternalAttributes);
    PutU32(p + 42, LocalHeaderOffset);
}

void TZAEndRecord::Parse(const uint8_t* p)
{
    Signature = GetU32(p);
    DiskNumber = GetU16(p + 4);
    StartDiskNumber = GetU16(p + 6);
    EntriesOnDisk = GetU16(p + 8);
    EntriesCentralDir = GetU16(p + 10);
    CentralDirSize = GetU32(p + 12);
    CentralDirOffset = GetU32(p + 16);
    CommentLength = GetU16(p + 20);
}

void TZAEndRecord::Serialize(uint8_t* p) const
{
    PutU32(p, Signature);
    PutU16(p + 4, DiskNumber);
    PutU16(p + 6, StartDiskNumber);
    PutU16(p + 8, EntriesOnDisk);
    PutU16(p + 10, EntriesCentralDir);
    PutU32(p + 12, CentralDirSize);
    PutU32(p + 16, CentralDirOffset);
    PutU16(p + 20, CommentLength);
}

void TZAZip64EndRecord::Parse(const uint8_t* p)
{
    Signature = GetU32(p);
    RecordSize = GetU64(p + 4);
    VersionMadeBy = GetU16(p + 12);
    VersionNeeded = GetU16(p + 14);
    DiskNumber = GetU32(p + 16);
    StartDiskNumber = GetU32(p + 20);
    EntriesOnDisk = GetU64(p + 24);
    EntriesCentralDir = GetU64(p + 32);
    CentralDirSize = GetU64(p + 40);
    CentralDirOffset = GetU64(p + 48);
}

void TZAZip64EndRecord::Serialize(uint8_t* p) const
{
    PutU32(p, Signature);
    PutU64(p + 4, RecordSize);
    PutU16(p + 12, VersionMadeBy);
    PutU16(p + 14, VersionNeeded);
    PutU32(p + 16, DiskNumber);
    PutU32(p + 20, StartDiskNumber);
    PutU64(p + 24, EntriesOnDisk);
    PutU64(p + 32, EntriesCentralDir);
    PutU64(p + 40, CentralDirSize);
    PutU64(p + 48, CentralDirOffset);
}

void TZAZip64Locator::Parse(const uint8_t* p)
{
    Signature = GetU32(p);
    StartDiskNumber = GetU32(p + 4);
    EndRecordOffset = GetU64(p + 8);
    TotalDisks = GetU32(p + 16);
}

void TZAZip64Locator::Serialize(uint8_t* p) const
{
    PutU32(p, Signature);
    PutU32(p + 4, StartDiskNumber);
    PutU64(p + 8, EndRecordOffset);
    PutU32(p + 16, TotalDisks);
}

std::vector<TZAExtraField> ParseExtraFields(const uint8_t* p, size_t length)
{
    std::vector<TZAExtraField> fields;
    size_t pos = 0;
    while (pos + 4 <= length) {
        TZAExtraField field;
        field.Id = GetU16(p + pos);
        size_t size = std::min<size_t>(GetU16(p + pos + 2), length - pos - 4);
        field.Data.assign(p + pos + 4, p + pos + 4 + size);
        fields.push_back(std::move(field));
        pos += 4 + size;
    }
    return fields;
}

namespace {

// The end record is sought in the last bytes a comment can reach (22 + 65535
// and a little more), then further back in pieces, up to the limit.
constexpr int64_t kEndSearchTail = 65600;
constexpr int64_t kEndSearchPiece = 65536;
constexpr int64_t kEndSearchLimit = 1024 * 1024;

// Whether the central directory that an end record at position (its 22
// bytes in record) describes starts where it says: in front of it, or
// behind the ZIP64 records in front of it.
bool DirectoryInFront(rtl::TStream& stream, int64_t position, const uint8_t* record, uint32_t endSignature)
{
    const uint32_t centralSig = kCentralSig[endSignature == kEndSigAlternative ? 0 : 1];
    const uint32_t dirSize = GetU32(record + 12);
    if (dirSize == 0)
        return GetU16(record + 10) == 0;
    auto signatureAt = [&](int64_t at, uint32_t wanted) {
        uint8_t word[4];
        if (at < 0)
            return false;
        stream.SetPosition(at);
        return stream.Read(word, 4) == 4 && GetU32(word) == wanted;
    };
    return signatureAt(position - static_cast<int64_t>(kZip64LocatorSize), kZip64LocatorSig) ||
           signatureAt(position - static_cast<int64_t>(dirSize), centralSig);
}

}  // namespace

int64_t FindEndRecordPosition(rtl::TStream& stream, uint32_t signature)
{
    const int64_t size = stream.Size();
    const int64_t count = std::min<int64_t>(size, kEndSearchTail);
    if (count < static_cast<int64_t>(kEndRecordSize))
        return -1;
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    const int64_t base = size - count;
    stream.SetPosition(base);
    stream.ReadBuffer(buffer.data(), static_cast<int32_t>(count));
    // The last record whose directory is where it says, whatever follows it
    // (its comment, padding to a block size, other bytes), or whose comment
    // ends the file (the last volume of a set, whose directory may lie on
    // another volume).
    const int64_t last = count - static_cast<int64_t>(kEndRecordSize);
    auto reachesEnd = [&](int64_t i) { return GetU16(buffer.data() + i + 20) == last - i; };
    auto inFront = [&](int64_t i) { return DirectoryInFront(stream, base + i, buffer.data() + i, signature); };
    for (int64_t i = last; i >= 0; --i) {
        if (GetU32(buffer.data() + i) != signature)
            continue;
        const bool exact = reachesEnd(i), front = inFront(i);
        if (exact && front)
            return base + i;
        if (!exact && !front)
            continue;
        // A record that lies inside the comment of an earlier one, which has
        // its directory in front and whose comment ends the file, is part of
        // that comment (a record planted there, whose own comment runs past
        // the file or leaves bytes behind it): the earlier one is the end.
        for (int64_t j = i - static_cast<int64_t>(kEndRecordSize); j >= std::max<int64_t>(0, last - 0xFFFF); --j)
            if (GetU32(buffer.data() + j) == signature && reachesEnd(j) && inFront(j))
                return base + j;
        return base + i;
    }
    // Bytes appended behind the archive may push its end record further
    // back than a comment reaches: look for one whose directory lies in
    // front of it, a piece at a time, as far as the limit. A piece holds the
    // records that start in the 64 KiB in front of the bytes searched
    // (end); the 21 bytes behind it, where such a record may end, are read
    // again with it (the tail searched first is longer than that).
    std::vector<uint8_t> piece;
    for (int64_t end = base; end > 0 && size - end < kEndSearchTail + kEndSearchLimit;) {
        const int64_t start = std::max<int64_t>(0, end - kEndSearchPiece);
        const int64_t length = end - start + static_cast<int64_t>(kEndRecordSize) - 1;
        piece.resize(static_cast<size_t>(length));
        stream.SetPosition(start);
        stream.ReadBuffer(piece.data(), static_cast<int32_t>(length));
        for (int64_t i = end - start - 1; i >= 0; --i)
            if (GetU32(piece.data() + i) == signature &&
                DirectoryInFront(stream, start + i, piece.data() + i, signature))
                return start + i;
        end = start;
    }
    return -1;
}

uint16_t DosTime(int hours, int minutes, int seconds)
{
    return static_cast<uint16_t>(hours * 2048 + minutes * 32 + seconds / 2);
}

uint16_t DosDate(int year, int month, int day) { return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day); }

}  // namespace zip
