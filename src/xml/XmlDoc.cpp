// The XML document and its nodes: parser, writer, tree editing and typed
// values.
#include "xml/XmlDoc.h"

#include "rtl/Base64.h"
#include "rtl/DateTime.h"
#include "rtl/SysUtils.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>

namespace xml {

namespace {

// The encoding name of a new document: 8-bit text in the code page.
const char* const kDefaultEncoding = "windows-1252";
// What a load says when memory runs out while it builds the tree.
const char* const kDocumentTooLarge = "The document is too large to load: there is not enough memory for it";

// Classes of bytes at which the parser's scans of the codec's buffer stop,
// as bits of kByteClass: a byte that is no character of its own in the
// internal form (0 ends the text; from 0x80 on when only ASCII is
// verbatim; every byte for a 16-bit form), and markup characters.
enum : uint8_t {
    kAnyByte = 1,
    kNul = 2,
    kHigh = 4,
    kGt = 8,
    kLt = 16,
    kQuote = 32,
    kApos = 64,
    kCR = 128,
};

constexpr std::array<uint8_t, 256> MakeByteClasses()
{
    std::array<uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        uint8_t c = kAnyByte;
        c |= b == 0 ? kNul : 0;
        c |= b >= 0x80 ? kHigh : 0;
        c |= b == '>' ? kGt : b == '<' ? kLt : b == '"' ? kQuote : b == '\'' ? kApos : b == '\r' ? kCR : 0;
        classes[static_cast<size_t>(b)] = c;
    }
    return classes;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

// The classes that end a run of verbatim bytes below a codec's verbatim limit.
uint8_t NonVerbatim(uint16_t limit) { return limit > 0xFF ? kNul : limit >= 0x80 ? kNul | kHigh : kAnyByte; }

// The index of the first byte from k on whose class is in stops (count when none).
[[gnu::always_inline]] inline size_t ScanTo(const uint8_t* data, size_t k, size_t count, uint8_t stops)
{
    for (; k + 4 <= count; k += 4) {
        if (kByteClass[data[k]] & stops)
            return k;
        if (kByteClass[data[k + 1]] & stops)
            return k + 1;
        if (kByteClass[data[k + 2]] & stops)
            return k + 2;
        if (kByteClass[data[k + 3]] & stops)
            return k + 3;
    }
    while (k < count && !(kByteClass[data[k]] & stops))
        ++k;
    return k;
}

// Deepest element nesting the parser accepts; deeper input is refused rather
// than allowed to exhaust the stack.
constexpr int kMaxDepth = 1000;

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Splits a tag's text into words: whitespace separates words outside quotes;
// then "name", "=" and a quoted value are joined into one word. The words
// come as spans of the whitespace-separated pieces (raw), to be joined
// without the whitespace between them.
struct WordSpan {
    size_t first, last;  // raw pieces first..last
};
struct RawPiece {
    size_t first, second;  // start and end in the text
    bool equals;           // holds "=" outside its quoted runs
};

// Follows quoted runs character by character: a " or ' opens a run that
// only the same character closes.
class QuoteTracker {
public:
    // Whether c stands outside every quoted run and is no quote itself.
    bool Outside(char c) noexcept
    {
        if (quote_) {
            if (c == quote_)
                quote_ = 0;
            return false;
        }
        if (c == '"' || c == '\'') {
            quote_ = c;
            return false;
        }
        return true;
    }

private:
    char quote_ = 0;
};

void SplitWordSpans(std::string_view text, std::vector<RawPiece>& raw, std::vector<WordSpan>& words)
{
    raw.clear();
    words.clear();
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && IsBlank(text[i]))
            ++i;
        if (i >= n)
            break;
        // A piece ends at whitespace outside quotes; an "=" inside a
        // literal ("a=b") is part of the literal and joins nothing to it.
        const size_t start = i;
        bool equals = false;
        while (i < n) {
            const char c = text[i];
            if (c == '"' || c == '\'') {
                size_t close = i + 1;
                while (close < n && text[close] != c)
                    ++close;
                i = close < n ? close + 1 : n;
                continue;
            }
            if (IsBlank(c))
                break;
            equals = equals || c == '=';
            ++i;
        }
        raw.push_back({start, i, equals});
    }
    // A piece that begins with "=" joins the group before it; then a group
    // that begins with a quote joins the word before it when the group before
    // it holds "=" outside its quotes. Both joins take whole neighbours, so each word is a run of
    // consecutive pieces.
    bool inGroup = false;
    bool groupHasEquals = false;
    for (size_t k = 0; k < raw.size(); ++k) {
        const std::string_view piece = text.substr(raw[k].first, raw[k].second - raw[k].first);
        if (inGroup && piece[0] == '=') {
            words.back().last = k;
            groupHasEquals = true;
            continue;
        }
        const bool previousHasEquals = inGroup && groupHasEquals;
        if (!words.empty() && (piece[0] == '"' || piece[0] == '\'') && previousHasEquals)
            words.back().last = k;
        else
            words.push_back({k, k});
        inGroup = true;
        groupHasEquals = raw[k].equals;
    }
}

// A word of one piece is a view of the text; the pieces of a longer one are
// joined in scratch, whose buffer the caller keeps.
std::string_view WordView(std::string_view text, const std::vector<RawPiece>& raw, const WordSpan& word,
                          std::string& scratch)
{
    if (word.first == word.last)
        return text.substr(raw[word.first].first, raw[word.first].second - raw[word.first].first);
    scratch.clear();
    for (size_t k = word.first; k <= word.last; ++k)
        scratch.append(text, raw[k].first, raw[k].second - raw[k].first);
    return scratch;
}

std::string JoinWord(std::string_view text, const std::vector<RawPiece>& raw, const WordSpan& word)
{
    size_t length = 0;
    for (size_t k = word.first; k <= word.last; ++k)
        length += raw[k].second - raw[k].first;
    std::string out;
    out.reserve(length);
    for (size_t k = word.first; k <= word.last; ++k)
        out.append(text, raw[k].first, raw[k].second - raw[k].first);
    return out;
}

std::vector<std::string> SplitWords(std::string_view text)
{
    std::vector<RawPiece> raw;
    std::vector<WordSpan> spans;
    SplitWordSpans(text, raw, spans);
    std::vector<std::string> words;
    words.reserve(spans.size());
    for (const WordSpan& span : spans)
        words.push_back(JoinWord(text, raw, span));
    return words;
}

// Whether anything is left of the text once blanks and control characters
// (all bytes up to the space) are trimmed away.
bool HasNonBlank(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > ' ')
            return true;
    return false;
}

// A quoted value without its quotes (a doubled quote inside stands for one);
// a value of 2 or more characters without quotes gives empty text.
std::string Unquote(const std::string& value)
{
    if (value.size() < 2)
        return value;
    if (value[0] != '"' && value[0] != '\'')
        return {};
    size_t pos = 0;
    return rtl::AnsiExtractQuotedStr(value, pos, value[0]);
}

// 64-bit integer text, read as the 32-bit conversion of the class library
// reads its text: blanks, a sign, then decimal digits, or hexadecimal after
// "$", "0x" or "x" (all 64 bits of the pattern); nothing may follow.
bool TryStrToInt64(const std::string& text, int64_t& result)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    unsigned base = 10;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= n)
        return false;
    const uint64_t limit = base == 16 ? UINT64_MAX : (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1);
    uint64_t value = 0;
    for (; i < n; ++i) {
        const int found = rtl::DigitValue(text[i], base);
        if (found < 0)
            return false;
        const unsigned digit = static_cast<unsigned>(found);
        if (value > (limit - digit) / base)
            return false;
        value = value * base + digit;
    }
    result = static_cast<int64_t>(negative ? 0 - value : value);
    return true;
}

// The locale's general float text (15 significant digits).
std::string FloatToText(double value) { return rtl::Format("%g", {value}); }

// ---- Dates ----------------------------------------------------------------

bool ParseDigits(const std::string& text, size_t from, size_t count, int& value)
{
    if (from + count > text.size())
        return false;
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// ---- Binary text ----------------------------------------------------------

const char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kBase64LineWidth = 76;

int HexValue(char c) { return std::max(rtl::DigitValue(c, 16), 0); }

std::string StripBlanks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!IsBlank(c))
            out += c;
    return out;
}

}  // namespace

// ---- Escaping -------------------------------------------------------------

std::string xsEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// The character a reference "&#...;" names (ref without "&" and ";"), 0
// when it is no number. Leading zeros may run on; a value past the last
// character stays past it without overflowing.
uint32_t CharacterNumber(const std::string& ref)
{
    const bool hex = ref.size() >= 2 && (ref[1] == 'x' || ref[1] == 'X');
    const size_t from = hex ? 2 : 1;
    if (ref.size() <= from)
        return 0;
    uint32_t cp = 0;
    for (size_t k = from; k < ref.size(); ++k) {
        const char c = ref[k];
        const int digit = rtl::DigitValue(c, hex ? 16 : 10);
        if (digit < 0)
            return 0;
        if (cp <= 0x10FFFF)
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    return cp;
}

// The text of a character reference: with utf8 any Unicode scalar value as
// its UTF-8 bytes, without it the one byte of the ANSI code page that holds
// the character. False when there is none (0, a surrogate, past U+10FFFF,
// no such byte).
bool CharacterText(uint32_t cp, bool utf8, std::string& text)
{
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > (utf8 ? 0x10FFFFu : 0xFFFFu))
        return false;
    if (utf8 || cp < 0x80) {
        text = utf8 ? WideToUtf8(CodePointToWide(cp)) : std::string(1, static_cast<char>(cp));
        return true;
    }
    bool lost = false;
    text = WideToAnsi(std::wstring(1, static_cast<wchar_t>(cp)), &lost);
    return !lost && text.size() == 1;
}

