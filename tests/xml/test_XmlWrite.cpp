// Saving documents: layouts, encodings and marks, and what other tools read.
#include <gtest/gtest.h>

#include "XmlDump.h"
#include "XmlTestUtil.h"
#include "common/TestSupport.h"

using namespace xml;
using xmltest::LoadBytes;
using xmltest::Raised;
using xmltest::SaveBytes;

namespace {

const char* const kSmall = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<!-- c -->\n<r a=\"1\"><b>x</b><c/></r>";

std::string Rich(const std::string& encoding)
{
    return "<?xml version=\"1.0\" encoding=\"" + encoding +
           "\"?>\n"
           "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n"
           "<!-- prolog comment & more -->\n"
           "<!DOCTYPE Root [\n  <!ELEMENT Root ANY>\n  <!ENTITY e \"v\">\n]>\n"
           "<Root a=\"1 &amp; 2\" b='say \"hi\"' c=\"&lt;&#233;&gt;\">\n"
           "  <Item name=\"na\xC3\xAFve \xE2\x82\xAC\">text &amp; more</Item>\n"
           "  <Empty/>\n"
           "  <Mixed>one<b>bold</b>two<!-- note -->three<?pi x?>four</Mixed>\n"
           "  <Data><![CDATA[a<b & c]]></Data>\n"
           "  <Deep><L1><L2 k=\"v\"/></L1></Deep>\n"
           "</Root>\n";
}

std::string Escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Our tree in the form et_dump.py prints: character data and CDATA joined
// into the element's text or the preceding child's tail, as ElementTree does.
void EtForm(const TXmlDoc& doc, const TXmlNode& node, int depth, const std::string& tail, std::string& out)
{
    auto utf8 = [&](const std::string& s) { return doc.Utf8Encoded() ? s : AnsiToUtf8(s); };
    auto blankless = [](const std::string& s) {
        return s.find_first_not_of(" \t\r\n") == std::string::npos ? std::string() : s;
    };
    std::string text = node.UnescapeValue();
    std::vector<std::pair<const TXmlNode*, std::string>> elements;
    for (int i = 0; i < node.NodeCount(); ++i) {
        const TXmlNode& child = *node.Nodes(i);
        std::string piece;
        if (child.ElementType() == xeCharData)
            piece = child.UnescapeValue();
        else if (child.ElementType() == xeCData)
            piece = child.ValueText();
        if (child.ElementType() == xeNormal || child.ElementType() == xeQuickTag)
            elements.push_back({&child, ""});
        else if (elements.empty())
            text += piece;
        else
            elements.back().second += piece;
    }
    std::string attrs;
    for (const std::string& line : node.Attributes()) {
        const std::string name = line.substr(0, line.find('='));
        attrs += "\t" + utf8(name) + "=" + Escaped(utf8(node.GetAttributeByName(name)));
    }
    out += std::to_string(depth) + "\t" + utf8(node.Name()) + attrs + "\t" + Escaped(blankless(utf8(text))) + "\t" +
           Escaped(blankless(utf8(tail))) + "\n";
    for (const auto& [child, childTail] : elements)
        EtForm(doc, *child, depth + 1, childTail, out);
}

std::string EtForm(const TXmlDoc& doc)
{
    std::string out;
    EtForm(doc, *doc.Root(), 0, "", out);
    return out;
}

// What the host's xmllint says of a file (its exit code, and its output in
// lint) and the file's elements as ElementTree reads them.
int Lint(const std::string& file, std::string& lint, std::string& tree)
{
    const std::string unixFile = testsupport::UnixPathOf(file);
    lint.clear();
    tree.clear();
    const std::string script = testsupport::UnixPathOf(testsupport::SourceDir() + "\\tests\\xml\\et_dump.py");
    EXPECT_EQ(testsupport::RunHost("/usr/bin/python3", {script, unixFile}, "", &tree), 0) << tree;
    return testsupport::RunHost("/usr/bin/xmllint", {"--noout", unixFile}, "", &lint);
}

}  // namespace

