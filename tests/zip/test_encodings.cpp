// String formats: registry, ids and names, known outputs, decoding of
// formatted text with blanks and line breaks, round trips and errors.
#include <gtest/gtest.h>

#include "zip/ZACryptUtil.h"

using namespace zip;

namespace {

std::string Encode(const std::string& data, int format)
{
    return StrToFormat(data.data(), static_cast<int32_t>(data.size()), format);
}

std::string Decode(const std::string& text, int format)
{
    return FormatToStr(text.data(), static_cast<int32_t>(text.size()), format);
}

}  // namespace

TEST(StringFormats, RegistryHoldsTheSixFormatsWithTheirIdsAndNames)
{
    const struct {
        int id;
        const char* name;
    } formats[] = {
        {1, "copy Input to Output"}, {16, "Hexadecimal"},  {1016, "Hexadecimal lowercase"},
        {4196, "MIME Base 64"},      {21845, "UU Coding"}, {22616, "XX Coding"},
    };
    for (const auto& f : formats) {
        const TStringFormat* format = FormatById(f.id);
        ASSERT_NE(format, nullptr) << f.id;
        EXPECT_EQ(format->Format(), f.id);
        EXPECT_EQ(format->Name(), f.name);
    }
    EXPECT_EQ(FormatById(-1), FormatById(4196));
    EXPECT_EQ(FormatById(999), nullptr);
    EXPECT_STREQ(FormatById(fmtUU)->CharTable(), "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_");
    EXPECT_STREQ(FormatById(fmtXX)->CharTable(), "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(StringFormats, KnownOutputs)
{
    const std::string bytes50 = [] {
        std::string s;
        for (int i = 0; i < 50; ++i)
            s.push_back(static_cast<char>(i));
        return s;
    }();
    const struct {
        std::string data;
        int format;
        std::string text;
    } cases[] = {
        {std::string("\x00\xFF", 2), fmtHEX, "00FF"},
        {std::string("\x00\xFF", 2), fmtHEXL, "00ff"},
        {"\x12\xAB\x7f", fmtHEX, "12AB7F"},
        {"f", fmtMIME64, "Zg=="},
        {"fo", fmtMIME64, "Zm8="},
        {"foo", fmtMIME64, "Zm9v"},
        {"foob", fmtMIME64, "Zm9vYg=="},
        {"foobar", fmtMIME64, "Zm9vYmFy"},
        {"Cat", fmtUU, "#0V%T"},
        {"A", fmtUU, "!00``"},
        // 50 bytes: a full line of 45 and a line of 5.
        {bytes50, fmtUU, "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL\r\n%+2XO,#$`"},
        {"Cat", fmtXX, "1Eq3o"},
        {"Hello, World!", fmtXX, "BG4JgP4wg63RjQalY6E++"},
        {"as is", fmtCOPY, "as is"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.data, c.format), c.text) << c.format;
        EXPECT_EQ(Decode(c.text, c.format), c.data) << c.format;
    }
}

TEST(StringFormats, DecodingSkipsBlanksAndLineBreaksAndIgnoresCase)
{
    EXPECT_EQ(Decode("00 ff\r\n 1A", fmtHEX), std::string("\x00\xFF\x1A", 3));
    EXPECT_EQ(Decode("00FF1a", fmtHEXL), std::string("\x00\xFF\x1A", 3));
    EXPECT_EQ(Decode("Zm9v\r\nYmFy", fmtMIME64), "foobar");
    EXPECT_EQ(Decode(" Zm9v YmE= ", fmtMIME64), "fooba");
    EXPECT_EQ(Decode("#0V%T\r\n", fmtUU), "Cat");
    EXPECT_EQ(Decode("!00  ", fmtUU), "A");  // blanks stand for 0 as the back-quote does
}

TEST(StringFormats, EveryByteValueSurvivesARoundTrip)
{
    for (int format : {fmtCOPY, fmtHEX, fmtHEXL, fmtMIME64, fmtUU, fmtXX}) {
        for (size_t length :
             {size_t{1}, size_t{2}, size_t{3}, size_t{44}, size_t{45}, size_t{46}, size_t{256}, size_t{1000}}) {
            std::string data(length, '\0');
            for (size_t i = 0; i < length; ++i)
                data[i] = static_cast<char>((i * 151 + 7) & 0xFF);
            EXPECT_EQ(Decode(Encode(data, format), format), data) << "format " << format << " length " << length;
        }
    }
}

TEST(StringFormats, EmptyInputZeroTerminatedInputAndErrors)
{
    EXPECT_EQ(StrToFormat("", 0, fmtHEX), "");
    EXPECT_EQ(StrToFormat("abc", 0, 999), "");  // empty input: no look-up at all
    EXPECT_EQ(StrToFormat("ab", -1, fmtHEX), "6162");
    EXPECT_EQ(FormatToStr("6162", -1, fmtHEX), "ab");
    EXPECT_EQ(StrToFormat("foo", -1, fmtDEFAULT), "Zm9v");

    try {
        Encode("x", 999);
        ADD_FAILURE() << "no exception";
    } catch (const EStringFormat& e) {
        EXPECT_EQ(e.Message(), "String Format \"999\" not exists.");
    }
    const struct {
        const char* text;
        int format;
        const char* message;
    } invalid[] = {
        {"00GG", fmtHEX, "Input is not an valid Hexadecimal Format."},
        {"Zm9v!", fmtMIME64, "Input is not an valid MIME Base 64 Format."},
        {"#0V%t", fmtUU, "Input is not an valid UU Coding Format."},
        {"1Eq3o!", fmtXX, "Input is not an valid XX Coding Format."},
    };
    for (const auto& c : invalid) {
        try {
            Decode(c.text, c.format);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const EStringFormat& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}
