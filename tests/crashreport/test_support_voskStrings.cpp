// The crash reporter's string helpers and its exception class.
#include <gtest/gtest.h>
#include <windows.h>

#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTypes.h"

using namespace crashreport;

namespace {

std::string LocaleDecimalSeparator()
{
    // The buffer holds one character and its terminator. If the separator is longer,
    // GetLocaleInfoA fails for lack of room and the helper returns ",", as it does when the call
    // fails for any other reason or yields an empty text.
    char buf[2] = {};
    // Only the first character of the thread locale's separator is used. The size tests below
    // build their expected text with it, so they pass under any locale whose separator is a single
    // character.
    if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buf, 2) < 1 || buf[0] == 0)
        return ",";
    return std::string(1, buf[0]);
}

}  // namespace

// The std::exception handler comes first on purpose. If BcbTermination derived from the standard
// class, that handler would catch it and fail the test; reaching the second handler proves the
// type only derives from VoskException.
TEST(VoskException, CarriesItsMessageAndIsNoClassLibraryException)
{
    try {
        throw BcbTermination("terminated");
    } catch (const std::exception&) {
        FAIL() << "must not be caught as a standard exception";
    } catch (const VoskException& e) {
        EXPECT_EQ(e.Message, "terminated");
    }
}

TEST(VoskStrings, Searching)
{
    // Positions are 1-based and 0 means no match. pos is what the case-sensitive PosStr expects
    // and text is what the case-folding PosText expects. When from is greater than to, the search
    // runs backwards.
    struct Case {
        const char* sub;
        const char* s;
        // Example: for {"b", "abcb", 3, 1} the search goes backwards from 3. Position 3 holds 'c'
        // and position 2 holds 'b', so both functions give 2. A from of 0 lies outside the string
        // and finds nothing.
        int from, to, pos, text;
    } cases[] = {
        // clang-format off
        {"b", "abcb", 4, 1, 4, 4},  // backwards: the match nearest to FromPos
        {"b", "abcb", 1, 4, 2, 2},
        {"b", "abcb", 3, 1, 2, 2},
        {"b", "abcb", 0, 4, 0, 0},
        {"b", "abcb", 4, 0, 0, 0},
        {"B", "abcb", 1, 4, 0, 2},        // case only through the folding table
        {"\xC4X", "a\xE4x", 1, 9, 0, 2},  // 0xC4 folds to 0xE4
        {"cb", "abcb", 1, 2, 0, 0},       // a match must start within the range
        {"cb", "abcb", 1, 3, 3, 3},
        {"cb", "abcb", 9, 1, 3, 3},  // a FromPos beyond the end starts at the last place
        {"abcde", "abcb", 1, 9, 0, 0},
        {"", "abcb", 1, 9, 0, 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PosStr(c.sub, c.s, c.from, c.to), c.pos) << c.sub << " in " << c.s << " " << c.from << ".." << c.to;
        EXPECT_EQ(PosText(c.sub, c.s, c.from, c.to), c.text) << c.sub << " in " << c.s << " " << c.from << ".." << c.to;
    }
    // Zero-terminated buffers and the 0-based core.
    EXPECT_EQ(PosBuf("lo", "hello", 0, 100, 0, false, 0), 3);
    // With the sixth argument true, "LO" matches "lo" despite its case. The result is still the
    // 0-based 3, which is position 4 in the 1-based functions.
    EXPECT_EQ(PosBuf("LO", "hello", 2, 100, 0, true, 5), 3);
    EXPECT_EQ(PosBuf("lo", "hello", 0, 0, 4, false, 0), 3);
    // A null substring gives -1 here, where the 1-based functions use 0 for no match.
    EXPECT_EQ(PosBuf(nullptr, "hello", 0, 9, 0, false, 0), -1);

    // An empty prefix begins every string. StrBeginsWith compares case-sensitively and
    // TextBeginsWith folds case, but a prefix longer than the string fails either way.
    EXPECT_TRUE(StrBeginsWith("", "abc"));
    EXPECT_TRUE(StrBeginsWith("ab", "abc"));
    EXPECT_FALSE(StrBeginsWith("aB", "abc"));
    EXPECT_TRUE(TextBeginsWith("aB", "abc"));
    EXPECT_FALSE(TextBeginsWith("abcd", "abc"));

    const TCharSet digits = MakeCharSet("0123456789");
    // The result is the 1-based position of the first character from the set: '1' at 3. With from
    // 6 and to 1 the scan runs backwards and meets '2' at 5 first.
    EXPECT_EQ(PosCharSet(digits, "ab1c2d"), 3);
    EXPECT_EQ(PosCharSet(digits, "ab1c2d", 6, 1), 5);
    EXPECT_EQ(PosCharSet(digits, "abcd"), 0);
}