TEST(XmlWrite, Layouts)
{
    struct Case {
        uint8_t layout;
        std::string bytes;
    };
    const Case cases[] = {
        {1, kSmall},
        {0,
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<!-- c -->\r\n"
         "<r a=\"1\">\r\n  <b>x</b>\r\n  <c/>\r\n</r>"},
        {2, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<!-- c -->\n<r a=\"1\">\n<b>x</b>\n<c/>\n</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        TXmlDoc doc;
        LoadBytes(doc, kSmall);
        doc.SetXmlFormat(c.layout);
        EXPECT_EQ(SaveBytes(doc), c.bytes);
    }
}

TEST(XmlWrite, DeclarationQuotingAndEmptyElements)
{
    TXmlDoc doc;
    doc.SetVersionString("");
    doc.SetEncodingString("");
    doc.Root()->SetName("r");
    doc.Root()->WriteAttributeString("q", "say \"hi\" & <go>");
    doc.Root()->WriteAttributeString("p", "it's");
    doc.Root()->WriteAttributeInteger("Q", 5);  // replaces q
    doc.Root()->NodeNew("e")->WriteAttributeString("x", "");
    EXPECT_EQ(doc.WriteToString(), "<r Q=\"5\" p=\"it&apos;s\"><e x=\"\"/></r>");
    EXPECT_EQ(QuoteValue("a\"b"), "'a\"b'");
    EXPECT_EQ(QuoteValue("a'b"), "\"a'b\"");
    EXPECT_EQ(QuoteValue("a'\"b"), "'a''\"b'");
    EXPECT_EQ(xsEscape("&amp;<>'\""), "&amp;amp;&lt;&gt;&apos;&quot;");

    doc.SetStyleSheetString("href=\"s.css\"");
    doc.CommentString().push_back("a<b");
    doc.SetVersionString("1.0");
    EXPECT_EQ(doc.WriteToString(),
              "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"s.css\"?>\n<!--a<b-->\n"
              "<r Q=\"5\" p=\"it&apos;s\"><e x=\"\"/></r>");
}

TEST(XmlWrite, KeepsTheBytesOfEveryEncoding)
{
    // Documents already in the writer's form come back byte for byte.
    const std::string body = "<r a=\"\xC3\xA9\">\xE2\x82\xAC &amp; \xC3\xBC</r>";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf-8 with mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
        {"utf-8 without mark", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
        {"utf-16 le", xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body, false, true)},
        {"utf-16 be", xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body, true, true)},
        {"cp1252", xmltest::Cp1252("<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" + body)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TXmlDoc doc;
        LoadBytes(doc, c.bytes);
        EXPECT_EQ(SaveBytes(doc), c.bytes);
    }
}

TEST(XmlWrite, RefusedEncodings)
{
    for (uint8_t encoding : {seUCS4BE, seUCS4_2143, seUCS4_3412, seEBCDIC}) {
        TXmlDoc doc;
        LoadBytes(doc, "<a/>");
        doc.SetExternalEncoding(encoding);
        EXPECT_EQ(Raised([&] { SaveBytes(doc); }), "EStreamError: Unsupported string encoding");
    }
    // A failed save leaves no file behind.
    testsupport::TempDir dir;
    TXmlDoc doc;
    LoadBytes(doc, "<a/>");
    doc.SetExternalEncoding(seEBCDIC);
    EXPECT_EQ(Raised([&] { doc.SaveToFile(dir / "a.xml"); }), "EStreamError: Unsupported string encoding");
    EXPECT_FALSE(testsupport::FileExists(dir / "a.xml"));
}

