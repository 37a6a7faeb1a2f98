// Loading documents: encodings, tree shape, errors, entities.
#include <gtest/gtest.h>

#include <string_view>

#include "XmlDump.h"
#include "XmlTestUtil.h"

using namespace xml;
using xmltest::LoadBytes;
using xmltest::Raised;

namespace {

std::string Sample(const std::string& encoding)
{
    return "<?xml version=\"1.0\" encoding=\"" + encoding +
           "\"?>\n"
           "<!-- caf\xC3\xA9 -->\n"
           "<FileAssociations>\n"
           "  <RegApp Name=\"Velmo \xC3\xA9\" RegPath='Software\\Test'/>\n"
           "  <Association Ext=\".vel\" Desc=\"Dokument &amp; \xE2\x82\xAC\"/>\n"
           "  <Text>na\xC3\xAFve &lt;x&gt; &#233;</Text>\n"
           "  <Mixed>a<b/>tail</Mixed>\n"
           "</FileAssociations>\n";
}

const char* const kSampleDump =
    "0\t3\tComment\t caf\xC3\xA9 \n"
    "0\t0\tFileAssociations\t\n"
    "1\t2\tRegApp\tName=Velmo \xC3\xA9\tRegPath=Software\\\\Test\t\n"
    "1\t2\tAssociation\tExt=.vel\tDesc=Dokument & \xE2\x82\xAC\t\n"
    "1\t0\tText\tna\xC3\xAFve <x> \xC3\xA9\n"
    "1\t0\tMixed\ta\n"
    "2\t2\tb\t\n"
    "2\t14\t\ttail\n";

std::string DumpOf(const std::string& bytes, bool utf8Codec = false)
{
    TXmlDoc doc;
    if (utf8Codec)
        LoadBytes(doc, "\xEF\xBB\xBF<x/>");  // turns the UTF-8 flag on
    LoadBytes(doc, bytes);
    return XmlDumpTree(doc);
}

}  // namespace

TEST(XmlRead, SameTreeFromEveryEncoding)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf-8 with mark", "\xEF\xBB\xBF" + Sample("UTF-8")},
        {"utf-8 without mark", Sample("UTF-8")},
        {"utf-16 le", xmltest::Utf16(Sample("UTF-16"), false, true)},
        {"utf-16 be", xmltest::Utf16(Sample("UTF-16"), true, true)},
        {"cp1252", xmltest::Cp1252(Sample("windows-1252"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DumpOf(c.bytes), kSampleDump);
        EXPECT_EQ(DumpOf(c.bytes, true), kSampleDump);  // through the UTF-8 codec
    }
}

