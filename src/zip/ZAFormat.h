// Byte layout of the zip records: local header, data descriptor, central
// entry, end record, ZIP64 end record and locator, and the extra fields the
// archiver understands. All integers are little-endian; records are read
// and written field by field, never by overlaying structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Streams.h"

namespace zip {

// Signature sets: 1 = standard, 0 = alternative.
constexpr uint32_t kLocalSig[2] = {0x05045C61, 0x04034B50};
constexpr uint32_t kCentralSig[2] = {0x03025C61, 0x02014B50};
constexpr uint32_t kEndSigStandard = 0x06054B50;
constexpr uint32_t kEndSigAlternative = 0x06054141;
constexpr uint32_t kDescriptorSig = 0x08074B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
// Records other writers may put between the entries and the directory, or
// at the directory's end; read past, never interpreted.
constexpr uint32_t kArchiveExtraDataSig = 0x08064B50;
constexpr uint32_t kDigitalSignatureSig = 0x05054B50;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraAES = 0x9901;
constexpr uint16_t kExtraUnicodeName = 0x554E;

constexpr uint16_t kVersionAlternative = 0x4114;

// Compression methods.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kMethodDeflate64 = 9;  // recognised, not supported
// An AES entry's method in its headers; its real method is in the AES field.
constexpr uint16_t kMethodAES = 99;

// General-purpose flag bits.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDeflateOption = 0x0002;   // also set in the writer's folder entries
constexpr uint16_t kFlagDataDescriptor = 0x0008;  // CRC and sizes follow the data
constexpr uint16_t kFlagUtf8Name = 0x0800;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kDescriptorSize = 16;

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | (static_cast<uint64_t>(GetU32(p + 4)) << 32); }
void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);

struct TZALocalHeader {
    uint32_t Signature = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t Time = 0;
    uint16_t Date = 0;
    uint32_t Crc32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;

    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TZACentralHeader {
    uint32_t Signature = 0;
    uint16_t VersionMadeBy = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t Time = 0;
    uint16_t Date = 0;
    uint32_t Crc32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
    uint16_t CommentLength = 0;
    uint16_t DiskNumberStart = 0;
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint32_t LocalHeaderOffset = 0;

    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

// The central entry that repeats a local header: both versions (made by and
// needed) from the version needed, flags, method, time, date, CRC-32, sizes,
// name and extra lengths. The caller sets the signature, the attributes and
// the offset.
TZACentralHeader CentralHeaderFromLocal(const TZALocalHeader& local);

struct TZAEndRecord {
    uint32_t Signature = kEndSigStandard;
    uint16_t DiskNumber = 0;
    uint16_t StartDiskNumber = 0;
    uint16_t EntriesOnDisk = 0;
    uint16_t EntriesCentralDir = 0;
    uint32_t CentralDirSize = 0;
    uint32_t CentralDirOffset = 0;
    uint16_t CommentLength = 0;

    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TZAZip64EndRecord {
    uint32_t Signature = kZip64EndSig;
    uint64_t RecordSize = 44;
    uint16_t VersionMadeBy = 45;
    uint16_t VersionNeeded = 45;
    uint32_t DiskNumber = 0;
    uint32_t StartDiskNumber = 0;
    uint64_t EntriesOnDisk = 0;
    uint64_t EntriesCentralDir = 0;
    uint64_t CentralDirSize = 0;
    uint64_t CentralDirOffset = 0;

    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

struct TZAZip64Locator {
    uint32_t Signature = kZip64LocatorSig;
    uint32_t StartDiskNumber = 0;
    uint64_t EndRecordOffset = 0;
    uint32_t TotalDisks = 1;

    void Parse(const uint8_t* p);
    void Serialize(uint8_t* p) const;
};

// One extra field as stored: id, size and data.
struct TZAExtraField {
    uint16_t Id = 0;
    std::vector<uint8_t> Data;
};

// Splits an extra area into fields; a declared size that runs past the end
// of the area is cut to the bytes that remain.
std::vector<TZAExtraField> ParseExtraFields(const uint8_t* p, size_t length);

// The position (in the stream) of the end record with the given signature:
// the last candidate whose central directory (or ZIP64 locator) lies in
// front of it, whatever follows it, or whose comment length reaches exactly
// to the end of the stream; -1 when none. A candidate inside the comment of
// an earlier one that has both is part of that comment. The search reads
// the last min(size, 65600) bytes, then, for a record with its directory in
// front, up to 1 MiB further back in pieces of 64 KiB.
int64_t FindEndRecordPosition(rtl::TStream& stream, uint32_t signature);

// MS-DOS date and time words.
uint16_t DosTime(int hours, int minutes, int seconds);
uint16_t DosDate(int year, int month, int day);

}  // namespace zip
