// Linker map texts read into a module's debug information: sections, units,
// publics by value, line numbers and the entry point, from a hand-written map
// in the layout that the crash reporter's linker writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <windows.h>

#include "common/TestSupport.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskMapReaders.h"

using namespace crashreport;
using testsupport::TempDir;

namespace {

// Bases handed to SetRanges; every map, debug-file and table offset in this file is added to one
// of them, so 0001:00000160 is expected back as kCode + 0x160 and 0002:00000004 as kData + 4.
constexpr uint32_t kCode = 0x00401000;
constexpr uint32_t kData = 0x00500000;

// Lines end in CRLF. Beside valid records it holds a segment record and a public whose hex digits
// do not parse, which the test expects dropped, and a "Publics by Name" section whose name appears
// nowhere in the result.
const char kMap[] =
    "\r\n"
    " Start         Length     Name                   Class\r\n"
    " 0001:00401000 00001234H .text                   CODE\r\n"
    " 0002:00500000 00000200H .data                   DATA\r\n"
    " 0003:00500200 00000100H .bss                    BSS\r\n"
    "\r\n"
    "\r\n"
    "Detailed map of segments\r\n"
    "\r\n"
    " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=System   ACBP=A9\r\n"
    " 0001:00000102 00000050 C=CODE     S=.text    G=(none)   M=System   ACBP=A9\r\n"
    " 0001:00000152 00000080 C=CODE     S=.text    G=(none)   M=Unit1.PAS ACBP=A9\r\n"
    " 0001:00000100 00000002 C=CODE     S=.text    G=(none)   M=SysInit  ACBP=A9\r\n"
    " 0002:00000000 00000010 C=DATA     S=.data    G=DGROUP   M=Unit1    ACBP=A9\r\n"
    " 0001:zzzzzzzz 00000010 C=CODE     S=.text    G=(none)   M=Broken   ACBP=A9\r\n"
    "\r\n"
    "\r\n"
    "  Address         Publics by Name\r\n"
    "\r\n"
    " 0001:00000010       System.ByName\r\n"
    "\r\n"
    "  Address         Publics by Value\r\n"
    "\r\n"
    " 0001:00000000       System.TObject.Create\r\n"
    " 0001:00000040       System..TObject\r\n"
    " 0001:00000160       Unit1.TForm1.Button1Click\r\n"
    " 0001:00000170       Unit1.Helper (overload 2)\r\n"
    " 0001:00000178       Unit1.Totals::{lambda#1}::operator()\r\n"
    " 0001:xxxx0180       Unit1.Malformed\r\n"
    " 0002:00000004       Unit1.Form1\r\n"
    "\r\n"
    "\r\n"
    "Line numbers for Unit1(Unit1.pas) segment .text\r\n"
    "\r\n"
    "    28 0001:00000152    29 0001:00000158    30 0001:00000160\r\n"
    "    31 0001:00000170\r\n"
    "\r\n"
    "Line numbers for System(System.pas) segment .text\r\n"
    "\r\n"
    "   100 0001:00000000   101 0001:00000008\r\n"
    "\r\n"
    "Bound resource files\r\n"
    "\r\n"
    "Program entry point at 0001:00000160\r\n";

TEST(MapText, UnitsPublicsLinesAndEntryPoint)
{
    TempDir dir;
    testsupport::WriteAll(dir / "app.map", kMap);
    TMapFile map;
    // A code end of 0 leaves the end to the map, which gives 0x1234 bytes of .text, rounded up to
    // kCode + 0x2000.
    map.SetRanges(kCode, 0, kData, kData + 0x300);
    ASSERT_TRUE(LoadMapText(map, dir / "app.map"));

    EXPECT_EQ(map.CodeEnd(), kCode + 0x2000);  // .text length rounded up to 4096
    EXPECT_EQ(map.EntryPoint(), kCode + 0x160);

    // Ordered by start; the touching second System record extends the first.
    const auto& segs = map.Segments();
    // Six detailed records give four segments: the record with "zzzzzzzz" is dropped and the
    // second System record (0x102, 2 bytes past the first's end at 0x100) is folded into the
    // first.
    ASSERT_EQ(segs.size(), 4u);
    struct Seg {
        uint8_t IsCode;
        uint32_t Start, Length;
        const char* Unit;
    };
    // System's merged length is 0x102 + 0x50 = 0x152, over the 2 bytes SysInit's later record
    // claims; "Unit1.PAS" comes back as "Unit1".
    const Seg expected[] = {
        {1, kCode, 0x152, "System"},
        {1, kCode + 0x100, 2, "SysInit"},
        {1, kCode + 0x152, 0x80, "Unit1"},
        {0, kData, 0x10, "Unit1"},
    };
    for (size_t i = 0; i < segs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segs[i].IsCode, expected[i].IsCode);
        EXPECT_EQ(segs[i].Start, expected[i].Start);
        EXPECT_EQ(segs[i].Length, expected[i].Length);
        EXPECT_EQ(segs[i].Unit, expected[i].Unit);
    }