// The text a reference (without "&" and ";") stands for; false for any
// other reference, which stays as written.
bool ReferenceText(const std::string& ref, bool utf8, std::string& text)
{
    static const char* const kEntities[][2] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"apos", "'"}, {"quot", "\""}};
    for (const auto& entity : kEntities) {
        if (ref == entity[0]) {
            text = entity[1];
            return true;
        }
    }
    return ref.size() >= 2 && ref[0] == '#' && CharacterText(CharacterNumber(ref), utf8, text);
}

}  // namespace

std::string xsUnEscape(const std::string& text, bool utf8)
{
    const size_t first = text.find('&');
    if (first == std::string::npos)
        return text;
    std::string out(text, 0, first);
    std::string replacement;
    for (size_t i = first; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const size_t semi = text.find(';', i);
        if (semi == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        if (ReferenceText(text.substr(i + 1, semi - i - 1), utf8, replacement))
            out += replacement;
        else
            out.append(text, i, semi - i + 1);
        i = semi + 1;
    }
    return out;
}

std::string QuoteValue(const std::string& text)
{
    const char q = text.find('"') != std::string::npos ? '\'' : '"';
    std::string out(1, q);
    for (char c : text) {
        out += c;
        if (c == q)
            out += c;
    }
    out += q;
    return out;
}

// ---- Dates ----------------------------------------------------------------

std::string DateTimeToXml(TDateTime value)
{
    int y, m, d, h, n, sec, z;
    rtl::DecodeDate(value, y, m, d);
    rtl::DecodeTime(value, h, n, sec, z);
    char buf[64];
    if (h == 0 && n == 0 && sec == 0 && z == 0)
        std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", y, m, d);
    else
        std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", y, m, d, h, n, sec, z);
    return buf;
}

bool XmlToDateTime(const std::string& text, TDateTime& value)
{
    int y, m, d, h = 0, n = 0, s = 0, z = 0;
    if (!ParseDigits(text, 0, 4, y) || !ParseDigits(text, 5, 2, m) || !ParseDigits(text, 8, 2, d))
        return false;
    TDateTime date;
    if (!rtl::TryEncodeDate(y, m, d, date))
        return false;
    if (text.size() >= 17) {
        if (!ParseDigits(text, 11, 2, h) || !ParseDigits(text, 14, 2, n))
            return false;
        if (!ParseDigits(text, 17, 2, s))
            s = 0;
        if (!ParseDigits(text, 20, 3, z))
            z = 0;
        if (h > 23 || n > 59 || s > 59)
            return false;
    }
    const TDateTime time = rtl::EncodeTime(h, n, s, z);
    value = date >= 0 ? date + time : date - time;
    return true;
}

// ---- Parser ---------------------------------------------------------------

namespace {

struct Markup {
    const char* start;
    const char* close;
    uint8_t type;
};

const Markup kMarkups[13] = {
    {"<![CDATA[", "]]>", xeCData},
    {"<!DOCTYPE", ">", xeDoctype},
    {"<!ELEMENT", ">", xeElement},
    {"<!ATTLIST", ">", xeAttList},
    {"<!ENTITY", ">", xeEntity},
    {"<!NOTATION", ">", xeNotation},
    {"<?xml-stylesheet", "?>", xeStylesheet},
    {"<?xml", "?>", xeDeclaration},
    {"<!--", "-->", xeComment},
    {"<!", ">", xeExclam},
    {"<?", "?>", xeQuestion},
    {"</", ">", xeEndTag},
    {"<", ">", xeNormal},
};

// A markup's start marker (its length counted once).
std::string_view StartOf(const Markup& markup)
{
    static const std::vector<size_t> lengths = [] {
        std::vector<size_t> n;
        for (const Markup& mk : kMarkups)
            n.push_back(std::strlen(mk.start));
        return n;
    }();
    return {markup.start, lengths[static_cast<size_t>(&markup - kMarkups)]};
}

}  // namespace

// Reads nodes from a stream of internal characters. Characters can be pushed
// back and are delivered again before the stream's.
class XmlParser {
public:
    XmlParser(TXmlDoc* doc, rtl::TStream& stream)
        : doc_(doc), stream_(stream), codec_(dynamic_cast<TxsCodecStream*>(&stream))
    {
    }

    bool AtEnd() { return pushed_.empty() && stream_.Position() >= stream_.Size(); }
    int64_t Position() { return stream_.Position(); }
    // Characters taken so far.
    int64_t Consumed() const noexcept { return consumed_; }

    // afterLt: the "<" that opens the node has been read.
    void ParseNode(TXmlNode& node, int depth, bool afterLt = false);

private:
    bool Get(char& c)
    {
        ++consumed_;
        if (!pushed_.empty()) {
            c = pushed_.back();
            pushed_.pop_back();
            return true;
        }
        if (codec_ ? codec_->ReadInternal(c) : stream_.Read(&c, 1) == 1)
            return true;
        --consumed_;
        return false;
    }
    // Appends the characters before the first one of a class in stops, as
    // far as they come straight from the codec's buffer; the caller reads on
    // with Get.
    void TakeRun(std::string& out, uint8_t stops)
    {
        if (!codec_ || !pushed_.empty())
            return;
        const uint8_t* data;
        size_t count;
        while (codec_->HeldRun(data, count)) {
            const size_t k = ScanTo(data, 0, count, stops | NonVerbatim(codec_->VerbatimLimit()));
            out.append(reinterpret_cast<const char*>(data), k);
            codec_->TakeHeld(data, k);
            consumed_ += static_cast<int64_t>(k);
            if (k < count)
                return;
        }
    }
    // Pushes text back so that its first character is read next.
    void Unget(const std::string& text)
    {
        pushed_.append(text.rbegin(), text.rend());
        consumed_ -= static_cast<int64_t>(text.size());
    }
    void Unget(char c)
    {
        pushed_ += c;
        --consumed_;
    }
    // The next character without taking it; false at the end.
    bool Peek(char& c)
    {
        if (!pushed_.empty()) {
            c = pushed_.back();
            return true;
        }
        const uint8_t* data;
        size_t count;
        if (codec_ && codec_->HeldRun(data, count) && data[0] != 0 && data[0] < codec_->VerbatimLimit()) {
            c = static_cast<char>(data[0]);
            return true;
        }
        if (!Get(c))
            return false;
        Unget(c);
        return true;
    }

    // Reads up to the close marker (dropped; every marker ends in ">"),
    // outside quotes only when asked. The text read is a view of the codec's
    // buffer when it lies there whole (valid until the next read), else of
    // out.
    bool ReadUpTo(std::string_view marker, bool honourQuotes, std::string& out, std::string_view& text);
    // ReadUpTo's quick way: the marker found in the bytes the codec holds.
    bool FindHeld(std::string_view marker, bool honourQuotes, std::string_view& text);
    // The steps of ParseNode: the markup after "<", then the node by its kind.
    const Markup& IdentifyMarkup();
    void ParseTagNode(TXmlNode& node, const Markup& markup, int depth);
    void ParseMarkupDeclaration(TXmlNode& node);
    void ParseTag(TXmlNode& node, std::string_view tag);
    void ParseContent(TXmlNode& node, int depth);
    // The steps of ParseContent: text held whole up to the next markup (a
    // view valid until the next read; next is the character after "<"),
    // text between children, a close tag, a child.
    bool HeldText(std::string_view& piece, char& next);
    void AddCharData(TXmlNode& node, std::string_view text);
    void CloseTag(TXmlNode& node);
    void ParseChild(TXmlNode& node, int depth);
    void FinishContent(TXmlNode& node, bool trimLineEnds);
    void ReadDocType(TXmlNode& node, int depth);
    void TagRead(TXmlNode& node)
    {
        if (doc_ && doc_->OnTagRead)
            doc_->OnTagRead(*doc_, node);
    }

    // The text of the element being read at a depth, kept between elements
    // so that its buffer is reused.
    std::string& TextAt(int depth)
    {
        while (texts_.size() <= static_cast<size_t>(depth))
            texts_.emplace_back();
        return texts_[static_cast<size_t>(depth)];
    }

    TXmlDoc* doc_;
    rtl::TStream& stream_;
    TxsCodecStream* codec_;  // stream_ when it is one
    std::string pushed_;     // in reverse order: the back is read first
    int64_t consumed_ = 0;
    std::string tag_;  // the text of the tag being read
    std::vector<RawPiece> raw_;
    std::vector<WordSpan> spans_;
    std::string scratch_;
    std::vector<std::string> joined_;
    std::vector<std::string_view> lines_;
    std::deque<std::string> texts_;
};

bool XmlParser::FindHeld(std::string_view marker, bool honourQuotes, std::string_view& text)
{
    const uint8_t* data;
    size_t count;
    if (!codec_ || !pushed_.empty() || !codec_->HeldRun(data, count))
        return false;
    const uint8_t other = NonVerbatim(codec_->VerbatimLimit());
    const uint8_t stops = other | kGt | (honourQuotes ? kQuote | kApos : 0);
    const size_t m = marker.size();
    for (size_t k = 0;;) {
        k = ScanTo(data, k, count, stops);
        if (k == count || (kByteClass[data[k]] & other))
            return false;
        const char c = static_cast<char>(data[k++]);
        if (c == '"' || c == '\'') {
            // A quoted run: only the same character closes it.
            k = ScanTo(data, k, count, other | (c == '"' ? kQuote : kApos));
            if (k == count || (kByteClass[data[k]] & other))
                return false;
            ++k;
            continue;
        }
        if (k >= m && std::equal(marker.begin(), marker.end(), data + k - m)) {
            text = std::string_view(reinterpret_cast<const char*>(data), k - m);
            codec_->TakeHeld(data, k);
            consumed_ += static_cast<int64_t>(k);
            return true;
        }
    }
}

bool XmlParser::ReadUpTo(std::string_view marker, bool honourQuotes, std::string& out, std::string_view& text)
{
    out.clear();
    if (FindHeld(marker, honourQuotes, text))
        return true;
    const size_t m = marker.size();
    char quote = 0;
    char c;
    bool found = false;
    for (;;) {
        // Characters that change nothing below are taken in runs.
        TakeRun(out, quote == '"' ? kQuote : quote ? kApos : honourQuotes ? kGt | kQuote | kApos : kGt);
        if (!Get(c))
            break;
        out += c;
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (honourQuotes && (c == '"' || c == '\'')) {
            quote = c;
            continue;
        }
        if (c == '>' && out.size() >= m && std::string_view(out).substr(out.size() - m) == marker) {
            out.resize(out.size() - m);
            found = true;
            break;
        }
    }
    text = out;
    return found;
}

void XmlParser::ParseTag(TXmlNode& node, std::string_view tag)
{
    SplitWordSpans(tag, raw_, spans_);
    size_t first = 0;  // the first word that is an attribute
    if (node.elementType_ == xeDeclaration) {
        node.name_ = "xml";
    } else if (node.elementType_ == xeStylesheet) {
        node.name_ = "xml-stylesheet";
        node.value_ = rtl::TrimView(tag);
    } else {
        if (spans_.empty())
            throw EFilerError("Missing element name");
        node.name_ = WordView(tag, raw_, spans_.front(), scratch_);
        first = 1;
    }
    if (spans_.size() > first) {
        const size_t count = spans_.size() - first;
        if (joined_.size() < count)
            joined_.resize(count);
        lines_.clear();
        for (size_t k = 0; k < count; ++k)
            lines_.push_back(WordView(tag, raw_, spans_[first + k], joined_[k]));
        node.attributes_.Assign(lines_);
    }
}

void XmlParser::ParseNode(TXmlNode& node, int depth, bool afterLt)
{
    char c;
    if (!afterLt) {
        do {
            if (!Get(c))
                return;
        } while (IsBlank(c));
        if (c != '<')
            return;
    }
    const Markup& found = IdentifyMarkup();
    node.elementType_ = found.type;
    switch (found.type) {
    case xeNormal:
    case xeDeclaration:
    case xeStylesheet:
        ParseTagNode(node, found, depth);
        break;
    case xeComment:
    case xeCData:
    case xeExclam:
    case xeQuestion:
    case xeEndTag: {
        node.name_ = found.type == xeComment  ? "Comment"
                     : found.type == xeCData  ? "CData"
                     : found.type == xeEndTag ? "Unknown"
                                              : "Special";
        std::string_view text;
        ReadUpTo(found.close, false, tag_, text);
        node.value_ = text;
        break;
    }
    case xeDoctype:
        node.name_ = "DTD";
        TagRead(node);
        ReadDocType(node, depth);
        break;
    default:
        ParseMarkupDeclaration(node);
        break;
    }
    if (doc_) {
        if (doc_->OnNodeRead)
            doc_->OnNodeRead(*doc_, node);
        if (doc_->OnProgress)
            doc_->Progress(Position());
    }
}

const Markup& XmlParser::IdentifyMarkup()
{
    // After "<": the longest start marker fully matched wins; characters read
    // beyond it belong to the node's text and are read again. Every marker
    // but "<" goes on with "!", "?" or "/": anything else is a start tag.
    const Markup* found = &kMarkups[12];
    char c;
    if (!Peek(c) || (c != '!' && c != '?' && c != '/'))
        return *found;
    std::string matched = "<";
    while (Get(c)) {
        matched += c;
        const bool any = std::any_of(std::begin(kMarkups), std::end(kMarkups), [&](const Markup& mk) {
            return StartOf(mk).substr(0, matched.size()) == matched;
        });
        if (!any) {
            matched.pop_back();
            Unget(c);
            break;
        }
        for (const Markup& mk : kMarkups) {
            if (StartOf(mk) == matched) {
                found = &mk;
                break;
            }
        }
    }
    Unget(matched.substr(StartOf(*found).size()));
    // "<?xml" and "<?xml-stylesheet" name an instruction's target: a longer
    // target ("xml-model") makes an ordinary instruction, kept as read.
    if (found->type == xeDeclaration || found->type == xeStylesheet) {
        char next;
        if (Get(next)) {
            Unget(next);
            if (!IsBlank(next) && next != '?') {
                Unget(std::string(found->start + 2));
                found = &kMarkups[10];  // "<?"
            }
        }
    }
    return *found;
}

void XmlParser::ParseTagNode(TXmlNode& node, const Markup& markup, int depth)
{
    // A start tag, the declaration or a stylesheet: its words give name and
    // attributes; a start tag's content follows.
    std::string_view tag;
    ReadUpTo(markup.close, true, tag_, tag);
    if (markup.type == xeNormal && !tag.empty() && tag.back() == '/') {
        tag.remove_suffix(1);
        node.elementType_ = xeQuickTag;
    }
    ParseTag(node, tag);
    TagRead(node);
    if (node.elementType_ == xeNormal)
        ParseContent(node, depth);
}

void XmlParser::ParseMarkupDeclaration(TXmlNode& node)
{
    // A declaration inside a document type: its first word names it, the
    // others are its value, one a line.
    std::string_view text;
    ReadUpTo(">", true, tag_, text);
    std::vector<std::string> words = SplitWords(text);
    if (words.empty())
        return;
    node.SetName(words[0]);
    std::string value;
    for (size_t i = 1; i < words.size(); ++i)
        value += words[i] + "\r\n";
    node.value_ = value;
}

bool XmlParser::HeldText(std::string_view& piece, char& next)
{
    // Text that the codec holds whole up to a "<" and the character after
    // it, which says what comes: a view of its buffer, without a copy.
    const uint8_t* data;
    size_t count;
    if (!codec_ || !pushed_.empty() || !codec_->HeldRun(data, count))
        return false;
    const uint8_t other = NonVerbatim(codec_->VerbatimLimit());
    const size_t k = ScanTo(data, 0, count, kLt | kCR | other);
    if (k + 1 >= count || data[k] != '<' || (kByteClass[data[k + 1]] & other) ||
        IsBlank(static_cast<char>(data[k + 1])))
        return false;
    piece = std::string_view(reinterpret_cast<const char*>(data), k);
    next = static_cast<char>(data[k + 1]);
    // The text and the "<" are taken, and the "/" of a close tag.
    const size_t taken = k + (next == '/' ? 2 : 1);
    codec_->TakeHeld(data, taken);
    consumed_ += static_cast<int64_t>(taken);
    return true;
}

void XmlParser::AddCharData(TXmlNode& node, std::string_view text)
{
    // Text that is only whitespace between elements makes no node.
    if (HasNonBlank(text)) {
        auto* child = new TXmlNode(node.document_, xeCharData);
        node.NodeAdd(child);
        child->value_ = text;
    }
}

void XmlParser::CloseTag(TXmlNode& node)
{
    // After "</": the name, trimmed, the same as the element's in any letter case.
    std::string_view close;
    if (!ReadUpTo(">", false, tag_, close))
        throw rtl::Exception(rtl::Format("Missing \">\" in close tag of element %s", {node.name_.Str()}));
    const std::string_view closed = rtl::TrimView(close);
    if (closed != std::string_view(node.name_) && !rtl::SameText(closed, node.name_))
        throw rtl::Exception(rtl::Format("Incorrect close tag in element %s", {node.name_.Str()}));
}

void XmlParser::ParseChild(TXmlNode& node, int depth)
{
    // After the "<" of a child element or other markup.
    if (depth + 1 >= kMaxDepth)
        throw EFilerError(rtl::Format("Elements nested too deeply in element %s", {node.name_.Str()}));
    auto* child = new TXmlNode(node.document_);
    node.NodeAdd(child);
    ParseNode(*child, depth + 1, true);
}

void XmlParser::ParseContent(TXmlNode& node, int depth)
{
    std::string& text = TextAt(depth);
    text.clear();
    bool hadCR = false;
    bool hasChild = false;
    auto flush = [&]() {
        AddCharData(node, text);
        text.clear();
    };
    char c;
    for (;;) {
        std::string_view piece;
        if (text.empty() && HeldText(piece, c)) {
            // piece is valid until the next read: it is stored first.
            if (c == '/') {
                if (!node.children_.empty())
                    AddCharData(node, piece);
                else if (HasNonBlank(piece))
                    node.value_ = piece;
                CloseTag(node);
                break;
            }
            AddCharData(node, piece);
            hadCR = false;
            hasChild = true;
            ParseChild(node, depth);
            continue;
        }
        TakeRun(text, kLt | kCR);
        if (!Get(c))
            throw rtl::Exception(rtl::Format("Missing close tag in element %s", {node.name_.Str()}));
        if (c != '<') {
            text += c;
            if (c == '\r')
                hadCR = true;
            continue;
        }
        // After "<" blanks are passed over; "/" closes this element.
        if (!Peek(c))
            throw rtl::Exception(rtl::Format("Missing data after \"<\" in element %s", {node.name_.Str()}));
        if (IsBlank(c)) {
            do {
                if (!Get(c))
                    throw rtl::Exception(rtl::Format("Missing data after \"<\" in element %s", {node.name_.Str()}));
            } while (IsBlank(c));
            Unget(c);
        }
        if (c == '/') {
            Get(c);
            CloseTag(node);
            if (node.children_.empty()) {
                // The only text of the element: its value, with no node
                // built and taken apart for it.
                if (HasNonBlank(text))
                    node.value_ = text;
                text.clear();
            } else {
                flush();
            }
            break;
        }
        flush();
        hadCR = false;
        hasChild = true;
        ParseChild(node, depth);
    }
    FinishContent(node, hasChild && hadCR);
}

void XmlParser::FinishContent(TXmlNode& node, bool trimLineEnds)
{
    // trimLineEnds (children, and a CR in the text after the last one):
    // every text between children loses its trailing line ends and spaces.
    // A first text becomes the element's value.
    if (trimLineEnds) {
        for (TXmlNode* child : node.children_) {
            if (child->elementType_ != xeCharData)
                continue;
            const std::string_view v = child->value_;
            size_t n = v.size();
            while (n > 0 && (v[n - 1] == '\n' || v[n - 1] == '\r' || v[n - 1] == ' '))
                --n;
            if (n != v.size())
                child->value_ = v.substr(0, n);
        }
    }
    if (!node.children_.empty() && node.children_.front()->elementType_ == xeCharData) {
        node.value_.Swap(node.children_.front()->value_);
        node.NodeDelete(0);
    }
}

void XmlParser::ReadDocType(TXmlNode& node, int depth)
{
    std::string head;
    char c = 0;
    QuoteTracker quotes;
    bool subset = false;
    while (Get(c)) {
        if (quotes.Outside(c) && (c == '>' || c == '[')) {
            subset = c == '[';
            break;
        }
        head += c;
    }
    std::vector<std::string> words = SplitWords(head);
    node.value_.clear();
    if (!words.empty()) {
        node.SetName(words[0]);
        std::string value;
        for (size_t i = 1; i < words.size(); ++i)
            value += words[i] + " ";
        node.value_ = value;
    }
    if (!subset)
        return;
    for (;;) {
        do {
            if (!Get(c))
                return;
        } while (IsBlank(c));
        if (c == ']')
            break;
        if (c != '<') {
            // Text that is no markup (a parameter entity reference, "%name;")
            // is kept as written, in its place among the declarations, so
            // that what it declares is still declared when the document is
            // written again.
            std::string text(1, c);
            while (Get(c)) {
                if (IsBlank(c) || c == '<' || c == ']') {
                    Unget(c);
                    break;
                }
                text += c;
            }
            auto* child = new TXmlNode(node.document_, xeCharData);
            node.NodeAdd(child);
            child->value_ = text;
            continue;
        }
        Unget(c);
        if (depth + 1 >= kMaxDepth)
            throw EFilerError(rtl::Format("Elements nested too deeply in element %s", {node.name_.Str()}));
        auto* child = new TXmlNode(node.document_);
        node.NodeAdd(child);
        ParseNode(*child, depth + 1);
    }
    std::string rest;
    std::string_view skipped;
    ReadUpTo(">", true, rest, skipped);
}

// ---- Writer ---------------------------------------------------------------

namespace {

// Where a character without a form in an 8-bit encoding was met, for the error.
const char* const kInName = "a name";
const char* const kInComment = "a comment";
const char* const kInCData = "a CDATA section";
const char* const kInInstruction = "a processing instruction";
const char* const kInDeclaration = "a markup declaration";

}  // namespace

// The writer's text, appended to in pieces of a few bytes each.
class WriterText {
public:
    WriterText() = default;
    WriterText(const WriterText&) = delete;
    WriterText& operator=(const WriterText&) = delete;

    void reserve(size_t capacity)
    {
        if (capacity <= capacity_)
            return;
        auto grown = std::make_unique<char[]>(capacity);
        rtl::CopyBytes(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    void append(std::string_view s)
    {
        if (capacity_ - size_ < s.size())
            reserve(std::max(2 * capacity_, size_ + s.size()));
        rtl::CopyBytes(data_.get() + size_, s.data(), s.size());
        size_ += s.size();
    }
    WriterText& operator+=(std::string_view s)
    {
        append(s);
        return *this;
    }
    WriterText& operator+=(char c)
    {
        if (size_ == capacity_)
            reserve(2 * capacity_ + 16);
        data_[size_++] = c;
        return *this;
    }
    const char* data() const noexcept { return data_.get(); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class XmlWriter {
public:
    XmlWriter(const TXmlDoc* doc, rtl::TStream& stream, uint8_t layout)
        : doc_(doc),
          stream_(stream),
          layout_(layout),
          break_(layout == 0   ? "\r\n"
                 : layout == 1 ? ""
                               : "\n")
    {
        out_.reserve(kChunk + 4096);
    }

    // One node and its subtree, passed on to the stream before returning.
    void WriteNode(const TXmlNode& node, int level)
    {
        Node(node, level);
        Flush();
    }
    // The declaration names the encoding given.
    void WriteDocument(const TXmlDoc& doc, const std::string& encoding);
    // The UTF-8 text is bound for an 8-bit encoding (named encoding): a
    // character that the code page has no form for becomes a character
    // reference where XML takes one (character data, attribute values);
    // anywhere else the write fails with EFilerError.
    void NarrowTo(const std::string& encoding)
    {
        narrow_ = true;
        narrowName_ = encoding.empty() ? "the ANSI code page" : "encoding \"" + encoding + "\"";
    }

private:
    // The text is gathered here and passed on to the stream in pieces of
    // about this size, so that a document costs few stream calls and no
    // text of its own per node.
    static constexpr size_t kChunk = 64 * 1024;

    void Node(const TXmlNode& node, int level);
    // The steps of Node by the kind of node.
    void PutEnclosed(int level, std::string_view open, std::string_view text, const char* kind, std::string_view close);
    void DocumentType(const TXmlNode& node, int level);
    void MarkupDeclaration(const TXmlNode& node, int level);
    void Element(const TXmlNode& node, int level);
    void Put(std::string_view s) { out_.append(s); }
    void Put(char c) { out_ += c; }
    void PutIndent(int level)
    {
        if (layout_ != 0 || !doc_)
            return;
        for (int i = 0; i < level; ++i)
            out_ += doc_->indentString_;
    }
    // Text where a character reference may stand, and markup where none may
    // (its kind named for the error).
    void PutText(std::string_view s)
    {
        if (narrow_)
            PutNarrowed(s, nullptr);
        else
            out_.append(s);
    }
    void PutMarkup(std::string_view s, const char* kind)
    {
        if (narrow_)
            PutNarrowed(s, kind);
        else
            out_.append(s);
    }
    void PutNarrowed(std::string_view s, const char* kind);
    bool CodePageHolds(uint32_t codePoint);
    void PutAttributes(const TXmlNode& node)
    {
        if (!narrow_) {
            node.AppendAttributesText(out_);
            return;
        }
        const bool element = node.elementType_ == xeNormal || node.elementType_ == xeQuickTag;
        for (std::string_view line : node.attributes_) {
            const size_t eq = std::min(line.find('='), line.size());
            out_ += ' ';
            PutMarkup(line.substr(0, eq), kInName);
            if (element)
                PutText(line.substr(eq));
            else
                PutMarkup(line.substr(eq), kInInstruction);
        }
        if (element && node.value_.empty() && node.children_.empty())
            out_ += '/';
    }
    void NodeDone()
    {
        if (doc_ && doc_->OnProgress) {
            // The position reported is that of the stream: bring it up to date.
            Flush();
            const_cast<TXmlDoc*>(doc_)->Progress(stream_.Position());
        } else if (out_.size() >= kChunk) {
            Flush();
        }
    }
    void Flush()
    {
        if (out_.empty())
            return;
        stream_.WriteBuffer(out_.data(), static_cast<int32_t>(out_.size()));
        out_.clear();
    }

    const TXmlDoc* doc_;
    rtl::TStream& stream_;
    uint8_t layout_;
    std::string_view break_;  // between nodes
    WriterText out_;
    bool narrow_ = false;
    std::string narrowName_;
    std::unordered_map<uint32_t, bool> holds_;  // code page look-ups made
};

void XmlWriter::PutNarrowed(std::string_view s, const char* kind)
{
    size_t i = 0;
    while (i < s.size()) {
        size_t run = i;
        while (run < s.size() && static_cast<uint8_t>(s[run]) < 0x80)
            ++run;
        out_.append(s.substr(i, run - i));
        if (run >= s.size())
            return;
        const uint8_t lead = static_cast<uint8_t>(s[run]);
        const size_t length = std::min<size_t>(lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, s.size() - run);
        const std::string_view sequence = s.substr(run, length);
        i = run + length;
        const std::wstring wide = Utf8ToWide(std::string(sequence));
        const uint32_t cp = CodePointOf(wide);
        // A malformed sequence goes on as it is, as before.
        if (wide.empty() || CodePageHolds(cp)) {
            out_.append(sequence);
            continue;
        }
        if (!kind) {
            out_ += "&#x" + rtl::IntToHex(cp, 1) + ";";
            continue;
        }
        throw EFilerError("Character U+" + rtl::IntToHex(cp, 4) + " has no form in " + narrowName_ + " and " + kind +
                          " cannot hold a character reference");
    }
}

bool XmlWriter::CodePageHolds(uint32_t codePoint)
{
    const auto found = holds_.find(codePoint);
    if (found != holds_.end())
        return found->second;
    bool lost = false;
    const bool holds = !WideToAnsi(CodePointToWide(codePoint), &lost).empty() && !lost;
    holds_.emplace(codePoint, holds);
    return holds;
}

void XmlWriter::Node(const TXmlNode& node, int level)
{
    const std::string_view value = node.value_;
    switch (node.elementType_) {
    case xeComment:
        PutEnclosed(level, "<!--", value, kInComment, "-->");
        break;
    case xeCData:
        PutEnclosed(level, "<![CDATA[", value, kInCData, "]]>");
        break;
    case xeDeclaration:
    case xeStylesheet:
        PutIndent(level);
        Put(node.elementType_ == xeDeclaration ? "<?xml" : "<?xml-stylesheet");
        PutAttributes(node);
        Put("?>");
        break;
    case xeExclam:
        PutEnclosed(level, "<!", value, kInDeclaration, ">");
        break;
    case xeQuestion:
        PutEnclosed(level, "<?", value, kInInstruction, "?>");
        break;
    case xeUnknown:
        PutEnclosed(level, "<", value, kInDeclaration, ">");
        break;
    case xeCharData:
        PutText(value);
        break;
    case xeDoctype:
        DocumentType(node, level);
        break;
    case xeElement:
    case xeAttList:
    case xeEntity:
    case xeNotation:
        MarkupDeclaration(node, level);
        break;
    default:
        Element(node, level);
        break;
    }
    NodeDone();
}

void XmlWriter::PutEnclosed(int level, std::string_view open, std::string_view text, const char* kind,
                            std::string_view close)
{
    PutIndent(level);
    Put(open);
    PutMarkup(text, kind);
    Put(close);
}

void XmlWriter::DocumentType(const TXmlNode& node, int level)
{
    // The internal subset is written back with its declarations.
    PutIndent(level);
    Put("<!DOCTYPE ");
    PutMarkup(node.name_, kInDeclaration);
    Put(' ');
    PutMarkup(node.value_, kInDeclaration);
    if (!node.children_.empty()) {
        Put('[');
        Put(break_);
        for (const TXmlNode* child : node.children_) {
            Node(*child, level + 1);
            Put(break_);
        }
        Put(']');
    }
    Put('>');
}

void XmlWriter::MarkupDeclaration(const TXmlNode& node, int level)
{
    // The words of the declaration, kept one per line, go back on one; a
    // line break inside a literal is part of the literal.
    static const char* const kKeywords[] = {"<!ELEMENT ", "<!ATTLIST ", "<!ENTITY ", "<!NOTATION "};
    const std::string_view value = node.value_;
    PutIndent(level);
    Put(kKeywords[node.elementType_ - xeElement]);
    PutMarkup(node.name_, kInDeclaration);
    QuoteTracker quotes;
    size_t from = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        const bool wordEnd = i == value.size() || (quotes.Outside(value[i]) && value[i] == '\r' &&
                                                   i + 1 < value.size() && value[i + 1] == '\n');
        if (!wordEnd)
            continue;
        if (i > from) {
            Put(' ');
            PutMarkup(value.substr(from, i - from), kInDeclaration);
        }
        from = ++i + 1;
    }
    Put('>');
}

void XmlWriter::Element(const TXmlNode& node, int level)
{
    // Start tag, value, children one a line, end tag; an element with
    // neither value nor children is an empty-element tag.
    const std::string_view name = node.name_;
    const std::string_view value = node.value_;
    const bool hasChildren = !node.children_.empty();
    PutIndent(level);
    Put('<');
    PutMarkup(name, kInName);
    PutAttributes(node);
    Put('>');
    PutText(value);
    if (hasChildren)
        Put(break_);
    for (const TXmlNode* child : node.children_) {
        Node(*child, level + 1);
        Put(break_);
    }
    if (!(value.empty() && !hasChildren)) {
        if (hasChildren)
            PutIndent(level);
        Put("</");
        PutMarkup(name, kInName);
        Put('>');
    }
}

namespace {

// Whether an encoding name names a form of two or four bytes a unit, which
// 8-bit text cannot be in.
bool NamesWideForm(const std::string& name)
{
    const std::string upper = rtl::UpperCase(name);
    for (const char* prefix : {"UTF-16", "UTF-32", "UCS-2", "UCS-4", "UCS2", "UCS4", "ISO-10646-UCS-", "UNICODE"})
        if (upper.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The name a document saved in a 16-bit form declares: its own when it
// names that form as written, else the form's name. Written with a
// byte-order mark, "UTF-16" or the name of the byte order written; without
// one, only the name of the byte order.
std::string SavedWideName(uint8_t external, const std::string& name)
{
    const bool bigEndian = external == seUCS2BE || external == seUTF16BE;
    const bool marked = external == seUTF16BE || external == seUTF16LE;
    const char* const ordered = bigEndian ? "UTF-16BE" : "UTF-16LE";
    const std::string upper = rtl::UpperCase(name);
    if (upper == ordered || (marked && upper == "UTF-16"))
        return name;
    return marked ? "UTF-16" : ordered;
}

// The encoding a document saved in the external encoding declares: its own
// name when that names the form written, else the form's name. 8-bit text
// keeps the name it was read under, as its bytes are kept.
std::string SavedEncodingName(uint8_t external, const std::string& name)
{
    if (name.empty())
        return name;
    switch (external) {
    case seUTF8:
        return rtl::SameText(name, "UTF-8") || rtl::SameText(name, "UTF8") ? name : "UTF-8";
    case seUCS2BE:
    case seUCS2LE:
    case seUTF16BE:
    case seUTF16LE:
        return SavedWideName(external, name);
    default:
        return name;
    }
}

}  // namespace

void XmlWriter::WriteDocument(const TXmlDoc& doc, const std::string& encoding)
{
    if (!doc.root_)
        throw EFilerError("XML root element not defined.");
    // Between prolog items the line break is never empty.
    const std::string_view br = layout_ == 0 ? "\r\n" : "\n";
    if (!doc.version_.empty() || !encoding.empty()) {
        Put("<?xml ");
        if (!doc.version_.empty()) {
            Put("version=");
            Put(QuoteValue(xsEscape(doc.version_)));
        }
        if (!encoding.empty()) {
            Put(" encoding=");
            Put(QuoteValue(xsEscape(encoding)));
        }
        Put("?>");
        Put(br);
    }
    if (!doc.styleSheet_.empty()) {
        Put("<?xml-stylesheet ");
        PutMarkup(doc.styleSheet_, kInInstruction);
        Put("?>");
        Put(br);
    }
    for (const std::string& comment : doc.comments_) {
        if (!comment.empty()) {
            Put("<!--");
            PutMarkup(comment, kInComment);
            Put("-->");
            Put(br);
        }
    }
    for (const auto& other : doc.others_) {
        switch (other->elementType_) {
        case xeDoctype:
        case xeExclam:
        case xeQuestion:
        case xeUnknown:
            Node(*other, 0);
            Put(br);
            break;
        default:
            break;
        }
    }
    WriteNode(*doc.root_, 0);
}

// ---- Node -----------------------------------------------------------------

TXmlNode::TXmlNode(TXmlDoc* document) : document_(document) {}

TXmlNode::TXmlNode(TXmlDoc* document, const std::string& name) : document_(document) { SetName(name); }

TXmlNode::TXmlNode(TXmlDoc* document, const std::string& name, const std::string& value)
    : document_(document), value_(value)
{
    SetName(name);
}

TXmlNode::TXmlNode(TXmlDoc* document, uint8_t elementType) : document_(document), elementType_(elementType) {}

TXmlNode::~TXmlNode() = default;

void TXmlNode::SetName(const std::string& name)
{
    if (name_ == std::string_view(name))
        return;
    for (char c : name)
        if (IsBlank(c))
            throw rtl::Exception(rtl::Format("Illegal character in node name \"%s\"", {name}));
    name_ = name;
}

bool TXmlNode::Utf8() const { return document_ && document_->utf8_; }

bool TXmlNode::WriteOnDefault() const { return !document_ || document_->writeOnDefault_; }

TXmlNode* TXmlNode::Nodes(int index) const
{
    if (index < 0 || index >= NodeCount())
        return nullptr;
    return children_[static_cast<size_t>(index)];
}

int TXmlNode::NodeCount() const { return static_cast<int>(children_.size()); }

int TXmlNode::NodeAdd(TXmlNode* node)
{
    if (!node)
        return -1;
    node->parent_ = this;
    children_.push_back(node);
    return NodeCount() - 1;
}

void TXmlNode::NodeInsert(int index, TXmlNode* node)
{
    if (!node)
        return;
    if (index < 0 || index > NodeCount()) {
        delete node;
        return;
    }
    node->parent_ = this;
    children_.insert(static_cast<size_t>(index), node);
}

TXmlNode* TXmlNode::NodeNew(const std::string& name)
{
    auto* node = new TXmlNode(document_, name);
    NodeAdd(node);
    return node;
}

TXmlNode* TXmlNode::NodeNewAtIndex(int index, const std::string& name)
{
    if (index < 0 || index > NodeCount())
        return nullptr;
    auto* node = new TXmlNode(document_, name);
    NodeInsert(index, node);
    return node;
}

int TXmlNode::NodeIndexByNameFrom(const std::string& name, int from) const
{
    for (int i = std::max(0, from); i < NodeCount(); ++i)
        if (rtl::SameText(children_[static_cast<size_t>(i)]->name_, name))
            return i;
    return -1;
}

int TXmlNode::NodeIndexByName(const std::string& name) const { return NodeIndexByNameFrom(name, 0); }

TXmlNode* TXmlNode::NodeByName(const std::string& name) const { return Nodes(NodeIndexByName(name)); }

TXmlNode* TXmlNode::NodeFindOrCreate(const std::string& name)
{
    TXmlNode* node = NodeByName(name);
    return node ? node : NodeNew(name);
}

void TXmlNode::NodeDelete(int index)
{
    if (index < 0 || index >= NodeCount())
        return;
    children_.erase(static_cast<size_t>(index));
}

TXmlNode* TXmlNode::NodeExtract(TXmlNode* node)
{
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i] == node) {
            children_.release(i);
            node->parent_ = nullptr;
            return node;
        }
    }
    return nullptr;
}

void TXmlNode::NodeRemove(TXmlNode* node)
{
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i] == node) {
            NodeDelete(static_cast<int>(i));
            return;
        }
    }
}

