// Debug-information containers and the lookups over them: a small library
// is compiled at test time, its debug information (units, routines and lines
// at the addresses of its exported functions) is written beside a copy of it
// or into its resources, and addresses are turned into unit, routine and line.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DebugInfoWriter.h"
#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskMapReaders.h"

using namespace crashreport;
using testsupport::TempDir;

namespace {

// --- containers, written as the build's tool writes them ------------------

using DebugInfo = debuginfo::TDebugTables;
using debuginfo::CompressString;
using debuginfo::DebugInfoPayload;

void PutU32(std::string& S, uint32_t V)
{
    char b[4];
    std::memcpy(b, &V, 4);
    S.append(b, 4);
}

struct V3 {
    uint32_t A, B, Flags;
};

// A container around an already compressed payload.
std::string ContainerOf(std::string Compressed, const V3* Version3)
{
    debuginfo::TContainerHeader h;
    h.Version = Version3 ? 3 : 2;
    if (Version3) {
        h.StampA = Version3->A;
        h.StampB = Version3->B;
        h.Flags = Version3->Flags;
    }
    return debuginfo::DebugInfoContainer(std::move(Compressed), h);
}

std::string Container(const DebugInfo& D, const V3* Version3 = nullptr, bool Reduced = false)
{
    return ContainerOf(CompressString(DebugInfoPayload(D, Reduced)), Version3);
}

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

// --- the compiled library ---------------------------------------------------

class DebugInfoDll : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        const std::string unixDir = testsupport::UnixPathOf(dir_->Path());
        testsupport::WriteAll(unixDir + "/fix.c",
                              "__declspec(dllexport) int First(int a) { int b = a * 3; b += a; return b + 1; }\n"
                              "__declspec(dllexport) int Second(int a) { int b = a * 5; b -= a; return b + 2; }\n"
                              "__declspec(dllexport) int Third(int a) { int b = a * 7; b ^= a; b += a / 3;"
                              " return b + 3; }\n");
        std::string output;
        ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-gcc",
                                          {"-c", "-O0", "-o", unixDir + "/fix.o", unixDir + "/fix.c"}, "", &output))
            << output;
        Link("plain.dll", {});
        // The function offsets inside the code, from a first build.
        HMODULE m = LoadLibraryA((*dir_ / "plain.dll").c_str());
        ASSERT_NE(m, nullptr);
        {
            TMapFile probe(m, false);
            const uint32_t code = probe.CodeStart();
            first_ = Addr(reinterpret_cast<void*>(GetProcAddress(m, "First"))) - code;
            second_ = Addr(reinterpret_cast<void*>(GetProcAddress(m, "Second"))) - code;
            third_ = Addr(reinterpret_cast<void*>(GetProcAddress(m, "Third"))) - code;
            codeSize_ = probe.CodeEnd() - code;
        }
        FreeLibrary(m);
    }
    static void TearDownTestSuite()
    {
        FinalizevoskMapFile();
        delete dir_;
    }

    // Links fix.o into Name, with a resource script when given.
    static void Link(const std::string& Name, const std::vector<std::string>& Extra)
    {
        const std::string unixDir = testsupport::UnixPathOf(dir_->Path());
        std::vector<std::string> args{"-shared", "-o", unixDir + "/" + Name, unixDir + "/fix.o"};
        args.insert(args.end(), Extra.begin(), Extra.end());
        std::string output;
        ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-gcc", args, "", &output)) << output;
    }

    // Units: "FixUnit" holds First and Second, "Other.c" holds Third (16
    // bytes). Lines: 10 and 11 in First, 20 in Second, none in Third.
    static DebugInfo Info()
    {
        DebugInfo d;
        d.Segments = {{first_, third_ - first_, "FixUnit"}, {third_, 16, "Other.c"}};
        d.Publics = {{"First", first_}, {"Second", second_}, {"Third", third_}};
        d.Lines = {{10, first_}, {11, first_ + 3}, {20, second_}};
        d.HasEntry = true;
        d.Entry = second_;
        return d;
    }

    // A copy of the plain library under a new name, with Vosk beside it.
    static HMODULE LoadCopy(const std::string& Name, const std::string& Vosk)
    {
        const std::string dll = *dir_ / (Name + ".dll");
        EXPECT_TRUE(CopyFileA((*dir_ / "plain.dll").c_str(), dll.c_str(), FALSE));
        if (!Vosk.empty())
            testsupport::WriteAll(*dir_ / (Name + ".vosk"), Vosk);
        return LoadLibraryA(dll.c_str());
    }

    static inline TempDir* dir_ = nullptr;
    static inline uint32_t first_ = 0, second_ = 0, third_ = 0, codeSize_ = 0;
};