TEST(VoskStrings, ReplacingAndTrimming)
{
    // rescan decides whether the text produced by a replacement is searched again. found is the
    // expected return value, which is true when at least one match was replaced.
    struct Case {
        const char* s;
        const char* find;
        const char* repl;
        bool rescan;
        const char* result;
        bool found;
    } cases[] = {
        {"a    b  c", "  ", " ", true, "a b c", true},
        {"a    b", "  ", " ", false, "a  b", true},
        {"c:\\x\\.\\.\\.\\y", "\\.\\", "\\", true, "c:\\x\\y", true},
        {"abab", "ab", "xyz", false, "xyzxyz", true},
        {"axa", "x", "<x>", true, "a<x>a", true},  // growing: no endless rescan of the inserted text
        {"aaa", "a", "aa", true, "aaaaaa", true},
        {"abc", "b", "b", true, "abc", true},  // same text: the rescan does not loop
        {"abc", "z", "y", true, "abc", false},
        {"abc", "", "y", true, "abc", false},
    };
    // Example: with rescan, "a    b  c" turns four spaces into two and then one. Without rescan,
    // "a    b" replaces each of its two pairs once, which leaves "a  b".
    for (const auto& c : cases) {
        std::string s = c.s;
        EXPECT_EQ(ReplaceStr(s, c.find, c.repl, c.rescan), c.found) << c.s;
        EXPECT_EQ(s, c.result) << c.s;
    }
    // ReplaceText folds case, so all three spellings of "one" are replaced.
    std::string t = "One ONE one";
    EXPECT_TRUE(ReplaceText(t, "one", "1"));
    EXPECT_EQ(t, "1 1 1");

    // \x01 is stripped along with the blanks, so trimming covers control characters and not only
    // spaces.
    std::string s = " \t\r\n x y \x01 ";
    TrimStr(s);
    EXPECT_EQ(s, "x y");
    s = " \t ";
    TrimStr(s);
    EXPECT_EQ(s, "");
    // The literal is split so that "\x1f" and "a" stay two characters; written together, "\x1fa"
    // would be a single hex escape. The result shows 0x1F is trimmed while 0x7F is kept.
    EXPECT_EQ(TrimmedStr("\x20\x1f"
                         "a\x7f"
                         " "),
              "a\x7f");

    s = "a-b-c";
    EXPECT_TRUE(RemoveChar(s, '-'));
    EXPECT_EQ(s, "abc");
    // The second call finds no '-' left and reports false.
    EXPECT_FALSE(RemoveChar(s, '-'));
    s = "a1b2c3";
    EXPECT_TRUE(RemoveCharSet(s, MakeCharSet("123")));
    EXPECT_EQ(s, "abc");

    struct Tidy {
        const char* in;
        char sep;
        const char* out;
    } tidies[] = {
        {"a | |b", '|', "a|b"}, {" |a,, b ,|", ',', "|a,b,|"}, {" , a ,b,, ", ',', "a,b"},
        {" | ", '|', ""},       {"x y", '|', "x y"},
    };
    // Each item is trimmed and empty items are dropped. Other characters, such as '|' in a
    // ','-list, stay as text. Example: " |a,, b ,|" splits into " |a", "", " b ", "|", which
    // becomes "|a,b,|".
    for (const auto& c : tidies) {
        std::string v = c.in;
        TidySeparatedList(v, c.sep);
        EXPECT_EQ(v, c.out) << c.in;
    }

    // DeletedStr takes a 1-based index and a count. Deleting 3 from index 2 of "abcdef" leaves
    // "a"+"ef". A count that runs past the end is clipped, and index 0 deletes nothing.
    EXPECT_EQ(DeletedStr("abcdef", 2, 3), "aef");
    EXPECT_EQ(DeletedStr("abcdef", 5, 9), "abcd");
    EXPECT_EQ(DeletedStr("abcdef", 0, 2), "abcdef");
    s = "abcdef";
    KeepSubStr(s, 2, 3);
    EXPECT_EQ(s, "bcd");
    EXPECT_EQ(RightStr("abcdef", 2), "ef");
    EXPECT_EQ(RightStr("ab", 5), "ab");
    EXPECT_EQ(RightStr("ab", 0), "");
}