void TXmlNode::NodesClear() { children_.clear(); }

void TXmlNode::ParentChanged()
{
    if (parent_)
        parent_->NodeExtract(this);
}

void TXmlNode::Clear()
{
    name_.clear();
    value_.clear();
    AttributesClear();
    NodesClear();
}

void TXmlNode::AttributesClear() { attributes_.clear(); }

bool TXmlNode::IsEmpty() const { return value_.empty() && children_.empty() && attributes_.empty(); }

bool TXmlNode::IsClear() const { return name_.empty() && IsEmpty(); }

void TXmlNode::Assign(const TXmlNode& source)
{
    rtl::TMemoryStream ms;
    XmlWriter(document_, ms, 1).WriteNode(source, 0);
    Clear();
    ms.SetPosition(0);
    XmlParser(document_, ms).ParseNode(*this, 0);
}

// ---- Attributes -----------------------------------------------------------

int TXmlNode::FindAttributeLine(const std::string& name) const
{
    int index = 0;
    for (std::string_view line : attributes_) {
        const size_t eq = line.find('=');
        if (rtl::SameText(eq == std::string_view::npos ? line : line.substr(0, eq), name))
            return index;
        ++index;
    }
    return -1;
}

void TXmlNode::SetAttributeLine(const std::string& name, const std::string& line)
{
    const int existing = FindAttributeLine(name);
    attributes_.Put(existing >= 0 ? static_cast<size_t>(existing) : attributes_.size(), line);
}