TEST_F(DebugInfoDll, AddressesToUnitRoutineAndLine)
{
    ASSERT_GT(third_, second_);
    ASSERT_GT(second_, first_);
    ASSERT_GT(first_, 0u);
    HMODULE m = LoadCopy("lookup", Container(Info()));
    ASSERT_NE(m, nullptr);
    const TMapFilePtr map = FindModuleMap(reinterpret_cast<void*>(GetProcAddress(m, "Second")));
    ASSERT_TRUE(map->Valid());
    EXPECT_EQ(map->Module(), m);
    EXPECT_EQ(map->ModuleName(), "lookup.dll");
    const uint32_t code = map->CodeStart();
    EXPECT_EQ(map->EntryPoint(), code + second_);

    struct Case {
        uint32_t Rel;
        const char* Unit;
        const char* Public;
        uint32_t PublicRel;
        int32_t Line;
    };
    const Case cases[] = {
        {first_, "FixUnit", "First", first_, 10},
        {first_ + 2, "FixUnit", "First", first_, 10},
        {first_ + 3, "FixUnit", "First", first_, 11},
        {second_ - 1, "FixUnit", "First", first_, 11},
        {second_ + 1, "FixUnit", "Second", second_, 20},
        // Third's unit has no line entry: the entry of Second lies outside it.
        {third_ + 2, "Other.c", "Third", third_, 0},
        // Between the units' end and the code end: the last routine still covers it.
        {third_ + 40, "", "Third", third_, 0},
        // Below the first routine.
        {first_ - 1, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rel);
        const void* a = reinterpret_cast<void*>(static_cast<uintptr_t>(code + c.Rel));
        std::string module, unit, name;
        int32_t line = -5;
        uint32_t pubAddr = 1;
        ASSERT_TRUE(GetMapFileInfos(a, module, unit, line, pubAddr, name));
        EXPECT_EQ(module, "lookup.dll");
        EXPECT_EQ(unit, c.Unit);
        EXPECT_EQ(name, c.Public);
        EXPECT_EQ(line, c.Line);
        EXPECT_EQ(pubAddr, *c.Public ? code + c.PublicRel : 0u);
    }

    // The last routine ends at the code end.
    EXPECT_EQ(map->FindPublic(map->CodeEnd()).Valid, 0);
    EXPECT_EQ(map->FindPublic(map->CodeEnd() - 1).Name, "Third");

    uint32_t next = 0;
    EXPECT_EQ(map->FindLine(code + first_ + 1, next), 10);
    EXPECT_EQ(next, code + first_ + 3);
    EXPECT_EQ(map->FindLine(code + second_ + 1, next), 20);
    EXPECT_EQ(next, code + second_ + 2);  // no further entry

    // Names back to addresses.
    EXPECT_EQ(map->FindPublicAddress(true, "fixunit", "SECOND", false), code + second_);
    EXPECT_EQ(map->FindPublicAddress(true, "FixUnit", "SECOND", true), 0u);
    EXPECT_EQ(map->FindPublicAddress(true, "FixUnit", "Third", false), 0u);           // outside the unit
    EXPECT_EQ(map->FindPublicAddress(true, "Other", "third", false), code + third_);  // via "Other.c"
    EXPECT_EQ(map->FindPublicAddress(false, "FixUnit", "First", false), 0u);

    // The stack-trace providers.
    EXPECT_EQ(MapFileNameProvider(code + second_), "FixUnit.Second");
    EXPECT_EQ(MapFileNameProvider(code + second_ + 1), "");
    int32_t line = 0;
    uint32_t lineStart = 0, nextAddr = 0;
    MapFileLineProvider(code + first_ + 1, line, lineStart, nextAddr);
    EXPECT_EQ(line, 10);
    EXPECT_EQ(lineStart, code + first_ + 1);
    EXPECT_EQ(nextAddr, code + first_ + 3);
    line = 99;  // still inside the range: left as it is
    MapFileLineProvider(code + first_ + 2, line, lineStart, nextAddr);
    EXPECT_EQ(line, 99);
    MapFileLineProvider(code + first_ + 3, line, lineStart, nextAddr);
    EXPECT_EQ(line, 11);

    // Cached: the same object for the next lookup.
    EXPECT_EQ(FindModuleMap(reinterpret_cast<void*>(GetProcAddress(m, "First"))), map);
    FreeLibrary(m);
}