TEST(VoskStrings, Case)
{
    // Only a-z and the bytes 228, 246 and 252 are raised, each by 32. Every other byte, 0xE9
    // included, comes back unchanged.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool changes = (b >= 'a' && b <= 'z') || b == 228 || b == 246 || b == 252;
        EXPECT_EQ(static_cast<uint8_t>(UpCaseChar(c)), changes ? b - 32 : b) << b;
    }
    EXPECT_EQ(UpCaseStr("a\xE4\xE9z"), "A\xC4\xE9Z");
    EXPECT_EQ(LowCaseStr("A\xC4\xC9Z"), "a\xE4\xC9z");
    // Lowering maps more bytes than raising does: 0x8A, 0x9F and 0xDE change, while 0xD7 and 0xC9
    // stay as they are.
    EXPECT_EQ(LowCaseChar('\x8A'), '\x9A');
    EXPECT_EQ(LowCaseChar('\x9F'), '\xFF');
    EXPECT_EQ(LowCaseChar('\xD7'), '\xD7');
    EXPECT_EQ(LowCaseChar('\xDE'), '\xFE');
    EXPECT_TRUE(IsTextEqual("", ""));
    // The comparison folds 0xC9 and 0xE9 together, although UpCaseChar leaves 0xE9 and LowCaseStr
    // leaves 0xC9 unchanged. Its folding is therefore wider than those two functions.
    EXPECT_TRUE(IsTextEqual("Stra\xC9", "STRA\xE9"));
    EXPECT_FALSE(IsTextEqual("ab", "abc"));
}

TEST(VoskStrings, Numbers)
{
    // A positive width pads on the left and a negative one on the right; text longer than the
    // width is never cut. With '0' the sign stays in front of the zeros ("-005"); with ' ' it
    // follows the spaces.
    struct Case {
        std::string actual, expected;
    } cases[] = {
        {PadStr("ab", 4, '.'), "..ab"},
        {PadStr("ab", -4, '.'), "ab.."},
        {PadStr("abcde", 4, '.'), "abcde"},
        {IntToStrPad(-5, 4, '0'), "-005"},
        {IntToStrPad(-5, 4, ' '), "  -5"},
        {IntToStrPad(42, -4, ' '), "42  "},
        {UIntToStrPad(4294967295u), "4294967295"},
        {Int64ToStrPad(-1234567890123LL, 16, '0'), "-001234567890123"},
        {IntToHexPad(255, 4, ' '), "  $ff"},
        {UIntToHexPad(255, 8, '0'), "$000000ff"},
        {UIntToHexPad(0, 8, '0'), "$00000000"},
        {UIntToHexPad(0xABC, 1, '0'), "$abc"},
        {IntToHexPad(-1, 0, '0'), "$ffffffff"},
        {UIntToHexPad(0xAB, -4, '0'), "$ab00"},
        {UIntToHexPad(0xAB, -4, ' '), "$ab  "},
        {Int64ToHexPad(0x100000000ULL, 1, '0'), "$100000000"},
        {Int64ToHexPad(0x1200000034ULL), "$1200000034"},
        {Int64ToHexPad(0x34ULL, 4, '0'), "$0034"},
        {BoolToPlusMinus(true) + BoolToPlusMinus(false), "+-"},
        {SizeToText(0), "0 Bytes"},
        {SizeToText(1023), "1023 Bytes"},
        {SizeToText(-1023), "1023 Bytes"},
    };
    // The hex forms write '$' and lowercase digits, and the width counts digits only. Zeros go
    // after '$' and spaces before it, so 255 at width 4 with ' ' gives "  $ff". A negative int
    // prints as 32 bits ("$ffffffff"), and SizeToText ignores a negative sign.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);

    const std::string sep = LocaleDecimalSeparator();
    EXPECT_EQ(SizeToText(1024), "1" + sep + "00 KB");
    EXPECT_EQ(SizeToText(1536), "1" + sep + "50 KB");
    // 1048575 / 1024 is 1023.999. The expected "1023" + sep + "99" shows the digits are cut, not
    // rounded to 1024.00.
    EXPECT_EQ(SizeToText(1048575), "1023" + sep + "99 KB");
    // This is 5 MiB plus a quarter MiB (262144 bytes), which is 5.25.
    EXPECT_EQ(SizeToText(5 * 1048576 + 1048576 / 4), "5" + sep + "25 MB");
    EXPECT_EQ(SizeToText(3LL * 1073741824), "3" + sep + "00 GB");

    // The third argument is how many characters are read, so a count of 2 on "1234" gives 12.
    EXPECT_EQ(DigitsToInt(false, "1234", 4), 1234);
    EXPECT_EQ(DigitsToInt(false, "1234", 2), 12);
    EXPECT_EQ(DigitsToInt(false, "-12", 3), -12);
    EXPECT_EQ(DigitsToInt(true, "fF", 2), 255);
    // A non-digit counts as the digit 0: "1x2" is read as 1, 0, 2, giving 102.
    EXPECT_EQ(DigitsToInt(false, "1x2", 3), 102);
    EXPECT_EQ(DigitsToInt(true, nullptr, 3), 0);
}

