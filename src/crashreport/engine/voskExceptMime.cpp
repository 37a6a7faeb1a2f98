#include "crashreport/engine/voskExceptMime.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "rtl/SysUtils.h"

namespace crashreport {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// ASCII text is labelled ISO-8859-1, as it always was; text with other
// characters goes as UTF-8.
constexpr std::string_view kAsciiWordStart = "=?ISO-8859-1?Q?";
constexpr std::string_view kUtf8WordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";
// An encoded word, and a header line that holds encoded words, at most.
constexpr size_t kMaxWord = 75;
constexpr size_t kMaxLine = 76;

bool IsControl(uint8_t Byte) { return Byte < 0x20 || Byte == 0x7F; }

bool IsAlphaNumeric(uint8_t Byte)
{
    return (Byte >= '0' && Byte <= '9') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z');
}

// The characters of an atom (besides letters and digits).
bool IsAtomChar(uint8_t Byte)
{
    return IsAlphaNumeric(Byte) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(Byte)) != std::string_view::npos;
}

void AppendEscaped(std::string& Out, uint8_t Byte, char EscapeChar)
{
    Out += EscapeChar;
    Out += kHex[Byte >> 4];
    Out += kHex[Byte & 15];
}

// "\"Name\"" loses its quotes and escapes.
std::string Unquoted(const std::string& Name)
{
    if (Name.size() < 2 || Name.front() != '"' || Name.back() != '"')
        return Name;
    std::string result;
    for (size_t n = 1; n + 1 < Name.size(); ++n) {
        if (Name[n] == '\\' && n + 2 < Name.size())
            ++n;
        result += Name[n];
    }
    return result;
}

// A display name as it may stand in a header: words of atoms as they are,
// other printable text as a quoted string, 8-bit text as encoded words.
std::string HeaderPhrase(const std::string& Name, size_t FirstLineRoom)
{
    if (HasEightBit(Name))
        return EncodeHeaderWords(Name, FirstLineRoom);
    const bool plain =
        std::all_of(Name.begin(), Name.end(), [](char c) { return c == ' ' || IsAtomChar(static_cast<uint8_t>(c)); });
    return plain ? Name : QuotedString(Name);
}

std::string CleanAddress(const std::string& Address)
{
    std::string result;
    for (const char c : Address)
        if (static_cast<uint8_t>(c) > ' ' && c != '<' && c != '>' && c != 0x7F)
            result += c;
    return result;
}

// Without its quotes, control characters (blanks now), "<" and ">" and
// runs of blanks.
std::string CleanDisplayName(const std::string& Name)
{
    std::string clean;
    for (const char c : Name)
        if (c != '<' && c != '>')
            clean += IsControl(static_cast<uint8_t>(c)) ? ' ' : c;
    clean = Unquoted(TrimmedStr(clean));
    std::string result;
    for (const char c : clean)
        if (!IsControl(static_cast<uint8_t>(c)) && (c != ' ' || (!result.empty() && result.back() != ' ')))
            result += c;
    return TrimmedStr(result);
}

}  // namespace