TEST(XmlWrite, OtherToolsReadWhatIsSaved)
{
    // Without a declaration, or under one the bytes contradict, a document
    // is saved with a declaration that names the encoding written.
    const std::string body = "<r a=\"\xC3\xA9\">\xE2\x82\xAC &amp; \xC3\xBC</r>";
    auto declared = [](const char* name) { return "<?xml version=\"1.0\" encoding=\"" + std::string(name) + "\"?>\n"; };
    struct Case {
        const char* what;
        std::string bytes;
        std::string saved;  // the bytes saved, when given
    };
    const Case cases[] = {
        {"utf-8 with mark", "\xEF\xBB\xBF" + Rich("UTF-8"), ""},
        {"utf-8 without mark", Rich("UTF-8"), ""},
        {"utf-16 le", xmltest::Utf16(Rich("UTF-16"), false, true), ""},
        {"utf-16 be", xmltest::Utf16(Rich("UTF-16"), true, true), ""},
        {"cp1252", xmltest::Cp1252(Rich("windows-1252")), ""},
        {"utf-16 le, no declaration", xmltest::Utf16(body, false, true),
         xmltest::Utf16(declared("UTF-16") + body, false, true)},
        {"utf-16 be, declared 8-bit", xmltest::Utf16(declared("ISO-8859-1") + body, true, true),
         xmltest::Utf16(declared("UTF-16") + body, true, true)},
        {"utf-16 le, declared utf-16le", xmltest::Utf16(declared("UTF-16LE") + body, false, true),
         xmltest::Utf16(declared("UTF-16LE") + body, false, true)},
        {"utf-8 mark, no declaration", "\xEF\xBB\xBF" + body, "\xEF\xBB\xBF" + declared("UTF-8") + body},
        {"utf-8 mark, declared windows-1252", "\xEF\xBB\xBF" + declared("windows-1252") + body,
         "\xEF\xBB\xBF" + declared("UTF-8") + body},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TXmlDoc doc;
        LoadBytes(doc, c.bytes);
        const std::string file = dir / "saved.xml";
        doc.SaveToFile(file);
        if (!c.saved.empty()) {
            EXPECT_EQ(testsupport::ReadAll(file), c.saved);
        }

        std::string lint, et;
        EXPECT_EQ(Lint(file, lint, et), 0) << lint;
        EXPECT_EQ(lint, "");
        EXPECT_EQ(et, EtForm(doc));

        // Reading it back gives the same tree, and saving that the same bytes.
        TXmlDoc again;
        again.LoadFromFile(file);
        EXPECT_EQ(XmlDumpTree(again), XmlDumpTree(doc));
        EXPECT_EQ(SaveBytes(again), testsupport::ReadAll(file));
    }
}

TEST(XmlWrite, ToolDumpsAndResaves)
{
    testsupport::TempDir dir;
    const std::string tool = testsupport::BinaryDir() + "\\tools\\xmltool\\xmltool.exe";
    const std::string in = dir / "in.xml", out = dir / "out.xml", bad = dir / "bad.xml";
    testsupport::WriteAll(in, Rich("UTF-8"));
    testsupport::WriteAll(bad, "<a><b></a>");
    TXmlDoc doc;
    doc.LoadFromFile(in);

    std::string dump;
    EXPECT_EQ(testsupport::RunWindows("\"" + tool + "\" dump \"" + in + "\"", "", &dump), 0);
    EXPECT_EQ(dump, XmlDumpTree(doc));

    EXPECT_EQ(testsupport::RunWindows("\"" + tool + "\" resave \"" + in + "\" \"" + out + "\""), 0);
    EXPECT_EQ(testsupport::ReadAll(out), SaveBytes(doc));

    std::string error;
    EXPECT_EQ(testsupport::RunWindows("\"" + tool + "\" dump \"" + bad + "\"", "", &error), 1);
    EXPECT_EQ(error, "Exception: Incorrect close tag in element b\n");
}

