#include "crashreport/support/voskZip.h"

#include <windows.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"
#include "zip/ZAFormat.h"
#include "zip/ZAUtils.h"

namespace crashreport {

namespace {

// Raw streams: a negative window size tells zlib to write and expect no
// header and no checksum.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;
// Level 2: short hash chains (8 entries, 2 once a match of 4 bytes is
// held), fast enough to run inside a crash.
constexpr int kLevel = 2;

constexpr uint16_t kVersion = 20;

// The output buffer that always holds the deflate data of Len bytes.
int64_t DeflateBound(int64_t Len) { return Len * 11 / 10 + 12; }

bool IsWindows9x() { return (GetVersion() & 0x80000000u) != 0; }

// CreateFile through the wide entry point, or the 8-bit one where the
// system has no wide file functions.
HANDLE OpenFile(const std::wstring& Name, DWORD Access, DWORD Share, DWORD Disposition)
{
    if (IsWindows9x())
        return CreateFileA(rtl::WideToString(Name).c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    return CreateFileW(Name.c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD FileAttributes(const std::wstring& Name)
{
    if (IsWindows9x())
        return GetFileAttributesA(rtl::WideToString(Name).c_str());
    return GetFileAttributesW(Name.c_str());
}

void DeleteFileOf(const std::wstring& Name)
{
    if (IsWindows9x())
        DeleteFileA(rtl::WideToString(Name).c_str());
    else
        DeleteFileW(Name.c_str());
}

bool WriteAllBytes(HANDLE File, const void* Data, size_t Len)
{
    const auto* p = static_cast<const uint8_t*>(Data);
    while (Len > 0) {
        const DWORD chunk = Len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Len);
        DWORD written = 0;
        if (!WriteFile(File, p, chunk, &written, nullptr) || written != chunk)
            return false;
        p += chunk;
        Len -= chunk;
    }
    return true;
}

bool ReadAllBytes(HANDLE File, void* Data, size_t Len)
{
    auto* p = static_cast<uint8_t*>(Data);
    while (Len > 0) {
        DWORD got = 0;
        const DWORD chunk = Len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Len);
        if (!ReadFile(File, p, chunk, &got, nullptr) || got == 0)
            return false;
        p += got;
        Len -= got;
    }
    return true;
}

// The stored name: the given entry name or the file's name after its last
// "\", passed through the 8-bit code page (as the rest of the report is)
// and written as UTF-8.
// A bare name (no folder part, either slash; never "." or ".." nor a device's name), so that
// whoever unpacks the archive gets no path out of it: the given name, else
// the file's own.
std::string EntryNameOf(const std::wstring& File, const std::vector<std::wstring>& EntryNames, size_t Index)
{
    std::string name = Index < EntryNames.size() ? BareFileName(rtl::WideToString(EntryNames[Index])) : std::string();
    if (name.empty())
        name = BareFileName(rtl::WideToString(File));
    return rtl::WideToString(rtl::StringToWide(name), CP_UTF8);
}

// One file read and deflated, ready to be written.
struct PackedFile {
    uint32_t Crc = 0;
    uint32_t Size = 0;
    uint16_t Time = 0;
    uint16_t Date = 0;
    uint32_t Attributes = 0;
    std::unique_ptr<uint8_t[]> Data;
    uint32_t DataLen = 0;
};

// Reads and deflates one input file; false when it is to be skipped.
bool PackFile(const std::wstring& Name, PackedFile& Out)
{
    rtl::FileHandle file(OpenFile(Name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!file)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return false;
    // Sizes are 32-bit and Compress takes signed lengths: larger files are
    // left out.
    const int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const int64_t bound = DeflateBound(size);
    if (bound > INT32_MAX)
        return false;
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[bound]);
    if (!input || !output)
        return false;
    if (!ReadAllBytes(file.get(), input.get(), static_cast<size_t>(size)))
        return false;
    const int64_t packed = Compress(input.get(), output.get(), static_cast<int32_t>(size), static_cast<int32_t>(bound));
    // A stream that did not deflate would be stored as a broken entry.
    if (packed < 1)
        return false;

    FILETIME local{};
    WORD dosDate = 0, dosTime = 0;
    if (FileTimeToLocalFileTime(&info.ftLastWriteTime, &local))
        FileTimeToDosDateTime(&local, &dosDate, &dosTime);
    Out.Crc = ~UpdateCrc32(0xFFFFFFFFu, input.get(), static_cast<uint32_t>(size));
    Out.Size = static_cast<uint32_t>(size);
    Out.Time = dosTime;
    Out.Date = dosDate;
    Out.Attributes = FileAttributes(Name);
    Out.Data = std::move(output);
    Out.DataLen = static_cast<uint32_t>(packed);
    return true;
}

bool WriteArchive(HANDLE Archive, const std::vector<std::wstring>& Files, const std::vector<std::wstring>& EntryNames)
{
    std::string central;  // central directory records with their names
    uint64_t position = 0;
    uint32_t stored = 0;
    for (size_t i = 0; i < Files.size(); ++i) {
        PackedFile packed;
        if (!PackFile(Files[i], packed))
            continue;
        const std::string name = EntryNameOf(Files[i], EntryNames, i);
        if (name.size() > 0xFFFF)
            continue;
        // Offsets are 32-bit: an archive that would pass 4 GB is refused.
        const uint64_t entryLen = zip::kLocalHeaderSize + name.size() + packed.DataLen;
        if (position + entryLen > 0xFFFFFFFFu)
            return false;

        zip::TZALocalHeader local;
        local.Signature = zip::kLocalSig[1];
        local.VersionNeeded = kVersion;
        local.Flags = zip::kFlagUtf8Name;
        local.Method = zip::kMethodDeflated;
        local.Time = packed.Time;
        local.Date = packed.Date;
        local.Crc32 = packed.Crc;
        local.CompressedSize = packed.DataLen;
        local.UncompressedSize = packed.Size;
        local.NameLength = static_cast<uint16_t>(name.size());
        local.ExtraLength = 0;

        // Made by the version needed: high byte 0, MS-DOS attributes.
        zip::TZACentralHeader entry = zip::CentralHeaderFromLocal(local);
        entry.Signature = zip::kCentralSig[1];
        entry.ExternalAttributes = packed.Attributes;
        entry.LocalHeaderOffset = static_cast<uint32_t>(position);

        uint8_t header[zip::kLocalHeaderSize];
        local.Serialize(header);
        if (!WriteAllBytes(Archive, header, sizeof header) || !WriteAllBytes(Archive, name.data(), name.size()) ||
            !WriteAllBytes(Archive, packed.Data.get(), packed.DataLen))
            return false;
        position += entryLen;

        uint8_t record[zip::kCentralHeaderSize];
        entry.Serialize(record);
        central.append(reinterpret_cast<const char*>(record), sizeof record);
        central += name;
        ++stored;
    }
    if (stored == 0)
        return false;
    if (position + central.size() + zip::kEndRecordSize > 0xFFFFFFFFu)
        return false;

    zip::TZAEndRecord end;
    end.EntriesOnDisk = static_cast<uint16_t>(stored);
    end.EntriesCentralDir = static_cast<uint16_t>(stored);
    end.CentralDirSize = static_cast<uint32_t>(central.size());
    end.CentralDirOffset = static_cast<uint32_t>(position);
    uint8_t endRecord[zip::kEndRecordSize];
    end.Serialize(endRecord);
    return WriteAllBytes(Archive, central.data(), central.size()) &&
           WriteAllBytes(Archive, endRecord, sizeof endRecord);
}

}  // namespace

int64_t Compress(const void* Src, void* Dst, int32_t SrcLen, int32_t DstLen) noexcept
{
    if (SrcLen < 0 || DstLen < 1 || !Dst || (SrcLen > 0 && !Src))
        return 0;
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(Src));
    stream.avail_in = static_cast<uInt>(SrcLen);
    stream.next_out = static_cast<Bytef*>(Dst);
    stream.avail_out = static_cast<uInt>(DstLen);
    const int rc = deflate(&stream, Z_FINISH);
    const int64_t written = static_cast<int64_t>(stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END ? written : 0;
}

int64_t Uncompress(const void* Src, void* Dst, int32_t SrcLen, int32_t DstLen) noexcept
{
    if (SrcLen < 1 || DstLen < 0 || !Src || (DstLen > 0 && !Dst))
        return 0;
    // zlib wants an output pointer even for no room at all.
    uint8_t none = 0;
    z_stream stream{};
    if (inflateInit2(&stream, kWindowBits) != Z_OK)
        return 0;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(Src));
    stream.avail_in = static_cast<uInt>(SrcLen);
    stream.next_out = DstLen > 0 ? static_cast<Bytef*>(Dst) : &none;
    stream.avail_out = static_cast<uInt>(DstLen);
    const int rc = inflate(&stream, Z_FINISH);
    const int64_t produced = static_cast<int64_t>(stream.total_out);
    inflateEnd(&stream);
    // Only a stream that reached its end counts: a truncated or oversized
    // one would hand back a part of the data as if it were all of it.
    return rc == Z_STREAM_END ? produced : 0;
}

std::string UncompressString(const std::string& S) noexcept
{
    constexpr size_t kHeader = 12;
    if (S.size() <= kHeader || S.size() - kHeader > INT32_MAX)
        return {};
    const auto* header = reinterpret_cast<const uint8_t*>(S.data());
    const uint32_t size = zip::GetU32(header);
    const uint32_t crc = zip::GetU32(header + 8);
    if (size > INT32_MAX)
        return {};
    try {
        std::string result(size, '\0');
        const int64_t produced = Uncompress(S.data() + kHeader, result.data(), static_cast<int32_t>(S.size() - kHeader),
                                            static_cast<int32_t>(size));
        result.resize(static_cast<size_t>(produced));
        if (!result.empty() && ~UpdateCrc32(0xFFFFFFFFu, result.data(), static_cast<uint32_t>(result.size())) != crc)
            return {};
        return result;
    } catch (...) {
        // No memory for the size the header claims.
        return {};
    }
}

uint32_t UpdateCrc32(uint32_t Crc, const void* Buf, uint32_t Len) noexcept { return zip::UpdateCrc32(Crc, Buf, Len); }

bool ZipFiles(const std::wstring& ZipName, const std::vector<std::wstring>& Files,
              const std::vector<std::wstring>& EntryNames) noexcept
{
    try {
        bool ok;
        {
            rtl::FileHandle archive(OpenFile(ZipName, GENERIC_WRITE, 0, CREATE_ALWAYS));
            if (!archive)
                return false;
            try {
                ok = WriteArchive(archive.get(), Files, EntryNames);
            } catch (...) {
                ok = false;
            }
        }
        if (!ok)
            DeleteFileOf(ZipName);
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace crashreport