    // Publics by value only, unit prefixes removed (and a parameter list,
    // but not the call operator's "()"), ordered by address.
    const auto& pubs = map.Publics();
    // Seven by-value lines less the one with "xxxx" in its offset give six; System.ByName from the
    // by-name section is not among them.
    ASSERT_EQ(pubs.size(), 6u);
    const std::pair<const char*, uint32_t> names[] = {
        {"TObject.Create", kCode},
        {".TObject", kCode + 0x40},
        {"TForm1.Button1Click", kCode + 0x160},
        {"Helper", kCode + 0x170},
        {"Totals::{lambda#1}::operator()", kCode + 0x178},
        {"Form1", kData + 4},
    };
    for (size_t i = 0; i < pubs.size(); ++i) {
        EXPECT_EQ(pubs[i].Name, names[i].first);
        EXPECT_EQ(pubs[i].Address, names[i].second);
        // Only Form1, in segment 0002, is data, and it sorts last because kData lies above every
        // code address.
        EXPECT_EQ(pubs[i].IsCode, i < 5 ? 1 : 0);
    }

    // Lines of both units, whatever their order in the file.
    ASSERT_EQ(map.Lines().size(), 6u);
    // The lowercase routine name still finds TForm1.Button1Click, so the name match ignores case.
    EXPECT_EQ(map.FindPublicAddress(true, "Unit1", "tform1.button1click", false), kCode + 0x160);
    EXPECT_EQ(map.FindPublicAddress(false, "Unit1", "Form1", true), kData + 4);
}

// Each file below must make LoadMapText return false: one that does not exist, one of zero bytes,
// and one whose only line under the publics heading does not parse.
TEST(MapText, MissingOrEmptyFile)
{
    TempDir dir;
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData);
    EXPECT_FALSE(LoadMapText(map, dir / "none.map"));
    testsupport::WriteAll(dir / "empty.map", "");
    EXPECT_FALSE(LoadMapText(map, dir / "empty.map"));
    testsupport::WriteAll(dir / "text.map", "Nothing of interest\r\n\r\nPublics by Value\r\n\r\n garbage line\r\n");
    EXPECT_FALSE(LoadMapText(map, dir / "text.map"));
}

