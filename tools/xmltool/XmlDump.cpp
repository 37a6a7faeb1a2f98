#include "XmlDump.h"

#include "rtl/SysUtils.h"

namespace {

std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

class Dumper {
public:
    explicit Dumper(const xml::TXmlDoc& doc) : utf8_(doc.Utf8Encoded()) {}

    std::string Text(const std::string& s) const { return Escaped(utf8_ ? s : xml::AnsiToUtf8(s)); }

    void Line(int depth, int type, const std::string& name, const std::string& attrs, const std::string& value)
    {
        out +=
            std::to_string(depth) + "\t" + std::to_string(type) + "\t" + Text(name) + attrs + "\t" + Text(value) + "\n";
    }

    void Node(const xml::TXmlNode& node, int depth)
    {
        std::string attrs;
        for (const std::string& line : node.Attributes()) {
            const size_t eq = line.find('=');
            attrs += "\t" + Text(line.substr(0, eq)) + "=" + Text(AttributeValue(line, eq));
        }
        // Comments and CDATA sections hold no references: their text as written.
        const bool literal = node.ElementType() == xml::xeComment || node.ElementType() == xml::xeCData;
        Line(depth, node.ElementType(), node.Name(), attrs, literal ? node.ValueText() : node.UnescapeValue());
        for (int i = 0; i < node.NodeCount(); ++i)
            Node(*node.Nodes(i), depth + 1);
    }

    std::string out;

private:
    // The value of one attribute line, as GetAttributeByName gives it, read
    // from the line itself (a lookup by name per line would be quadratic).
    std::string AttributeValue(const std::string& line, size_t eq) const
    {
        if (eq == std::string::npos)
            return {};
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2) {
            size_t pos = 0;
            value = (value[0] == '"' || value[0] == '\'') ? rtl::AnsiExtractQuotedStr(value, pos, value[0]) : "";
        }
        return xml::xsUnEscape(value, utf8_);
    }

    bool utf8_;
};

}  // namespace

std::string XmlDumpTree(const xml::TXmlDoc& doc)
{
    Dumper d(doc);
    if (!doc.StyleSheetString().empty())
        d.Line(0, xml::xeStylesheet, "xml-stylesheet", "", doc.StyleSheetString());
    for (const std::string& comment : doc.CommentString())
        d.Line(0, xml::xeComment, "Comment", "", comment);
    for (const auto& other : doc.ParserList())
        d.Node(*other, 0);
    if (doc.Root())
        d.Node(*doc.Root(), 0);
    return d.out;
}
