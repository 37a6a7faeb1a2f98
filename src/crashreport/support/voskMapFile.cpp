/*
 * Loads debug information for a loaded module (unit segments, routine publics and line numbers)
 * and answers address lookups against it. The TMapFile constructor takes the code and data ranges
 * from the image headers. It then tries, in order, the embedded container resource, TDS symbols,
 * and the .map, .vosk and .jdbg files beside the module. A container is checked, decrypted with a
 * key built from its own length, decompressed and read through TMiniStream into tables that are
 * appended unsorted and put in address order before use. FindModuleMap caches one map per module
 * file, and the two providers installed by InitializevoskMapFile answer the disassembler's name
 * and line lookups.
 */
#include "crashreport/support/voskMapFile.h"

#include <algorithm>
#include <cstring>

#include "crashreport/support/voskCrypt.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskMapReaders.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskZip.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// Part of the text from which DebugInfoKey builds the container key.
constexpr std::string_view kKeyWord = "Wander";
// Number of stamp bytes taken after the pattern in the settings resource.
constexpr uint32_t kStampLength = 31;
// Upper bound of deflate's expansion; a payload header that claims more is
// corrupt and must not cause a huge allocation.
constexpr uint64_t kMaxInflateRatio = 1032;
// Files beside a module are read whole; anything larger is not debug information.
constexpr int64_t kMaxFileSize = 256 * 1024 * 1024;

// Reads 4 bytes at any alignment through memcpy, in host byte order (little-endian on x86).
uint32_t GetU32(const char* P)
{
    uint32_t v;
    std::memcpy(&v, P, 4);
    return v;
}

// Reserves more room only when the vector is full: at least 16 elements, else half as much again
// (16 → 24 → 36), so repeated appends by AddSegment, AddPublic and AddLine grow geometrically.
template <typename T>
void Grow(std::vector<T>& Table)
{
    if (Table.size() < Table.capacity())
        return;
    const size_t cap = Table.capacity();
    Table.reserve(cap < 8 ? 16 : cap + cap / 2);
}

// Only a dot after the last slash or backslash starts an extension: "C:\app.exe" gives "C:\app",
// while "C:\dir.x\app" comes back unchanged.
std::string WithoutExtension(const std::string& FileName)
{
    const size_t slash = FileName.find_last_of("\\/");
    const size_t dot = FileName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return FileName;
    return FileName.substr(0, dot);
}

// Only a backslash separates here; a name without one is returned whole.
std::string AfterLastBackslash(const std::string& FileName)
{
    const size_t slash = FileName.rfind('\\');
    return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

// The settings resource carries the stamp of the full debug information as
// the binary property "MinDebugInfo": length byte, name, long-string value
// type, 32-bit length 31, the stamp.
std::string MinDebugInfoStamp(HMODULE Module)
{
    // Resource type 10 is RT_RCDATA; an empty answer makes the search below fail and yields an
    // empty stamp.
    const std::string settings = LoadResourceData(Module, MAKEINTRESOURCEA(10), "TVOSKEXCEPT");
    static const char kPattern[] =
        "\x0C"
        "MinDebugInfo"
        "\x0C\x1F\x00\x00\x00";
    const std::string_view pattern(kPattern, sizeof kPattern - 1);
    // The find succeeded, so at + pattern.size() is within the string and the subtraction cannot
    // wrap; fewer than 31 bytes after the pattern counts as no stamp.
    const size_t at = settings.find(pattern);
    if (at == std::string::npos || settings.size() - at - pattern.size() < kStampLength)
        return {};
    return settings.substr(at + pattern.size(), kStampLength);
}

}  // namespace

// --- TMiniStream -----------------------------------------------------------

TMiniStream::TMiniStream(std::string_view Bytes)
{
    // The logical size is the view's size; SetSize may allocate more.
    SetSize(static_cast<int32_t>(Bytes.size()));
    if (!Bytes.empty())
        std::memcpy(data_.data(), Bytes.data(), Bytes.size());
}

// A negative size counts as 0, and the read position is pulled back so that it never passes the
// end.
void TMiniStream::SetSize(int32_t NewSize)
{
    if (NewSize < 0)
        NewSize = 0;
    size_ = NewSize;
    position_ = std::min(position_, size_);
    if (NewSize == 0) {
        // Swapping with an empty string releases the buffer, which clear() alone would keep.
        std::string().swap(data_);
        return;
    }
    // Storage is rounded up to whole 8 KiB blocks: a size of 10000 gets 16384 bytes, while size_
    // stays 10000.
    const size_t capacity = (static_cast<size_t>(NewSize) + 8191) / 8192 * 8192;
    data_.resize(capacity);
}