TEST(MapTables, LinesKeptInOrderAndSegmentsMerged)
{
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData + 0x100);
    // With true as the last argument, a line whose address is not above the last kept line's
    // address is dropped; with false it is added whatever its address.
    map.AddLine(10, kCode + 0x10, true);
    map.AddLine(9, kCode + 0x08, true);   // below the last: dropped
    map.AddLine(11, kCode + 0x10, true);  // not above: dropped
    map.AddLine(12, kCode + 0x20, true);
    map.AddLine(5, kCode + 0x04, false);  // unordered input allowed
    ASSERT_EQ(map.Lines().size(), 3u);
    EXPECT_EQ(map.Lines()[1].Line, 12);

    // Starts are offsets from the code or data base, and "A.dpr" is stored as "A".
    map.AddSegment(true, 0x10, 0x10, "A.dpr", true);
    map.AddSegment(true, 0x23, 0x10, "a", true);   // 3 bytes after the end: a new segment
    map.AddSegment(false, 0x00, 0x10, "A", true);  // data: not merged with code
    // "a" starts 3 bytes past A's end at 0x20, one more than the 2-byte gap that merges, and the
    // data record never joins a code one, so all three stay.
    ASSERT_EQ(map.Segments().size(), 3u);
    EXPECT_EQ(map.Segments()[0].Unit, "A");
    EXPECT_EQ(map.Segments()[1].Start, kCode + 0x23);
    EXPECT_EQ(map.Segments()[2].Start, kData);
    EXPECT_EQ(map.Segments()[2].IsCode, 0);
}

// Tables read out of address order come out in order (of equal addresses
// the first added first), a unit's segment extends its highest segment, and
// lookups find what they would in tables built in order.
TEST(MapTables, AddedOutOfOrderFoundInOrder)
{
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData + 0x100);
    // Segments are added C, A, B so that the order of the table comes from sorting, not from
    // adding.
    map.AddSegment(true, 0x300, 0x100, "C", true);
    map.AddSegment(true, 0x100, 0x100, "A", true);
    map.AddSegment(true, 0x200, 0x80, "B", true);
    map.AddSegment(true, 0x282, 0x10, "b", true);  // 2 bytes after B's end: B grows
    map.AddSegment(false, 0x10, 0x20, "A", true);
    map.AddPublic(true, "late", kCode + 0x300);
    map.AddPublic(true, "first", kCode + 0x100);
    // "first" and "second" share an address and must come out in the order they were added.
    map.AddPublic(true, "second", kCode + 0x100);
    map.AddPublic(true, "middle", kCode + 0x200);
    std::vector<std::string> units;
    for (const TMfSegment& seg : map.Segments())
        units.push_back(seg.Unit + (seg.IsCode != 0 ? "" : " data"));
    EXPECT_EQ(units, (std::vector<std::string>{"A", "B", "C", "A data"}));
    // B grows to 0x282 + 0x10 - 0x200 = 0x92 bytes; "b" merged with "B", so unit names are
    // compared without regard to case.
    EXPECT_EQ(map.Segments()[1].Length, 0x92u);
    std::vector<std::string> names;
    for (const TMfPublic& pub : map.Publics())
        names.push_back(pub.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "middle", "late"}));

    // Each range's first byte and the byte just past its end: B now ends at 0x292, C at 0x400, and
    // an empty unit means no segment holds the address.
    const std::pair<uint32_t, const char*> code[] = {{0x0ff, ""}, {0x100, "A"}, {0x291, "B"},
                                                     {0x292, ""}, {0x3ff, "C"}, {0x400, ""}};
    for (const auto& [offset, unit] : code)
        EXPECT_EQ(map.FindSegment(true, kCode + offset).Unit, unit) << std::hex << offset;
    EXPECT_EQ(map.FindSegment(false, kData + 0x2f).Unit, "A");
    // A data lookup sees only data segments, so a code address finds none.
    EXPECT_EQ(map.FindSegment(false, kCode + 0x100).Valid, 0);
}

// A unit's code on both sides of another unit's 2 bytes (a header's
// out-of-line fragment) stays two segments: the first one, grown over the
// fragment, would name it after itself.
TEST(MapTables, ASegmentDoesNotGrowOverAnotherUnitsCode)
{
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData + 0x100);
    // The second Doc.cpp record starts 2 bytes past the first one's end, the gap that merges
    // elsewhere, but string.tcc fills those bytes.
    map.AddSegment(true, 0x100, 0x80, "Doc.cpp", true);
    map.AddSegment(true, 0x180, 0x2, "string.tcc", true);
    map.AddSegment(true, 0x182, 0x40, "Doc.cpp", true);
    const std::pair<uint32_t, const char*> code[] = {
        {0x17f, "Doc.cpp"}, {0x180, "string.tcc"}, {0x181, "string.tcc"}, {0x182, "Doc.cpp"}, {0x1c2, ""}};
    for (const auto& [offset, unit] : code)
        EXPECT_EQ(map.FindSegment(true, kCode + offset).Unit, unit) << std::hex << offset;
}

