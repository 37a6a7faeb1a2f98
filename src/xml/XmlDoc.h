// XML documents: a document (TXmlDoc) holding a tree of nodes (TXmlNode),
// read from and written to 8-bit streams through a codec stream that detects
// or writes the external encoding (byte-order marks, UTF-16 byte order) over
// a 64 KiB buffered stream.
//
// Lifecycle: a TXmlDoc is created empty (an unnamed root), filled by a load,
// and destroyed by its owner. Nodes belong to their parent (the root to the
// document); deleting a node frees its subtree. A load that fails leaves the
// document cleared, as if newly created.
//
// Text inside the tree is 8-bit: in the ANSI code page, or UTF-8 bytes when the
// document's UTF-8 flag is set. Values and attributes are kept as read, with
// their entity references still escaped; the accessors unescape them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/DateTime.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "xml/XmlStorage.h"
#include "xml/XmlStreams.h"

namespace xml {

// Errors of the document parser and writer.
using rtl::EStreamError;
RTL_EXCEPTION_CLASS(EFilerError, EStreamError);

// Element types of a node.
enum : uint8_t {
    xeNormal = 0,
    xeEndTag = 1,
    xeQuickTag = 2,
    xeComment = 3,
    xeCData = 4,
    xeDeclaration = 5,
    xeStylesheet = 6,
    xeDoctype = 7,
    xeElement = 8,
    xeAttList = 9,
    xeEntity = 10,
    xeNotation = 11,
    xeExclam = 12,
    xeQuestion = 13,
    xeCharData = 14,
    xeUnknown = 15
};

// ---- Escaping -------------------------------------------------------------

// Replaces & < > ' " by their entity references (the ampersand first).
std::string xsEscape(const std::string& text);
// Resolves the five entity references and character numbers: with utf8, as
// UTF-8 bytes; without, as one byte of the ANSI code page. Anything else
// stays as written.
std::string xsUnEscape(const std::string& text, bool utf8);
// The text in double quotes, or single quotes when it holds a double quote;
// the chosen quote is doubled inside.
std::string QuoteValue(const std::string& text);

// ---- Typed value structs --------------------------------------------------

using rtl::TDateTime;
using TColor = int32_t;

struct TXmlBrush {
    TColor Color = 0xFFFFFF;
    int32_t Style = 0;
    bool operator==(const TXmlBrush&) const = default;
};

struct TXmlPen {
    TColor Color = 0;
    int32_t Mode = 4;
    int32_t Style = 0;
    int32_t Width = 1;
    bool operator==(const TXmlPen&) const = default;
};

struct TXmlFont {
    std::string Name = "Arial";
    TColor Color = 0;
    int32_t Size = 8;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikeout = false;
    bool operator==(const TXmlFont&) const = default;
};

// Date-time text: "yyyy-mm-dd", or "yyyy-mm-ddThh:nn:ss.zzzZ" when the value
// has a time part (local time; the Z is written as is).
std::string DateTimeToXml(TDateTime value);
// False when the text cannot be converted.
bool XmlToDateTime(const std::string& text, TDateTime& value);

// ---- Nodes ----------------------------------------------------------------

class TXmlDoc;

class TXmlNode {
public:
    explicit TXmlNode(TXmlDoc* document);
    TXmlNode(TXmlDoc* document, const std::string& name);
    TXmlNode(TXmlDoc* document, const std::string& name, const std::string& value);
    TXmlNode(TXmlDoc* document, uint8_t elementType);
    virtual ~TXmlNode();
    TXmlNode(const TXmlNode&) = delete;
    TXmlNode& operator=(const TXmlNode&) = delete;

    // Nodes come from the tree's pool of small blocks.
    static void* operator new(std::size_t size) { return pool::Take(PoolSize(size)); }
    static void operator delete(void* node, std::size_t size) noexcept { pool::Give(node, PoolSize(size)); }

