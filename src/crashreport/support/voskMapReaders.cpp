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

}  // namespace

bool LoadMapText(TMapFile& Map, const std::string& FileName)
{
    std::string text;
    return ReadWholeFile(FileName, text) && ParseMapText(Map, text);
}

bool ParseMapText(TMapFile& Map, std::string_view text)
{
    try {
        uint32_t dataSegment = 2;
        bool anySegment = false, any = false;
        Block block = Block::None;
        bool inBody = false;  // past the empty lines that follow a heading

        size_t pos = 0;
        while (pos < text.size()) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos)
                eol = text.size();
            const std::string_view raw(text.data() + pos, eol - pos);
            pos = eol + 1;
            const std::string_view t = Trimmed(raw);

            if (t.empty()) {
                if (inBody || block == Block::Sections) {
                    if (block == Block::Segments && anySegment)
                        Map.SortSegments();
                    block = Block::None;
                }
                inBody = false;
                continue;
            }
            if (raw.find("Start         Length     Name                   Class") != std::string_view::npos) {
                block = Block::Sections;
                continue;
            }
            if (t.find("Detailed map of segments") != std::string_view::npos) {
                block = Block::Segments;
                inBody = false;
                continue;
            }
            if (t.find("Publics by Value") != std::string_view::npos) {
                block = Block::Publics;
                inBody = false;
                continue;
            }
            if (t.find("Line numbers for ") != std::string_view::npos) {
                block = Block::Lines;
                inBody = false;
                continue;
            }
            if (t.substr(0, 23) == "Program entry point at ") {
                uint32_t entry = 0;
                if (t.size() > 34 && t[27] == ':' && ParseDigits(t, 28, 8, true, entry))
                    Map.SetEntryPoint(Map.CodeStart() + entry);
                continue;
            }
            inBody = block != Block::None && block != Block::Sections;

            uint32_t segment = 0, offset = 0;
            switch (block) {
            case Block::Sections: {
                uint32_t length = 0;
                if (t.find(".text") != std::string_view::npos && t.size() > 22 && t[4] == ':' && t[13] == ' ' &&
                    t[22] == 'H' && ParseDigits(t, 14, 8, true, length)) {
                    const uint32_t rounded = (length + 4095) & ~4095u;
                    Map.SetRanges(Map.CodeStart(), Map.CodeStart() + rounded, Map.DataStart(), Map.DataEnd());
                } else if (t.find(".data") != std::string_view::npos && ParseDigits(t, 0, 4, true, segment)) {
                    dataSegment = segment >= 2 && segment <= 9 ? segment : 2;
                }
                break;
            }
            case Block::Segments: {
                uint32_t length = 0;
                if (!SegmentAddress(t, 0, segment, offset) || t.size() < 25 || t[13] != ' ' ||
                    !ParseDigits(t, 14, 8, true, length) || t[22] != ' ' || t.substr(23, 2) != "C=")
                    break;
                const std::string unit = FieldValue(t, "M=");
                Map.AddSegment(segment < dataSegment, offset, length, unit, true);
                anySegment = any = true;
                break;
            }
            case Block::Publics: {
                if (!SegmentAddress(t, 0, segment, offset))
                    break;
                std::string_view rest = t;
                if (rest.back() == ')') {
                    const size_t paren = rest.rfind('(');
                    if (paren != std::string_view::npos && paren > 13)
                        rest = Trimmed(rest.substr(0, paren));
                }
                const size_t blank = rest.find_last_of(' ');
                if (blank == std::string_view::npos || blank < 13 || blank + 1 >= rest.size())
                    break;
                std::string name(rest.substr(blank + 1));
                const bool isCode = segment < dataSegment;
                const uint32_t address = offset + (isCode ? Map.CodeStart() : Map.DataStart());
                const std::string unit = Map.FindSegment(isCode, address).Unit;
                if (!unit.empty() && name.size() > unit.size() && name[unit.size()] == '.' &&
                    name.compare(0, unit.size(), unit) == 0)
                    name.erase(0, unit.size() + 1);
                Map.AddPublic(isCode, std::move(name), address);
                any = true;
                break;
            }
            case Block::Lines: {
                // Pairs of a decimal line number and "ssss:oooooooo".
                size_t i = 0;
                while (i < t.size()) {
                    while (i < t.size() && t[i] == ' ')
                        ++i;
                    size_t j = i;
                    while (j < t.size() && t[j] != ' ')
                        ++j;
                    uint32_t line = 0;
                    const bool numberOk = ParseDigits(t, i, j - i, false, line);
                    i = j;
                    while (i < t.size() && t[i] == ' ')
                        ++i;
                    if (!numberOk || !SegmentAddress(t, i, segment, offset))
                        break;
                    i += 13;
                    Map.AddLine(static_cast<int32_t>(line), Map.CodeStart() + offset, false);
                    any = true;
                }
                break;
            }
            case Block::None:
                break;
            }
        }
        if (block == Block::Segments && anySegment)
            Map.SortSegments();
        return any;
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
        const TBytes f{data};
        uint32_t dirAt = 0, dirHeader = 0, entrySize = 0, count = 0;
        if (!f.U32(4, dirAt) || !f.U16(dirAt, dirHeader) || !f.U16(dirAt + 2, entrySize) || !f.U32(dirAt + 4, count) ||
            entrySize < 12 || static_cast<uint64_t>(count) * entrySize > data.size())
            return false;
        struct Entry {
            uint32_t Type, Module, At, Size;
        };
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = static_cast<size_t>(dirAt) + dirHeader + static_cast<size_t>(i) * entrySize;
            Entry e{};
            if (!f.U16(at, e.Type) || !f.U16(at + 2, e.Module) || !f.U32(at + 4, e.At) || !f.U32(at + 8, e.Size) ||
                e.At > data.size() || data.size() - e.At < e.Size)
                return false;
            entries.push_back(e);
        }

        // The name table, indexed once; name indexes count from 1.
        std::vector<std::string_view> names;
        for (const Entry& e : entries) {
            if (e.Type != kSstNames)
                continue;
            uint32_t n = 0;
            size_t at = e.At + 4;
            const size_t end = static_cast<size_t>(e.At) + e.Size;
            if (!f.U32(e.At, n))
                continue;
            for (uint32_t i = 0; i < n && at < end; ++i) {
                const auto len = static_cast<uint8_t>(data[at]);
                if (end - at < static_cast<size_t>(len) + 2)
                    break;
                names.push_back(std::string_view(data).substr(at + 1, len));
                at += len + 2;
            }
        }
        auto name = [&](uint32_t Index) {
            return Index >= 1 && Index <= names.size() ? std::string(names[Index - 1]) : std::string();
        };
        // Segment 1 is the code, any other the data.
        auto address = [&](uint32_t Segment, uint32_t Offset) {
            return (Segment == 1 ? Map.CodeStart() : Map.DataStart()) + Offset;
        };

        bool any = false;
        for (const Entry& e : entries) {
            const size_t end = static_cast<size_t>(e.At) + e.Size;
            if (e.Type == kSstModule) {
                uint32_t segCount = 0, nameIndex = 0;
                if (!f.U16(e.At + 4, segCount) || !f.U32(e.At + 8, nameIndex))
                    continue;
                std::string unit = name(nameIndex);
                const size_t slash = unit.find_last_of("\\/");
                if (slash != std::string::npos)
                    unit.erase(0, slash + 1);
                for (uint32_t i = 0; i < segCount; ++i) {
                    const size_t at = e.At + 28 + static_cast<size_t>(i) * 12;
                    uint32_t seg = 0, offset = 0, size = 0;
                    if (at + 12 > end || !f.U16(at, seg) || !f.U32(at + 4, offset) || !f.U32(at + 8, size))
                        break;
                    Map.AddSegment(seg == 1, offset, size, unit, true);
                    any = true;
                }
            } else if (e.Type == kSstAlignSym) {
                size_t at = e.At + 4;  // past the symbols' signature
                uint32_t len = 0, type = 0;
                while (at + 4 <= end && f.U16(at, len) && len >= 2 && at + 2 + len <= end) {
                    f.U16(at + 2, type);
                    const size_t body = at + 4;
                    uint32_t offset = 0, seg = 0, nameIndex = 0;
                    if ((type == 0x204 || type == 0x205) && f.U32(body + 24, offset) && f.U16(body + 28, seg) &&
                        f.U32(body + 34, nameIndex) && body + 38 <= at + 2 + len) {
                        Map.AddPublic(true, name(nameIndex), address(seg, offset));
                        any = true;
                    } else if ((type == 0x201 || type == 0x202) && f.U32(body, offset) && f.U16(body + 4, seg) &&
                               f.U32(body + 12, nameIndex) && body + 16 <= at + 2 + len) {
                        Map.AddPublic(false, name(nameIndex), address(seg, offset));
                        any = true;
                    }
                    at += 2 + len;
                }
            } else if (e.Type == kSstSrcModule) {
                uint32_t fileCount = 0;
                if (!f.U16(e.At, fileCount))
                    continue;
                for (uint32_t i = 0; i < fileCount; ++i) {
                    uint32_t fileAt = 0, segCount = 0;
                    if (!f.U32(e.At + 4 + static_cast<size_t>(i) * 4, fileAt) || fileAt >= e.Size ||
                        !f.U16(e.At + fileAt, segCount))
                        break;
                    for (uint32_t j = 0; j < segCount; ++j) {
                        uint32_t blockAt = 0, seg = 0, pairs = 0;
                        if (!f.U32(e.At + fileAt + 6 + static_cast<size_t>(j) * 4, blockAt) || blockAt >= e.Size ||
                            !f.U16(e.At + blockAt, seg) || !f.U16(e.At + blockAt + 2, pairs))
                            break;
                        const size_t offsets = e.At + blockAt + 4;
                        const size_t lines = offsets + static_cast<size_t>(pairs) * 4;
                        if (lines + static_cast<size_t>(pairs) * 2 > end)
                            break;
                        for (uint32_t k = 0; k < pairs; ++k) {
                            uint32_t offset = 0, line = 0;
                            f.U32(offsets + k * 4, offset);
                            f.U16(lines + k * 2, line);
                            Map.AddLine(static_cast<int32_t>(line), address(seg, offset), false);
                            any = true;
                        }
                    }
                }
            }
        }
        return any;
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

}  // namespace