// Segments that share a start or lie inside one another: an address belongs
// to the first segment in address order (of equal starts the first added)
// that holds it, wherever a longer segment before it reaches.
TEST(MapTables, OverlappingSegmentsTheFirstThatHoldsTheAddress)
{
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData + 0x100);
    // Short, Long and Same share start 0x100: Short holds up to 0x10f, then Long (added before
    // Same) holds the rest up to 0x4ff, past Empty at 0x200, which holds no byte, and past Inner
    // at 0x300.
    map.AddSegment(true, 0x100, 0x10, "Short", true);
    map.AddSegment(true, 0x100, 0x400, "Long", true);  // same start, reaches past the others
    map.AddSegment(true, 0x100, 0x20, "Same", true);
    map.AddSegment(true, 0x200, 0x0, "Empty", true);
    map.AddSegment(true, 0x300, 0x10, "Inner", true);
    map.AddSegment(true, 0x600, 0x10, "After", true);
    // Starts at absolute 0xFFFFFFF0 with 0x20 bytes, so its end does not fit in 32 bits;
    // 0xFFFFFFF5 must still be found in it.
    map.AddSegment(true, 0xFFFFFFF0 - kCode, 0x20, "Wraps", true);  // its end lies past 4 GB
    const std::pair<uint32_t, const char*> cases[] = {
        {0x0ff, ""},     {0x100, "Short"}, {0x10f, "Short"}, {0x110, "Long"},
        {0x11f, "Long"}, {0x200, "Long"},  {0x305, "Long"},  {0x4ff, "Long"},
        {0x500, ""},     {0x605, "After"}, {0x610, ""},      {0xFFFFFFF5 - kCode, "Wraps"},
    };
    for (const auto& [offset, unit] : cases)
        EXPECT_EQ(map.FindSegment(true, kCode + offset).Unit, unit) << std::hex << offset;
}

}  // namespace

// --- binary debug information (".jdbg") ---------------------------------