TEST_F(DebugInfoDll, NoDebugInformation)
{
    HMODULE m = LoadCopy("bare", "");
    ASSERT_NE(m, nullptr);
    const void* second = reinterpret_cast<void*>(GetProcAddress(m, "Second"));
    EXPECT_FALSE(FindModuleMap(second)->Valid());
    std::string module = "x", unit = "x", name = "x";
    int32_t line = 7;
    uint32_t pubAddr = 7;
    EXPECT_FALSE(GetMapFileInfos(second, module, unit, line, pubAddr, name));
    EXPECT_EQ(MapFileNameProvider(Addr(second)), "");
    FreeLibrary(m);

    // Memory that belongs to no allocation.
    void* p = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(FindModuleMap(p)->Valid());
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST_F(DebugInfoDll, TouchedModuleIsRebuilt)
{
    HMODULE m = LoadCopy("touch", Container(Info()));
    ASSERT_NE(m, nullptr);
    const void* first = reinterpret_cast<void*>(GetProcAddress(m, "First"));
    const TMapFilePtr before = FindModuleMap(first);
    ASSERT_TRUE(before->Valid());
    EXPECT_EQ(before->FindPublic(Addr(first)).Name, "First");

    DebugInfo renamed = Info();
    renamed.Publics[0].Name = "Renamed";
    testsupport::WriteAll(*dir_ / "touch.vosk", Container(renamed));
    EXPECT_EQ(FindModuleMap(first), before);  // the module file did not change

    ASSERT_TRUE(testsupport::SetLastWriteTime(*dir_ / "touch.dll", 2030, 1, 1));
    const TMapFilePtr after = FindModuleMap(first);
    ASSERT_TRUE(after->Valid());
    EXPECT_NE(after, before);
    EXPECT_EQ(after->FindPublic(Addr(first)).Name, "Renamed");
    FreeLibrary(m);
}

TEST_F(DebugInfoDll, ResourceInsideTheModule)
{
    const V3 v3{0x12345678, 0x9abcdef0, 0};
    testsupport::WriteAll(*dir_ / "except.bin", Container(Info(), &v3));
    testsupport::WriteAll(*dir_ / "res.rc", "EXCEPT VOSK \"except.bin\"\n");
    const std::string unixDir = testsupport::UnixPathOf(dir_->Path());
    std::string output;
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-windres", {"-i", "res.rc", "-o", "res.o"},
                                      dir_->Path(), &output))
        << output;
    Link("withres.dll", {unixDir + "/res.o"});
    HMODULE m = LoadLibraryA((*dir_ / "withres.dll").c_str());
    ASSERT_NE(m, nullptr);
    const TMapFilePtr map = FindModuleMap(reinterpret_cast<void*>(GetProcAddress(m, "Third")));
    ASSERT_TRUE(map->Valid());
    // The same object code: the offsets of the first build hold here too.
    const uint32_t code = map->CodeStart();
    ASSERT_EQ(Addr(reinterpret_cast<void*>(GetProcAddress(m, "Third"))), code + third_);
    EXPECT_EQ(map->FindPublic(code + third_ + 1).Name, "Third");
    EXPECT_EQ(map->FindSegment(true, code + first_).Unit, "FixUnit");
    uint32_t next = 0;
    EXPECT_EQ(map->FindLine(code + first_ + 4, next), 11);
    FreeLibrary(m);
}