bool LoadJdbgFile(TMapFile& Map, const std::string& FileName)
{
    std::string data;
    if (!ReadWholeFile(FileName, data) || data.size() < 34 || data.compare(0, 4, "JDBG") != 0 || data[4] != 1)
        return false;
    try {
        const uint32_t unitsAt = HeaderU32(data, 5);
        const uint32_t symbolsAt = HeaderU32(data, 13);
        const uint32_t linesAt = HeaderU32(data, 17);
        const uint32_t wordsAt = HeaderU32(data, 21);
        const uint32_t stored = HeaderU32(data, 29);
        if (data[33] != 0) {
            uint32_t sum = 0u - stored;
            for (size_t i = 0; i + 4 <= data.size(); i += 4)
                sum += HeaderU32(data, i);
            sum = (sum >> 8) | (sum << 24);
            if (sum != stored)
                return false;
        }
        const TJdbgReader reader(data);
        bool any = false;

        // Units: start (delta) and name (delta); a unit reaches to the next one,
        // the last to the code end.
        struct Unit {
            uint32_t Start;
            std::string Name;
        };
        std::vector<Unit> units;
        size_t pos = unitsAt;
        uint32_t start = 0, name = 0, value = 0;
        while (reader.ReadValue(pos, value)) {
            start += value;
            if (!reader.ReadValue(pos, value))
                break;
            name += value;
            units.push_back({start, reader.Name(wordsAt, name)});
        }
        const uint32_t codeSize = Map.CodeEnd() > Map.CodeStart() ? Map.CodeEnd() - Map.CodeStart() : 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const uint32_t end = i + 1 < units.size() ? units[i + 1].Start : codeSize;
            if (end > units[i].Start)
                Map.AddSegment(true, units[i].Start, end - units[i].Start, units[i].Name, true);
            any = true;
        }

        // Symbols: address (delta), then two name words (deltas) joined by ".".
        pos = symbolsAt;
        uint32_t address = 0, first = 0, second = 0;
        while (reader.ReadValue(pos, value)) {
            address += value;
            if (!reader.ReadValue(pos, value))
                break;
            first += value;
            if (!reader.ReadValue(pos, value))
                break;
            second += value;
            std::string symbol = reader.Name(wordsAt, first);
            if (second != 0)
                symbol += "." + reader.Name(wordsAt, second);
            Map.AddPublic(true, std::move(symbol), Map.CodeStart() + address);
            any = true;
        }

        // Lines: address (delta) and line number (delta).
        pos = linesAt;
        address = 0;
        uint32_t line = 0;
        while (reader.ReadValue(pos, value)) {
            address += value;
            if (!reader.ReadValue(pos, value))
                break;
            line += value;
            Map.AddLine(static_cast<int32_t>(line), Map.CodeStart() + address, false);
            any = true;
        }
        return any;
    } catch (...) {
        return false;  // out of memory
    }
}

}  // namespace crashreport