namespace {

// Writes V in 7-bit groups, lowest first, with the top bit set on every byte but the last: 0x200
// becomes 0x80 0x04, and 0xFFFFFFFE takes five bytes.
void PutValue(std::string& S, uint32_t V)
{
    do {
        uint8_t b = V & 0x7F;
        V >>= 7;
        if (V != 0)
            b |= 0x80;
        S.push_back(static_cast<char>(b));
    } while (V != 0);
}

// Packed name: 6-bit values, low bits first, 0 ends it.
std::string Packed(const std::string& Name)
{
    // 63 symbols; each is stored as its index plus 1, so 1 to 63 name symbols and 0 is left to end
    // the name.
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    // Zero bytes enough for all 6-bit values plus spare: "Main" gets (4 + 1) * 6 / 8 + 2 = 5
    // bytes, of which 24 bits are used, so zero bits follow the last value.
    std::string out((Name.size() + 1) * 6 / 8 + 2, '\0');
    size_t bit = 0;
    for (char c : Name) {
        const uint32_t v = static_cast<uint32_t>(alphabet.find(c)) + 1;
        // Bit i of the value goes to the running bit position, so a value may straddle two bytes,
        // filled from their low bits up.
        for (int i = 0; i < 6; ++i, ++bit)
            if (v & (1u << i))
                out[bit / 8] = static_cast<char>(out[bit / 8] | (1 << (bit % 8)));
    }
    return out;
}

// Only Words feeds MakeJdbg. It begins with one zero byte, so name offset 0 names nothing, which
// the symbol records use to leave out a second name.
struct JdbgFile {
    std::string Bytes;
    // Name offsets into the words area.
    std::string Words = std::string(1, '\0');
    // Answers the offset the appended name starts at; names are stored back to back, each ending
    // on its own zero bits or byte.
    uint32_t AddName(const std::string& Encoded)
    {
        const auto at = static_cast<uint32_t>(Words.size());
        Words += Encoded;
        return at;
    }
};

// Overwrites 4 bytes in host byte order (little-endian on Windows); S must already reach At + 4.
void SetU32(std::string& S, size_t At, uint32_t V) { std::memcpy(S.data() + At, &V, 4); }

std::string MakeJdbg()
{
    JdbgFile f;
    const uint32_t main = f.AddName(Packed("Main"));
    const uint32_t util = f.AddName(Packed("Util_2"));
    const uint32_t form = f.AddName(Packed("TForm1"));
    const uint32_t click = f.AddName(Packed("Click"));
    // A name led by byte 2 before its packed form; the test expects it back as "@Helper".
    const uint32_t helper = f.AddName("\x02" + Packed("Helper"));
    // A name led by byte 1, its bytes XORed with 0xAA except bytes already equal to 0xAA, then a
    // zero byte; the test expects "a+b\xAA" back.
    std::string xored = "\x01";
    for (char c : std::string("a+b\xAA"))
        xored.push_back(static_cast<char>(static_cast<uint8_t>(c) == 0xAA ? c : c ^ 0xAA));
    xored.push_back('\0');
    const uint32_t plain = f.AddName(xored);

    std::string units, symbols, lines;
    // Units: address delta and name-offset delta pairs, ended by 0x7FFFFFFF: Main at 0 and Util_2
    // at 0x200.
    PutValue(units, 0);
    PutValue(units, main);
    PutValue(units, 0x200);
    PutValue(units, util - main);
    PutValue(units, 0x7FFFFFFF);
    // Symbols: address, first-name and second-name deltas per entry. TForm1 and Click give
    // "TForm1.Click" at 0x10; 0x10 + 0x200 gives Helper at 0x210, its second offset moved back to
    // 0; then the byte-1 name with the second offset still 0.
    PutValue(symbols, 0x10);
    PutValue(symbols, form);
    PutValue(symbols, click);
    PutValue(symbols, 0x200);
    PutValue(symbols, helper - form);
    PutValue(symbols, 0 - click);
    PutValue(symbols, 0x10);
    PutValue(symbols, plain - helper);
    PutValue(symbols, 0);
    PutValue(symbols, 0x7FFFFFFF);
    PutValue(lines, 0x10);
    PutValue(lines, 5);
    PutValue(lines, 8);
    PutValue(lines, 1);
    PutValue(lines, 0x1F8);
    PutValue(lines, 0xFFFFFFFE);  // back to line 4
    PutValue(lines, 0x7FFFFFFF);

    // A 34-byte header: signature, version byte 1, table offsets at 5, 13, 17 and 21, the checksum
    // at 29 and byte 33.
    std::string s(34, '\0');
    std::memcpy(s.data(), "JDBG", 4);
    s[4] = 1;
    // Each offset is taken from the file's size just before its table is appended, so the units
    // table starts at 34.
    SetU32(s, 5, static_cast<uint32_t>(s.size()));
    s += units;
    SetU32(s, 13, static_cast<uint32_t>(s.size()));
    s += symbols;
    SetU32(s, 17, static_cast<uint32_t>(s.size()));
    s += lines;
    SetU32(s, 21, static_cast<uint32_t>(s.size()));
    s += f.Words;
    // The checksum: the sum of the file's words with the field zero.
    s[33] = 1;
    uint32_t sum = 0;
    // Only whole 4-byte words count; up to 3 trailing bytes stay out of the sum.
    for (size_t i = 0; i + 4 <= s.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, s.data() + i, 4);
        sum += w;
    }
    SetU32(s, 29, sum);
    return s;
}

}  // namespace