// Copies what is left up to Count and answers the number copied, 0 at the end or for a negative
// Count; the position advances by that number.
int32_t TMiniStream::Read(void* Buffer, int32_t Count)
{
    if (position_ < 0 || Count < 0)
        return 0;
    const int32_t n = std::min(Count, size_ - position_);
    if (n <= 0)
        return 0;
    std::memcpy(Buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

// A signed byte from -127 to 127 is the value itself (05 gives 5, FB gives -5); the byte -128
// escapes to a following 32-bit value. Ok is only ever set to false, so callers start it at true
// and can check several reads at once.
int32_t TMiniStream::ReadCompact(bool& Ok)
{
    int8_t b = 0;
    if (Read(&b, 1) != 1) {
        Ok = false;
        return 0;
    }
    if (b != -128)
        return b;
    uint32_t v = 0;
    if (!ReadU32(v))
        Ok = false;
    return static_cast<int32_t>(v);
}

// A length byte followed by that many bytes; a length beyond what remains fails, with the length
// byte already consumed.
bool TMiniStream::ReadShortString(std::string& S)
{
    uint8_t len = 0;
    if (Read(&len, 1) != 1 || len > Remaining())
        return false;
    S.assign(data_.data() + position_, len);
    position_ += len;
    return true;
}

bool TMiniStream::ReadU32(uint32_t& Value) { return Read(&Value, 4) == 4; }

// --- container helpers -------------------------------------------------------

std::string DebugInfoKey(uint32_t ContainerLength)
{
    // The key depends only on the container's total length: the keyword, the length as 7
    // upper-case hex digits, the keyword again and the length as 8 decimal digits. That text is
    // doubled and then encrypted with itself, so changing the container's length makes its payload
    // undecryptable.
    const auto len = static_cast<int32_t>(ContainerLength);
    std::string text =
        std::string(kKeyWord) + UpCaseStr(IntToHexPad(len, 7)) + std::string(kKeyWord) + IntToStrPad(len, 8);
    text += text;
    const std::string key = text;
    EncryptString(text, key);
    return text;
}

// Three 8-digit hex fields joined by ", ": container length, then the two module stamps;
// LoadContainer compares this text with the stamp from the settings resource.
std::string DebugInfoStamp(uint32_t ContainerLength, uint32_t StampA, uint32_t StampB)
{
    return IntToHexPad(static_cast<int32_t>(ContainerLength), 8) + ", " + IntToHexPad(static_cast<int32_t>(StampA), 8) +
           ", " + IntToHexPad(static_cast<int32_t>(StampB), 8);
}

namespace {

// Reads Size bytes at Offset of an open file; false when they are not all there.
bool ReadAt(HANDLE File, uint64_t Offset, void* Buffer, uint32_t Size)
{
    // A short read counts as failure, so a truncated file never yields a partly filled buffer.
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(Offset);
    DWORD got = 0;
    return SetFilePointerEx(File, at, nullptr, FILE_BEGIN) && ReadFile(File, Buffer, Size, &got, nullptr) &&
           got == Size;
}

}  // namespace

namespace {

// A section's name: its 8 bytes, or, for a longer name ("/offset"), the text
// at that offset of the file's string table (behind the symbol table; its
// first four bytes hold its size), read no further than the table's end.
std::string SectionName(HANDLE File, const IMAGE_SECTION_HEADER& Section, uint64_t StringTable)
{
    // The short name ends at its first NUL or after 8 bytes.
    const char* raw = reinterpret_cast<const char*>(Section.Name);
    const std::string name(raw, strnlen(raw, IMAGE_SIZEOF_SHORT_NAME));
    if (name.size() < 2 || name[0] != '/' || StringTable == 0)
        return name;
    // "/4" gives offset 4; any non-digit after the slash keeps the raw name.
    uint32_t offset = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return name;
        offset = offset * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    uint32_t tableSize = 0;
    // An offset below 4 would point into the size field itself, and one at or past the size lies
    // outside the table.
    if (!ReadAt(File, StringTable, &tableSize, sizeof tableSize) || offset < sizeof tableSize || offset >= tableSize)
        return name;
    char text[32] = {};
    // At most 31 bytes are read, and never past the table's end; a longer name is cut, which the
    // two wanted names are not.
    const uint32_t size = std::min<uint32_t>(sizeof text - 1, tableSize - offset);
    if (!ReadAt(File, StringTable + offset, text, size))
        return name;
    return std::string(text, strnlen(text, size));
}

// The debug sections whose contents go into the stamp: the line table and
// the file names it refers to.
bool IsLineTableSection(const std::string& Name) { return Name == ".debug_line" || Name == ".debug_line_str"; }

// The file offset of an address relative to the image, 0 when no section
// holds it.
uint64_t FileOffsetOf(const std::vector<IMAGE_SECTION_HEADER>& Sections, uint32_t Rva, uint32_t Size)
{
    // The whole Size bytes must lie in one section's raw data; the 64-bit sum keeps a large Size
    // from wrapping. Offset 0 (the DOS header) never holds a directory, so 0 can mean not found.
    for (const IMAGE_SECTION_HEADER& s : Sections)
        if (Rva >= s.VirtualAddress && Rva - s.VirtualAddress + uint64_t{Size} <= s.SizeOfRawData)
            return uint64_t{s.PointerToRawData} + (Rva - s.VirtualAddress);
    return 0;
}

// Adds the file's build id (the CodeView records of its debug directory)
// to Crc; nothing without one.
bool AddBuildId(HANDLE File, const IMAGE_NT_HEADERS32& Nt, const std::vector<IMAGE_SECTION_HEADER>& Sections,
                uint32_t& Crc)
{
    // At most 16 entries and CodeView records of at most 1024 bytes are read. A missing or
    // unmapped directory adds nothing and still succeeds; only a failed read fails.
    const IMAGE_DATA_DIRECTORY& dir = Nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    constexpr uint32_t kMaxEntries = 16, kMaxRecord = 1024;
    const uint32_t count = std::min<uint32_t>(dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY), kMaxEntries);
    if (dir.VirtualAddress == 0 || count == 0 || Nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return true;
    const uint64_t at = FileOffsetOf(Sections, dir.VirtualAddress, count * sizeof(IMAGE_DEBUG_DIRECTORY));
    if (at == 0)
        return true;
    std::vector<IMAGE_DEBUG_DIRECTORY> entries(count);
    if (!ReadAt(File, at, entries.data(), count * sizeof(IMAGE_DEBUG_DIRECTORY)))
        return false;
    std::string record;
    for (const IMAGE_DEBUG_DIRECTORY& e : entries) {
        if (e.Type != IMAGE_DEBUG_TYPE_CODEVIEW || e.SizeOfData == 0 || e.SizeOfData > kMaxRecord)
            continue;
        record.resize(e.SizeOfData);
        if (!ReadAt(File, e.PointerToRawData, record.data(), e.SizeOfData))
            return false;
        Crc = UpdateCrc32(Crc, record.data(), e.SizeOfData);
    }
    return true;
}

}  // namespace

// StampA is the file header's time stamp; StampB is the complement of a CRC-32 over, in this
// order: the code sections, the CodeView records, and the .debug_line and .debug_line_str
// sections. Changing that order or that set changes StampB for the same file, so previously
// recorded stamps no longer match.
bool ModuleFileStamp(const std::string& FileName, uint32_t& StampA, uint32_t& StampB)
{
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // Each header is checked before the next read depends on it; a negative e_lfanew or a 64-bit
    // optional header fails.
    if (!file || !ReadAt(file.get(), 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
        !ReadAt(file.get(), static_cast<uint32_t>(dos.e_lfanew), &nt, sizeof nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return false;
    // The section table follows the optional header, whose size the file header gives.
    const uint64_t sectionsAt = static_cast<uint32_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                nt.FileHeader.SizeOfOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    if (!sections.empty() && !ReadAt(file.get(), sectionsAt, sections.data(),
                                     static_cast<uint32_t>(sections.size() * sizeof(IMAGE_SECTION_HEADER))))
        return false;
    // The COFF string table follows the symbol table, whose records are 18 bytes each; with no
    // symbol table, long section names stay unresolved.
    const uint64_t stringTable =
        nt.FileHeader.PointerToSymbolTable != 0
            ? uint64_t{nt.FileHeader.PointerToSymbolTable} + uint64_t{nt.FileHeader.NumberOfSymbols} * 18
            : 0;
    // The code as the file holds it; then what tells apart two builds of
    // the same code whose lines differ: the build id, and the line table
    // of a module that still carries its debug sections.
    uint32_t crc = 0xFFFFFFFFu;
    std::string bytes;
    // Raw data is padded to the file alignment, so a smaller nonzero virtual size bounds the bytes
    // hashed; a virtual size of 0 keeps the raw size.
    auto add = [&](const IMAGE_SECTION_HEADER& Section) {
        uint32_t size = Section.SizeOfRawData;
        if (Section.Misc.VirtualSize != 0 && Section.Misc.VirtualSize < size)
            size = Section.Misc.VirtualSize;
        // The size limit stops a corrupt header from causing a huge allocation.
        if (size > kMaxFileSize)
            return false;
        bytes.resize(size);
        if (size != 0 && !ReadAt(file.get(), Section.PointerToRawData, bytes.data(), size))
            return false;
        crc = UpdateCrc32(crc, bytes.data(), size);
        return true;
    };
    for (const IMAGE_SECTION_HEADER& section : sections)
        if ((section.Characteristics & IMAGE_SCN_CNT_CODE) != 0 && !add(section))
            return false;
    if (!AddBuildId(file.get(), nt, sections, crc))
        return false;
    for (const IMAGE_SECTION_HEADER& section : sections)
        if ((section.Characteristics & IMAGE_SCN_CNT_CODE) == 0 &&
            IsLineTableSection(SectionName(file.get(), section, stringTable)) && !add(section))
            return false;
    StampA = nt.FileHeader.TimeDateStamp;
    // CRC-32 starts at all ones and ends complemented.
    StampB = ~crc;
    return true;
}

// --- TMapFile ----------------------------------------------------------------

TMapFile::TMapFile(HMODULE Module, bool CodeOnly, bool NoTds) : codeOnly_(CodeOnly), module_(Module)
{
    try {
        PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Module);
        if (nt == nullptr)
            return;
        char name[MAX_PATH + 1] = {};
        // A length of MAX_PATH or more may be truncated, and is treated as no name.
        const DWORD n = GetModuleFileNameA(Module, name, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return;
        moduleFileName_ = name;
        moduleName_ = AfterLastBackslash(moduleFileName_);

        // Module addresses are kept as 32-bit values throughout.
        const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Module));
        const IMAGE_OPTIONAL_HEADER32& opt = nt->OptionalHeader;
        const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
        const WORD sectionCount = nt->FileHeader.NumberOfSections;
        // The code range is the first section when it holds code, stretched to the end of the
        // second section when that holds code too; otherwise the optional header's BaseOfCode and
        // SizeOfCode give it. Both section headers are checked readable first.
        if (sectionCount > 0 && IsReadable(sections, sizeof(IMAGE_SECTION_HEADER) * std::min<WORD>(sectionCount, 2)) &&
            (sections[0].Characteristics & IMAGE_SCN_CNT_CODE) != 0) {
            codeStart_ = base + sections[0].VirtualAddress;
            codeEnd_ = codeStart_ + sections[0].Misc.VirtualSize;
            if (sectionCount > 1 && (sections[1].Characteristics & IMAGE_SCN_CNT_CODE) != 0)
                codeEnd_ = base + sections[1].VirtualAddress + sections[1].Misc.VirtualSize;
        } else {
            codeStart_ = base + opt.BaseOfCode;
            codeEnd_ = codeStart_ + opt.SizeOfCode;
        }
        // Data covers both initialized and uninitialized data from BaseOfData, a field only the
        // 32-bit optional header has.
        dataStart_ = base + opt.BaseOfData;
        dataEnd_ = dataStart_ + opt.SizeOfInitializedData + opt.SizeOfUninitializedData;

        // The resource comes first. When it demanded full information elsewhere (stampDemanded_)
        // and that did not load, no other source is tried. TDS symbols are skipped when NoTds is
        // set.
        valid_ = LoadFromResource() ||
                 (!stampDemanded_ && ((!NoTds && LoadTdsSymbols(*this, moduleFileName_)) || LoadFilesBeside()));
        // Sorted stably here so FindLine can search by binary search; entries at equal addresses
        // keep the order they were read in.
        if (!lines_.empty())
            std::stable_sort(lines_.begin(), lines_.end(),
                             [](const TMfLine& a, const TMfLine& b) { return a.Address < b.Address; });
        // Settled now: the map is read by several threads from here on.
        SettleSegments();
        SettlePublics();
    } catch (...) {
        // Out of memory while loading: the map stays invalid.
        ClearTables();
        valid_ = false;
    }
}

// Empties the tables and marks them ordered; validity, names, ranges and stamp state stay as they
// are.
void TMapFile::ClearTables()
{
    segments_.clear();
    publics_.clear();
    lines_.clear();
    lastOfUnit_.clear();
    for (size_t kind = 0; kind < 2; ++kind) {
        kindOrder_[kind].clear();
        kindReach_[kind].clear();
    }
    segmentsSorted_ = publicsSorted_ = true;
    orderMade_ = false;
    entryPoint_ = 0;
}

// Sets the ranges that relative addresses are added to from now on; entries already added are not
// moved.
void TMapFile::SetRanges(uint32_t CodeStart, uint32_t CodeEnd, uint32_t DataStart, uint32_t DataEnd)
{
    codeStart_ = CodeStart;
    codeEnd_ = CodeEnd;
    dataStart_ = DataStart;
    dataEnd_ = DataEnd;
}

bool TMapFile::LoadFromResource()
{
    const std::string data = LoadResourceData(module_, "VOSK", "EXCEPT");
    return !data.empty() && LoadContainer(data);
}

// Order: .map, then .vosk, then .jdbg. The .map and .jdbg files are skipped while a stamp is
// expected, because only a container can show one. Each failed attempt clears what it partly
// loaded.
bool TMapFile::LoadFilesBeside()
{
    const std::string base = WithoutExtension(moduleFileName_);
    ClearTables();
    if (expectedStamp_.empty()) {
        if (LoadMapText(*this, base + ".map"))
            return true;
        ClearTables();
    }
    std::string bytes;
    // Raised only for the .vosk load, so a container beside the module must match the module file;
    // the embedded resource is part of the module and is not checked this way.
    checkModuleStamp_ = true;
    const bool loaded = ReadWholeFile(base + ".vosk", bytes) && LoadContainer(bytes);
    checkModuleStamp_ = false;
    if (loaded)
        return true;
    ClearTables();
    if (expectedStamp_.empty()) {
        if (LoadJdbgFile(*this, base + ".jdbg"))
            return true;
        ClearTables();
    }
    return false;
}

// The loaded module's time stamp, and the code of its file (when that is
// still the file the module was loaded from).
bool TMapFile::StampIsTheModules(uint32_t StampA, uint32_t StampB)
{
    // Both the loaded image's time stamp and the file on disk must match, so a file replaced after
    // loading is refused too.
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module_);
    uint32_t fileA = 0, fileB = 0;
    if (nt != nullptr && nt->FileHeader.TimeDateStamp == StampA && ModuleFileStamp(moduleFileName_, fileA, fileB) &&
        fileA == StampA && fileB == StampB)
        return true;
    // Kept so that the reason a map was not used can be reported.
    refusal_ = "not used: made for another build of the module";
    return false;
}

// Layout: header text, payload size, version; version 3 adds StampA, StampB and a flags word, so
// the payload starts at L + 8 (version 2) or L + 20 (version 3).
bool TMapFile::LoadContainer(std::string_view Bytes)
{
    const size_t L = kDebugInfoHeader.size();
    if (Bytes.size() <= L + 8 || Bytes.size() > static_cast<size_t>(INT32_MAX) ||
        Bytes.substr(0, L) != kDebugInfoHeader)
        return false;
    const auto total = static_cast<uint32_t>(Bytes.size());
    const uint32_t payloadSize = GetU32(Bytes.data() + L);
    const uint32_t version = GetU32(Bytes.data() + L + 4);
    if (version != 2 && version != 3)
        return false;
    size_t payloadAt = L + 8;
    if (version == 3) {
        if (Bytes.size() < L + 20)
            return false;
        payloadAt = L + 20;
        const uint32_t stampA = GetU32(Bytes.data() + L + 8);
        const uint32_t stampB = GetU32(Bytes.data() + L + 12);
        const uint32_t flags = GetU32(Bytes.data() + L + 16);
        // The expected stamp includes the container's total length, so it picks out one exact
        // file.
        if (!expectedStamp_.empty() && DebugInfoStamp(total, stampA, stampB) != expectedStamp_)
            return false;
        // Skipped while a stamp is expected, since the stamp comparison above has already decided.
        if (expectedStamp_.empty() && checkModuleStamp_ && !StampIsTheModules(stampA, stampB))
            return false;
        // Flag bit 0 marks reduced information. From the resource, the result is then whatever the
        // file beside the module gives.
        if ((flags & 1) != 0 && expectedStamp_.empty()) {
            // Reduced information here; the full information lies beside the
            // module and must carry the stamp named in the settings.
            expectedStamp_ = MinDebugInfoStamp(module_);
            if (expectedStamp_.empty())
                return false;
            stampDemanded_ = true;
            const bool loaded = LoadFilesBeside();
            expectedStamp_.clear();
            return loaded;
        }
        // A full container found while a stamp is expected clears it, so ParsePayload reads names;
        // a reduced one keeps it, and is read without names.
        if ((flags & 1) == 0)
            expectedStamp_.clear();
    } else if (!expectedStamp_.empty()) {
        return false;  // a version 2 container carries no stamp
    }
    // Checked after the stamp fields so that payloadAt is final.
    if (payloadSize > Bytes.size() - payloadAt)
        return false;

    std::string payload(Bytes.substr(payloadAt, payloadSize));
    // The key comes from the total length, so the same payload trimmed or padded does not decrypt.
    DecryptString(payload, DebugInfoKey(total));
    // The first word of the decrypted payload is read as its uncompressed size and limited by the
    // deflate ratio: a 1000-byte payload may claim at most 1,032,000 bytes. More than 12 bytes are
    // required.
    if (payload.size() <= 12 || GetU32(payload.data()) > payload.size() * kMaxInflateRatio)
        return false;
    const std::string plain = UncompressString(payload);
    if (plain.empty())
        return false;
    TMiniStream stream(plain);
    // A payload that fails to parse leaves no partial tables behind.
    if (!ParsePayload(stream)) {
        ClearTables();
        return false;
    }
    return true;
}

namespace {

// A record count, when at least that many records of MinRecord bytes
// remain; a count beyond what remains is corrupt.
bool ReadCount(TMiniStream& S, uint32_t MinRecord, uint32_t& Count)
{
    // Count 1000 with 9-byte records needs at least 9000 bytes left; the 64-bit product cannot
    // wrap, and the bound keeps reserve() from taking a corrupt count.
    return S.ReadU32(Count) && static_cast<uint64_t>(Count) * MinRecord <= static_cast<uint64_t>(S.Remaining());
}

}  // namespace

// The payload: segments, publics, lines, and the entry point when exactly 4
// bytes remain. In reduced information units and routines carry no names.
bool TMapFile::ParsePayload(TMiniStream& S)
{
    // A stamp still expected at this point means the container was a reduced one.
    const bool reduced = !expectedStamp_.empty();
    ClearTables();
    if (!ParseSegments(S, reduced) || !ParsePublics(S, reduced) || !ParseLines(S))
        return false;
    // Any other number of trailing bytes is ignored and leaves the entry point 0.
    if (S.Remaining() == 4) {
        uint32_t rel = 0;
        S.ReadU32(rel);
        entryPoint_ = codeStart_ + rel;
    }
    // A payload with no entries in any table counts as a failure.
    return !segments_.empty() || !publics_.empty() || !lines_.empty();
}

// Start and length, then the unit name, or (reduced) a flag byte.
bool TMapFile::ParseSegments(TMiniStream& S, bool Reduced)
{
    uint32_t count = 0;
    // 9 bytes is the smallest record: start, length, and a flag or name-length byte.
    if (!ReadCount(S, 9, count))
        return false;
    segments_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        TMfSegment seg;
        uint32_t start = 0;
        if (!S.ReadU32(start) || !S.ReadU32(seg.Length))
            return false;
        if (Reduced) {
            if (S.Read(&seg.Flag, 1) != 1)
                return false;
            // Reduced names contain "%", which MapFileNameProvider uses to append the module's
            // file name.
            seg.Unit = "segment%" + std::to_string(i);
        } else if (!S.ReadShortString(seg.Unit)) {
            return false;
        }
        seg.Valid = 1;
        seg.IsCode = 1;
        // Stored starts are relative to the code start, and every segment here is code.
        seg.Start = codeStart_ + start;
        segments_.push_back(std::move(seg));
    }
    segmentsSorted_ = false;  // put in order when next looked at
    return true;
}

// The name (not in reduced information), then the address: the first one
// whole, each further one as a compact delta.
bool TMapFile::ParsePublics(TMiniStream& S, bool Reduced)
{
    uint32_t count = 0;
    // The smallest record is 2 bytes with a name (length byte and a one-byte delta) and 1 byte
    // without one.
    if (!ReadCount(S, Reduced ? 1 : 2, count))
        return false;
    publics_.reserve(count);
    uint32_t address = 0;
    for (uint32_t i = 0; i < count; ++i) {
        TMfPublic pub;
        if (Reduced)
            pub.Name = "public%" + std::to_string(i);
        else if (!S.ReadShortString(pub.Name))
            return false;
        if (i == 0) {
            uint32_t rel = 0;
            if (!S.ReadU32(rel))
                return false;
            address = codeStart_ + rel;
        } else {
            bool ok = true;
            // Deltas are signed: a first relative address of 0x10 followed by a delta of 0x20
            // gives codeStart + 0x30. Because a delta may go backwards, the table is marked
            // unsorted.
            address += static_cast<uint32_t>(S.ReadCompact(ok));
            if (!ok)
                return false;
        }
        pub.Valid = 1;
        pub.IsCode = 1;
        pub.Address = address;
        publics_.push_back(std::move(pub));
    }
    publicsSorted_ = false;
    return true;
}

// The first pair whole (line, address), each further one as two compact
// deltas.
bool TMapFile::ParseLines(TMiniStream& S)
{
    uint32_t count = 0;
    // The smallest record is two one-byte deltas.
    if (!ReadCount(S, 2, count))
        return false;
    lines_.reserve(count);
    TMfLine line;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0) {
            uint32_t number = 0, rel = 0;
            if (!S.ReadU32(number) || !S.ReadU32(rel))
                return false;
            line.Line = static_cast<int32_t>(number);
            line.Address = codeStart_ + rel;
        } else {
            bool ok = true;
            line.Line += S.ReadCompact(ok);
            line.Address += static_cast<uint32_t>(S.ReadCompact(ok));
            if (!ok)
                return false;
        }
        lines_.push_back(line);
    }
    return true;
}

