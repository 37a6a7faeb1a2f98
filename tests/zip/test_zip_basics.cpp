// Messages, checksums, cipher, masks, stored names, code pages, wide string
// lists and the wide file layer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <windows.h>

#include "common/TestSupport.h"
#include "rtl/Component.h"
#include "zip/ZAConst.h"
#include "zip/ZAOptions.h"
#include "zip/ZAStrFunc.h"
#include "zip/ZAUClasses.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUSystem.h"
#include "zip/ZAUWideStrings.h"
#include "zip/ZAUtils.h"

using namespace zip;

TEST(ZAConst, MessagesByNativeCode)
{
    struct Case {
        int native;
        std::vector<ZAFormatArg> args;
        const char* message;
    } cases[] = {
        {57, {}, "Archive is damaged. Open failed - Native error: 00057"},
        {63, {}, "Unknown error - Native error: 00063"},
        {1234, {}, "Unknown error - Native error: 01234"},
        {12, {std::wstring(L"C:\\a.zip")}, "File \"C:\\a.zip\" not found - Native error: 00012"},
        {34, {int64_t(5), int64_t(7)}, "Invalid compressed size, rfs.size = 5, count = 7 - Native error: 00034"},
        {61, {std::string("x")}, "File name is too long: \r\n\"x\" - Native error: 00061"},
        {37, {}, "Archive is open. You should close it beore performing this operation. - Native error: 00037"},
        {8, {}, "Invalid size or check sum of file or unsupported compression format - Native error: 00008"},
    };
    for (const Case& c : cases) {
        EZAException e(c.native, c.args);
        EXPECT_EQ(e.Message(), c.message) << c.native;
        EXPECT_EQ(e.NativeError(), c.native);
        EXPECT_STREQ(e.ClassName(), "EZAException");
    }
    EXPECT_EQ(EZAException(57).MessageIndex(), 27);
    EXPECT_EQ(EZAException(99).MessageIndex(), 0);

    rtl::TComponent named, unnamed;
    named.SetName("Zip1");
    EXPECT_EQ(EZAException(13, &named).Message(), "Zip1: Archive is not open - Native error: 00013");
    EXPECT_EQ(EZAException(13, &unnamed).Message(), "Archive is not open - Native error: 00013");
}

TEST(ZAUtils, CrcCompressionTablesAndCipher)
{
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFF, "abc", 3), 0x352441C2u);
    std::string text(70000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Every length around the paths' boundaries (bytes, eight-byte slices,
    // folded 16-byte blocks), at every alignment, and in two pieces, agrees
    // with zlib's CRC-32.
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 200, 1000, 69983}) {
            const auto* p = reinterpret_cast<const Bytef*>(text.data() + offset);
            const uint32_t expected = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(length)));
            EXPECT_EQ(~UpdateCrc32(0xFFFFFFFF, p, static_cast<int64_t>(length)), expected) << offset << " " << length;
            const size_t half = length / 2;
            EXPECT_EQ(~UpdateCrc32(UpdateCrc32(0xFFFFFFFF, p, static_cast<int64_t>(half)), p + half,
                                   static_cast<int64_t>(length - half)),
                      expected)
                << offset << " " << length;
        }
    }
    EXPECT_EQ(UpdateCrc32(0x1234, nullptr, 5), 0x1234u);

    EXPECT_EQ(LevelFromMode(7), TZACompressionLevel::clMax);
    EXPECT_EQ(BufferSizeForMode(7), 1572864u);
    uint8_t h[2];
    ZlibHeaderForMode(0, h);
    EXPECT_EQ(h[1], 0xDA);
    ZlibHeaderForMode(1, h);
    EXPECT_EQ(h[1], 0x01);
    EXPECT_EQ(ModeFromLevel(TZACompressionLevel::clNormal), 6);

    TZASpanningOptions span;
    span.SetCustomVolumeSize(1000);
    EXPECT_EQ(span.CustomVolumeSize(), 65536);

    // Encrypt then decrypt with fresh keys gives the plain text back.
    uint8_t data[12] = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'b', 'y', 't', 'e', 's'};
    TZAPkzipKeys enc, dec;
    EncryptHeader(enc, "pw", data);
    EXPECT_NE(std::string(reinterpret_cast<char*>(data), 12), "secret bytes");
    InitKeys(dec, "pw");
    DecryptBuffer(data, 12, dec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 12), "secret bytes");
}