    // Fields.
    TXmlDoc* Document() const noexcept { return document_; }
    uint8_t ElementType() const noexcept { return elementType_; }
    void SetElementType(uint8_t type) noexcept { elementType_ = type; }
    std::string Name() const { return name_.Str(); }
    // Raises Exception "Illegal character in node name "%s"" for names with
    // whitespace.
    void SetName(const std::string& name);
    TXmlNode* Parent() const noexcept { return parent_; }
    std::string ValueText() const { return value_.Str(); }
    void SetValueText(const std::string& value) { value_ = value; }
    // Attribute lines "name=value", the value with its quotes and references.
    std::vector<std::string> Attributes() const { return attributes_.ToVector(); }

    // Tree.
    virtual TXmlNode* Nodes(int index) const;
    virtual int NodeCount() const;
    virtual int NodeAdd(TXmlNode* node);  // takes ownership
    // Takes ownership; a node that cannot be inserted (index outside
    // 0..NodeCount) is freed.
    virtual void NodeInsert(int index, TXmlNode* node);
    virtual TXmlNode* NodeNew(const std::string& name);
    virtual TXmlNode* NodeNewAtIndex(int index, const std::string& name);
    virtual TXmlNode* NodeByName(const std::string& name) const;
    virtual int NodeIndexByName(const std::string& name) const;
    virtual int NodeIndexByNameFrom(const std::string& name, int from) const;
    virtual TXmlNode* NodeFindOrCreate(const std::string& name);
    virtual void NodeDelete(int index);
    virtual TXmlNode* NodeExtract(TXmlNode* node);  // caller owns the result
    virtual void NodeRemove(TXmlNode* node);
    virtual void NodesClear();
    // Removes this node from its parent's list without freeing it; the caller
    // then owns it.
    virtual void ParentChanged();
    virtual void Clear();
    virtual void AttributesClear();
    virtual bool IsEmpty() const;
    virtual bool IsClear() const;
    virtual void Assign(const TXmlNode& source);

    // Attributes.
    virtual bool HasAttribute(const std::string& name) const;
    std::string GetAttributeByName(const std::string& name) const;
    virtual int ReadAttributeInteger(const std::string& name, int defaultValue) const;
    virtual std::string ReadAttributeString(const std::string& name, const std::string& defaultValue = "") const;
    virtual void WriteAttributeInteger(const std::string& name, int value);
    virtual void WriteAttributeString(const std::string& name, const std::string& value);
    virtual std::string AttributesText() const;

    // Value conversions.
    virtual std::string UnescapeValue() const;
    virtual bool ValueAsBoolDef(bool defaultValue) const;
    virtual int32_t ValueAsIntegerDef(int32_t defaultValue) const;
    virtual int64_t ValueAsInt64Def(int64_t defaultValue) const;
    virtual double ValueAsFloatDef(double defaultValue) const;
    virtual TDateTime ValueAsDateTimeDef(TDateTime defaultValue) const;

    // Typed child values.
    virtual bool ReadBool(const std::string& name, bool defaultValue) const;
    virtual int32_t ReadInteger(const std::string& name, int32_t defaultValue) const;
    virtual int64_t ReadInt64(const std::string& name, int64_t defaultValue) const;
    virtual double ReadFloat(const std::string& name, double defaultValue) const;
    virtual TDateTime ReadDateTime(const std::string& name, TDateTime defaultValue) const;
    virtual TColor ReadColor(const std::string& name, TColor defaultValue) const;
    virtual std::string ReadString(const std::string& name, const std::string& defaultValue = "") const;
    virtual std::wstring ReadWidestring(const std::string& name, const std::wstring& defaultValue = L"") const;
    virtual void ReadBrush(const std::string& name, TXmlBrush& brush) const;
    virtual void ReadPen(const std::string& name, TXmlPen& pen) const;
    virtual void ReadFont(const std::string& name, TXmlFont& font) const;

