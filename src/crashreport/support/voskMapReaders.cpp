#include "crashreport/support/voskMapReaders.h"

#include <windows.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "crashreport/support/voskStrings.h"
#include "rtl/SysUtils.h"

namespace crashreport {

namespace {

// Exactly Len hexadecimal (or decimal) digits at P; false for anything else.
bool ParseDigits(std::string_view S, size_t At, size_t Len, bool Hex, uint32_t& Value)
{
    if (At + Len > S.size() || Len == 0)
        return false;
    uint32_t v = 0;
    for (size_t i = At; i < At + Len; ++i) {
        const int d = rtl::DigitValue(S[i], Hex ? 16 : 10);
        if (d < 0)
            return false;
        v = v * (Hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    Value = v;
    return true;
}

// Characters count from the line's first non-blank one.
std::string_view Trimmed(std::string_view Line)
{
    size_t a = 0;
    while (a < Line.size() && static_cast<unsigned char>(Line[a]) <= ' ')
        ++a;
    size_t b = Line.size();
    while (b > a && static_cast<unsigned char>(Line[b - 1]) <= ' ')
        --b;
    return Line.substr(a, b - a);
}

// "ssss:oooooooo" at the start of T: segment number and offset.
bool SegmentAddress(std::string_view T, size_t At, uint32_t& Segment, uint32_t& Offset)
{
    return At + 13 <= T.size() && T[At + 4] == ':' && ParseDigits(T, At, 4, true, Segment) &&
           ParseDigits(T, At + 5, 8, true, Offset);
}

// The value of a "X=value" field of a segment record.
std::string FieldValue(std::string_view T, std::string_view Key)
{
    size_t at = 0;
    while ((at = T.find(Key, at)) != std::string_view::npos) {
        if (at == 0 || T[at - 1] == ' ')
            break;
        at += Key.size();
    }
    if (at == std::string_view::npos)
        return {};
    at += Key.size();
    size_t end = T.find(' ', at);
    return std::string(T.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

enum class Block { None, Sections, Segments, Publics, Lines };

// One pass over a map text, line by line: each heading opens its block, and
// each line of a block is read by that block's step.
class TMapTextReader {
public:
    explicit TMapTextReader(TMapFile& Map) : map_(Map) {}

    bool Read(std::string_view Text)
    {
        size_t pos = 0;
        while (pos < Text.size()) {
            size_t eol = Text.find('\n', pos);
            if (eol == std::string::npos)
                eol = Text.size();
            ReadLine(Text.substr(pos, eol - pos));
            pos = eol + 1;
        }
        EndBlock();
        AddPublics();
        return any_;
    }

private:
    struct TPendingPublic {
        bool IsCode;
        uint32_t Address;
        std::string Name;
    };

    void ReadLine(std::string_view Raw)
    {
        const std::string_view t = Trimmed(Raw);
        if (t.empty()) {
            if (inBody_ || block_ == Block::Sections)
                EndBlock();
            inBody_ = false;
            return;
        }
        if (Heading(Raw, t))
            return;
        inBody_ = block_ != Block::None && block_ != Block::Sections;
        switch (block_) {
        case Block::Sections:
            SectionLine(t);
            break;
        case Block::Segments:
            SegmentLine(t);
            break;
        case Block::Publics:
            PublicLine(t);
            break;
        case Block::Lines:
            LineNumbersLine(t);
            break;
        case Block::None:
            break;
        }
    }

    void EndBlock()
    {
        if (block_ == Block::Segments && anySegment_)
            map_.SortSegments();
        block_ = Block::None;
    }

    // A heading opens a block (or gives the entry point); true when the
    // line was one.
    bool Heading(std::string_view Raw, std::string_view T)
    {
        Block opened = Block::None;
        if (Raw.find("Start         Length     Name                   Class") != std::string_view::npos)
            opened = Block::Sections;
        else if (T.find("Detailed map of segments") != std::string_view::npos)
            opened = Block::Segments;
        else if (T.find("Publics by Value") != std::string_view::npos)
            opened = Block::Publics;
        else if (T.find("Line numbers for ") != std::string_view::npos)
            opened = Block::Lines;
        if (opened != Block::None) {
            block_ = opened;
            inBody_ = false;
            return true;
        }
        if (T.substr(0, 23) != "Program entry point at ")
            return false;
        uint32_t entry = 0;
        if (T.size() > 34 && T[27] == ':' && ParseDigits(T, 28, 8, true, entry))
            map_.SetEntryPoint(map_.CodeStart() + entry);
        return true;
    }

    // " 0001:00000000 0002A000H .text  CODE": the code length; the data
    // segment's number.
    void SectionLine(std::string_view T)
    {
        uint32_t segment = 0, length = 0;
        if (T.find(".text") != std::string_view::npos && T.size() > 22 && T[4] == ':' && T[13] == ' ' && T[22] == 'H' &&
            ParseDigits(T, 14, 8, true, length)) {
            const uint32_t rounded = (length + 4095) & ~4095u;
            map_.SetRanges(map_.CodeStart(), map_.CodeStart() + rounded, map_.DataStart(), map_.DataEnd());
        } else if (T.find(".data") != std::string_view::npos && ParseDigits(T, 0, 4, true, segment)) {
            dataSegment_ = segment >= 2 && segment <= 9 ? segment : 2;
        }
    }

    // " ssss:oooooooo llllllll C=CODE ... M=unit ...".
    void SegmentLine(std::string_view T)
    {
        uint32_t segment = 0, offset = 0, length = 0;
        if (!SegmentAddress(T, 0, segment, offset) || T.size() < 25 || T[13] != ' ' ||
            !ParseDigits(T, 14, 8, true, length) || T[22] != ' ' || T.substr(23, 2) != "C=")
            return;
        map_.AddSegment(segment < dataSegment_, offset, length, FieldValue(T, "M="), true);
        anySegment_ = any_ = true;
    }

    // " ssss:oooooooo       Name": kept until the end of the text, when
    // every segment is known and the unit's prefix can come off the name.
    void PublicLine(std::string_view T)
    {
        uint32_t segment = 0, offset = 0;
        if (!SegmentAddress(T, 0, segment, offset))
            return;
        std::string_view rest = T;
        // A parameter list after the name comes off; the call operator's
        // "()" is part of its name.
        if (rest.back() == ')' && !rest.ends_with("operator()")) {
            const size_t paren = rest.rfind('(');
            if (paren != std::string_view::npos && paren > 13)
                rest = Trimmed(rest.substr(0, paren));
        }
        const size_t blank = rest.find_last_of(' ');
        if (blank == std::string_view::npos || blank < 13 || blank + 1 >= rest.size())
            return;
        const bool isCode = segment < dataSegment_;
        const uint32_t address = offset + (isCode ? map_.CodeStart() : map_.DataStart());
        publics_.push_back({isCode, address, std::string(rest.substr(blank + 1))});
        any_ = true;
    }

    // Pairs of a decimal line number and "ssss:oooooooo".
    void LineNumbersLine(std::string_view T)
    {
        size_t i = 0;
        while (i < T.size()) {
            while (i < T.size() && T[i] == ' ')
                ++i;
            size_t j = i;
            while (j < T.size() && T[j] != ' ')
                ++j;
            uint32_t line = 0, segment = 0, offset = 0;
            const bool numberOk = ParseDigits(T, i, j - i, false, line);
            i = j;
            while (i < T.size() && T[i] == ' ')
                ++i;
            if (!numberOk || !SegmentAddress(T, i, segment, offset))
                break;
            i += 13;
            map_.AddLine(static_cast<int32_t>(line), map_.CodeStart() + offset, false);
            any_ = true;
        }
    }

    // A public whose name begins with its segment's unit and "." loses that
    // prefix ("Unit1.TForm1.Button1Click" in Unit1 is "TForm1.Button1Click").
    void AddPublics()
    {
        for (TPendingPublic& p : publics_) {
            const std::string unit = map_.FindSegment(p.IsCode, p.Address).Unit;
            if (!unit.empty() && p.Name.size() > unit.size() && p.Name[unit.size()] == '.' &&
                p.Name.compare(0, unit.size(), unit) == 0)
                p.Name.erase(0, unit.size() + 1);
            map_.AddPublic(p.IsCode, std::move(p.Name), p.Address);
        }
        publics_.clear();
    }

    TMapFile& map_;
    uint32_t dataSegment_ = 2;  // segments numbered below it are code
    bool anySegment_ = false, any_ = false;
    Block block_ = Block::None;
    bool inBody_ = false;  // past the empty lines that follow a heading
    std::vector<TPendingPublic> publics_;
};

}  // namespace

bool LoadMapText(TMapFile& Map, const std::string& FileName)
{
    std::string text;
    return ReadWholeFile(FileName, text) && ParseMapText(Map, text);
}

bool ParseMapText(TMapFile& Map, std::string_view Text)
{
    try {
        return TMapTextReader(Map).Read(Text);
    } catch (...) {
        return false;  // out of memory
    }
}

namespace {

// Bounded little-endian reads of a symbol file.
struct TBytes {
    std::string_view Data;
    bool U16(size_t At, uint32_t& V) const
    {
        if (At > Data.size() || Data.size() - At < 2)
            return false;
        V = static_cast<uint8_t>(Data[At]) | (static_cast<uint32_t>(static_cast<uint8_t>(Data[At + 1])) << 8);
        return true;
    }
    bool U32(size_t At, uint32_t& V) const
    {
        if (At > Data.size() || Data.size() - At < 4)
            return false;
        std::memcpy(&V, Data.data() + At, 4);
        return true;
    }
};

constexpr uint32_t kSstModule = 0x120;
constexpr uint32_t kSstAlignSym = 0x125;
constexpr uint32_t kSstSrcModule = 0x127;
constexpr uint32_t kSstNames = 0x130;

uint32_t DayOf(const FILETIME& T)
{
    const uint64_t t = (static_cast<uint64_t>(T.dwHighDateTime) << 32) | T.dwLowDateTime;
    return static_cast<uint32_t>(t / (10000000ULL * 86400));
}

bool LastWriteDay(const std::string& FileName, uint32_t& Day)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(FileName.c_str(), GetFileExInfoStandard, &data))
        return false;
    Day = DayOf(data.ftLastWriteTime);
    return true;
}

// The symbol file's subsections: the module records (units), the aligned
// symbols (routines and variables), the source modules (lines) and the
// name table they all index.
class TTdsReader {
public:
    TTdsReader(TMapFile& Map, std::string_view Data) : map_(Map), f_{Data} {}

    bool Read()
    {
        if (!ReadDirectory())
            return false;
        IndexNames();
        bool any = false;
        for (const TEntry& e : entries_) {
            if (e.Type == kSstModule)
                any = ModuleRecord(e) || any;
            else if (e.Type == kSstAlignSym)
                any = Symbols(e) || any;
            else if (e.Type == kSstSrcModule)
                any = SourceLines(e) || any;
        }
        return any;
    }

private:
    struct TEntry {
        uint32_t Type, Module, At, Size;
        size_t End() const { return static_cast<size_t>(At) + Size; }
    };

    // The subsection directory; false when it does not fit the file.
    bool ReadDirectory()
    {
        uint32_t dirAt = 0, dirHeader = 0, entrySize = 0, count = 0;
        if (!f_.U32(4, dirAt) || !f_.U16(dirAt, dirHeader) || !f_.U16(dirAt + 2, entrySize) ||
            !f_.U32(dirAt + 4, count) || entrySize < 12 || static_cast<uint64_t>(count) * entrySize > f_.Data.size())
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = static_cast<size_t>(dirAt) + dirHeader + static_cast<size_t>(i) * entrySize;
            TEntry e{};
            if (!f_.U16(at, e.Type) || !f_.U16(at + 2, e.Module) || !f_.U32(at + 4, e.At) || !f_.U32(at + 8, e.Size) ||
                e.At > f_.Data.size() || f_.Data.size() - e.At < e.Size)
                return false;
            entries_.push_back(e);
        }
        return true;
    }

    // The name table, indexed once: a length byte, the characters and a 0.
    void IndexNames()
    {
        for (const TEntry& e : entries_) {
            uint32_t n = 0;
            if (e.Type != kSstNames || !f_.U32(e.At, n))
                continue;
            size_t at = e.At + 4;
            for (uint32_t i = 0; i < n && at < e.End(); ++i) {
                const auto len = static_cast<uint8_t>(f_.Data[at]);
                if (e.End() - at < static_cast<size_t>(len) + 2)
                    break;
                names_.push_back(f_.Data.substr(at + 1, len));
                at += len + 2;
            }
        }
    }

    // Name indexes count from 1.
    std::string Name(uint32_t Index) const
    {
        return Index >= 1 && Index <= names_.size() ? std::string(names_[Index - 1]) : std::string();
    }

    // Segment 1 is the code, any other the data.
    uint32_t Address(uint32_t Segment, uint32_t Offset) const
    {
        return (Segment == 1 ? map_.CodeStart() : map_.DataStart()) + Offset;
    }

    // A unit (its source file without folders) and its segments.
    bool ModuleRecord(const TEntry& E)
    {
        uint32_t segCount = 0, nameIndex = 0;
        if (!f_.U16(E.At + 4, segCount) || !f_.U32(E.At + 8, nameIndex))
            return false;
        std::string unit = Name(nameIndex);
        const size_t slash = unit.find_last_of("\\/");
        if (slash != std::string::npos)
            unit.erase(0, slash + 1);
        bool any = false;
        for (uint32_t i = 0; i < segCount; ++i) {
            const size_t at = E.At + 28 + static_cast<size_t>(i) * 12;
            uint32_t seg = 0, offset = 0, size = 0;
            if (at + 12 > E.End() || !f_.U16(at, seg) || !f_.U32(at + 4, offset) || !f_.U32(at + 8, size))
                break;
            map_.AddSegment(seg == 1, offset, size, unit, true);
            any = true;
        }
        return any;
    }

    // Procedure symbols (0x204, 0x205) are routines, data symbols (0x201,
    // 0x202) variables.
    bool Symbols(const TEntry& E)
    {
        bool any = false;
        size_t at = E.At + 4;  // past the symbols' signature
        uint32_t len = 0, type = 0;
        while (at + 4 <= E.End() && f_.U16(at, len) && len >= 2 && at + 2 + len <= E.End()) {
            f_.U16(at + 2, type);
            const size_t body = at + 4, recordEnd = at + 2 + len;
            uint32_t offset = 0, seg = 0, nameIndex = 0;
            if ((type == 0x204 || type == 0x205) && f_.U32(body + 24, offset) && f_.U16(body + 28, seg) &&
                f_.U32(body + 34, nameIndex) && body + 38 <= recordEnd) {
                map_.AddPublic(true, Name(nameIndex), Address(seg, offset));
                any = true;
            } else if ((type == 0x201 || type == 0x202) && f_.U32(body, offset) && f_.U16(body + 4, seg) &&
                       f_.U32(body + 12, nameIndex) && body + 16 <= recordEnd) {
                map_.AddPublic(false, Name(nameIndex), Address(seg, offset));
                any = true;
            }
            at += 2 + len;
        }
        return any;
    }

    // Per source file, per segment: offsets and line numbers.
    bool SourceLines(const TEntry& E)
    {
        uint32_t fileCount = 0;
        if (!f_.U16(E.At, fileCount))
            return false;
        bool any = false;
        for (uint32_t i = 0; i < fileCount; ++i) {
            uint32_t fileAt = 0, segCount = 0;
            if (!f_.U32(E.At + 4 + static_cast<size_t>(i) * 4, fileAt) || fileAt >= E.Size ||
                !f_.U16(E.At + fileAt, segCount))
                break;
            for (uint32_t j = 0; j < segCount; ++j) {
                uint32_t blockAt = 0;
                if (!f_.U32(E.At + fileAt + 6 + static_cast<size_t>(j) * 4, blockAt) || blockAt >= E.Size ||
                    !LineBlock(E, blockAt, any))
                    break;
            }
        }
        return any;
    }

    // One segment's block of a source file: segment, pair count, the
    // offsets, then the line numbers. False when it does not fit.
    bool LineBlock(const TEntry& E, uint32_t BlockAt, bool& Any)
    {
        uint32_t seg = 0, pairs = 0;
        if (!f_.U16(E.At + BlockAt, seg) || !f_.U16(E.At + BlockAt + 2, pairs))
            return false;
        const size_t offsets = E.At + BlockAt + 4;
        const size_t lines = offsets + static_cast<size_t>(pairs) * 4;
        if (lines + static_cast<size_t>(pairs) * 2 > E.End())
            return false;
        for (uint32_t k = 0; k < pairs; ++k) {
            uint32_t offset = 0, line = 0;
            f_.U32(offsets + k * 4, offset);
            f_.U16(lines + k * 2, line);
            map_.AddLine(static_cast<int32_t>(line), Address(seg, offset), false);
            Any = true;
        }
        return true;
    }

    TMapFile& map_;
    const TBytes f_;
    std::vector<TEntry> entries_;
    std::vector<std::string_view> names_;
};

}  // namespace

bool LoadTdsSymbols(TMapFile& Map, const std::string& ModuleFileName)
{
    std::string base = ModuleFileName;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.find('\\', dot) == std::string::npos)
        base.resize(dot);
    const std::string tdsName = base + ".tds";
    // A map text newer than the symbols wins.
    uint32_t tdsDay = 0, mapDay = 0;
    if (!LastWriteDay(tdsName, tdsDay) || (LastWriteDay(base + ".map", mapDay) && tdsDay < mapDay))
        return false;
    std::string data;
    if (!ReadWholeFile(tdsName, data) || data.size() < 8 ||
        (data.compare(0, 4, "FB09") != 0 && data.compare(0, 4, "FB0A") != 0))
        return false;
    try {
        return TTdsReader(Map, data).Read();
    } catch (...) {
        return false;  // out of memory
    }
}
namespace {

// The binary debug information's tables: variable-length numbers, 7 bits a
// byte, low group first, high bit set when another byte follows; 0x7FFFFFFF
// ends a table. Every read is bounded by the file.
class TJdbgReader {
public:
    explicit TJdbgReader(std::string_view Data) : data_(Data) {}