TEST(ZAStrFunc, Masks)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* mask;
        bool match;
    } cases[] = {
        {L"README", L"*.*", true},  {L"README", L"*", true},  {L"a.txt", L"*.TXT", true},
        {L"a.txt", L"a.?xt", true}, {L"a.txt", L"b*", false}, {L"dir/sub/a.c", L"*/a.c", true},
        {L"abc", L"abcd", false},   {L"abcd", L"abc", false}, {L"aXbXc", L"a*b*c", true},
        {L"ab", L"a*b*c", false},   {L"", L"*", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask, true), c.match) << c.name << " " << c.mask;
    EXPECT_FALSE(MatchesMask(L"a.txt", L"*.TXT", false));
}

TEST(ZAUtils, StoredNames)
{
    EXPECT_EQ(StoredName(L"C:\\data\\", L"", TZAStorePathMode::spFullPath, L"C:\\"), L"data");
    EXPECT_EQ(StoredName(L"C:\\base\\sub\\f.txt", L"C:\\base", TZAStorePathMode::spRelativePath, L""), L"sub/f.txt");
    EXPECT_EQ(StoredName(L"C:\\other\\f.txt", L"C:\\base", TZAStorePathMode::spRelativePath, L""), L"other/f.txt");
    EXPECT_EQ(StoredName(L"C:\\other\\f.txt", L"C:\\base", TZAStorePathMode::spNoPath, L""), L"f.txt");
    EXPECT_EQ(StoredName(L"C:\\other\\f.txt", L"", TZAStorePathMode::spFullPathWithDrive, L"C:\\"), L"C:/other/f.txt");
    EXPECT_EQ(StoredName(L"\\\\srv\\share\\d\\f.txt", L"", TZAStorePathMode::spFullPath, L"C:\\"), L"d/f.txt");
}

TEST(ZAUSystem, CodePages)
{
    EXPECT_EQ(Utf7Encode(L"a+b"), "a+-b");
    EXPECT_EQ(Utf7Decode("a+-b"), L"a+b");
    const std::wstring mixed = L"Hi \x263A\x00E9 there \xD83D\xDE00!";
    EXPECT_EQ(Utf7Decode(Utf7Encode(mixed)), mixed);
    EXPECT_THROW(Utf7Decode("+AB"), EUniGeneralError);
    EXPECT_EQ(Utf8Encode(L"\x00E9\x20AC"), "\xC3\xA9\xE2\x82\xAC");
    std::wstring w;
    EXPECT_TRUE(Utf8Decode("\xF0\x9F\x98\x80", w));
    EXPECT_EQ(w, L"\xD83D\xDE00");
    EXPECT_FALSE(Utf8Decode("\xC3", w));
    EXPECT_FALSE(Utf8Decode("\xC0\x80", w));  // overlong
    EXPECT_EQ(StringToWideStringEx("\xE9", 1252), L"\x00E9");
    EXPECT_TRUE(ZAWindowsVersion().WideEntryPoints);
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
}