// Data segments are dropped when only code is kept, and a ".pas" or ".dpr" suffix (in any case) is
// cut from the unit name.
void TMapFile::AddSegment(bool IsCode, uint32_t Start, uint32_t Length, std::string Unit, bool Relative)
{
    if (!IsCode && codeOnly_)
        return;
    if (Unit.size() >= 4) {
        const std::string ext = LowCaseStr(std::string_view(Unit).substr(Unit.size() - 4));
        if (ext == ".pas" || ext == ".dpr")
            Unit.resize(Unit.size() - 4);
    }
    if (Relative)
        Start += IsCode ? codeStart_ : dataStart_;
    // The unit's segment of this kind that starts highest takes a segment
    // that begins at most 2 bytes after its end, when it was the last one
    // added: grown over a segment added since (another unit's code in those
    // 2 bytes), it would name that code after itself.
    std::string key = LowCaseStr(Unit);
    // The key joins the kind letter with the lower-case unit, so a unit's code and data segments
    // are tracked apart.
    key.insert(key.begin(), IsCode ? 'C' : 'D');
    const auto last = lastOfUnit_.find(key);
    if (last != lastOfUnit_.end() && last->second + 1 == segments_.size()) {
        TMfSegment& seg = segments_[last->second];
        const uint32_t end = seg.Start + seg.Length;
        // Example: the last segment starts at 0x1000 with length 0x20 (end 0x1020); a new one at
        // 0x1021 with length 0x10 grows it to length 0x31.
        if (Start >= end && Start - end <= 2) {
            seg.Length = Start + Length - seg.Start;
            orderMade_ = false;
            return;
        }
    }
    TMfSegment seg;
    seg.Valid = 1;
    seg.IsCode = IsCode ? 1 : 0;
    seg.Start = Start;
    seg.Length = Length;
    seg.Unit = std::move(Unit);
    Grow(segments_);
    // An append below the previous start forces a sort on the next look.
    if (!segments_.empty() && Start < segments_.back().Start)
        segmentsSorted_ = false;
    // The index recorded is the size before push_back, which is the new segment's place; an
    // existing entry moves only to a segment that does not start below it.
    if (last == lastOfUnit_.end())
        lastOfUnit_.emplace(std::move(key), segments_.size());
    else if (Start >= segments_[last->second].Start)
        last->second = segments_.size();
    segments_.push_back(std::move(seg));
    orderMade_ = false;
}