    // False at the end marker or when the number runs past the file.
    bool ReadValue(size_t& Pos, uint32_t& Value) const
    {
        uint32_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (Pos >= data_.size())
                return false;
            const auto b = static_cast<uint8_t>(data_[Pos++]);
            v |= static_cast<uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                Value = v;
                return v != 0x7FFFFFFF;
            }
        }
        return false;
    }

    // A name at an offset into the name words; 0: none.
    std::string Name(uint32_t WordsAt, uint32_t Offset) const
    {
        if (Offset == 0)
            return {};
        size_t pos = static_cast<size_t>(WordsAt) + Offset;
        if (pos >= data_.size())
            return {};
        std::string result;
        const auto first = static_cast<uint8_t>(data_[pos]);
        if (first == 1) {
            for (++pos; pos < data_.size() && data_[pos] != 0 && result.size() < 255; ++pos) {
                const auto c = static_cast<uint8_t>(data_[pos]);
                result.push_back(static_cast<char>(c == 0xAA ? c : c ^ 0xAA));
            }
            return result;
        }
        if (first == 2) {
            result = "@";
            ++pos;
        }
        // Packed: 6-bit values, least significant bits first.
        static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
        for (size_t bit = 0; result.size() < 255; bit += 6) {
            const size_t byte = pos + bit / 8;
            if (byte >= data_.size())
                break;
            uint32_t v = static_cast<uint8_t>(data_[byte]);
            if (byte + 1 < data_.size())
                v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[byte + 1])) << 8;
            v = (v >> (bit % 8)) & 0x3F;
            if (v == 0)
                break;
            result.push_back(kAlphabet[v - 1]);
        }
        return result;
    }