bool TXmlNode::HasAttribute(const std::string& name) const { return FindAttributeLine(name) >= 0; }

std::string TXmlNode::GetAttributeByName(const std::string& name) const
{
    const int index = FindAttributeLine(name);
    if (index < 0)
        return {};
    const std::string_view line = attributes_[static_cast<size_t>(index)];
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return {};
    return xsUnEscape(Unquote(std::string(line.substr(eq + 1))), Utf8());
}

int TXmlNode::ReadAttributeInteger(const std::string& name, int defaultValue) const
{
    return rtl::StrToIntDef(GetAttributeByName(name), defaultValue);
}

std::string TXmlNode::ReadAttributeString(const std::string& name, const std::string& defaultValue) const
{
    std::string v = GetAttributeByName(name);
    return v.empty() ? defaultValue : v;
}

void TXmlNode::WriteAttributeInteger(const std::string& name, int value)
{
    WriteAttributeString(name, rtl::IntToStr(value));
}

void TXmlNode::WriteAttributeString(const std::string& name, const std::string& value)
{
    SetAttributeLine(name, name + "=" + QuoteValue(xsEscape(value)));
}

std::string TXmlNode::AttributesText() const
{
    std::string out;
    AppendAttributesText(out);
    return out;
}

template <class Text>
void TXmlNode::AppendAttributesText(Text& out) const
{
    for (std::string_view line : attributes_) {
        out += ' ';
        out += line;
    }
    const bool element = elementType_ == xeNormal || elementType_ == xeQuickTag;
    if (element && value_.empty() && children_.empty())
        out += '/';
}

