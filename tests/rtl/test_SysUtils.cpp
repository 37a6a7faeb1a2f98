#include <gtest/gtest.h>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

using namespace rtl;

TEST(Strings, TrimRemovesEverythingUpToBlank)
{
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_EQ(Trim(std::string("\0\x01x\x7f", 4)), "x\x7f");
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    EXPECT_EQ(Trim(" \x1f "), "");
}

TEST(Strings, CaseAndComparison)
{
    EXPECT_EQ(UpperCase("abc\xe4"), "ABC\xe4");  // ASCII letters only
    EXPECT_EQ(AnsiUpperCase("abc\xe4"), "ABC\xc4");
    EXPECT_EQ(LowerCase("ABC\xc4"), "abc\xc4");
    EXPECT_TRUE(SameText("Config.INI", "config.ini"));
    EXPECT_FALSE(SameText("abc", "abcd"));
    EXPECT_LT(CompareText("a", "B"), 0);
    EXPECT_GT(CompareStr("a", "B"), 0);  // ordinal: 'a' > 'B'
    EXPECT_TRUE(AnsiSameText("\xe4x", "\xc4X"));
    EXPECT_LT(AnsiCompareText("apple", "Banana"), 0);
}

TEST(Strings, ReplaceAndQuote)
{
    EXPECT_EQ(StringReplace("a.b.c", ".", "::", rfReplaceAll), "a::b::c");
    EXPECT_EQ(StringReplace("a.b.c", ".", "", rfNone), "ab.c");
    EXPECT_EQ(StringReplace("xAyaz", "a", "-", rfReplaceAll | rfIgnoreCase), "x-y-z");
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
    size_t pos = 0;
    EXPECT_EQ(AnsiExtractQuotedStr("\"a\"\"b\" rest", pos, '"'), "a\"b");
    EXPECT_EQ(pos, 6u);
}

TEST(Strings, StrToIntTable)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"12", true, 12},
        {"  12", true, 12},
        {"-5", true, -5},
        {"+7", true, 7},
        {"$FF", true, 255},
        {"0x10", true, 16},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
        {"1.5", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(StrToIntDef(c.text, -99), c.ok ? c.value : -99) << c.text;
    }
    try {
        StrToInt("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(IntToStr(-42), "-42");
    EXPECT_EQ(IntToHex(255, 4), "00FF");
}

// Conversions through a code page: the ANSI one of the test locale (1252), UTF-8, and
// characters the code page lacks, which become its default character.
TEST(Strings, CodePageConversions)
{
    const struct {
        std::string bytes;
        std::wstring wide;
        UINT codePage;
    } cases[] = {
        {"", L"", CP_ACP},
        {"caf\xE9 \x80", L"caf\x00E9 \x20AC", CP_ACP},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3), CP_ACP},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", L"caf\x00E9 \x20AC \xD83D\xDE00", CP_UTF8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringToWide(c.bytes, c.codePage), c.wide) << c.bytes;
        EXPECT_EQ(WideToString(c.wide, c.codePage), c.bytes) << c.bytes;
    }
    EXPECT_EQ(WideToString(L"x\x4E2Dy"), "x?y");

    // UTF-8 of single code points at the edges of each length; a surrogate as it stands.
    const struct {
        uint32_t codePoint;
        std::string bytes;
    } points[] = {
        {0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& p : points) {
        std::string out = "x";
        AppendUtf8(out, p.codePoint);
        EXPECT_EQ(out, "x" + p.bytes) << p.codePoint;
    }
}