TEST(VoskStrings, SeparatedLists)
{
    // An empty string has no items, but "a||" has three: "a" and two empty ones.
    EXPECT_EQ(SubStrCount("", '|'), 0);
    EXPECT_EQ(SubStrCount("a||", '|'), 3);
    EXPECT_EQ(SubStrCount("a", '|'), 1);
    // SubStr is 1-based over "a", "b", "", "c". Index 3 is the empty item, and 0 or an index past
    // the last item also gives "".
    EXPECT_EQ(SubStr("a|b||c", 4, '|'), "c");
    EXPECT_EQ(SubStr("a|b||c", 3, '|'), "");
    EXPECT_EQ(SubStr("a|b||c", 1, '|'), "a");
    EXPECT_EQ(SubStr("a|b", 3, '|'), "");
    EXPECT_EQ(SubStr("a|b", 0, '|'), "");
    EXPECT_TRUE(ContainsSubStr("modules|processes|hardware", "processes", '|'));
    EXPECT_TRUE(ContainsSubStr("modules|processes|hardware", "modules", '|'));
    EXPECT_TRUE(ContainsSubStr("modules|processes|hardware", "hardware", '|'));
    // Only whole items match, so "process" does not match inside "processes". ContainsSubStr is
    // case-sensitive and ContainsSubText folds case.
    EXPECT_FALSE(ContainsSubStr("modules|processes|hardware", "process", '|'));
    EXPECT_FALSE(ContainsSubStr("modules|processes|hardware", "Processes", '|'));
    EXPECT_TRUE(ContainsSubText("modules|processes|hardware", "Processes", '|'));
}

// A file's name without folder parts, either slash; names of folders and of
// devices are none (the system opens the device, whatever the extension).
TEST(VoskStrings, BareFileNames)
{
    // The expected name is the text after the last slash, backslash or drive colon. ".." parts are
    // dropped, not resolved. Names made only of dots and spaces are empty. Reserved device names
    // are empty whatever follows them after a dot or in trailing blanks, but COM10, CONSOLE and
    // "my.nul" are not devices.
    const struct {
        const char* name;
        const char* bare;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"C:\\dir\\sub/../../x.txt", "x.txt"},
        {"../../x.zip", "x.zip"},
        {"..\\..\\evil.log", "evil.log"},
        {"C:x.txt", "x.txt"},
        {"a/b\\c", "c"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dir/..", ""},
        {"C:\\dir\\", ""},
        {"...", ""},
        {". .", ""},
        {".profile", ".profile"},
        {"NUL", ""},
        {"COM1", ""},
        {"com1.zip", ""},
        {"C:\\dir\\nul.txt", ""},
        {"Aux .log", ""},
        {"lpt9...", ""},
        {"CON  ", ""},
        {"prn.a.b", ""},
        {"conout$", ""},
        {"LPT\xb9.zip", ""},
        {"COM10.zip", "COM10.zip"},
        {"nullify.zip", "nullify.zip"},
        {"CONSOLE", "CONSOLE"},
        {"my.nul", "my.nul"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BareFileName(c.name), c.bare) << c.name;
}

TEST(VoskStrings, SystemTextsAndConversions)
{
    char* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the system stores a pointer to a new buffer at the
    // address passed. That is why &buffer is cast, and why the text is released with LocalFree.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   ERROR_NOACCESS, 0x400, reinterpret_cast<char*>(&buffer), 0, nullptr);
    ASSERT_NE(buffer, nullptr);
    std::string expected = buffer;
    LocalFree(buffer);
    // System message texts end in a line break, so the expected text is trimmed before it is
    // compared.
    TrimStr(expected);

    const std::string text = ErrorText(ERROR_NOACCESS);
    // ErrorText contains no CR or LF anywhere, so line breaks inside the text are removed too.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(TrimmedStr(text), expected);
    // A status code (top bits set) is converted to its system error first.
    EXPECT_EQ(ErrorText(0xC0000005u), text);
    // An unknown code gives the fallback text with the code in hexadecimal.
    const std::string unknown = ErrorText(0x0EADBEEFu);
    // The fallback ends with the code in lowercase hex with no leading zeros, after " $".
    EXPECT_TRUE(unknown.size() > 9 && unknown.substr(unknown.size() - 9) == " $eadbeef") << unknown;

    // The result is the UTF-16 little-endian bytes of the text. With true, a two-byte terminator
    // is appended: 0xE9 becomes E9 00, followed by 00 00.
    EXPECT_EQ(AnsiToWideBytes("ab", false), std::string("a\0b\0", 4));
    EXPECT_EQ(AnsiToWideBytes("\xE9", true), std::string("\xE9\0\0\0", 4));
    // U+0141 is expected to come out as the byte 0x41, and a null pointer yields an empty string.
    EXPECT_EQ(WideToAnsi(L"a\x00E9\x0141"), "a\xE9\x41");
    EXPECT_EQ(WideToAnsi(nullptr), "");
}