// Reduced information in the resource: the full information beside the
// module must carry the stamp that the settings name.
TEST_F(DebugInfoDll, ReducedResourceDefersToStampedFileBeside)
{
    DebugInfo reduced = Info();
    reduced.Segments[1].Flag = 1;
    const V3 flagged{1, 2, 1};
    const V3 full{0xaaaa0001, 0xbbbb0002, 0};
    const std::string beside = Container(Info(), &full);
    const std::string stamp = DebugInfoStamp(static_cast<uint32_t>(beside.size()), full.A, full.B);
    ASSERT_EQ(stamp.size(), 31u);

    testsupport::WriteAll(*dir_ / "reduced.bin", Container(reduced, &flagged, true));
    std::string settings = std::string("TPF0\x0BTVOSKEXCEPT\x00", 17) +
                           "\x0C"
                           "MinDebugInfo"
                           "\x0C\x1F" +
                           std::string(3, '\0') + stamp + std::string(2, '\0');
    testsupport::WriteAll(*dir_ / "settings.bin", settings);
    testsupport::WriteAll(*dir_ / "red.rc", "EXCEPT VOSK \"reduced.bin\"\nTVOSKEXCEPT RCDATA \"settings.bin\"\n");
    const std::string unixDir = testsupport::UnixPathOf(dir_->Path());
    std::string output;
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-windres", {"-i", "red.rc", "-o", "red.o"},
                                      dir_->Path(), &output))
        << output;

    struct Case {
        const char* Name;
        std::string Beside;
        bool Valid;
    };
    const V3 other{0xaaaa0001, 0xbbbb0003, 0};
    const Case cases[] = {
        {"redok", beside, true},
        {"redbad", Container(Info(), &other), false},  // a different stamp
        {"rednone", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Link(std::string(c.Name) + ".dll", {unixDir + "/red.o"});
        if (!c.Beside.empty())
            testsupport::WriteAll(*dir_ / (std::string(c.Name) + ".vosk"), c.Beside);
        HMODULE m = LoadLibraryA((*dir_ / (std::string(c.Name) + ".dll")).c_str());
        ASSERT_NE(m, nullptr);
        const TMapFilePtr map = FindModuleMap(reinterpret_cast<void*>(GetProcAddress(m, "First")));
        EXPECT_EQ(map->Valid(), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(map->FindPublic(map->CodeStart() + second_).Name, "Second");
        }
        FreeLibrary(m);
    }
}

// A container beside the module is taken only when it carries the module
// file's stamp: its time stamp and the CRC of its code, which a rewrite of
// its resources leaves as they are. A version 2 container carries none.
TEST_F(DebugInfoDll, ContainerBesideIsTakenOnlyWithTheModulesStamp)
{
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(ModuleFileStamp(*dir_ / "plain.dll", a, b));
    const V3 own{a, b, 0}, otherCode{a, b ^ 1, 0}, otherLink{a + 1, b, 0};
    const std::string refused = "not used: made for another build of the module";
    struct Case {
        const char* Name;
        std::string Vosk;
        bool SettingsWritten;  // the copy's resources rewritten before it loads
        bool Valid;
    };
    const Case cases[] = {
        {"stampown", Container(Info(), &own), false, true},
        {"stampres", Container(Info(), &own), true, true},
        {"stampcode", Container(Info(), &otherCode), false, false},
        {"stamplink", Container(Info(), &otherLink), false, false},
        {"stampv2", Container(Info()), false, true},
    };
    testsupport::WriteAll(*dir_ / "written.settings", "Enabled = false\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string dll = *dir_ / (std::string(c.Name) + ".dll");
        ASSERT_TRUE(CopyFileA((*dir_ / "plain.dll").c_str(), dll.c_str(), FALSE));
        testsupport::WriteAll(*dir_ / (std::string(c.Name) + ".vosk"), c.Vosk);
        if (c.SettingsWritten) {
            std::string output;
            ASSERT_EQ(
                0, testsupport::RunHost(
                       "/usr/bin/python3",
                       {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tools\\resources\\settings_resource.py"),
                        testsupport::UnixPathOf(*dir_ / "written.settings"), "--into", testsupport::UnixPathOf(dll)},
                       "", &output))
                << output;
        }
        HMODULE m = LoadLibraryA(dll.c_str());
        ASSERT_NE(m, nullptr);
        const TMapFilePtr map = FindModuleMap(reinterpret_cast<void*>(GetProcAddress(m, "Second")));
        EXPECT_EQ(map->Valid(), c.Valid);
        EXPECT_EQ(map->Refusal(), c.Valid ? "" : refused);
        if (c.Valid) {
            EXPECT_EQ(map->FindPublic(map->CodeStart() + second_).Name, "Second");
        }
        FreeLibrary(m);
    }
}