TEST(JdbgFile, UnitsSymbolsAndLines)
{
    TempDir dir;
    testsupport::WriteAll(dir / "app.jdbg", MakeJdbg());
    TMapFile map;
    // Code end 0x400 is where Util_2, the last unit, ends: 0x400 - 0x200 gives its 0x200 bytes.
    map.SetRanges(kCode, kCode + 0x400, kData, kData);
    ASSERT_TRUE(LoadJdbgFile(map, dir / "app.jdbg"));

    ASSERT_EQ(map.Segments().size(), 2u);
    EXPECT_EQ(map.Segments()[0].Unit, "Main");
    EXPECT_EQ(map.Segments()[0].Length, 0x200u);
    EXPECT_EQ(map.Segments()[1].Unit, "Util_2");
    EXPECT_EQ(map.Segments()[1].Length, 0x200u);  // to the code end

    ASSERT_EQ(map.Publics().size(), 3u);
    EXPECT_EQ(map.Publics()[0].Name, "TForm1.Click");
    EXPECT_EQ(map.Publics()[0].Address, kCode + 0x10);
    EXPECT_EQ(map.Publics()[1].Name, "@Helper");
    EXPECT_EQ(map.Publics()[1].Address, kCode + 0x210);
    EXPECT_EQ(map.Publics()[2].Name, "a+b\xAA");

    ASSERT_EQ(map.Lines().size(), 3u);
    EXPECT_EQ(map.Lines()[1].Line, 6);
    EXPECT_EQ(map.Lines()[1].Address, kCode + 0x18);
    EXPECT_EQ(map.Lines()[2].Line, 4);
    EXPECT_EQ(map.Lines()[2].Address, kCode + 0x210);
}

TEST(JdbgFile, RejectedFiles)
{
    const std::string good = MakeJdbg();
    std::string badSum = good;
    // Byte 40 lies in the units table, which starts at 34, so only the checksum can reject the
    // file.
    badSum[40] ^= 1;
    std::string badVersion = good;
    badVersion[4] = 2;
    std::string badSignature = good;
    badSignature[0] = 'X';
    std::string beyond = good;  // tables beyond the end, no checksum
    // With the checksum flag cleared, only the four table offsets, set near 4 GB, are left to
    // reject this copy.
    beyond[33] = 0;
    for (size_t at : {5, 13, 17, 21})
        SetU32(beyond, at, 0xFFFFFF00u);
    const std::pair<const char*, std::string> cases[] = {
        {"checksum", badSum},
        {"version", badVersion},
        {"signature", badSignature},
        {"tables beyond", beyond},
        {"header only", good.substr(0, 20)},
    };
    TempDir dir;
    for (const auto& [name, bytes] : cases) {
        testsupport::WriteAll(dir / "x.jdbg", bytes);
        TMapFile map;
        map.SetRanges(kCode, kCode + 0x400, kData, kData);
        EXPECT_FALSE(LoadJdbgFile(map, dir / "x.jdbg")) << name;
        // A rejected file must leave the map without publics.
        EXPECT_TRUE(map.Publics().empty()) << name;
    }
}

// --- Symbol files (".tds") ------------------------------------------------