// ---- Values ---------------------------------------------------------------

std::string TXmlNode::UnescapeValue() const { return xsUnEscape(value_.Str(), Utf8()); }

bool TXmlNode::ValueAsBoolDef(bool defaultValue) const
{
    if (value_.empty())
        return defaultValue;
    switch (UpperAscii(value_[0])) {
    case 'T':
    case 'Y':
        return true;
    case 'F':
    case 'N':
        return false;
    default:
        return defaultValue;
    }
}

int32_t TXmlNode::ValueAsIntegerDef(int32_t defaultValue) const { return rtl::StrToIntDef(value_, defaultValue); }

int64_t TXmlNode::ValueAsInt64Def(int64_t defaultValue) const
{
    int64_t v;
    return TryStrToInt64(value_.Str(), v) ? v : defaultValue;
}

double TXmlNode::ValueAsFloatDef(double defaultValue) const
{
    std::string text = value_.Str();
    const size_t comma = text.find(',');
    if (comma != std::string::npos)
        text[comma] = '.';
    if (rtl::Trim(text).empty())
        return defaultValue;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(v))
        return defaultValue;
    return v;
}

TDateTime TXmlNode::ValueAsDateTimeDef(TDateTime defaultValue) const
{
    TDateTime v;
    return XmlToDateTime(value_.Str(), v) ? v : defaultValue;
}