std::string Hex8(uint32_t V)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", V);
    return b;
}

// A linker map beside the module comes before a container beside it.
TEST_F(DebugInfoDll, MapTextBesideTheModule)
{
    const std::string map =
        " Start         Length     Name                   Class\r\n"
        " 0001:00401000 " +
        Hex8(codeSize_) +
        "H .text                   CODE\r\n"
        "\r\nDetailed map of segments\r\n\r\n"
        " 0001:" +
        Hex8(first_) + " " + Hex8(third_ - first_) +
        " C=CODE     S=.text    G=(none)   M=Fix.pas  ACBP=A9\r\n"
        "\r\n  Address         Publics by Value\r\n\r\n"
        " 0001:" +
        Hex8(first_) +
        "       Fix.MapFirst\r\n"
        " 0001:" +
        Hex8(second_) +
        "       Fix.MapSecond\r\n"
        "\r\nLine numbers for Fix(Fix.pas) segment .text\r\n\r\n"
        "    40 0001:" +
        Hex8(second_) + "    41 0001:" + Hex8(first_) + "\r\n";
    testsupport::WriteAll(*dir_ / "mapped.map", map);
    HMODULE m = LoadCopy("mapped", Container(Info()));
    ASSERT_NE(m, nullptr);
    const void* second = reinterpret_cast<void*>(GetProcAddress(m, "Second"));
    std::string module, unit, name;
    int32_t line = 0;
    uint32_t pubAddr = 0;
    ASSERT_TRUE(GetMapFileInfos(static_cast<const char*>(second) + 1, module, unit, line, pubAddr, name));
    EXPECT_EQ(unit, "Fix");
    EXPECT_EQ(name, "MapSecond");
    EXPECT_EQ(pubAddr, Addr(second));
    EXPECT_EQ(line, 40);  // the lines were sorted after loading
    ASSERT_TRUE(GetMapFileInfos(static_cast<const char*>(second) - 1, module, unit, line, pubAddr, name));
    EXPECT_EQ(name, "MapFirst");
    EXPECT_EQ(line, 41);
    FreeLibrary(m);
}

// --- containers without a module -------------------------------------------

DebugInfo SmallInfo()
{
    DebugInfo d;
    d.Segments = {{0x100, 0x80, "Main"}};
    d.Publics = {{"A", 0x100}, {"B", 0x120}, {"C", 0x300}};  // the last delta needs 32 bits
    d.Lines = {{5, 0x100}, {300, 0x110}, {4, 0x1000}};
    return d;
}

TEST(DebugInfoContainer, ParsesDeltasAndCompactValues)
{
    TMapFile map;
    ASSERT_TRUE(map.LoadContainer(Container(SmallInfo())));
    ASSERT_EQ(map.Segments().size(), 1u);
    EXPECT_EQ(map.Segments()[0].Unit, "Main");
    EXPECT_EQ(map.Segments()[0].Start, 0x100u);
    ASSERT_EQ(map.Publics().size(), 3u);
    EXPECT_EQ(map.Publics()[2].Address, 0x300u);
    ASSERT_EQ(map.Lines().size(), 3u);
    EXPECT_EQ(map.Lines()[1].Line, 300);
    EXPECT_EQ(map.Lines()[2].Line, 4);
    EXPECT_EQ(map.Lines()[2].Address, 0x1000u);
    EXPECT_EQ(map.EntryPoint(), 0u);
}

