// Node editing and typed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "XmlDump.h"
#include "XmlTestUtil.h"
#include "common/TestSupport.h"

using namespace xml;
using xmltest::LoadBytes;
using xmltest::Raised;
using xmltest::SaveBytes;

namespace {

// Adds the date value and the time-of-day value into one TDateTime.
TDateTime EncodeXmlDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0)
{
    return rtl::EncodeDate(year, month, day) + rtl::EncodeTime(hour, minute, second, msec);
}

}  // namespace

TEST(XmlNodes, Editing)
{
    TXmlDoc doc;
    TXmlNode& r = *doc.Root();
    r.SetName("r");
    // A null node is refused with -1.
    EXPECT_EQ(r.NodeAdd(nullptr), -1);
    TXmlNode* b = r.NodeNew("b");
    r.NodeNew("d");
    EXPECT_EQ(r.NodeNewAtIndex(0, "a")->Parent(), &r);
    // The children are then a, b, c, d. Index 5 is past the end of four children, so it is
    // refused, and -1 is refused as well.
    r.NodeNewAtIndex(2, "c");
    EXPECT_EQ(r.NodeNewAtIndex(5, "x"), nullptr);
    EXPECT_EQ(r.NodeNewAtIndex(-1, "x"), nullptr);
    // Index 4 equals the child count, so e is appended.
    r.NodeInsert(4, new TXmlNode(&doc, "e", "v"));
    r.NodeInsert(9, new TXmlNode(&doc, "lost"));  // refused and freed
    r.NodeNew("B");
    EXPECT_EQ(doc.WriteToString(),
              "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
              "<r><a/><b/><c/><d/><e>v</e><B/></r>");
    // Name lookup ignores case: "B" first matches b at index 1. Searching from index 2 finds the
    // real B at index 5.
    EXPECT_EQ(r.NodeIndexByName("B"), 1);
    EXPECT_EQ(r.NodeIndexByNameFrom("B", 2), 5);
    EXPECT_EQ(r.NodeIndexByName("z"), -1);
    EXPECT_EQ(r.NodeFindOrCreate("b"), b);
    TXmlNode* z = r.NodeFindOrCreate("z");
    // A name that does not exist yet is created as the last child.
    EXPECT_EQ(r.Nodes(r.NodeCount() - 1), z);

    // NodeExtract detaches b and hands ownership to the caller. A second extract of the same node
    // finds nothing and returns null.
    std::unique_ptr<TXmlNode> extracted(r.NodeExtract(b));
    EXPECT_EQ(extracted.get(), b);
    EXPECT_EQ(b->Parent(), nullptr);
    EXPECT_EQ(r.NodeExtract(b), nullptr);
    // Index 0 removes a. Index 42 is out of range and changes nothing. NodeRemove takes z by
    // pointer, leaving c, d, e, B.
    r.NodeDelete(0);
    r.NodeDelete(42);
    r.NodeRemove(z);
    EXPECT_EQ(r.WriteToString(), "<r><c/><d/><e>v</e><B/></r>");

    TXmlNode copy(&doc);
    copy.Assign(r);
    EXPECT_EQ(copy.WriteToString(), "<r><c/><d/><e>v</e><B/></r>");
    TXmlNode parsed(&doc);
    parsed.ReadFromString("<n k=\"1\">t</n>");
    EXPECT_EQ(parsed.WriteToString(), "<n k=\"1\">t</n>");

    r.NodesClear();
    EXPECT_TRUE(r.IsEmpty());
    // NodesClear drops only the children, so the name "r" remains and the node is not clear. Clear
    // also resets the name.
    EXPECT_FALSE(r.IsClear());
    r.Clear();
    EXPECT_TRUE(r.IsClear());
    EXPECT_TRUE(doc.IsEmpty());
    // A space in a name raises instead of being written.
    EXPECT_EQ(Raised([&] { r.SetName("a b"); }), "Exception: Illegal character in node name \"a b\"");
}