// Appends without sorting; an address below the previous one marks the table for a sort.
void TMapFile::AddPublic(bool IsCode, std::string Name, uint32_t Address)
{
    TMfPublic pub;
    pub.Valid = 1;
    pub.IsCode = IsCode ? 1 : 0;
    pub.Name = std::move(Name);
    pub.Address = Address;
    Grow(publics_);
    if (!publics_.empty() && Address < publics_.back().Address)
        publicsSorted_ = false;
    publics_.push_back(std::move(pub));
}

void TMapFile::AddLine(int32_t Line, uint32_t Address, bool KeepOrdered)
{
    // With KeepOrdered, an address not above the last one is dropped, so of equal addresses the
    // first line stays.
    if (KeepOrdered && !lines_.empty() && Address <= lines_.back().Address)
        return;
    Grow(lines_);
    lines_.push_back({Line, Address});
}

void TMapFile::SortSegments() { SettleSegments(); }

// The tables are appended to as they are read and put in address order once,
// when they are next looked at (stable: of equal addresses the first added
// stays first). A map in use by several threads was settled when it was made.
void TMapFile::SettleSegments() const
{
    // The members are mutable state behind const lookups; the constructor settles them so later
    // readers only read.
    if (!segmentsSorted_) {
        std::stable_sort(segments_.begin(), segments_.end(),
                         [](const TMfSegment& a, const TMfSegment& b) { return a.Start < b.Start; });
        segmentsSorted_ = true;
        // The units' highest segments, by their new places.
        lastOfUnit_.clear();
        // After sorting, a later index of the same unit starts at or above an earlier one, so the
        // last write leaves each unit's highest segment.
        for (size_t n = 0; n < segments_.size(); ++n) {
            std::string key = LowCaseStr(segments_[n].Unit);
            key.insert(key.begin(), segments_[n].IsCode != 0 ? 'C' : 'D');
            lastOfUnit_[std::move(key)] = n;
        }
        orderMade_ = false;
    }
    if (!orderMade_) {
        for (size_t kind = 0; kind < 2; ++kind) {
            kindOrder_[kind].clear();
            kindReach_[kind].clear();
        }
        // For each kind, the segment indices in start order, each paired with the highest end
        // reached so far. Ends are 64-bit so that Start + Length cannot wrap. Segments (0x1000,
        // 0x100), (0x1050, 0x10) and (0x1200, 0x10) give reaches 0x1100, 0x1100, 0x1210.
        for (size_t n = 0; n < segments_.size(); ++n) {
            const uint8_t kind = segments_[n].IsCode != 0 ? 1 : 0;
            const uint64_t end = static_cast<uint64_t>(segments_[n].Start) + segments_[n].Length;
            const uint64_t reach = kindReach_[kind].empty() ? end : std::max(kindReach_[kind].back(), end);
            kindOrder_[kind].push_back(static_cast<uint32_t>(n));
            kindReach_[kind].push_back(reach);
        }
        orderMade_ = true;
    }
}