TEST(DebugInfoContainer, CorruptOrTruncatedDataFails)
{
    const std::string good = Container(SmallInfo());
    const size_t L = kDebugInfoHeader.size();

    // Every truncation.
    for (size_t n = 0; n < good.size(); ++n) {
        TMapFile map;
        EXPECT_FALSE(map.LoadContainer(std::string_view(good).substr(0, n))) << n;
    }

    auto patched = [&](size_t At, uint32_t V) {
        std::string s = good;
        std::memcpy(s.data() + At, &V, 4);
        return s;
    };
    std::string badHeader = good;
    badHeader[0] ^= 1;
    std::string flipped = good;
    flipped[good.size() / 2 + 10] ^= 0x40;

    // A payload whose counts exceed its size, and one whose size claim is huge.
    std::string hugeCount;
    PutU32(hugeCount, 0x7FFFFFF0);
    std::string hugeClaim = CompressString(DebugInfoPayload(SmallInfo(), false));
    const uint32_t claim = 0x7FFFFFF0;
    std::memcpy(hugeClaim.data(), &claim, 4);
    // Truncated inside the publics.
    std::string cut = DebugInfoPayload(SmallInfo(), false);
    cut.resize(cut.size() - 20);

    const std::pair<const char*, std::string> cases[] = {
        {"header", badHeader},
        {"version 4", patched(L + 4, 4)},
        {"version 1", patched(L + 4, 1)},
        {"payload size beyond the end", patched(L, static_cast<uint32_t>(good.size()))},
        {"payload size huge", patched(L, 0xFFFFFFF0u)},
        {"flipped payload bit", flipped},
        {"segment count huge", ContainerOf(CompressString(hugeCount), nullptr)},
        {"uncompressed size claim huge", ContainerOf(hugeClaim, nullptr)},
        {"cut payload", ContainerOf(CompressString(cut), nullptr)},
        {"empty payload", ContainerOf(CompressString(std::string(12, '\0')), nullptr)},
        {"extra trailing bytes", good + "xyz"},
    };
    for (const auto& [name, bytes] : cases) {
        TMapFile map;
        EXPECT_FALSE(map.LoadContainer(bytes)) << name;
        EXPECT_TRUE(map.Segments().empty() && map.Publics().empty() && map.Lines().empty()) << name;
    }
}

TEST(DebugInfoContainer, MiniStream)
{
    std::string bytes(
        "\x05\x80\x10\x27\x00\x00\x03"
        "abc"
        "\x09"
        "xy",
        13);
    TMiniStream s(bytes);
    bool ok = true;
    EXPECT_EQ(s.ReadCompact(ok), 5);
    EXPECT_EQ(s.ReadCompact(ok), 10000);
    EXPECT_TRUE(ok);
    std::string t;
    EXPECT_TRUE(s.ReadShortString(t));
    EXPECT_EQ(t, "abc");
    EXPECT_FALSE(s.ReadShortString(t));  // 9 characters announced, 2 left
    char buf[8];
    EXPECT_EQ(s.Read(buf, -1), 0);
    EXPECT_EQ(s.Read(buf, 8), 2);
    EXPECT_EQ(s.ReadCompact(ok), 0);
    EXPECT_FALSE(ok);
    s.SetSize(1);
    EXPECT_EQ(s.Position(), 1);
}