TEST(XmlWrite, InstructionsWhoseTargetStartsWithXml)
{
    // Only "xml" itself is the declaration: other targets are kept and
    // written back as read, before the root and inside elements.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<?xml-model href=\"s.rnc\"?>\n"
        "<r><?xml-foo bar?><a/><?xml-stylesheet?><?xmlfoo?></r>";
    TXmlDoc doc;
    LoadBytes(doc, text);
    ASSERT_EQ(doc.Root()->NodeCount(), 4);
    EXPECT_EQ(doc.Root()->Nodes(0)->ValueText(), "xml-foo bar");
    testsupport::TempDir dir;
    const std::string file = dir / "pi.xml";
    doc.SaveToFile(file);
    EXPECT_EQ(testsupport::ReadAll(file), text);
    std::string lint, tree;
    EXPECT_EQ(Lint(file, lint, tree), 0) << lint;
}

TEST(XmlWrite, ResavedDocumentsDeclareWhatTheyUse)
{
    const std::string kUtf16Declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
    // 世界 😀 é, <?処理 データ?>, <名前 属="😀">
    const std::string kWideText =
        "<r a=\"\xE4\xB8\x96\">\xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xC3\xA9"
        "<?\xE5\x87\xA6\xE7\x90\x86 \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF?>"
        "<\xE5\x90\x8D\xE5\x89\x8D \xE5\xB1\x9E=\"\xF0\x9F\x98\x80\">\xF0\x9F\x98\x80</\xE5\x90\x8D\xE5\x89\x8D></r>";
    const std::string kComments = "<!-- a &#45;&#45; b -->\n<!-- x < y & z -->\n<r><!-- &amp; &#45; --></r>";
    // Each document is resaved by the tool: xmllint accepts the result and
    // reads the same canonical form (entities replaced) from it as from the
    // original, and our reader finds the same tree in both.
    const std::string cafe = "<a>caf\xC3\xA9 \xC3\x82\xC2\xB7</a>";
    struct Case {
        const char* what;
        std::string bytes;
        std::string saved;
        std::string canonical;
    };
    const Case cases[] = {
        {"parameter entity in the internal subset",
         "<!DOCTYPE r [\n<!ENTITY % pe \"<!ENTITY e 'text'>\">\n  %pe;\n<!ENTITY f "
         "\"two\r\nlines\">\n]>\n<r>&e;&f;</r>",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY % pe \"<!ENTITY e 'text'>\">%pe;<!ENTITY f "
         "\"two\r\nlines\">]>\n<r>&e;&f;</r>",
         "<r>texttwo\nlines</r>"},
        {"literals holding =",
         "<!DOCTYPE r PUBLIC \"a=b\" 's=.dtd' [\n<!NOTATION n PUBLIC \"x=y\" \"n.bin\">\n]>\n<r/>",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE r PUBLIC \"a=b\" 's=.dtd' [<!NOTATION n PUBLIC \"x=y\" \"n.bin\">]>\n<r/>",
         "<r></r>"},
        {"utf-8 without a declaration", "<r a=\"\xC3\x81\">\xC4\x90\xC5\x8D \xC3\xA9 \xE2\x82\xAC</r>",
         "<?xml version=\"1.0\"?>\n<r a=\"\xC3\x81\">\xC4\x90\xC5\x8D \xC3\xA9 \xE2\x82\xAC</r>",
         "<r a=\"\xC3\x81\">\xC4\x90\xC5\x8D \xC3\xA9 \xE2\x82\xAC</r>"},
        {"utf-16 le declared utf-8", xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + cafe, false, true),
         xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + cafe, false, true), cafe},
        {"utf-16 be declared utf-8", xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + cafe, true, true),
         xmltest::Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + cafe, true, true), cafe},
        // Characters beyond Latin-1 and beyond the 16-bit range (surrogate
        // pairs) in text, names, attributes and an instruction's target.
        {"utf-16 le beyond latin-1", xmltest::Utf16(kUtf16Declaration + kWideText, false, true),
         xmltest::Utf16(kUtf16Declaration + kWideText, false, true), kWideText},
        {"utf-16 be beyond latin-1", xmltest::Utf16(kUtf16Declaration + kWideText, true, true),
         xmltest::Utf16(kUtf16Declaration + kWideText, true, true), kWideText},
        // A comment's text holds no references: it stays as written.
        {"comments with references and markup characters", kComments, "<?xml version=\"1.0\"?>\n" + kComments,
         kComments},
    };
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "s=.dtd", "<!ELEMENT r EMPTY>\n");
    const std::string tool = testsupport::BinaryDir() + "\\tools\\xmltool\\xmltool.exe";
    auto canonical = [](const std::string& file) {
        std::string out;
        EXPECT_EQ(
            testsupport::RunHost("/usr/bin/xmllint", {"--c14n", "--noent", testsupport::UnixPathOf(file)}, "", &out), 0)
            << out;
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir / "in.xml", out = dir / "out.xml";
        testsupport::WriteAll(in, c.bytes);
        ASSERT_EQ(testsupport::RunWindows("\"" + tool + "\" resave \"" + in + "\" \"" + out + "\""), 0);
        EXPECT_EQ(testsupport::ReadAll(out), c.saved);

        std::string lint;
        EXPECT_EQ(testsupport::RunHost("/usr/bin/xmllint", {"--noout", testsupport::UnixPathOf(out)}, "", &lint), 0);
        EXPECT_EQ(lint, "");
        EXPECT_EQ(canonical(in), c.canonical);
        EXPECT_EQ(canonical(out), c.canonical);

        TXmlDoc original, saved;
        original.LoadFromFile(in);
        saved.LoadFromFile(out);
        EXPECT_EQ(XmlDumpTree(saved), XmlDumpTree(original));
    }
    // A name the caller sets is declared.
    TXmlDoc doc;
    LoadBytes(doc, "<a/>");
    EXPECT_EQ(doc.EncodingString(), "windows-1252");
    EXPECT_EQ(doc.WriteToString(), "<?xml version=\"1.0\"?>\n<a/>");
    doc.SetEncodingString("windows-1252");
    EXPECT_EQ(SaveBytes(doc), "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<a/>");
}