void TMapFile::SettlePublics() const
{
    if (publicsSorted_)
        return;
    std::stable_sort(publics_.begin(), publics_.end(),
                     [](const TMfPublic& a, const TMfPublic& b) { return a.Address < b.Address; });
    publicsSorted_ = true;
}

const std::vector<TMfSegment>& TMapFile::Segments() const
{
    SettleSegments();
    return segments_;
}

const std::vector<TMfPublic>& TMapFile::Publics() const
{
    SettlePublics();
    return publics_;
}

// The first segment in address order of the kind that holds Address. The
// segments that start at or below Address are the first ones of the order;
// the first of those whose end lies above Address is the first place where
// the highest end so far passes Address.
TMfSegment TMapFile::FindSegment(bool IsCode, uint32_t Address) const
{
    SettleSegments();
    const uint8_t kind = IsCode ? 1 : 0;
    const std::vector<uint32_t>& order = kindOrder_[kind];
    const std::vector<uint64_t>& reach = kindReach_[kind];
    // Reaches never decrease, so both binary searches are valid. With the example segments, 0x1058
    // gives below = 2 and first = 0, the segment at 0x1000. 0x1150 gives first = 2, which is not
    // below 2, so no segment is found.
    const size_t below =
        static_cast<size_t>(std::upper_bound(order.begin(), order.end(), Address,
                                             [this](uint32_t a, uint32_t n) { return a < segments_[n].Start; }) -
                            order.begin());
    const size_t first = static_cast<size_t>(
        std::upper_bound(reach.begin(), reach.begin() + static_cast<std::ptrdiff_t>(below), uint64_t{Address}) -
        reach.begin());
    // A copy is returned; no segment gives a default record with Valid 0.
    return first < below ? segments_[order[first]] : TMfSegment{};
}