// ---- Typed child values ---------------------------------------------------

bool TXmlNode::ReadBool(const std::string& name, bool defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->ValueAsBoolDef(defaultValue) : defaultValue;
}

int32_t TXmlNode::ReadInteger(const std::string& name, int32_t defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->ValueAsIntegerDef(defaultValue) : defaultValue;
}

int64_t TXmlNode::ReadInt64(const std::string& name, int64_t defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->ValueAsInt64Def(defaultValue) : defaultValue;
}

double TXmlNode::ReadFloat(const std::string& name, double defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->ValueAsFloatDef(defaultValue) : defaultValue;
}

TDateTime TXmlNode::ReadDateTime(const std::string& name, TDateTime defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->ValueAsDateTimeDef(defaultValue) : defaultValue;
}

TColor TXmlNode::ReadColor(const std::string& name, TColor defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    if (!n)
        return defaultValue;
    return rtl::StrToInt(n->value_);
}

std::string TXmlNode::ReadString(const std::string& name, const std::string& defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    return n ? n->UnescapeValue() : defaultValue;
}

std::wstring TXmlNode::ReadWidestring(const std::string& name, const std::wstring& defaultValue) const
{
    const TXmlNode* n = NodeByName(name);
    if (!n)
        return defaultValue;
    return Utf8() ? Utf8ToWide(n->UnescapeValue()) : AnsiToWide(n->UnescapeValue());
}

void TXmlNode::SetChildValue(const std::string& name, const std::string& escapedValue)
{
    NodeFindOrCreate(name)->value_ = escapedValue;
}

void TXmlNode::WriteBool(const std::string& name, bool value, bool defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, value ? "True" : "False");
}

void TXmlNode::WriteInteger(const std::string& name, int32_t value, int32_t defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, rtl::IntToStr(value));
}

void TXmlNode::WriteInt64(const std::string& name, int64_t value, int64_t defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, rtl::IntToStr(value));
}

void TXmlNode::WriteFloat(const std::string& name, double value, double defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, xsEscape(FloatToText(value)));
}

void TXmlNode::WriteDateTime(const std::string& name, TDateTime value, TDateTime defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, DateTimeToXml(value));
}

void TXmlNode::WriteHex(const std::string& name, uint32_t value, int digits, uint32_t defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, "$" + rtl::IntToHex(value, digits));
}