bool HasEightBit(std::string_view Text)
{
    return std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

std::string Utf8Text(std::string_view Text)
{
    return HasEightBit(Text) ? rtl::WideToString(rtl::StringToWide(Text), CP_UTF8) : std::string(Text);
}

TMailbox ParseMailbox(const std::string& Text)
{
    std::string name, address = Text;
    if (const size_t open = Text.find('<'); open != std::string::npos) {
        const size_t close = Text.find('>', open + 1);
        address = Text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        name = Text.substr(0, open);
    }
    return {CleanDisplayName(name), CleanAddress(address)};
}

std::string MailboxText(const std::string& Name, const std::string& Address)
{
    const std::string name = CleanDisplayName(Name);
    const std::string address = "<" + CleanAddress(Address) + ">";
    return name.empty() ? address : name + " " + address;
}

std::string EnvelopeAddress(const std::string& Text) { return "<" + ParseMailbox(Text).Address + ">"; }

std::string HeaderMailbox(const std::string& Text, size_t FirstLineRoom)
{
    const TMailbox box = ParseMailbox(Text);
    const std::string address = "<" + box.Address + ">";
    if (box.Name.empty())
        return address;
    // The address goes onto a line of its own when it would make the line
    // of the name's last encoded word too long.
    const std::string phrase = HeaderPhrase(box.Name, FirstLineRoom);
    const size_t lastBreak = phrase.rfind('\n');
    const size_t lastLine = lastBreak == std::string::npos
                                ? kMaxLine - std::min(FirstLineRoom, kMaxLine) + phrase.size()
                                : phrase.size() - lastBreak - 1;
    const bool encoded = phrase.find("=?") != std::string::npos;
    return phrase + (encoded && lastLine + 1 + address.size() > kMaxLine ? "\r\n " : " ") + address;
}

std::string TidyRecipients(const std::string& Recipients)
{
    std::string list = Recipients;
    std::replace(list.begin(), list.end(), ';', ',');
    TidySeparatedList(list, ',');
    return list;
}

std::string HeaderAddressList(const std::string& Recipients, size_t FirstLineRoom)
{
    const std::string list = TidyRecipients(Recipients);
    std::string result;
    size_t line = kMaxLine - std::min(FirstLineRoom, kMaxLine);  // what the field name took
    for (int n = 1, count = list.empty() ? 0 : SubStrCount(list, ','); n <= count; ++n) {
        const std::string mailbox = HeaderMailbox(SubStr(list, n, ','), kMaxLine - line - (n > 1 ? 2 : 0));
        if (n > 1) {
            if (line + 2 + mailbox.size() > kMaxLine) {
                result += ",\r\n ";
                line = 1;
            } else {
                result += ", ";
                line += 2;
            }
        }
        result += mailbox;
        const size_t lastBreak = mailbox.rfind('\n');
        line = lastBreak == std::string::npos ? line + mailbox.size() : mailbox.size() - lastBreak - 1;
    }
    return result;
}

std::string QEncode(std::string_view Text, const TCharSet& Charset, char EscapeChar)
{
    std::string result;
    result.reserve(Text.size() * 3);
    for (const char c : Text) {
        const auto byte = static_cast<uint8_t>(c);
        if (Charset.test(byte))
            AppendEscaped(result, byte, EscapeChar);
        else
            result += c;
    }
    return result;
}

std::string EncodeHeaderWords(std::string_view Text, size_t FirstLineRoom)
{
    const bool utf8 = HasEightBit(Text);
    const std::string text = Utf8Text(Text);
    const std::string_view wordStart = utf8 ? kUtf8WordStart : kAsciiWordStart;
    const size_t overhead = wordStart.size() + kWordEnd.size();
    // At least one encoded character in every word (a UTF-8 character has
    // up to 4 bytes, which no word may split).
    const size_t least = utf8 ? 12 : 3;
    size_t room = std::max(std::min(FirstLineRoom, kMaxWord), overhead + least) - overhead;
    std::string result(wordStart);
    size_t used = 0;
    for (size_t at = 0; at < text.size();) {
        // One character: a byte, and the UTF-8 continuation bytes after it.
        size_t end = at + 1;
        while (utf8 && end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
            ++end;
        const bool plain = end == at + 1 && IsAlphaNumeric(static_cast<uint8_t>(text[at]));
        const size_t length = plain ? 1 : 3 * (end - at);
        if (used + length > room) {
            result += kWordEnd;
            result += "\r\n ";
            result += wordStart;
            room = kMaxWord - overhead;
            used = 0;
        }
        for (; at < end; ++at) {
            if (plain)
                result += text[at];
            else
                AppendEscaped(result, static_cast<uint8_t>(text[at]), '=');
        }
        used += length;
    }
    result += kWordEnd;
    return result;
}

std::string EncodeMailSubject(const std::string& Subject)
{
    return EncodeHeaderWords(Subject, kMaxLine - std::string_view("Subject: ").size());
}

std::string MimeParameter(const std::string& Name, const std::string& Value)
{
    const bool printable = std::all_of(Value.begin(), Value.end(), [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (printable)
        return Name + "=" + QuotedString(Value);
    // The attribute characters stand as they are, every other byte of the
    // UTF-8 text as %XX.
    static const std::string_view kSpecials = " *'%()<>@,;:\\\"/[]?=";
    std::string result = Name + "*=UTF-8''";
    for (const char c : Utf8Text(Value)) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte > 0x20 && byte < 0x7F && kSpecials.find(c) == std::string_view::npos)
            result += c;
        else
            AppendEscaped(result, byte, '%');
    }
    return result;
}

std::string QuotedString(const std::string& Value)
{
    std::string result = "\"";
    for (const char c : Value) {
        if (c == '\\' || c == '"')
            result += '\\';
        result += IsControl(static_cast<uint8_t>(c)) ? '_' : c;
    }
    return result + "\"";
}

std::string NewMultipartBoundary()
{
    // The time, the process, the thread and a count, mixed (a boundary
    // need not be secret: every body is checked for it).
    static volatile LONG counter = 0;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                 (static_cast<uint64_t>(GetCurrentThreadId()) << 16) ^
                 (static_cast<uint64_t>(InterlockedIncrement(&counter)) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char text[40];
    std::snprintf(text, sizeof text, "----=_ReportPart_%08lx%08lx", static_cast<unsigned long>(x >> 32),
                  static_cast<unsigned long>(x & 0xFFFFFFFFu));
    return text;
}

void TBoundaryScan::Feed(std::string_view Piece)
{
    if (found_ || boundary_.empty())
        return;
    std::string text = tail_;
    text.append(Piece);
    found_ = text.find(boundary_) != std::string::npos;
    const size_t keep = std::min(text.size(), boundary_.size() - 1);
    tail_ = text.substr(text.size() - keep);
}

}  // namespace crashreport