private:
    std::string_view data_;
};

uint32_t HeaderU32(const std::string& Data, size_t At)
{
    uint32_t v;
    std::memcpy(&v, Data.data() + At, 4);
    return v;
}

// With the checksum-valid byte set: the negated stored checksum plus every
// 32-bit word of the file, rotated right by 8 bits, is the stored checksum.
bool JdbgChecksumHolds(const std::string& Data)
{
    const uint32_t stored = HeaderU32(Data, 29);
    if (Data[33] == 0)
        return true;
    uint32_t sum = 0u - stored;
    for (size_t i = 0; i + 4 <= Data.size(); i += 4)
        sum += HeaderU32(Data, i);
    return ((sum >> 8) | (sum << 24)) == stored;
}

// The tables of the file, each a run of delta-coded numbers.
class TJdbgTables {
public:
    TJdbgTables(TMapFile& Map, const std::string& Data)
        : map_(Map), data_(Data), reader_(Data), wordsAt_(HeaderU32(Data, 21))
    {
    }

    bool Read()
    {
        const bool units = Units(HeaderU32(data_, 5));
        const bool symbols = Symbols(HeaderU32(data_, 13));
        const bool lines = Lines(HeaderU32(data_, 17));
        return units || symbols || lines;
    }

private:
    // Units: start (delta) and name (delta); a unit reaches to the next one,
    // the last to the code end.
    bool Units(size_t Pos)
    {
        struct TUnit {
            uint32_t Start;
            std::string Name;
        };
        std::vector<TUnit> units;
        uint32_t start = 0, name = 0, value = 0;
        while (reader_.ReadValue(Pos, value)) {
            start += value;
            if (!reader_.ReadValue(Pos, value))
                break;
            name += value;
            units.push_back({start, reader_.Name(wordsAt_, name)});
        }
        const uint32_t codeSize = map_.CodeEnd() > map_.CodeStart() ? map_.CodeEnd() - map_.CodeStart() : 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const uint32_t end = i + 1 < units.size() ? units[i + 1].Start : codeSize;
            if (end > units[i].Start)
                map_.AddSegment(true, units[i].Start, end - units[i].Start, units[i].Name, true);
        }
        return !units.empty();
    }

    // Symbols: address (delta), then two name words (deltas) joined by ".".
    bool Symbols(size_t Pos)
    {
        bool any = false;
        uint32_t address = 0, first = 0, second = 0, value = 0;
        while (reader_.ReadValue(Pos, value)) {
            address += value;
            if (!reader_.ReadValue(Pos, value))
                break;
            first += value;
            if (!reader_.ReadValue(Pos, value))
                break;
            second += value;
            std::string symbol = reader_.Name(wordsAt_, first);
            if (second != 0)
                symbol += "." + reader_.Name(wordsAt_, second);
            map_.AddPublic(true, std::move(symbol), map_.CodeStart() + address);
            any = true;
        }
        return any;
    }

    // Lines: address (delta) and line number (delta).
    bool Lines(size_t Pos)
    {
        bool any = false;
        uint32_t address = 0, line = 0, value = 0;
        while (reader_.ReadValue(Pos, value)) {
            address += value;
            if (!reader_.ReadValue(Pos, value))
                break;
            line += value;
            map_.AddLine(static_cast<int32_t>(line), map_.CodeStart() + address, false);
            any = true;
        }
        return any;
    }

    TMapFile& map_;
    const std::string& data_;
    const TJdbgReader reader_;
    const uint32_t wordsAt_;
};

}  // namespace

bool LoadJdbgFile(TMapFile& Map, const std::string& FileName)
{
    std::string data;
    if (!ReadWholeFile(FileName, data) || data.size() < 34 || data.compare(0, 4, "JDBG") != 0 || data[4] != 1 ||
        !JdbgChecksumHolds(data))
        return false;
    try {
        return TJdbgTables(Map, data).Read();
    } catch (...) {
        return false;  // out of memory
    }
}

}  // namespace crashreport