    virtual void WriteBool(const std::string& name, bool value, bool defaultValue = false);
    virtual void WriteInteger(const std::string& name, int32_t value, int32_t defaultValue = 0);
    virtual void WriteInt64(const std::string& name, int64_t value, int64_t defaultValue = 0);
    virtual void WriteFloat(const std::string& name, double value, double defaultValue = 0.0);
    virtual void WriteDateTime(const std::string& name, TDateTime value, TDateTime defaultValue = 0.0);
    virtual void WriteHex(const std::string& name, uint32_t value, int digits, uint32_t defaultValue = 0);
    virtual void WriteColor(const std::string& name, TColor value, TColor defaultValue = 0);
    virtual void WriteString(const std::string& name, const std::string& value, const std::string& defaultValue = "");
    virtual void WriteWidestring(const std::string& name, const std::wstring& value,
                                 const std::wstring& defaultValue = L"");
    virtual void WriteBrush(const std::string& name, const TXmlBrush& brush);
    virtual void WritePen(const std::string& name, const TXmlPen& pen);
    virtual void WriteFont(const std::string& name, const TXmlFont& font);

    // Binary data in the value, as hexadecimal or Base64 by the document.
    virtual void BufferWrite(const void* buffer, int count);
    virtual void BufferRead(void* buffer, int count) const;
    virtual int BufferLength() const;

    // Reading and writing.
    virtual void ReadFromStream(rtl::TStream& stream);
    virtual void ReadFromString(const std::string& text);
    virtual void WriteToStream(rtl::TStream& stream);
    virtual std::string WriteToString();

private:
    friend class TXmlDoc;
    friend class XmlParser;
    friend class XmlWriter;

    // Whole multiples of 8 bytes, so that nodes are 8-byte aligned.
    static std::size_t PoolSize(std::size_t size) noexcept { return (size + 7) & ~std::size_t{7}; }
    bool WriteOnDefault() const;
    bool Utf8() const;
    void SetChildValue(const std::string& name, const std::string& escapedValue);
    // The index of the attribute line of that name, or -1.
    int FindAttributeLine(const std::string& name) const;
    void SetAttributeLine(const std::string& name, const std::string& line);
    // AttributesText appended to out (a std::string or the writer's text).
    template <class Text>
    void AppendAttributesText(Text& out) const;

    TXmlDoc* document_;
    TXmlNode* parent_ = nullptr;
    TXmlText name_;
    TXmlText value_;
    TXmlLines attributes_;
    TXmlChildren children_;
    uint8_t elementType_ = xeNormal;
};

// ---- Document -------------------------------------------------------------

using TXmlNodeEvent = std::function<void(TXmlDoc& sender, TXmlNode& node)>;
using TXmlProgressEvent = std::function<void(TXmlDoc& sender, int64_t position)>;
using TXmlNotifyEvent = std::function<void(TXmlDoc& sender)>;

class TXmlDoc {
public:
    TXmlDoc();
    virtual ~TXmlDoc();
    TXmlDoc(const TXmlDoc&) = delete;
    TXmlDoc& operator=(const TXmlDoc&) = delete;

    void Reset();
    void Clear();
    bool IsEmpty() const;
    void Assign(const TXmlDoc& source);

    // Reading. A failure raises (file errors of the stream class,
    // EFilerError or Exception from the parser, EStreamError from the codec,
    // EOutOfMemory "The document is too large to load: ..." when memory runs
    // out)
    // and leaves the document empty with the reset declaration values; the
    // output settings (layout, indent, write-on-default, binary encoding)
    // are kept.
    void LoadFromFile(const std::string& fileName);
    void LoadFromStream(rtl::TStream& stream);
    void ReadFromStream(rtl::TStream& stream);
    void ReadFromString(const std::string& text);

    // Writing. A failed SaveToFile removes the file it began.
    void SaveToFile(const std::string& fileName);
    void SaveToStream(rtl::TStream& stream);
    void WriteToStream(rtl::TStream& stream);
    std::string WriteToString();

    // During a parse the element being built at the top, else the root.
    TXmlNode* Root() const;