namespace {

// Little-endian whatever the host, one byte at a time.
void Put16(std::string& S, uint32_t V)
{
    S.push_back(static_cast<char>(V & 0xFF));
    S.push_back(static_cast<char>((V >> 8) & 0xFF));
}
void Put32(std::string& S, uint32_t V)
{
    Put16(S, V & 0xFFFF);
    Put16(S, V >> 16);
}

// Names: 1 "Unit1.cpp", 2 "Proc", 3 "Global", 4 "Local".
std::string MakeTds()
{
    struct Sub {
        uint32_t Type;
        std::string Bytes;
    };
    std::vector<Sub> subs;

    // The third 16-bit field is the segment count (2) and name index 1 is "Unit1.cpp"; 16 zero
    // bytes come before the segment entries.
    std::string module;
    Put16(module, 0);
    Put16(module, 0);
    Put16(module, 2);  // segments
    Put16(module, 0);
    Put32(module, 1);  // name index
    module += std::string(16, '\0');
    // Segment 1 entries land in code (kCode + 0x100, 0x80 bytes), segment 2 in data (kData +
    // 0x20), as the test expects.
    for (auto [seg, off, size] : {std::tuple{1u, 0x100u, 0x80u}, std::tuple{2u, 0x20u, 0x10u}}) {
        Put16(module, seg);
        Put16(module, 0);
        Put32(module, off);
        Put32(module, size);
    }
    subs.push_back({0x120, module});

    std::string syms;
    Put32(syms, 1);
    // The length field counts the 2-byte type plus the body: 24 zero bytes, then offset, segment
    // 1, a zero, the name index and another zero, 44 in all.
    auto proc = [&](uint32_t Type, uint32_t Offset, uint32_t Name) {
        std::string body(24, '\0');
        Put32(body, Offset);
        Put16(body, 1);
        Put32(body, 0);
        Put32(body, Name);
        Put32(body, 0);
        Put16(syms, static_cast<uint32_t>(body.size() + 2));
        Put16(syms, Type);
        syms += body;
    };
    // Two record types, both expected as code publics: "Proc" at 0x100 and "Local" at 0x140.
    proc(0x205, 0x100, 2);
    proc(0x204, 0x140, 4);
    // Offset 0x24 in segment 2 with name index 3, expected as the data public "Global".
    std::string data;
    Put32(data, 0x24);
    Put16(data, 2);
    Put16(data, 0);
    Put32(data, 0);
    Put32(data, 3);
    Put32(data, 0);
    Put16(syms, static_cast<uint32_t>(data.size() + 2));
    Put16(syms, 0x202);
    syms += data;
    Put16(syms, 2);  // a record of another kind
    Put16(syms, 0x0006);
    subs.push_back({0x125, syms});

    // One file with one line block: lines 7, 8, 12.
    std::string src;
    // Offsets 8 and 18 count from the subsection start: 8 header bytes, then a 10-byte file entry
    // before the block.
    Put16(src, 1);
    Put16(src, 1);
    Put32(src, 8);  // the file entry
    Put16(src, 1);  // file entry: one block
    Put32(src, 1);
    Put32(src, 18);  // the block
    Put16(src, 1);
    Put16(src, 3);
    for (uint32_t o : {0x100u, 0x108u, 0x140u})
        Put32(src, o);
    for (uint32_t l : {7u, 8u, 12u})
        Put16(src, l);
    subs.push_back({0x127, src});

    std::string names;
    // A count of 4, then each name as a length byte, its characters and a zero; records refer to
    // them from index 1.
    Put32(names, 4);
    for (const char* n : {"Unit1.cpp", "Proc", "Global", "Local"}) {
        names.push_back(static_cast<char>(std::strlen(n)));
        names += n;
        names.push_back('\0');
    }
    subs.push_back({0x130, names});

    // Signature, then a 32-bit directory offset left at 0 until the directory's place is known.
    std::string file = "FB09";
    Put32(file, 0);
    std::vector<uint32_t> at;
    for (const Sub& s : subs) {
        at.push_back(static_cast<uint32_t>(file.size()));
        file += s.Bytes;
    }
    const auto dir = static_cast<uint32_t>(file.size());
    // 16 and 12 equal the header written here (2 + 2 + 4 + 4 + 4 bytes) and each entry (2 + 2 + 4
    // + 4).
    Put16(file, 16);
    Put16(file, 12);
    Put32(file, static_cast<uint32_t>(subs.size()));
    Put32(file, 0);
    Put32(file, 0);
    for (size_t i = 0; i < subs.size(); ++i) {
        Put16(file, subs[i].Type);
        Put16(file, 1);
        Put32(file, at[i]);
        Put32(file, static_cast<uint32_t>(subs[i].Bytes.size()));
    }
    // The directory offset, written once the subsections are in place.
    std::memcpy(file.data() + 4, &dir, 4);
    return file;
}

// ASSERT_TRUE needs a function returning void, so the check sits in this helper.
void SetWriteTime(const std::string& Path, WORD Day) { ASSERT_TRUE(testsupport::SetLastWriteTime(Path, 2024, 3, Day)); }

}  // namespace