// A vendor's library rebuilt deterministically (linked without a time
// stamp) with one line moved: its code is the same byte for byte, only its
// line table differs. The debug information of the first build is refused
// beside the second where the module file tells them apart: shipped
// unstripped or stripped of all but its line table (its line table), or
// stripped with a build id; the right one
// gives the line llvm-addr2line gives. Stripped without a build id (and
// stripped deterministically) the two builds are the same file, which no
// stamp can tell apart (the docs say so).
class DebugInfoRebuild : public ::testing::Test {
protected:
    // Builds ledger.cpp (with Lead blank lines in front) as a vendor's
    // build does, always in one place (the linker derives the library's
    // image base from its path), into Folder/ledger.dll with its linker map,
    // and keeps the linked module as Folder/ledger.full.dll; Strip: the
    // module is then stripped (with the stripped file's time stamp fixed, as
    // reproducible builds fix it), KeepLines: all but its line table.
    std::string Build(const std::string& Folder, int Lead, bool BuildId, bool Strip, bool KeepLines = false)
    {
        CreateDirectoryA((dir_ / "work").c_str(), nullptr);
        CreateDirectoryA((dir_ / Folder).c_str(), nullptr);
        const std::string work = testsupport::UnixPathOf(dir_.Path()) + "/work";
        const std::string unix = testsupport::UnixPathOf(dir_.Path()) + "/" + Folder;
        testsupport::WriteAll(dir_ / "work\\ledger.cpp",
                              std::string(static_cast<size_t>(Lead), '\n') +
                                  "__attribute__((noinline)) int Weigh(int n) { return n * 7 + 1; }\n"
                                  "extern \"C\" __declspec(dllexport) int Total(int n)\n"
                                  "{\n"
                                  "    int t = 0;\n"
                                  "    for (int i = 0; i < n; ++i)\n"
                                  "        t += Weigh(i);  // the line of the call\n"
                                  "    return t;\n"
                                  "}\n");
        std::vector<std::string> args{"-g",
                                      "-O1",
                                      "-fno-omit-frame-pointer",
                                      "-shared",
                                      "-o",
                                      work + "/ledger.dll",
                                      work + "/ledger.cpp",
                                      "-static",
                                      "-Wl,--no-insert-timestamp",
                                      "-Wl,-Map=" + work + "/ledger.ld.map"};
        if (BuildId)
            args.push_back("-Wl,--build-id");
        std::string output;
        EXPECT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-g++", args, "", &output)) << output;
        for (const char* file : {"ledger.dll", "ledger.ld.map"})
            EXPECT_TRUE(CopyFileA((dir_ / (std::string("work\\") + file)).c_str(),
                                  (dir_ / (Folder + "\\" + file)).c_str(), FALSE));
        EXPECT_TRUE(CopyFileA((dir_ / (Folder + "\\ledger.dll")).c_str(),
                              (dir_ / (Folder + "\\ledger.full.dll")).c_str(), FALSE));
        if (Strip) {
            std::vector<std::string> strip{"SOURCE_DATE_EPOCH=0", "/usr/bin/i686-w64-mingw32-strip"};
            if (KeepLines)
                strip.insert(strip.end(), {"--keep-section=.debug_line", "--keep-section=.debug_line_str"});
            strip.push_back(unix + "/ledger.dll");
            EXPECT_EQ(0, testsupport::RunHost("/usr/bin/env", strip, "", &output)) << output;
        }
        return dir_ / (Folder + "\\ledger.dll");
    }

    // The container of a build, written as the debug-information tool
    // writes it: its map text (vosk_map.py, from the linked module), stamped
    // with the stamp of the module file it is made for.
    std::string Container(const std::string& Folder)
    {
        const std::string unix = testsupport::UnixPathOf(dir_.Path()) + "/" + Folder;
        std::string output;
        EXPECT_EQ(
            0, testsupport::RunHost(
                   "/usr/bin/python3",
                   {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tools\\debuginfo\\vosk_map.py"), "--module",
                    unix + "/ledger.full.dll", "--ld-map", unix + "/ledger.ld.map", "--out", unix + "/ledger.map"},
                   "", &output))
            << output;
        TMapFile map;
        EXPECT_TRUE(LoadMapText(map, dir_ / (Folder + "\\ledger.map")));
        debuginfo::TContainerHeader header;
        EXPECT_TRUE(ModuleFileStamp(dir_ / (Folder + "\\ledger.dll"), header.StampA, header.StampB));
        return debuginfo::DebugInfoContainer(CompressString(DebugInfoPayload(debuginfo::TablesFromMap(map))), header);
    }