    // Settings.
    const std::vector<std::string>& CommentString() const noexcept { return comments_; }
    std::vector<std::string>& CommentString() noexcept { return comments_; }
    const std::string& EncodingString() const noexcept { return encodingString_; }
    void SetEncodingString(const std::string& value)
    {
        encodingString_ = value;
        encodingDeclared_ = true;
    }
    uint8_t ExternalEncoding() const noexcept { return externalEncoding_; }
    void SetExternalEncoding(uint8_t value) noexcept { externalEncoding_ = value; }
    const std::string& IndentString() const noexcept { return indentString_; }
    void SetIndentString(const std::string& value) { indentString_ = value; }
    const std::string& StyleSheetString() const noexcept { return styleSheet_; }
    void SetStyleSheetString(const std::string& value) { styleSheet_ = value; }
    bool Utf8Encoded() const noexcept { return utf8_; }
    const std::string& VersionString() const noexcept { return version_; }
    void SetVersionString(const std::string& value) { version_ = value; }
    uint8_t XmlFormat() const noexcept { return xmlFormat_; }
    void SetXmlFormat(uint8_t value) noexcept { xmlFormat_ = value; }
    bool WriteOnDefault() const noexcept { return writeOnDefault_; }
    void SetWriteOnDefault(bool value) noexcept { writeOnDefault_ = value; }
    uint8_t BinaryEncoding() const noexcept { return binaryEncoding_; }
    void SetBinaryEncoding(uint8_t value) noexcept { binaryEncoding_ = value; }
    // Root-level nodes other than the root, comments, declaration and stylesheet.
    const std::vector<std::unique_ptr<TXmlNode>>& ParserList() const noexcept { return others_; }

    TXmlNodeEvent OnTagRead;
    TXmlNodeEvent OnNodeRead;
    TXmlProgressEvent OnProgress;
    TXmlNotifyEvent OnEncodingLoss;

    // Line break between nodes and the indentation of one level.
    std::string LineBreak() const;
    std::string NodeLineBreak() const;
    std::string Indent(int level) const;

private:
    friend class TXmlNode;
    friend class XmlParser;
    friend class XmlWriter;

    void ClearTree();
    void ClearAfterFailure();
    void ApplyDeclaration(const TXmlNode& declaration, TxsCodecStream* codec);
    // WriteToStream with the declaration naming the encoding given; narrow:
    // the UTF-8 text goes to an 8-bit encoding (see XmlWriter::NarrowTo).
    void WriteDocumentTo(rtl::TStream& stream, const std::string& encoding, bool narrow = false);
    // The encoding name the declaration of the internal text gives: none
    // when the document was read without one and its text is UTF-8.
    std::string DeclaredEncoding() const
    {
        return encodingDeclared_ || !TextIsUtf8(false) ? encodingString_ : std::string();
    }
    // Whether every text the writer puts out is UTF-8 (ASCII, when asked).
    bool TextIsUtf8(bool asciiOnly) const;
    void Progress(int64_t position);

    TxsCodecStream* codec_ = nullptr;
    std::vector<std::string> comments_;
    std::string encodingString_;
    uint8_t externalEncoding_ = seAnsi;
    std::vector<std::unique_ptr<TXmlNode>> others_;
    std::string indentString_;
    std::unique_ptr<TXmlNode> root_;
    std::string styleSheet_;
    TXmlNode* container_ = nullptr;
    bool utf8_ = false;
    std::string version_;
    uint8_t xmlFormat_ = 1;
    bool writeOnDefault_ = true;
    uint8_t binaryEncoding_ = 1;
    // False when the document was read as UTF-8 without a signature, so that
    // saving gives back the same bytes.
    bool utf8Signature_ = true;
    // False when the document was read without an encoding declaration: its
    // 8-bit text is then saved under no encoding name while it is UTF-8
    // (which that means), as the default name would claim an encoding the
    // bytes are not in.
    bool encodingDeclared_ = true;
};

}  // namespace xml