void TXmlNode::WriteColor(const std::string& name, TColor value, TColor defaultValue)
{
    WriteHex(name, static_cast<uint32_t>(value), 8, static_cast<uint32_t>(defaultValue));
}

void TXmlNode::WriteString(const std::string& name, const std::string& value, const std::string& defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, xsEscape(value));
}

void TXmlNode::WriteWidestring(const std::string& name, const std::wstring& value, const std::wstring& defaultValue)
{
    if (!WriteOnDefault() && value == defaultValue)
        return;
    SetChildValue(name, xsEscape(Utf8() ? WideToUtf8(value) : WideToAnsi(value)));
}

void TXmlNode::ReadBrush(const std::string& name, TXmlBrush& brush) const
{
    const TXmlBrush defaults;
    const TXmlNode* n = NodeByName(name);
    if (!n) {
        brush = defaults;
        return;
    }
    brush.Color = n->ReadColor("Color", defaults.Color);
    brush.Style = n->ReadInteger("Style", defaults.Style);
}

void TXmlNode::WriteBrush(const std::string& name, const TXmlBrush& brush)
{
    const TXmlBrush defaults;
    TXmlNode* n = NodeFindOrCreate(name);
    n->WriteColor("Color", brush.Color, defaults.Color);
    n->WriteInteger("Style", brush.Style, defaults.Style);
}

void TXmlNode::ReadPen(const std::string& name, TXmlPen& pen) const
{
    const TXmlPen defaults;
    const TXmlNode* n = NodeByName(name);
    if (!n) {
        pen = defaults;
        return;
    }
    pen.Color = n->ReadColor("Color", defaults.Color);
    pen.Mode = n->ReadInteger("Mode", defaults.Mode);
    pen.Style = n->ReadInteger("Style", defaults.Style);
    pen.Width = n->ReadInteger("Width", defaults.Width);
}

void TXmlNode::WritePen(const std::string& name, const TXmlPen& pen)
{
    const TXmlPen defaults;
    TXmlNode* n = NodeFindOrCreate(name);
    n->WriteColor("Color", pen.Color, defaults.Color);
    n->WriteInteger("Mode", pen.Mode, defaults.Mode);
    n->WriteInteger("Style", pen.Style, defaults.Style);
    n->WriteInteger("Width", pen.Width, defaults.Width);
}

void TXmlNode::ReadFont(const std::string& name, TXmlFont& font) const
{
    const TXmlFont defaults;
    const TXmlNode* n = NodeByName(name);
    if (!n) {
        font = defaults;
        return;
    }
    font.Name = n->ReadString("Name", defaults.Name);
    font.Color = n->ReadColor("Color", defaults.Color);
    font.Size = n->ReadInteger("Size", defaults.Size);
    font.Bold = n->ReadBool("Bold", defaults.Bold);
    font.Italic = n->ReadBool("Italic", defaults.Italic);
    font.Underline = n->ReadBool("Underline", defaults.Underline);
    font.Strikeout = n->ReadBool("Strikeout", defaults.Strikeout);
}

void TXmlNode::WriteFont(const std::string& name, const TXmlFont& font)
{
    const TXmlFont defaults;
    TXmlNode* n = NodeFindOrCreate(name);
    n->WriteString("Name", font.Name, defaults.Name);
    n->WriteColor("Color", font.Color, defaults.Color);
    n->WriteInteger("Size", font.Size, defaults.Size);
    n->WriteBool("Bold", font.Bold, defaults.Bold);
    n->WriteBool("Italic", font.Italic, defaults.Italic);
    n->WriteBool("Underline", font.Underline, defaults.Underline);
    n->WriteBool("Strikeout", font.Strikeout, defaults.Strikeout);
}

// ---- Binary data ----------------------------------------------------------

void TXmlNode::BufferWrite(const void* buffer, int count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    std::string text;
    if (document_ && document_->binaryEncoding_ == 0) {
        text.reserve(n * 2);
        for (size_t i = 0; i < n; ++i) {
            text += kHexDigits[in[i] >> 4];
            text += kHexDigits[in[i] & 15];
        }
        value_ = text;
        return;
    }
    // Lines of fixed width, broken and indented as the document's layout says.
    const std::string br = document_ ? document_->NodeLineBreak() : std::string();
    if (br.empty() || (n + 2) / 3 * 4 <= kBase64LineWidth) {
        value_ = rtl::Base64Encode(in, n);
        return;
    }
    int level = 0;
    for (const TXmlNode* p = parent_; p; p = p->parent_)
        ++level;
    const std::string inner = document_->Indent(level + 1);
    value_ =
        br + inner + rtl::Base64Encode(in, n, {true, kBase64LineWidth, br + inner}) + br + document_->Indent(level);
}

int TXmlNode::BufferLength() const
{
    if (document_ && document_->binaryEncoding_ == 0) {
        if (value_.size() % 2 != 0)
            throw EFilerError("Error while calculating streamlength");
        return static_cast<int>(value_.size() / 2);
    }
    const std::string text = StripBlanks(value_.Str());
    if (text.size() % 4 != 0)
        throw EFilerError("Error while calculating streamlength");
    int length = static_cast<int>(text.size() / 4 * 3);
    if (!text.empty() && text.back() == '=')
        --length;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --length;
    return length;
}

void TXmlNode::BufferRead(void* buffer, int count) const
{
    if (count <= 0)
        return;
    if (count > BufferLength())
        throw EFilerError("Missing data in binary stream");
    auto* out = static_cast<uint8_t*>(buffer);
    if (document_ && document_->binaryEncoding_ == 0) {
        for (int i = 0; i < count; ++i)
            out[i] = static_cast<uint8_t>(HexValue(value_[2 * i]) * 16 + HexValue(value_[2 * i + 1]));
        return;
    }
    // Every non-blank character is a digit ("=" and strays read as 0), in whole groups of four.
    std::string bytes;
    rtl::Base64Decode(StripBlanks(value_.Str()), bytes, {rtl::TBase64Invalid::AsZero, rtl::TBase64Tail::Drop});
    std::memcpy(out, bytes.data(), std::min(bytes.size(), static_cast<size_t>(count)));
}

// ---- Node reading and writing ---------------------------------------------

void TXmlNode::ReadFromStream(rtl::TStream& stream) { XmlParser(document_, stream).ParseNode(*this, 0); }

void TXmlNode::ReadFromString(const std::string& text)
{
    if (text.empty())
        return;
    rtl::TMemoryStream ms;
    ms.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    ms.SetPosition(0);
    ReadFromStream(ms);
}

void TXmlNode::WriteToStream(rtl::TStream& stream)
{
    XmlWriter(document_, stream, document_ ? document_->xmlFormat_ : 1).WriteNode(*this, 0);
}