// The public with the highest address at or below Address is taken, whatever its kind.
TMfPublic TMapFile::FindPublic(uint32_t Address) const
{
    SettlePublics();
    if (!valid_ || publics_.empty())
        return {};
    auto it = std::upper_bound(publics_.begin(), publics_.end(), Address,
                               [](uint32_t a, const TMfPublic& e) { return a < e.Address; });
    if (it == publics_.begin())
        return {};
    --it;
    // The last routine's end is unknown: only the code end bounds it.
    if (std::next(it) == publics_.end() && (codeEnd_ == 0 || codeEnd_ <= Address))
        return {};
    return *it;
}

// NextAddress becomes the next line entry's address, or Address + 1 when there is none, so a
// caller can keep the answer until then.
int32_t TMapFile::FindLine(uint32_t Address, uint32_t& NextAddress) const
{
    NextAddress = Address + 1;
    const TMfSegment seg = FindSegment(true, Address);
    if (lines_.empty())
        return seg.Valid != 0 && seg.Flag != 0 ? -1 : 0;
    auto it = std::upper_bound(lines_.begin(), lines_.end(), Address,
                               [](uint32_t a, const TMfLine& e) { return a < e.Address; });
    if (it != lines_.end())
        NextAddress = it->Address;
    if (it == lines_.begin() || seg.Valid == 0)
        return 0;
    --it;
    // The preceding line entry counts only when it lies in the same code segment as Address, so
    // the last line of one unit does not name code of the next.
    if (it->Address < seg.Start || it->Address - seg.Start >= seg.Length)
        return 0;
    return it->Line;
}