TEST(XmlWrite, CharactersTheEightBitEncodingLacks)
{
    // UTF-8 text saved as windows-1252: in text and attribute values a
    // character reference stands for a character the code page lacks (other
    // tools read the same document); elsewhere no reference may stand, and
    // the save fails without leaving a file.
    const std::string text =
        "<r a=\"\xE4\xB8\x96\xC3\xA9\">\xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 "
        "\xC3\xA9<b>\xE2\x82\xAC &amp; \xE4\xB8\x96</b></r>";
    auto asCp1252 = [](TXmlDoc& doc) {
        doc.SetExternalEncoding(seAnsi);
        doc.SetEncodingString("windows-1252");
    };
    testsupport::TempDir dir;
    TXmlDoc doc;
    LoadBytes(doc, "\xEF\xBB\xBF" + text);
    asCp1252(doc);
    const std::string file = dir / "narrow.xml";
    doc.SaveToFile(file);
    EXPECT_EQ(testsupport::ReadAll(file),
              "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
              "<r a=\"&#x4E16;\xE9\">&#x4E16;&#x754C; &#x1F600; \xE9<b>\x80 &amp; "
              "&#x4E16;</b></r>");
    std::string canonical;
    EXPECT_EQ(testsupport::RunHost("/usr/bin/xmllint", {"--c14n", testsupport::UnixPathOf(file)}, "", &canonical), 0);
    EXPECT_EQ(canonical, text);

    const std::string lacks = "has no form in encoding \"windows-1252\" and ";
    struct Case {
        const char* document;
        std::string error;
    };
    const Case cases[] = {
        {"<\xE4\xB8\x96/>", "Character U+4E16 " + lacks + "a name cannot hold a character reference"},
        {"<r \xE5\xB1\x9E=\"1\"/>", "Character U+5C5E " + lacks + "a name cannot hold a character reference"},
        {"<!--\xF0\x9F\x98\x80--><r/>", "Character U+1F600 " + lacks + "a comment cannot hold a character reference"},
        {"<r><!--\xE4\xB8\x96--></r>", "Character U+4E16 " + lacks + "a comment cannot hold a character reference"},
        {"<r><![CDATA[\xE4\xB8\x96]]></r>",
         "Character U+4E16 " + lacks + "a CDATA section cannot hold a character reference"},
        {"<r><?\xE5\x87\xA6 x?></r>",
         "Character U+51E6 " + lacks + "a processing instruction cannot hold a character reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        TXmlDoc refused;
        LoadBytes(refused, std::string("\xEF\xBB\xBF") + c.document);
        asCp1252(refused);
        EXPECT_EQ(Raised([&] { refused.SaveToFile(file); }), "EFilerError: " + c.error);
        EXPECT_FALSE(testsupport::FileExists(file));
    }
}

TEST(XmlWrite, ProgressGivesThePositionAfterEachNode)
{
    TXmlDoc doc;
    doc.SetVersionString("");
    doc.SetEncodingString("");
    doc.Root()->SetName("r");
    doc.Root()->WriteString("a", "x");
    doc.Root()->NodeNew("b");
    std::vector<int64_t> seen;
    doc.OnProgress = [&](TXmlDoc&, int64_t position) { seen.push_back(position); };
    // <r><a>x</a><b/></r>: after a, b and r, then the size.
    EXPECT_EQ(doc.WriteToString(), "<r><a>x</a><b/></r>");
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 11, 15, 19, 19}));
    // Saved as UTF-16: the mark and two bytes a character.
    seen.clear();
    doc.SetExternalEncoding(seUTF16LE);
    EXPECT_EQ(SaveBytes(doc), xmltest::Utf16("<r><a>x</a><b/></r>", false, true));
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 24, 32, 40, 40}));
}

