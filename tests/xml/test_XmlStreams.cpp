// Buffered and codec streams: detection, conversions, push-back, writing.
#include <gtest/gtest.h>

#include <cstring>

#include "XmlTestUtil.h"
#include "xml/XmlStreams.h"

using namespace xml;
using xmltest::Raised;

namespace {

// A memory stream that counts the reads reaching it and can refuse writes.
class CountingStream : public rtl::TMemoryStream {
public:
    int32_t Read(void* buffer, int32_t count) override
    {
        ++reads;
        return rtl::TMemoryStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override
    {
        if (refuseWrites)
            return 0;
        return rtl::TMemoryStream::Write(buffer, count);
    }
    int reads = 0;
    bool refuseWrites = false;
};

void Fill(rtl::TMemoryStream& ms, const std::string& bytes)
{
    if (!bytes.empty())
        ms.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    ms.SetPosition(0);
}

// Every character the codec delivers until the end.
std::string ReadAll(TxsCodecStream& codec)
{
    std::string out;
    char c;
    while (codec.Read(&c, 1) == 1)
        out += c;
    return out;
}

template <class Codec>
std::string Decode(const std::string& bytes, uint8_t* encoding = nullptr, int* losses = nullptr)
{
    rtl::TMemoryStream ms;
    Fill(ms, bytes);
    TxsBufferedReadStream buffered(&ms, false);
    Codec codec(&buffered);
    if (losses)
        codec.OnEncodingLoss = [losses]() { ++*losses; };
    std::string out = ReadAll(codec);
    if (encoding)
        *encoding = codec.Encoding();
    return out;
}

template <class Codec>
std::string Encode(uint8_t encoding, const std::string& text)
{
    rtl::TMemoryStream ms;
    {
        TxsBufferedWriteStream buffered(&ms, false);
        Codec codec(&buffered);
        codec.SetEncoding(encoding);
        codec.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
        buffered.Flush();
    }
    return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

}  // namespace

TEST(XmlCodec, DetectsEncodingAndDeliversText)
{
    struct Case {
        const char* what;
        std::string bytes;
        uint8_t encoding;
        std::string ansi;  // through the 8-bit codec
        std::string utf8;  // through the UTF-8 codec
    };
    const std::string text = "<?xml?><a>\xC3\xA9\xE2\x82\xAC</a>";  // é €
    const Case cases[] = {
        {"utf-8 with mark", "\xEF\xBB\xBF" + text, seUTF8, text, text},
        {"utf-8 without mark", text, seAnsi, text, AnsiToUtf8(text)},
        {"utf-16 le", xmltest::Utf16(text, false, true), seUTF16LE, xmltest::Cp1252(text), text},
        {"utf-16 be", xmltest::Utf16(text, true, true), seUTF16BE, xmltest::Cp1252(text), text},
        {"utf-16 le unmarked", xmltest::Utf16(text, false, false), seUTF16LE, xmltest::Cp1252(text), text},
        {"utf-16 be unmarked", xmltest::Utf16(text, true, false), seUTF16BE, xmltest::Cp1252(text), text},
        {"cp1252", xmltest::Cp1252(text), seAnsi, xmltest::Cp1252(text), text},
        {"two bytes", "ab", seAnsi, "ab", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t enc = 255;
        EXPECT_EQ(Decode<TxsAnsiStream>(c.bytes, &enc), c.ansi);
        EXPECT_EQ(enc, c.encoding);
        EXPECT_EQ(Decode<TxsUtf8Stream>(c.bytes), c.utf8);
    }
}

TEST(XmlCodec, RefusesFourByteFormsAndEbcdic)
{
    const std::string cases[] = {
        std::string("\x00\x00\xFE\xFF\x00\x00\x00<", 8),
        std::string("\xFF\xFE\x00\x00<\x00\x00\x00", 8),
        std::string("\x00\x00\xFF\xFE", 4),
        std::string("\xFE\xFF\x00\x00", 4),
        std::string("\x00\x00\x00<\x00\x00\x00?", 8),
        std::string("<\x00\x00\x00?\x00\x00\x00", 8),
        std::string("\x00\x00<\x00", 4),
        std::string("\x00<\x00\x00", 4),
        std::string("\x4C\x6F\xA7\x94\x40", 5),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(Raised([&] { Decode<TxsAnsiStream>(bytes); }), "EStreamError: Unsupported string encoding");
        EXPECT_EQ(Raised([&] { Decode<TxsUtf8Stream>(bytes); }), "EStreamError: Unsupported string encoding");
    }
}

TEST(XmlCodec, WideCharactersWithoutAnsiFormAreReplacedNotTakenForTheEnd)
{
    // U+0100 and U+4E00 have a zero low byte; U+3000 too; U+1F600 is a pair.
    const std::string text = "<a>\xC4\x80\xE4\xB8\x80\xE3\x80\x80\xF0\x9F\x98\x80z</a>";
    int losses = 0;
    EXPECT_EQ(Decode<TxsAnsiStream>(xmltest::Utf16(text, false, true), nullptr, &losses), "<a>????z</a>");
    EXPECT_EQ(losses, 1);
    // The UTF-8 codec keeps them all, the pair as one four-byte sequence.
    EXPECT_EQ(Decode<TxsUtf8Stream>(xmltest::Utf16(text, true, true)), text);
    EXPECT_EQ(Decode<TxsUtf8Stream>("\xEF\xBB\xBF" + text), text);
}

TEST(XmlCodec, WritesMarksAndByteOrders)
{
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a é U+1F600
    EXPECT_EQ(Encode<TxsUtf8Stream>(seUTF16LE, text), std::string("\xFF\xFE"
                                                                  "a\0\xE9\0\x3D\xD8\x00\xDE",
                                                                  10));
    EXPECT_EQ(Encode<TxsUtf8Stream>(seUTF16BE, text), std::string("\xFE\xFF"
                                                                  "\0a\0\xE9\xD8\x3D\xDE\x00",
                                                                  10));
    EXPECT_EQ(Encode<TxsUtf8Stream>(seUTF8, text), "\xEF\xBB\xBF" + text);
    EXPECT_EQ(Encode<TxsUtf8Stream>(seAnsi, "a\xC3\xA9\xE2\x82\xAC"), "a\xE9\x80");
    // No stand-in for a character the code page lacks: the write fails.
    EXPECT_EQ(Raised([&] { Encode<TxsUtf8Stream>(seAnsi, "a\xE4\xB8\x96"); }),
              "EStreamError: Character U+4E16 has no form in the ANSI code page");
    EXPECT_EQ(Raised([&] { Encode<TxsUtf8Stream>(seAnsi, "\xF0\x9F\x98\x80"); }),
              "EStreamError: Character U+1F600 has no form in the ANSI code page");
    EXPECT_EQ(Encode<TxsAnsiStream>(seUTF16LE, "a\xE9\x80"), std::string("\xFF\xFE"
                                                                         "a\0\xE9\0\xAC\x20",
                                                                         8));
    EXPECT_EQ(Encode<TxsAnsiStream>(seUTF8, "a\xE9\x80"),
              "\xEF\xBB\xBF"
              "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(Encode<TxsAnsiStream>(seAnsi, "a\xE9"), "a\xE9");
    for (uint8_t refused : {seUCS4BE, seUCS4_2143, seUCS4_3412, seEBCDIC})
        EXPECT_EQ(Raised([&] { Encode<TxsUtf8Stream>(refused, "a"); }), "EStreamError: Unsupported string encoding");
}

TEST(XmlCodec, RefusesMixedUseAndBadCalls)
{
    rtl::TMemoryStream ms;
    Fill(ms, "abc");
    TxsAnsiStream reader(&ms);
    char c[2];
    EXPECT_EQ(Raised([&] { reader.Position(); }),
              "EStreamError: Cannot seek before reading or writing in conversion stream");
    EXPECT_EQ(Raised([&] { reader.Read(c, 2); }),
              "EStreamError: Cannot read multiple chars from conversion stream at once");
    ASSERT_EQ(reader.Read(c, 1), 1);
    EXPECT_EQ(Raised([&] { reader.Write("x", 1); }), "EStreamError: Cannot write to an UTF stream opened for reading");
    EXPECT_EQ(Raised([&] { reader.Seek(5, rtl::TSeekOrigin::soBeginning); }),
              "EStreamError: Cannot perform seek on codec stream");

    rtl::TMemoryStream out;
    TxsUtf8Stream writer(&out);
    writer.WriteBuffer("x", 1);
    EXPECT_EQ(Raised([&] { writer.Read(c, 1); }),
              "EStreamError: Cannot read from a conversion stream opened for writing");

    TxsAnsiStream unassigned(nullptr);
    EXPECT_EQ(Raised([&] { unassigned.Read(c, 1); }), "EStreamError: Encoding stream unassigned");

    CountingStream refusing;
    refusing.refuseWrites = true;
    TxsAnsiStream direct(&refusing);
    EXPECT_EQ(Raised([&] { direct.Write("x", 1); }), "EStreamError: Cannot write to output stream");
    TxsBufferedWriteStream buffered(&refusing, false);
    buffered.WriteBuffer("x", 1);
    EXPECT_EQ(Raised([&] { buffered.Flush(); }), "EStreamError: Cannot write to output stream");
    EXPECT_EQ(Raised([&] { buffered.Read(c, 1); }),
              "EStreamError: Cannot read from a conversion stream opened for writing");
}

TEST(XmlCodec, StepsBackWithoutReloadingTheBlock)
{
    // 150000 bytes: three blocks, read through the codec, stepping back now
    // and then; the underlying stream is read once per block.
    std::string bytes;
    for (int i = 0; i < 150000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    CountingStream ms;
    Fill(ms, bytes);
    TxsBufferedReadStream buffered(&ms, false);
    TxsAnsiStream codec(&buffered);
    std::string got;
    char c;
    int step = 0;
    while (codec.Read(&c, 1) == 1) {
        got += c;
        if (++step % 1000 == 0) {
            got.resize(got.size() - 2);
            codec.Seek(-2, rtl::TSeekOrigin::soCurrent);
        }
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(ms.reads, 3);
    EXPECT_EQ(codec.Position(), 150000);
}

TEST(XmlCodec, BufferedStreamsMoveWholeBlocks)
{
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
        bytes += static_cast<char>(i * 7);
    CountingStream source;
    Fill(source, bytes);
    TxsBufferedReadStream reader(&source, false);
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(reader.Read(got.data(), 100), 100);
    EXPECT_EQ(reader.Read(got.data() + 100, 199900), 199900);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(reader.Read(got.data(), 1), 0);
    reader.Seek(70000, rtl::TSeekOrigin::soBeginning);
    char c;
    ASSERT_EQ(reader.Read(&c, 1), 1);
    EXPECT_EQ(c, bytes[70000]);
    EXPECT_EQ(Raised([&] { reader.Write("x", 1); }), "EStreamError: Cannot write to an UTF stream opened for reading");

    CountingStream target;
    {
        TxsBufferedWriteStream writer(&target, false);
        writer.WriteBuffer(bytes.data(), 100000);
        EXPECT_EQ(target.Size(), 65536);
        writer.WriteBuffer(bytes.data() + 100000, 100000);
        EXPECT_EQ(writer.Position(), 200000);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.Memory()), 200000), bytes);
}

TEST(XmlCodec, Conversions)
{
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::wstring wide = L"a\u00E9\u20AC\xD83D\xDE00";
    EXPECT_EQ(WideToUtf8(wide), utf8);
    EXPECT_EQ(Utf8ToWide(utf8), wide);
    EXPECT_EQ(Utf8ToWide("a\xC3"), L"");                                      // cut sequence
    EXPECT_EQ(Utf8ToWide("a\xC3(b"), L"");                                    // bad continuation
    EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
    EXPECT_EQ(AnsiToUtf8("a\xE9\x80"), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(Utf8ToAnsi("a\xC3\xA9\xE2\x82\xAC\xC4\x80"), "a\xE9\x80?");
}