uint32_t TMapFile::FindPublicAddress(bool IsCode, const std::string& Unit, const std::string& Name,
                                     bool CaseSensitive) const
{
    // Without CaseSensitive, names are compared with IsTextEqual.
    return FindPublicAddressIf(
        IsCode, Unit, [&](const TMfPublic& p) { return CaseSensitive ? p.Name == Name : IsTextEqual(p.Name, Name); });
}

// Segments are searched in start order, and the first accepted public of the kind inside one of
// the unit's segments wins; unit names always match without regard to case.
uint32_t TMapFile::FindPublicAddressIf(bool IsCode, const std::string& Unit,
                                       const std::function<bool(const TMfPublic&)>& Accept) const
{
    const uint8_t kind = IsCode ? 1 : 0;
    SettleSegments();
    SettlePublics();
    for (const TMfSegment& seg : segments_) {
        if (seg.IsCode != kind || !IsTextEqual(seg.Unit, Unit))
            continue;
        auto it = std::lower_bound(publics_.begin(), publics_.end(), seg.Start,
                                   [](const TMfPublic& e, uint32_t a) { return e.Address < a; });
        // lower_bound puts each address at or above the start, so the unsigned difference is the
        // offset into the segment.
        for (; it != publics_.end() && it->Address - seg.Start < seg.Length; ++it)
            if (it->IsCode == kind && Accept(*it))
                return it->Address;
    }
    // A unit named without a dot is retried as ".cpp", ".h" and ".c"; those names contain a dot,
    // so the retry goes only one level deep.
    if (Unit.find('.') == std::string::npos) {
        for (const char* ext : {".cpp", ".h", ".c"})
            if (const uint32_t a = FindPublicAddressIf(IsCode, Unit + ext, Accept); a != 0)
                return a;
    }
    return 0;
}