TEST(XmlWrite, EncodingClashesAndLoneSurrogates)
{
    // A document whose byte-order mark (or first bytes) and declaration
    // disagree is read by its bytes and saved under the name of what it is
    // written in (8-bit text: the code page it was read in). UTF-16 with a
    // surrogate outside a pair, and a file of nothing but a mark, are refused
    // with what is wrong and where. xmllint's verdict on each original is
    // checked alongside.
    const std::string cafe = "<a>caf\xC3\xA9</a>";
    auto declared = [](const char* name) { return "<?xml version=\"1.0\" encoding=\"" + std::string(name) + "\"?>"; };
    auto resaved = [&](const char* name) { return declared(name) + "\n" + cafe; };
    auto le = [](const std::string& utf8, bool mark = true) { return xmltest::Utf16(utf8, false, mark); };
    auto be = [](const std::string& utf8, bool mark = true) { return xmltest::Utf16(utf8, true, mark); };
    auto units = [](const std::wstring& text, bool bigEndian = false) {
        return xmltest::Utf16Units(text, bigEndian, true);
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool lintReadsOriginal;
        std::string saved;   // the bytes saved, for a document that loads
        std::string raised;  // the load's error otherwise
    };
    const Case cases[] = {
        // Clashes: the bytes decide, the saved declaration follows them.
        {"utf-16le mark, declared UTF-16BE", le(declared("UTF-16BE") + cafe), false, le(resaved("UTF-16")), ""},
        {"utf-16be mark, declared UTF-16LE", be(declared("UTF-16LE") + cafe), false, be(resaved("UTF-16")), ""},
        {"utf-16le unmarked, declared UTF-16BE", le(declared("UTF-16BE") + cafe, false), false, le(resaved("UTF-16")),
         ""},
        {"utf-16be unmarked, declared UTF-16LE", be(declared("UTF-16LE") + cafe, false), false, be(resaved("UTF-16")),
         ""},
        {"utf-16le mark, declared windows-1252", le(declared("windows-1252") + cafe), false, le(resaved("UTF-16")), ""},
        {"utf-16le mark, declared UTF-8", le(declared("UTF-8") + cafe), true, le(resaved("UTF-16")), ""},
        {"utf-8 mark, declared UTF-16", "\xEF\xBB\xBF" + declared("UTF-16") + cafe, false,
         "\xEF\xBB\xBF" + resaved("UTF-8"), ""},
        {"utf-8 mark, declared UTF-16LE", "\xEF\xBB\xBF" + declared("UTF-16LE") + cafe, false,
         "\xEF\xBB\xBF" + resaved("UTF-8"), ""},
        {"utf-8 without mark, declared UTF-16", declared("UTF-16") + cafe, false, resaved("windows-1252"), ""},
        {"ascii, declared UTF-32", declared("UTF-32") + "<a/>", false, declared("windows-1252") + "\n<a/>", ""},
        {"cp1252, declared UTF-16", xmltest::Cp1252(declared("UTF-16") + cafe), false,
         xmltest::Cp1252(resaved("windows-1252")), ""},
        // Consistent: saved as read.
        {"utf-16le mark, declared UTF-16LE", le(resaved("UTF-16LE")), true, le(resaved("UTF-16LE")), ""},
        {"utf-16be mark, declared UTF-16BE", be(resaved("UTF-16BE")), true, be(resaved("UTF-16BE")), ""},
        // Lone surrogates: high alone, low alone, a reversed pair, in text,
        // an attribute value and a name; a pair counts as one column.
        {"high alone in text", units(L"<a>x\xD800y</a>"), false, "", "Lone surrogate U+D800 at line 1, column 5"},
        {"low alone in an attribute", units(L"<a\r\n b=\"\xDC00\"/>"), false, "",
         "Lone surrogate U+DC00 at line 2, column 5"},
        {"reversed pair in a name", units(L"<a>\n<b\xDC00\xD800/></a>"), false, "",
         "Lone surrogate U+DC00 at line 2, column 3"},
        {"high before an element, big-endian", units(L"<a>\xD83D\xDE00\xD801<b/></a>", true), false, "",
         "Lone surrogate U+D801 at line 1, column 5"},
        // xmllint takes a high surrogate at the very end for a character cut
        // short and ignores it.
        {"high at the end of the file", units(L"<a/>\n\xDBFF"), true, "", "Lone surrogate U+DBFF at line 2, column 1"},
        // Nothing to read.
        {"empty file", "", false, "", "Document is empty"},
        {"utf-16le mark only", "\xFF\xFE", false, "", "Document is empty"},
        {"utf-16be mark only", "\xFE\xFF", false, "", "Document is empty"},
        {"utf-8 mark only", "\xEF\xBB\xBF", false, "", "Document is empty"},
    };
    testsupport::TempDir dir;
    const std::string in = dir / "in.xml", out = dir / "out.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::WriteAll(in, c.bytes);
        std::string lint;
        EXPECT_EQ(testsupport::RunHost("/usr/bin/xmllint", {"--noout", testsupport::UnixPathOf(in)}, "", &lint) == 0,
                  c.lintReadsOriginal)
            << lint;
        TXmlDoc doc;
        if (!c.raised.empty()) {
            EXPECT_EQ(Raised([&] { doc.LoadFromFile(in); }), "EStreamError: " + c.raised);
            continue;
        }
        doc.LoadFromFile(in);
        doc.SaveToFile(out);
        EXPECT_EQ(testsupport::ReadAll(out), c.saved);
        std::string tree;
        EXPECT_EQ(Lint(out, lint, tree), 0) << lint;
        TXmlDoc again;
        again.LoadFromFile(out);
        EXPECT_EQ(XmlDumpTree(again), XmlDumpTree(doc));
    }
}