    // The map of Module loaded from a folder of its own as "ledger.dll",
    // with Vosk beside it as "ledger.vosk"; the line it gives for the call
    // in Total and llvm-addr2line's.
    struct TLoaded {
        bool Valid = false;
        std::string Refusal;
        int Line = 0, Expected = 0;
    };
    TLoaded Load(const std::string& Module, const std::string& Vosk, const std::string& Folder)
    {
        TLoaded r;
        CreateDirectoryA((dir_ / Folder).c_str(), nullptr);
        const std::string dll = dir_ / (Folder + "\\ledger.dll");
        EXPECT_TRUE(CopyFileA(Module.c_str(), dll.c_str(), FALSE));
        testsupport::WriteAll(dir_ / (Folder + "\\ledger.vosk"), Vosk);
        HMODULE m = LoadLibraryA(dll.c_str());
        EXPECT_NE(m, nullptr);
        if (m == nullptr)
            return r;
        const auto total = Addr(reinterpret_cast<void*>(GetProcAddress(m, "Total")));
        const TMapFilePtr map = FindModuleMap(reinterpret_cast<void*>(static_cast<uintptr_t>(total)));
        r.Valid = map->Valid();
        r.Refusal = map->Refusal();
        // The call of Weigh in Total: its return address less 1.
        for (const tooltest::Listed& i :
             tooltest::Objdump({"--start-address=" + std::to_string(total - Addr(m) + tooltest::LinkedBase(Module)),
                                "--stop-address=" + std::to_string(total - Addr(m) + tooltest::LinkedBase(Module) + 64),
                                testsupport::UnixPathOf(Module)}))
            if (i.Text.rfind("call", 0) == 0 && r.Expected == 0) {
                const uint32_t at = i.Address - tooltest::LinkedBase(Module) + Addr(m);
                uint32_t next = 0;
                r.Line = r.Valid ? map->FindLine(at, next) : 0;
                const auto lines = tooltest::Addr2Line(Addr(m), Module, {at});
                r.Expected = lines.empty() ? -1 : lines[0].Line;
            }
        FreeLibrary(m);
        return r;
    }

    TempDir dir_;
};

TEST_F(DebugInfoRebuild, ADeterministicRebuildWithALineMovedIsToldApartWhereTheModuleTellsIt)
{
    const std::string refused = "not used: made for another build of the module";
    // Shipped unstripped: the line table is in the module.
    Build("first", 0, false, false);
    const std::string moved = Build("moved", 1, false, false);
    uint32_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
    ASSERT_TRUE(ModuleFileStamp(dir_ / "first\\ledger.dll", a1, b1));
    ASSERT_TRUE(ModuleFileStamp(moved, a2, b2));
    EXPECT_EQ(a1, a2) << "linked without a time stamp";
    const TLoaded stale = Load(moved, Container("first"), "unstripped-stale");
    EXPECT_FALSE(stale.Valid);
    EXPECT_EQ(stale.Refusal, refused);
    const TLoaded own = Load(moved, Container("moved"), "unstripped-own");
    EXPECT_TRUE(own.Valid) << own.Refusal;
    EXPECT_GT(own.Expected, 0);
    EXPECT_EQ(own.Line, own.Expected);

    // Shipped stripped, with a build id: the build id tells them apart.
    Build("firstid", 0, true, true);
    const std::string movedId = Build("movedid", 1, true, true);
    const TLoaded staleId = Load(movedId, Container("firstid"), "buildid-stale");
    EXPECT_FALSE(staleId.Valid);
    EXPECT_EQ(staleId.Refusal, refused);
    EXPECT_TRUE(Load(movedId, Container("movedid"), "buildid-own").Valid);

    // Shipped stripped of all but its line table: the names of the line
    // table's sections end the file's string table.
    Build("firstlines", 0, false, true, true);
    const std::string movedLines = Build("movedlines", 1, false, true, true);
    const TLoaded staleLines = Load(movedLines, Container("firstlines"), "lines-stale");
    EXPECT_FALSE(staleLines.Valid);
    EXPECT_EQ(staleLines.Refusal, refused);
    EXPECT_TRUE(Load(movedLines, Container("movedlines"), "lines-own").Valid);

    // Shipped stripped without a build id: nothing of the lines is left,
    // the two builds are one file.
    const std::string firstStripped = Build("first", 0, false, true);
    const std::string movedStripped = Build("moved", 1, false, true);
    EXPECT_EQ(testsupport::ReadAll(firstStripped), testsupport::ReadAll(movedStripped));
}

}  // namespace