// --- files -------------------------------------------------------------------

bool ReadWholeFile(const std::string& FileName, std::string& Bytes)
{
    // An empty file or one over 256 MiB is refused; a failed allocation or short read gives false
    // with Bytes empty.
    Bytes.clear();
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxFileSize)
        return false;
    try {
        Bytes.resize(static_cast<size_t>(size.QuadPart));
    } catch (...) {
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(file.get(), Bytes.data(), static_cast<DWORD>(Bytes.size()), &got, nullptr) || got != Bytes.size()) {
        Bytes.clear();
        return false;
    }
    return true;
}

// --- cache and module lookups ---------------------------------------------

namespace {

struct TCacheEntry {
    uint32_t FileTime;
    TMapFilePtr Map;
};

// Built on first use and freed by FinalizevoskMapFile.
std::vector<TCacheEntry>& Cache()
{
    static std::vector<TCacheEntry> cache;
    return cache;
}

}  // namespace

// Always answers a map, never null; an empty invalid one stands for no module, no name or any
// exception.
TMapFilePtr FindModuleMap(const void* Address)
{
    try {
        if (Address == nullptr)
            Address = reinterpret_cast<const void*>(&FindModuleMap);
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(Address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
            mbi.AllocationBase == nullptr)
            return std::make_shared<TMapFile>();
        // For memory of a loaded image, the region's allocation base is the module handle.
        auto* module = static_cast<HMODULE>(mbi.AllocationBase);
        char name[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return std::make_shared<TMapFile>();
        const std::string fileName = name;

        const uint32_t fileTime = FileDosTime(fileName);
        auto& cache = Cache();
        for (size_t i = 0; i < cache.size(); ++i) {
            if (!IsTextEqual(cache[i].Map->ModuleFileName(), fileName))
                continue;
            // A hit needs the same DOS file time and the same load address. A stale entry is
            // replaced by the last one, so the cache's order is not kept.
            if (cache[i].FileTime == fileTime && cache[i].Map->Module() == module)
                return cache[i].Map;
            // The file changed (or the module was reloaded elsewhere): rebuild.
            cache[i] = std::move(cache.back());
            cache.pop_back();
            break;
        }
        auto map = std::make_shared<TMapFile>(module, false);
        // Invalid maps are not cached, so a module without information is examined again on each
        // call.
        if (map->Valid())
            cache.push_back({fileTime, map});
        return map;
    } catch (...) {
        return std::make_shared<TMapFile>();
    }
}

bool GetMapFileInfos(const void* Address, std::string& ModuleName, std::string& UnitName, int32_t& Line,
                     uint32_t& PublicAddress, std::string& PublicName)
{
    // The caller's return address minus 1 falls inside the call instruction, rather than on the
    // next instruction, which may belong to another line or routine.
    if (Address == nullptr)
        Address = static_cast<const char*>(__builtin_return_address(0)) - 1;
    ModuleName.clear();
    UnitName.clear();
    Line = 0;
    PublicAddress = 0;
    PublicName.clear();
    const TMapFilePtr map = FindModuleMap(Address);
    if (!map->Valid())
        return false;
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address));
    ModuleName = map->ModuleName();
    UnitName = map->FindSegment(true, address).Unit;
    const TMfPublic pub = map->FindPublic(address);
    PublicAddress = pub.Address;
    PublicName = pub.Name;
    uint32_t next = 0;
    // The -1 that FindLine can give is shown as 0.
    Line = std::max(0, map->FindLine(address, next));
    return true;
}

void MapFileLineProvider(uint32_t Address, int32_t& Line, uint32_t& LineStart, uint32_t& NextAddress)
{
    // The previous answer is kept while Address stays in [LineStart, NextAddress), which spares a
    // map lookup per instruction.
    if (Line != 0 && LineStart <= Address && Address < NextAddress)
        return;
    const TMapFilePtr map = FindModuleMap(reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)));
    Line = std::max(0, map->FindLine(Address, NextAddress));
    // LineStart is the asked address, not the line entry's start, so the reuse window starts here.
    LineStart = Address;
}

std::string MapFileNameProvider(uint32_t Address)
{
    const TMapFilePtr map = FindModuleMap(reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)));
    const TMfPublic pub = map->FindPublic(Address);
    // Only an address where a routine starts gets a name.
    if (pub.Valid == 0 || pub.Address != Address)
        return {};
    const std::string unit = map->FindSegment(true, Address).Unit;
    std::string text = unit.empty() ? pub.Name : unit + "." + pub.Name;
    // Names from reduced information ("segment%3.public%12") get the module's file name appended,
    // since they mean nothing alone.
    if (text.find('%') != std::string::npos)
        text += " (" + AfterLastBackslash(map->ModuleFileName()) + ")";
    return text;
}

void InitializevoskMapFile()
{
    SetFunctionNameLookup(&MapFileNameProvider);
    SetLineNumberLookup(&MapFileLineProvider);
}

void FinalizevoskMapFile()
{
    SetFunctionNameLookup(nullptr);
    SetLineNumberLookup(nullptr);
    // Swapping with an empty vector releases the cache's storage along with its maps.
    std::vector<TCacheEntry>().swap(Cache());
}

}  // namespace crashreport