TEST(ZAUWideStrings, SortedListsAndStreams)
{
    TUniStringList list;
    list.SetSorted(true);
    list.Duplicates = TDuplicates::dupError;
    list.Add(L"beta");
    list.Add(L"Alpha");
    EXPECT_EQ(list[0], L"Alpha");
    EXPECT_THROW(list.Add(L"ALPHA"), rtl::EStringListError);
    try {
        list.Get(5);
        FAIL();
    } catch (const rtl::EStringListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (5)");
    }
    EXPECT_EQ(list.IndexOf(L"BETA"), 1);

    TUniStringList plain;
    plain.Add(L"\x00E9t\x00E9");
    plain.Add(L"x=1");
    EXPECT_EQ(plain.Values(L"X"), L"1");
    // The 8-bit view reads and writes the same list.
    EXPECT_EQ(plain.AnsiStrings().Get(0), "\xE9t\xE9");
    plain.AnsiStrings().Add("caf\xE9");
    EXPECT_EQ(plain[2], L"caf\x00E9");
    EXPECT_EQ(plain.AnsiStrings().Text(), "\xE9t\xE9\r\nx=1\r\ncaf\xE9\r\n");
    plain.Delete(2);
    TUniStringList comma;
    comma.SetCommaText(L"a,\"b c\",\x0416\x00E9,\"q\"\"x\"");
    ASSERT_EQ(comma.Count(), 4);
    EXPECT_EQ(comma[1], L"b c");
    EXPECT_EQ(comma[2], L"\x0416\x00E9");
    EXPECT_EQ(comma[3], L"q\"x");
    EXPECT_EQ(comma.CommaText(), L"a,\"b c\",\x0416\x00E9,\"q\"\"x\"");
    rtl::TMemoryStream saved;
    plain.SaveToStream(saved, true);
    ASSERT_GE(saved.Size(), 2);
    EXPECT_EQ(saved.Memory()[0], 0xFF);
    EXPECT_EQ(saved.Memory()[1], 0xFE);

    struct Case {
        std::string bytes;
        std::wstring first;
    } cases[] = {
        {std::string("\xFE\xFF\x00\xE9\x00\x62\x00\x0D\x00\x0A", 10),
         L"\x00E9"
         L"b"},
        {"\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\nz", L"\x00E9t\x00E9"},
        {"plain\nline", L"plain"},
        {std::string("\xFF\xFE", 2), L""},
    };
    for (const Case& c : cases) {
        rtl::TMemoryStream s;
        s.WriteBuffer(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        s.SetPosition(0);
        TUniStringList loaded;
        loaded.LoadFromStream(s, true);
        if (c.first.empty())
            EXPECT_EQ(loaded.Count(), 0);
        else
            EXPECT_EQ(loaded[0], c.first);
    }
}

TEST(ZAUSysUtils, FileNamesAndFiles)
{
    EXPECT_EQ(WideExtractFileDrive(L"\\\\server\\share\\dir\\f"), L"\\\\server\\share");
    EXPECT_EQ(WideExtractFileDrive(L"C:\\x"), L"C:");
    EXPECT_EQ(WideExtractRelativePath(L"C:\\a\\", L"D:\\b\\f.txt"), L"D:\\b\\f.txt");
    EXPECT_EQ(WideExtractRelativePath(L"C:\\a\\b\\", L"C:\\a\\c\\f.txt"), L"..\\c\\f.txt");
    EXPECT_EQ(WideExtractFileExt(L"C:\\a.b\\c"), L"");
    EXPECT_EQ(WideStringReplace(L"aXbxc", L"x", L"-", rfReplaceAll | rfIgnoreCase), L"a-b-c");
    EXPECT_EQ(WideStringReplace(L"cat category", L"cat", L"dog", rfReplaceAll | rfWholeWord), L"dog category");

    testsupport::TempDir dir;
    const std::wstring base = StringToWideStringEx(dir.Path(), 0);
    EXPECT_TRUE(WideForceDirectories(base + L"\\new"));
    EXPECT_TRUE(WideDirectoryExists(base + L"\\new"));
    EXPECT_FALSE(WideForceDirectories(L""));
    const std::wstring name = base + L"\\new\\\x0416\x00E9.bin";
    {
        TUniFileStream out(name, fmUniCreate);
        out.WriteBuffer("abc", 3);
    }
    EXPECT_TRUE(WideFileExists(name));
    EXPECT_FALSE(WideFileExists(base + L"\\new"));
    EXPECT_NE(WideFileAge(name), -1);
    {
        TUniFileStream in(name, 0x0040);
        EXPECT_EQ(in.Size(), 3);
    }
    try {
        TUniFileStream missing(base + L"\\none", 0);
        FAIL();
    } catch (const rtl::EFOpenError& e) {
        EXPECT_EQ(e.Message().rfind("Cannot open file ", 0), 0u);
    }
    EXPECT_TRUE(RemoveEmptyDirectoryTree(base + L"\\new\\") == false);  // holds a file
    EXPECT_TRUE(WideDeleteFile(name));
    EXPECT_TRUE(RemoveEmptyDirectoryTree(base + L"\\new\\"));
}