TEST(XmlRead, Utf8FlagAndDeclaration)
{
    struct Case {
        std::string bytes;
        bool utf8;
        uint8_t external;
        std::string encoding;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF<a/>", true, seUTF8, "windows-1252"},
        {"<?xml version=\"1.1\" encoding=\"UTF-8\"?><a/>", true, seUTF8, "UTF-8"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", false, seAnsi, "utf-8"},
        // The mark decides: read as 16-bit into UTF-8 text, whatever the name.
        {xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", false, true), true, seUTF16LE, "UTF-8"},
        {xmltest::Utf16("<?xml version=\"1.0\"?><a/>", true, false), true, seUTF16BE, "windows-1252"},
        {"<a/>", false, seAnsi, "windows-1252"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        TXmlDoc doc;
        LoadBytes(doc, c.bytes);
        EXPECT_EQ(doc.Utf8Encoded(), c.utf8);
        EXPECT_EQ(doc.ExternalEncoding(), c.external);
        EXPECT_EQ(doc.EncodingString(), c.encoding);
    }
    TXmlDoc doc;
    LoadBytes(doc, "<?xml version=\"1.1\"?><a/>");
    EXPECT_EQ(doc.VersionString(), "1.1");
}

TEST(XmlRead, TreeShapes)
{
    struct Case {
        const char* xml;
        const char* dump;
    };
    const Case cases[] = {
        {"<a>text<b/>tail</a>", "0\t0\ta\ttext\n1\t2\tb\t\n1\t14\t\ttail\n"},
        {"<a>  keep me  </a>", "0\t0\ta\t  keep me  \n"},
        {"<a>\n  <b/>\n  <c>x</c>\n</a>", "0\t0\ta\t\n1\t2\tb\t\n1\t0\tc\tx\n"},
        {"<A x = 'y' z=\"it's\" w='say \"hi\"' q>v</a>", "0\t0\tA\tx=y\tz=it's\tw=say \"hi\"\tq=\tv\n"},
        {"<a x = \"1\" \"2\" y= '3' z ='4'/>", "0\t2\ta\tx=1\t\"2\"=\ty=3\tz=4\t\n"},
        // Close markers end where the markup ends.
        {"<r t=\"1>2\" u='a\"b'><![CDATA[a[0]]]><?pi ?"
         "?><!-- x ---></r>",
         "0\t0\tr\tt=1>2\tu=a\"b\t\n1\t4\tCData\ta[0]\n1\t13\tSpecial\tpi ?\n1\t3\tComment\t x -\n"},
        {"<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n<?pi data?><r/>",
         "0\t6\txml-stylesheet\ttype=\"text/xsl\" href=\"s.xsl\"\n"
         "0\t7\tr\tSYSTEM \"r.dtd\" \n0\t13\tSpecial\tpi data\n0\t2\tr\t\n"},
        {"<!DOCTYPE r [\n <!ELEMENT r (#PCDATA)>\n <!ENTITY e \"a > b\">\n %pe;\n]>\n<r>&e;</r>",
         "0\t7\tr\t\n1\t8\tr\t(#PCDATA)\\r\\n\n1\t10\te\t\"a > b\"\\r\\n\n1\t14\t\t%pe;\n0\t0\tr\t&e;\n"},
        // An "=" inside a literal joins nothing to it.
        {"<!DOCTYPE r PUBLIC \"a=b\" 'c'><r x=\"1\" y = 'p=q'/>",
         "0\t7\tr\tPUBLIC \"a=b\" 'c' \n0\t2\tr\tx=1\ty=p=q\t\n"},
        {"junk<a/>junk", "0\t2\ta\t\n"},
        {"<?xml version=\"1.0\"?><!-- one --><a/><!-- two -->",
         "0\t3\tComment\t one \n0\t3\tComment\t two \n0\t2\ta\t\n"},
        {"<a><b></B></a>", "0\t0\ta\t\n1\t0\tb\t\n"},
        {"<a>x\r\n<b/>y \r\n</a>", "0\t0\ta\tx\n1\t2\tb\t\n1\t14\t\ty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(DumpOf(c.xml), c.dump);
    }
    // A NUL after "<" in a string read without a codec is a character like any other.
    TXmlDoc raw;
    raw.ReadFromString(std::string("<a><\0b/></a>", 12));
    EXPECT_EQ(raw.Root()->NodeCount(), 1);
    EXPECT_EQ(raw.Root()->Nodes(0)->Name(), std::string("\0b", 2));
    // Text outside the root through the UTF-8 codec, several bytes a character.
    EXPECT_EQ(DumpOf("\xC3\xA9\xE2\x82\xAC<a>\xF0\x9F\x98\x80</a>\xC3\xA9", true),
              "0\t0\ta\t\xC3\xB0\xC5\xB8\xCB\x9C\xE2\x82\xAC\n");
    EXPECT_EQ(DumpOf("\xEF\xBB\xBF\xC3\xA9<a>\xF0\x9F\x98\x80</a>\xC3\xA9", true), "0\t0\ta\t\xF0\x9F\x98\x80\n");
}

TEST(XmlRead, ErrorsLeaveTheDocumentEmpty)
{
    struct Case {
        std::string xml;
        std::string raised;
    };
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    const Case cases[] = {
        {"", "EStreamError: Document is empty"},
        {std::string("\xFF\xFE\x00\x00<\x00\x00\x00", 8), "EStreamError: Unsupported string encoding"},
        {std::string("\x00\x00\xFE\xFF\x00\x00\x00<", 8), "EStreamError: Unsupported string encoding"},
        {"\x4C\x6F\xA7\x94\x40", "EStreamError: Unsupported string encoding"},
        {"<>", "EFilerError: Missing element name"},
        {"<a>text", "Exception: Missing close tag in element a"},
        {"<a><b>x</b>", "Exception: Missing close tag in element a"},
        {"<a>x< ", "Exception: Missing data after \"<\" in element a"},
        {"<a>x</a", "Exception: Missing \">\" in close tag of element a"},
        {"<a>x</b>", "Exception: Incorrect close tag in element a"},
        {"<!DOCTYPE \"x y\"><a/>", "Exception: Illegal character in node name \"\"x y\"\""},
        {"<a/><b/>", "EFilerError: More than one root element found in xml"},
        {"<?xml version=\"1.0\"?>", "EFilerError: No root element found in xml"},
        {"<?xml-stylesheet href=\"a\"?><?xml-stylesheet href=\"b\"?><a/>",
         "EFilerError: Multiple stylesheets in root not supported"},
        {"<![CDATA[x]]><a/>", "EFilerError: No CDATA allowed in root"},
        {deep, "EFilerError: Elements nested too deeply in element a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 60));
        TXmlDoc doc;
        LoadBytes(doc, "\xEF\xBB\xBF<?xml-stylesheet href=\"old\"?><!--old--><!DOCTYPE old><old a=\"1\">x</old>");
        doc.SetXmlFormat(0);
        EXPECT_EQ(Raised([&] { LoadBytes(doc, c.xml); }), c.raised);
        EXPECT_FALSE(doc.Utf8Encoded());
        EXPECT_EQ(doc.EncodingString(), "windows-1252");
        EXPECT_EQ(doc.XmlFormat(), 0);
        ASSERT_NE(doc.Root(), nullptr);
        EXPECT_TRUE(doc.IsEmpty());
        EXPECT_TRUE(doc.ParserList().empty());
        EXPECT_EQ(XmlDumpTree(doc), "0\t0\t\t\n");
    }
}

namespace {

// A document without end: "<r>" and then one element after another, as many
// as are read; its size claims 4 GiB.
class EndlessDocument : public rtl::TStream {
public:
    int32_t Read(void* buffer, int32_t count) override
    {
        auto* out = static_cast<char*>(buffer);
        for (int32_t i = 0; i < count; ++i, ++position_) {
            const int64_t offset = position_ < 3 ? position_ : (position_ - 3) % kElement.size();
            out[i] = position_ < 3 ? "<r>"[offset] : kElement[static_cast<size_t>(offset)];
        }
        return count;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override
    {
        position_ = origin == rtl::TSeekOrigin::soBeginning ? offset
                    : origin == rtl::TSeekOrigin::soCurrent ? position_ + offset
                                                            : kSize + offset;
        return position_;
    }
    int64_t GetSize() override { return kSize; }

private:
    static constexpr int64_t kSize = int64_t{1} << 32;
    static constexpr std::string_view kElement = "<i a=\"1\">x</i>";
    int64_t position_ = 0;
};

}  // namespace

// A document that memory cannot hold says so in a sentence, and leaves the
// document empty and the memory free for the next load.
TEST(XmlRead, ADocumentLargerThanMemorySaysSo)
{
    TXmlDoc doc;
    EndlessDocument endless;
    EXPECT_EQ(Raised([&] { doc.LoadFromStream(endless); }),
              "EOutOfMemory: The document is too large to load: there is not enough memory for it");
    EXPECT_TRUE(doc.IsEmpty());
    LoadBytes(doc, "<a>after</a>");
    EXPECT_EQ(XmlDumpTree(doc), "0\t0\ta\tafter\n");
}

TEST(XmlRead, MissingFileRaisesTheOpenError)
{
    TXmlDoc doc;
    EXPECT_EQ(Raised([&] { doc.LoadFromFile("Z:\\no\\such\\FileAssociations.xml"); }).rfind("EFOpenError: ", 0), 0u);
}

TEST(XmlRead, EntitiesAndCharacterReferences)
{
    struct Case {
        const char* text;
        std::string utf8;
        std::string ansi;
    };
    const Case cases[] = {
        {"&amp;&lt;&gt;&apos;&quot;", "&<>'\"", "&<>'\""},
        {"&#65;&#x42;&#X43;", "ABC", "ABC"},
        {"&#233;", "\xC3\xA9", "\xE9"},
        {"&#x20AC;", "\xE2\x82\xAC", "\x80"},
        {"&#300;", "\xC4\xAC", "&#300;"},
        {"&#x1F600;", "\xF0\x9F\x98\x80", "&#x1F600;"},
        {"&#000000065;&#x00000042;&#0000000000000000000000067;", "ABC", "ABC"},
        {"&#99999999999999999999;&#x0000000000110000;&#4294967361;",
         "&#99999999999999999999;&#x0000000000110000;&#4294967361;",
         "&#99999999999999999999;&#x0000000000110000;&#4294967361;"},
        {"&#xD800;&#x110000;&#xZZ;&#;&#0;", "&#xD800;&#x110000;&#xZZ;&#;&#0;", "&#xD800;&#x110000;&#xZZ;&#;&#0;"},
        {"&nbsp;&e;", "&nbsp;&e;", "&nbsp;&e;"},
        {"&bad ref;&amp;", "&bad ref;&", "&bad ref;&"},
        {"a & b", "a & b", "a & b"},
        {"x &amp y", "x &amp y", "x &amp y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xsUnEscape(c.text, true), c.utf8);
        EXPECT_EQ(xsUnEscape(c.text, false), c.ansi);
        // The document's flag picks the form, for values and attributes.
        const std::string body = std::string("<a v=\"") + c.text + "\">" + c.text + "</a>";
        TXmlDoc u, a;
        LoadBytes(u, "\xEF\xBB\xBF" + body);
        LoadBytes(a, body);
        EXPECT_EQ(u.Root()->GetAttributeByName("V"), c.utf8);
        EXPECT_EQ(u.Root()->UnescapeValue(), c.utf8);
        EXPECT_EQ(a.Root()->GetAttributeByName("v"), c.ansi);
        EXPECT_EQ(a.Root()->UnescapeValue(), c.ansi);
    }
}

TEST(XmlRead, EventsAndReadInterface)
{
    TXmlDoc doc;
    std::string seen;
    int64_t lastProgress = -1;
    doc.OnTagRead = [&](TXmlDoc& d, TXmlNode& n) {
        seen += "tag:" + n.Name() + (d.Root() ? "(root " + d.Root()->Name() + ")" : "") + " ";
    };
    doc.OnNodeRead = [&](TXmlDoc&, TXmlNode& n) { seen += "node:" + n.Name() + " "; };
    doc.OnProgress = [&](TXmlDoc&, int64_t p) { lastProgress = p; };
    LoadBytes(doc, "<a><b/></a>");
    EXPECT_EQ(seen, "tag:a(root a) tag:b(root a) node:b node:a ");
    EXPECT_EQ(lastProgress, 11);

    TXmlNode* root = doc.Root();
    EXPECT_EQ(root->NodeCount(), 1);
    EXPECT_EQ(root->Nodes(0)->Name(), "b");
    EXPECT_EQ(root->Nodes(-1), nullptr);
    EXPECT_EQ(root->Nodes(1), nullptr);
    EXPECT_EQ(root->NodeByName("B"), root->Nodes(0));
    EXPECT_EQ(root->Nodes(0)->Parent(), root);
    EXPECT_FALSE(root->HasAttribute("x"));
    EXPECT_EQ(root->GetAttributeByName("x"), "");
}

TEST(XmlRead, SameTreeWhereverABlockEnds)
{
    // The reader takes markup and text straight from its 64 KiB blocks when
    // they lie there whole, and reads on character by character where a block
    // ends. Every byte of the document, in turn, is the first of a block.
    const std::string body =
        "<?xml version=\"1.0\"?><!-- a -- b --><r t=\"1>2\" u='a\"b'>caf\xC3\xA9 &amp; <![CDATA[x]]y]]>"
        "<?pi ?x?>< c k = 'v'  >\r\nline\r\n</ c ><d/>\n<e></E >tail\r\n</r  >";
    const std::string expected = DumpOf(body);
    const std::string expectedUtf8 = DumpOf(body, true);
    for (size_t first = 0; first <= body.size(); ++first) {
        SCOPED_TRACE(first);
        const std::string bytes = std::string(xml::cBufferedBlockSize - first, ' ') + body;
        EXPECT_EQ(DumpOf(bytes), expected);
        EXPECT_EQ(DumpOf(bytes, true), expectedUtf8);
    }
}