TEST(Format, TableOfSpecifiers)
{
    TFormatSettings dot;  // "." and ","
    struct Case {
        std::string expected;
        std::string actual;
    };
    const Case cases[] = {
        {"a-5", Format(dot, "%s-%d", {"a", 5})},
        {"   42|42   |", Format(dot, "%5d|%-5d|", {42, 42})},
        {"007 -007 03", Format(dot, "%.3d %.3d %.2d", {7, -7, 3})},
        {"FF 00FF", Format(dot, "%x %.4x", {255, 255})},
        {"4294967295 005", Format(dot, "%u %.3u", {-1, 5})},
        {"FFFFFFFF", Format(dot, "%x", {-1})},
        {"ab|  abc", Format(dot, "%.2s|%5s", {"abc", std::string("abc")})},
        {"b a b", Format(dot, "%1:s %0:s %s", {"a", "b"})},
        {"   7", Format(dot, "%*d", {4, 7})},
        {"100%", Format(dot, "%d%%", {100})},
        {"x", Format(dot, "%s", {'x'})},
        {"00000000", Format(dot, "%p", {static_cast<const void*>(nullptr)})},
        {"1.50 2.00 0.1", Format(dot, "%f %.2f %.1f", {1.5, 1.999, 0.05})},
        // Halves round away from zero; 1.005 is just below the half in binary.
        {"0.13 -0.13 1.00 2.5", Format(dot, "%.2f %.2f %.2f %.1f", {0.125, -0.125, 1.005, 2.45})},
        {"1000.00 1.00", Format(dot, "%.2f %.2f", {999999 / 1000.0, 1000000 / 1000000.0})},
        {"0.00 12", Format(dot, "%.2f %.0f", {0.0, 11.5})},
        {"1,234,567.89 -999.00", Format(dot, "%n %n", {1234567.891, -999.0})},
        {"1.23450000000000E+003 1.23E-005", Format(dot, "%e %.3e", {1234.5, 0.0000123456})},
        {"0.5 1234.5 1E+020", Format(dot, "%g %g %g", {0.5, 1234.5, 1e20})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(Format, DecimalSeparatorOfTheLocale)
{
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    comma.ThousandSeparator = '.';
    EXPECT_EQ(Format(comma, "%.2f Kb", {1.5}), "1,50 Kb");
    EXPECT_EQ(Format(comma, "%n", {1234.5}), "1.234,50");
    EXPECT_EQ(Format(comma, "%.3e", {1234.5}), "1,23E+003");

    // The separators come from the locale's information.
    const TFormatSettings german = TFormatSettings::FromLocale(MAKELCID(0x0407, SORT_DEFAULT));
    EXPECT_EQ(german.DecimalSeparator, ',');
    EXPECT_EQ(german.ThousandSeparator, '.');
    EXPECT_EQ(Format(german, "%.2f", {0.5}), "0,50");
    const TFormatSettings english = TFormatSettings::FromLocale(MAKELCID(0x0409, SORT_DEFAULT));
    EXPECT_EQ(english.DecimalSeparator, '.');
}

// Format without settings uses the user's locale, which Wine derives from
// LANG: ctest runs this once with LANG=C and once with a German LANG.
TEST(FormatLocale, UserLocaleDecimalSeparator)
{
    char lang[64] = {};
    GetEnvironmentVariableA("LAUNCHER_TEST_LANG", lang, sizeof lang);
    const bool german = std::string(lang).rfind("de_", 0) == 0;
    EXPECT_EQ(FormatSettings().DecimalSeparator, german ? ',' : '.');
    EXPECT_EQ(Format("%.2f Kb", {1.5}), german ? "1,50 Kb" : "1.50 Kb");
}

TEST(Format, WrongOrMissingArgumentsRaise)
{
    auto message = [](auto call) -> std::string {
        try {
            call();
        } catch (const EConvertError& e) {
            return e.Message();
        }
        return "no exception";
    };
    EXPECT_EQ(message([] { Format("%d", {"x"}); }), "Format '%d' invalid or incompatible with argument");
    EXPECT_EQ(message([] { Format("%f", {1}); }), "Format '%f' invalid or incompatible with argument");
    EXPECT_EQ(message([] { Format("%s", {1.5}); }), "Format '%s' invalid or incompatible with argument");
    EXPECT_EQ(message([] { Format("%q", {1}); }), "Format '%q' invalid or incompatible with argument");
    EXPECT_EQ(message([] { Format("abc %", {1}); }), "Format 'abc %' invalid or incompatible with argument");
    EXPECT_EQ(message([] { Format("%s %s", {"a"}); }), "No argument for format '%s %s'");
}