TEST(XmlNodes, DocumentAssignCopiesTreeAndTextForm)
{
    TXmlDoc source;
    LoadBytes(source, "\xEF\xBB\xBF<!--c--><!DOCTYPE r><r a=\"\xC3\xA9\">x<b/>y</r>");
    TXmlDoc copy;
    // Besides the tree, Assign copies the byte-order mark and UTF-8 state, so saving gives the
    // same bytes as the source.
    copy.Assign(source);
    EXPECT_EQ(XmlDumpTree(copy), XmlDumpTree(source));
    EXPECT_TRUE(copy.Utf8Encoded());
    EXPECT_EQ(SaveBytes(copy), SaveBytes(source));
}

TEST(XmlNodes, ValueConversions)
{
    struct Case {
        const char* text;
        bool asBool;      // default false
        int32_t asInt;    // default -7
        int64_t asInt64;  // default -7
        double asFloat;   // default -7
    };
    // Bool reads accept yes/true in any case, and "1" is not true. "$" marks hex for the integer
    // reads only. "$FFFFFFFF" wraps to -1 in 32 bits but is 4294967295 in 64 bits. Out-of-range
    // values fall back to the default. Floats take either "," or "." as the decimal mark. Any
    // trailing junk gives the default.
    const Case cases[] = {
        {"yes", true, -7, -7, -7},
        {"No", false, -7, -7, -7},
        {"1", false, 1, 1, 1},
        {"True", true, -7, -7, -7},
        {"", false, -7, -7, -7},
        {"$FF", false, 255, 255, -7},
        {"$FFFFFFFF", false, -1, 0xFFFFFFFFLL, -7},
        {"-2147483648", false, INT32_MIN, INT32_MIN, -2147483648.0},
        {"2147483648", false, -7, 2147483648LL, 2147483648.0},
        {"9223372036854775807", false, -7, INT64_MAX, 9223372036854775807.0},
        {"-9223372036854775808", false, -7, INT64_MIN, -9223372036854775808.0},
        {"9223372036854775808", false, -7, -7, 9223372036854775808.0},
        {"1,5", false, -7, -7, 1.5},
        {"1.5", false, -7, -7, 1.5},
        {"1.5x", false, -7, -7, -7},
        {"12x", false, -7, -7, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TXmlNode n(nullptr, "n", c.text);
        EXPECT_EQ(n.ValueAsBoolDef(false), c.asBool);
        EXPECT_EQ(n.ValueAsIntegerDef(-7), c.asInt);
        EXPECT_EQ(n.ValueAsInt64Def(-7), c.asInt64);
        EXPECT_EQ(n.ValueAsFloatDef(-7), c.asFloat);
    }
    // February 30 is not a valid date, so the default is returned.
    TXmlNode d(nullptr, "d", "2024-02-30");
    EXPECT_EQ(d.ValueAsDateTimeDef(-1), -1);
}

TEST(XmlNodes, DateTimeText)
{
    struct Case {
        TDateTime value;
        const char* text;
    };
    // A value with no time part is written as a date only. Otherwise the time is written to the
    // millisecond with a Z suffix.
    const Case cases[] = {
        {EncodeXmlDateTime(2024, 2, 29), "2024-02-29"},
        {EncodeXmlDateTime(1899, 12, 30), "1899-12-30"},
        {EncodeXmlDateTime(1999, 12, 31, 23, 59, 59, 999), "1999-12-31T23:59:59.999Z"},
        {EncodeXmlDateTime(2001, 1, 2, 3, 4, 5, 6), "2001-01-02T03:04:05.006Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DateTimeToXml(c.value), c.text);
        TDateTime back = 0;
        ASSERT_TRUE(XmlToDateTime(c.text, back));
        EXPECT_NEAR(back, c.value, 1e-9);
    }
    TDateTime v = 0;
    ASSERT_TRUE(XmlToDateTime("2024-02-29T13:45Z", v));  // seconds default to 0
    EXPECT_NEAR(v, EncodeXmlDateTime(2024, 2, 29, 13, 45), 1e-9);
    // Month 13, a two-digit year and hour 25 are each rejected.
    EXPECT_FALSE(XmlToDateTime("2024-13-01", v));
    EXPECT_FALSE(XmlToDateTime("24-01-01", v));
    EXPECT_FALSE(XmlToDateTime("2024-01-01T25:00:00Z", v));
}

TEST(XmlNodes, WriteOnDefault)
{
    TXmlDoc doc;
    doc.Root()->SetName("r");
    // With WriteOnDefault off, writing a value equal to its default adds no node.
    doc.SetWriteOnDefault(false);
    doc.Root()->WriteInteger("Count", 5, 5);
    doc.Root()->WriteString("S", "", "");
    EXPECT_EQ(doc.Root()->NodeCount(), 0);
    doc.SetWriteOnDefault(true);
    doc.Root()->WriteInteger("Count", 5, 5);
    EXPECT_EQ(doc.Root()->WriteToString(), "<r><Count>5</Count></r>");
}

TEST(XmlNodes, TypedValuesRoundTrip)
{
    const TDateTime when = EncodeXmlDateTime(2023, 7, 14, 8, 30, 15, 125);
    const TXmlBrush brush{0x123456, 2};
    const TXmlPen pen{0x0000FF, 9, 3, 4};
    const TXmlFont font{"Courier New & Co", 0x00FF00, 11, true, false, true, true};
    std::string blob;
    for (int i = 0; i < 300; ++i)
        blob += static_cast<char>(i * 37);

    testsupport::TempDir dir;
    // An 8-bit document and a UTF-8 one; Base64 with line breaks and hex.
    struct Case {
        std::string source;
        uint8_t layout;
        uint8_t binary;
        std::wstring wide;
    };
    // The layout and binary settings vary per case. The wide strings include characters outside
    // the 8-bit code page, and a surrogate pair.
    const Case cases[] = {
        {"<r/>", 1, 1, L"caf\u00E9 \u20AC"},
        {"\xEF\xBB\xBF<r/>", 0, 1, L"\u4E2D\u6587 \xD83D\xDE00"},
        {"\xEF\xBB\xBF<r/>", 2, 0, L"\u00FC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.source));
        TXmlDoc doc;
        LoadBytes(doc, c.source);
        doc.SetXmlFormat(c.layout);
        doc.SetBinaryEncoding(c.binary);
        TXmlNode& r = *doc.Root();
        r.WriteBool("B", true);
        r.WriteInteger("I", INT32_MIN);
        r.WriteInt64("L", INT64_MIN + 1);
        r.WriteInt64("L2", 0x123456789ABCDEF0LL);
        r.WriteFloat("F", 0.1);
        r.WriteFloat("F2", -1.25e-300);
        r.WriteDateTime("D", when);
        r.WriteDateTime("D2", EncodeXmlDateTime(2000, 1, 1));
        r.WriteColor("C", -16777201);
        r.WriteHex("H", 0xAB, 4);
        r.WriteString("S", "a<b> & \"c\" 'd'");
        r.WriteWidestring("W", c.wide);
        r.WriteBrush("Brush", brush);
        r.WritePen("Pen", pen);
        r.WriteFont("Font", font);
        r.WriteAttributeString("at", "x\"y'z&");
        r.WriteAttributeInteger("n", -12);
        TXmlNode* bin = r.NodeNew("Bin");
        bin->BufferWrite(blob.data(), static_cast<int>(blob.size()));
        for (int len : {0, 1, 2, 3})
            r.NodeNew("Bin" + std::to_string(len))->BufferWrite("xyz", len);

        const std::string file = dir / "typed.xml";
        doc.SaveToFile(file);
        std::string lint;
        // xmllint on the host checks that the saved file is well formed.
        EXPECT_EQ(testsupport::RunHost("/usr/bin/xmllint", {"--noout", testsupport::UnixPathOf(file)}, "", &lint), 0)
            << lint;

        TXmlDoc back;
        // The reading document gets the same binary encoding as the writer before it loads.
        back.SetBinaryEncoding(c.binary);
        back.LoadFromFile(file);
        const TXmlNode& b = *back.Root();
        EXPECT_EQ(b.ReadBool("b", false), true);
        EXPECT_EQ(b.ReadInteger("I", 0), INT32_MIN);
        EXPECT_EQ(b.ReadInt64("L", 0), INT64_MIN + 1);
        EXPECT_EQ(b.ReadInt64("L2", 0), 0x123456789ABCDEF0LL);
        EXPECT_EQ(b.ReadFloat("F", 0), 0.1);
        EXPECT_EQ(b.ReadFloat("F2", 0), -1.25e-300);
        EXPECT_NEAR(b.ReadDateTime("D", 0), when, 1e-9);
        EXPECT_EQ(b.ReadDateTime("D2", 0), EncodeXmlDateTime(2000, 1, 1));
        EXPECT_EQ(b.ReadColor("C", 0), -16777201);
        EXPECT_EQ(b.ReadInteger("H", 0), 0xAB);
        // WriteHex with 4 digits stores "$00AB", which ReadInteger reads back as 171.
        EXPECT_EQ(b.NodeByName("H")->ValueText(), "$00AB");
        EXPECT_EQ(b.ReadString("S"), "a<b> & \"c\" 'd'");
        EXPECT_EQ(b.ReadWidestring("W"), c.wide);
        TXmlBrush brush2;
        TXmlPen pen2;
        TXmlFont font2;
        b.ReadBrush("Brush", brush2);
        b.ReadPen("Pen", pen2);
        b.ReadFont("Font", font2);
        EXPECT_EQ(brush2, brush);
        EXPECT_EQ(pen2, pen);
        EXPECT_EQ(font2, font);
        EXPECT_EQ(b.ReadAttributeString("AT"), "x\"y'z&");
        EXPECT_EQ(b.ReadAttributeInteger("n", 0), -12);
        const TXmlNode& bin2 = *b.NodeByName("Bin");
        ASSERT_EQ(bin2.BufferLength(), 300);
        std::string got(300, '\0');
        bin2.BufferRead(got.data(), 300);
        EXPECT_EQ(got, blob);
        for (int len : {0, 1, 2, 3}) {
            const TXmlNode& small = *b.NodeByName("Bin" + std::to_string(len));
            ASSERT_EQ(small.BufferLength(), len);
            char buf[3] = {};
            small.BufferRead(buf, len);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), std::string("xyz", static_cast<size_t>(len)));
        }
        // Asking for one byte more than the 300 stored raises EFilerError.
        EXPECT_EQ(Raised([&] { bin2.BufferRead(got.data(), 301); }), "EFilerError: Missing data in binary stream");
    }
}

TEST(XmlNodes, DefaultsAndBadData)
{
    TXmlDoc doc;
    LoadBytes(doc, "<r><C>red</C><Brush/><B64>QUJD=</B64><Hex>ABC</Hex><h>4a4B</h></r>");
    const TXmlNode& r = *doc.Root();
    EXPECT_EQ(r.ReadInteger("missing", 3), 3);
    EXPECT_EQ(r.ReadString("missing", "d"), "d");
    EXPECT_EQ(r.ReadAttributeInteger("missing", 4), 4);
    EXPECT_EQ(r.ReadAttributeString("missing", "e"), "e");
    // A value that does not convert raises an exception rather than giving the default.
    EXPECT_EQ(Raised([&] { r.ReadColor("C", 0); }), "EConvertError: 'red' is not a valid integer value");
    TXmlBrush brush{1, 2};
    r.ReadBrush("nobrush", brush);
    // A missing brush or pen resets every field to the default values and does not leave the
    // caller's values in place.
    EXPECT_EQ(brush, TXmlBrush{});
    TXmlPen pen{1, 2, 3, 4};
    r.ReadPen("nopen", pen);
    EXPECT_EQ(pen, TXmlPen{});
    r.ReadBrush("Brush", brush);  // present but empty: the property defaults
    EXPECT_EQ(brush, TXmlBrush{});
    // The Base64 text has a bad length, so even measuring the buffer raises.
    EXPECT_EQ(Raised([&] { r.NodeByName("B64")->BufferLength(); }),
              "EFilerError: Error while calculating streamlength");
    // The encoding setting is read when a node's buffer is used, so switching it after loading
    // changes how Hex and h are decoded.
    doc.SetBinaryEncoding(0);
    // Three hex digits cannot form whole bytes.
    EXPECT_EQ(Raised([&] { r.NodeByName("Hex")->BufferLength(); }),
              "EFilerError: Error while calculating streamlength");
    char two[2];
    // Hex digits are accepted in both letter cases.
    r.NodeByName("h")->BufferRead(two, 2);
    EXPECT_EQ(std::string(two, 2), "JK");
}