TEST(TdsFile, UnitsPublicsAndLines)
{
    TempDir dir;
    testsupport::WriteAll(dir / "app.tds", MakeTds());
    TMapFile map;
    map.SetRanges(kCode, kCode + 0x1000, kData, kData + 0x100);
    // Given the module path "app.dll", the loader reads "app.tds" from the same folder.
    ASSERT_TRUE(LoadTdsSymbols(map, dir / "app.dll"));

    ASSERT_EQ(map.Segments().size(), 2u);
    EXPECT_EQ(map.Segments()[0].Unit, "Unit1.cpp");
    EXPECT_EQ(map.Segments()[0].Start, kCode + 0x100);
    EXPECT_EQ(map.Segments()[1].IsCode, 0);
    EXPECT_EQ(map.Segments()[1].Start, kData + 0x20);
    ASSERT_EQ(map.Publics().size(), 3u);
    EXPECT_EQ(map.Publics()[0].Name, "Proc");
    EXPECT_EQ(map.Publics()[1].Name, "Local");
    EXPECT_EQ(map.Publics()[1].Address, kCode + 0x140);
    EXPECT_EQ(map.Publics()[2].Name, "Global");
    EXPECT_EQ(map.Publics()[2].IsCode, 0);
    ASSERT_EQ(map.Lines().size(), 3u);
    EXPECT_EQ(map.Lines()[2].Line, 12);
    EXPECT_EQ(map.Lines()[2].Address, kCode + 0x140);
    // Unit "Unit1" finds its routines through "Unit1.cpp".
    EXPECT_EQ(map.FindPublicAddress(true, "Unit1", "local", false), kCode + 0x140);

    // A map text from a later day wins; from the same day the symbols stay.
    testsupport::WriteAll(dir / "app.map", "");
    SetWriteTime(dir / "app.tds", 10);
    SetWriteTime(dir / "app.map", 11);
    TMapFile skipped;
    // An empty "app.map" one day newer than "app.tds" makes the load return false.
    EXPECT_FALSE(LoadTdsSymbols(skipped, dir / "app.dll"));
    SetWriteTime(dir / "app.map", 10);
    TMapFile kept;
    EXPECT_TRUE(LoadTdsSymbols(kept, dir / "app.dll"));
}

TEST(TdsFile, DamagedFilesLoadNothing)
{
    const std::string good = MakeTds();
    std::string badSig = good;
    // The signature becomes "FB0C".
    badSig[3] = 'C';
    std::string badDir = good;
    const uint32_t beyondEnd = 0xFFFFFFF0u;
    std::memcpy(badDir.data() + 4, &beyondEnd, 4);
    std::string hugeCount = good;
    uint32_t dir;
    std::memcpy(&dir, good.data() + 4, 4);
    // The count sits at dir + 4, after the two 16-bit sizes.
    std::memcpy(hugeCount.data() + dir + 4, &beyondEnd, 4);
    const std::pair<const char*, std::string> cases[] = {
        {"signature", badSig},
        {"directory", badDir},
        {"count", hugeCount},
        {"truncated", good.substr(0, dir + 20)},
    };
    TempDir tmp;
    for (const auto& [name, bytes] : cases) {
        testsupport::WriteAll(tmp / "bad.tds", bytes);
        TMapFile map;
        // Each damaged copy is loaded into a map that never had SetRanges called.
        EXPECT_FALSE(LoadTdsSymbols(map, tmp / "bad.dll")) << name;
    }
}