std::string TXmlNode::WriteToString()
{
    rtl::TMemoryStream ms;
    WriteToStream(ms);
    return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// ---- Document -------------------------------------------------------------

TXmlDoc::TXmlDoc()
{
    Reset();
    root_ = std::make_unique<TXmlNode>(this);
}

TXmlDoc::~TXmlDoc() = default;

void TXmlDoc::Reset()
{
    comments_.clear();
    styleSheet_.clear();
    encodingString_ = kDefaultEncoding;
    externalEncoding_ = seAnsi;
    version_ = "1.0";
    indentString_ = "  ";
    utf8_ = false;
    xmlFormat_ = 1;
    writeOnDefault_ = true;
    binaryEncoding_ = 1;
    utf8Signature_ = true;
    encodingDeclared_ = true;
}

void TXmlDoc::ClearTree()
{
    if (!root_)
        root_ = std::make_unique<TXmlNode>(this);
    root_->Clear();
    root_->elementType_ = xeNormal;
    others_.clear();
}

void TXmlDoc::Clear()
{
    Reset();
    ClearTree();
}

void TXmlDoc::ClearAfterFailure()
{
    // The content and what the load read go; the caller's output settings stay.
    const std::string indent = indentString_;
    const uint8_t layout = xmlFormat_, binary = binaryEncoding_;
    const bool writeOnDefault = writeOnDefault_;
    Clear();
    indentString_ = indent;
    xmlFormat_ = layout;
    binaryEncoding_ = binary;
    writeOnDefault_ = writeOnDefault;
}

bool TXmlDoc::IsEmpty() const { return !root_ || root_->IsClear(); }

std::string TXmlDoc::LineBreak() const { return xmlFormat_ == 0 ? "\r\n" : "\n"; }

std::string TXmlDoc::NodeLineBreak() const { return xmlFormat_ == 0 ? "\r\n" : xmlFormat_ == 1 ? "" : "\n"; }

std::string TXmlDoc::Indent(int level) const
{
    if (xmlFormat_ != 0)
        return {};
    std::string out;
    for (int i = 0; i < level; ++i)
        out += indentString_;
    return out;
}

void TXmlDoc::Progress(int64_t position)
{
    if (OnProgress)
        OnProgress(*this, position);
}

TXmlNode* TXmlDoc::Root() const
{
    if (container_) {
        TXmlNode* last = container_->Nodes(container_->NodeCount() - 1);
        return (last && (last->elementType_ == xeNormal || last->elementType_ == xeQuickTag)) ? last : nullptr;
    }
    return root_.get();
}

void TXmlDoc::ApplyDeclaration(const TXmlNode& declaration, TxsCodecStream* codec)
{
    if (declaration.HasAttribute("version"))
        version_ = declaration.GetAttributeByName("version");
    if (declaration.HasAttribute("encoding")) {
        encodingString_ = declaration.GetAttributeByName("encoding");
        encodingDeclared_ = true;
        // Only 8-bit text can turn out to be UTF-8; a detected 16-bit form
        // stays what it is.
        if (codec && encodingString_ == "UTF-8" && codec->Encoding() == seAnsi)
            codec->SetEncoding(seUTF8);
    }
}

void TXmlDoc::ReadFromStream(rtl::TStream& stream)
{
    ClearTree();
    encodingDeclared_ = false;
    auto container = std::make_unique<TXmlNode>(this);
    container_ = container.get();
    // Nothing half-built stays behind a failure.
    auto abandon = [&] {
        container_ = nullptr;
        container.reset();
        ClearAfterFailure();
    };
    try {
        Progress(0);
        XmlParser parser(this, stream);
        do {
            const int64_t before = parser.Consumed();
            auto* child = new TXmlNode(this);
            container->NodeAdd(child);
            parser.ParseNode(*child, 0);
            if (child->elementType_ == xeDeclaration) {
                ApplyDeclaration(*child, codec_);
                container->NodeDelete(container->NodeCount() - 1);
            } else if (child->name_.empty()) {
                container->NodeDelete(container->NodeCount() - 1);
            }
            // A stream that yields nothing more (a character 0) ends the text.
            if (parser.Consumed() == before)
                break;
        } while (!parser.AtEnd());
        Progress(stream.Size());

        TXmlNode* found = nullptr;
        for (TXmlNode* child : container->children_) {
            child->parent_ = nullptr;
            if (child->elementType_ == xeNormal || child->elementType_ == xeQuickTag) {
                if (found)
                    throw EFilerError("More than one root element found in xml");
                found = child;
            }
        }
        if (!found)
            throw EFilerError("No root element found in xml");
        root_.reset(container->NodeExtract(found));

        for (size_t i = 0; i < container->children_.size();) {
            TXmlNode& node = *container->children_[i];
            switch (node.elementType_) {
            case xeDeclaration:
                ApplyDeclaration(node, codec_);
                break;
            case xeStylesheet:
                if (!styleSheet_.empty())
                    throw EFilerError("Multiple stylesheets in root not supported");
                styleSheet_ = node.UnescapeValue();
                break;
            case xeComment:
                // A comment holds no references: its text stays as written.
                comments_.push_back(node.value_.Str());
                break;
            case xeCData:
                throw EFilerError("No CDATA allowed in root");
            default: {
                std::unique_ptr<TXmlNode> other(container->children_.release(i));
                others_.push_back(std::move(other));
                continue;
            }
            }
            ++i;
        }
        container->children_.clear();
    } catch (const std::bad_alloc&) {
        // Memory ran out building the tree: said in words, once what was
        // built is freed again.
        abandon();
        throw rtl::EOutOfMemory(kDocumentTooLarge);
    } catch (...) {
        abandon();
        throw;
    }
    container_ = nullptr;
}

void TXmlDoc::LoadFromFile(const std::string& fileName)
{
    rtl::TFileStream file(fileName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    LoadFromStream(file);
}

void TXmlDoc::LoadFromStream(rtl::TStream& stream)
{
    TxsBufferedReadStream buffered(&stream, false);
    // A 16-bit document holds characters that no 8-bit code page has: its
    // text is read into UTF-8, as a UTF-8 document's is.
    const bool wide = IsWideEncoding(PeekEncoding(buffered));
    std::unique_ptr<TxsCodecStream> codec;
    if (utf8_ || wide)
        codec = std::make_unique<TxsUtf8Stream>(&buffered);
    else
        codec = std::make_unique<TxsAnsiStream>(&buffered);
    codec->OnEncodingLoss = [this]() {
        if (OnEncodingLoss)
            OnEncodingLoss(*this);
    };
    codec_ = codec.get();
    try {
        ReadFromStream(*codec);
    } catch (...) {
        codec_ = nullptr;
        ClearAfterFailure();
        throw;
    }
    codec_ = nullptr;
    externalEncoding_ = codec->Encoding();
    // The flag says the tree's text is UTF-8: it is when the codec read UTF-8
    // (found by its signature or switched to by the declaration) or a 16-bit
    // form, whatever name the declaration gives.
    if (externalEncoding_ == seUTF8 || IsWideEncoding(externalEncoding_))
        utf8_ = true;
    // UTF-8 read without a signature is written back without one.
    utf8Signature_ = externalEncoding_ != seUTF8 || codec->ByteOrderMark();
}

void TXmlDoc::SaveToFile(const std::string& fileName)
{
    auto file = std::make_unique<rtl::TFileStream>(fileName, rtl::fmCreate);
    try {
        SaveToStream(*file);
    } catch (...) {
        // No half-written document stays behind.
        file.reset();
        DeleteFileA(fileName.c_str());
        throw;
    }
}

void TXmlDoc::SaveToStream(rtl::TStream& stream)
{
    TxsBufferedWriteStream buffered(&stream, false);
    std::unique_ptr<TxsCodecStream> codec;
    if (utf8_)
        codec = std::make_unique<TxsUtf8Stream>(&buffered);
    else
        codec = std::make_unique<TxsAnsiStream>(&buffered);
    codec->SetEncoding(externalEncoding_);
    codec->SetWriteByteOrderMark(externalEncoding_ != seUTF8 || utf8Signature_);
    codec->OnEncodingLoss = [this]() {
        if (OnEncodingLoss)
            OnEncodingLoss(*this);
    };
    try {
        // The declaration names what the codec writes, whatever the name read.
        // 8-bit text read without a declaration is written back without one
        // while the bytes written are UTF-8, as they were when read (the 8-bit
        // codec writes the text as it is, the UTF-8 codec ASCII only as it is).
        const bool keepUndeclared = externalEncoding_ == seAnsi && !encodingDeclared_ && TextIsUtf8(utf8_);
        std::string name = keepUndeclared ? std::string() : SavedEncodingName(externalEncoding_, encodingString_);
        // 8-bit text read under the name of a 16-bit or 32-bit form was read
        // as 8-bit text in the code page, and is declared so.
        if (externalEncoding_ == seAnsi && NamesWideForm(name))
            name = kDefaultEncoding;
        // UTF-8 text written as 8-bit text is narrowed to the code page.
        WriteDocumentTo(*codec, name, utf8_ && externalEncoding_ == seAnsi);
        buffered.Flush();
    } catch (...) {
        buffered.Discard();
        throw;
    }
}

bool TXmlDoc::TextIsUtf8(bool asciiOnly) const
{
    auto fits = [asciiOnly](std::string_view text) {
        return asciiOnly ? std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })
                         : IsUtf8Text(text);
    };
    auto nodeFits = [&](const TXmlNode& top) {
        std::vector<const TXmlNode*> pending{&top};
        while (!pending.empty()) {
            const TXmlNode& node = *pending.back();
            pending.pop_back();
            if (!fits(node.name_) || !fits(node.value_))
                return false;
            for (std::string_view line : node.attributes_)
                if (!fits(line))
                    return false;
            pending.insert(pending.end(), node.children_.begin(), node.children_.end());
        }
        return true;
    };
    if (!fits(version_) || !fits(styleSheet_))
        return false;
    for (const std::string& comment : comments_)
        if (!fits(comment))
            return false;
    for (const auto& other : others_)
        if (!nodeFits(*other))
            return false;
    return !root_ || nodeFits(*root_);
}

void TXmlDoc::WriteToStream(rtl::TStream& stream) { WriteDocumentTo(stream, DeclaredEncoding()); }

void TXmlDoc::WriteDocumentTo(rtl::TStream& stream, const std::string& encoding, bool narrow)
{
    Progress(0);
    XmlWriter writer(this, stream, xmlFormat_);
    if (narrow)
        writer.NarrowTo(encoding);
    writer.WriteDocument(*this, encoding);
    Progress(stream.Size());
}

std::string TXmlDoc::WriteToString()
{
    rtl::TMemoryStream ms;
    WriteToStream(ms);
    return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

void TXmlDoc::ReadFromString(const std::string& text)
{
    rtl::TMemoryStream ms;
    if (!text.empty())
        ms.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    ms.SetPosition(0);
    ReadFromStream(ms);
}

void TXmlDoc::Assign(const TXmlDoc& source)
{
    if (&source == this)
        return;
    rtl::TMemoryStream ms;
    XmlWriter(nullptr, ms, 1).WriteDocument(source, source.DeclaredEncoding());
    Clear();
    ms.SetPosition(0);
    // A copy keeps the source's text form.
    utf8_ = source.utf8_;
    externalEncoding_ = source.externalEncoding_;
    utf8Signature_ = source.utf8Signature_;
    ReadFromStream(ms);
    utf8_ = source.utf8_;
    externalEncoding_ = source.externalEncoding_;
    utf8Signature_ = source.utf8Signature_;
    encodingString_ = source.encodingString_;
    encodingDeclared_ = source.encodingDeclared_;
}

}  // namespace xml
