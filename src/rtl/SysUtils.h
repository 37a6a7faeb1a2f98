// 8-bit string helpers, integer conversions and Format of the class-library
// layer. Strings are std::string in the ANSI code page. "Ansi" functions use
// the user's locale (CharUpperBuff, CompareString); the others work on the
// ASCII letters only, as the original class library's did.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace rtl {

// --- Trimming and case -------------------------------------------------------
// Trim removes characters up to and including the blank (codes 0..32).
std::string Trim(std::string_view s);
std::string_view TrimView(std::string_view s);  // the same, without a copy
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

std::string UpperCase(std::string_view s);      // 'a'..'z' only
std::string LowerCase(std::string_view s);      // 'A'..'Z' only
std::string AnsiUpperCase(std::string_view s);  // the locale's letters
std::string AnsiLowerCase(std::string_view s);

// --- Comparison ----------------------------------------------------------------
// Ordinal compares: <0, 0, >0. CompareText folds 'a'..'z' to upper case.
int CompareStr(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// Locale compares through CompareString of the user's locale.
int AnsiCompareStr(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);

// --- Replacing and quoting -------------------------------------------------------
enum TReplaceFlags : unsigned { rfNone = 0, rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern, unsigned flags);

// Quote + s + Quote with every Quote inside doubled.
std::string AnsiQuotedStr(std::string_view s, char quote);
inline std::string QuotedStr(std::string_view s) { return AnsiQuotedStr(s, '\''); }
// Reads a quoted text starting at s[pos] (which must be the quote; otherwise
// answers "" and leaves pos): doubled quotes become one, the text ends at the
// closing quote or at the end. pos moves past what was read.
std::string AnsiExtractQuotedStr(std::string_view s, size_t& pos, char quote);

// --- Integers ----------------------------------------------------------------------
std::string IntToStr(int64_t value);
std::string IntToHex(uint64_t value, int digits);  // upper case, at least digits
// The value of c as a digit of base 10 or 16 (either case); -1 when it is none.
inline int DigitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// Accepts leading blanks, a sign and decimal digits, or hexadecimal after "$",
// "0x" or "x"; nothing may follow. The value must fit 32 bits.
bool TryStrToInt(std::string_view s, int32_t& value);
// EConvertError "'<s>' is not a valid integer value" on failure.
int32_t StrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t defaultValue);

// --- Code pages -----------------------------------------------------------------------
// Text of a code page (the ANSI code page by default) as wide text and back,
// through MultiByteToWideChar/WideCharToMultiByte without flags: characters the
// code page lacks become its default character.
std::wstring StringToWide(std::string_view text, UINT codePage = CP_ACP);
std::string WideToString(std::wstring_view text, UINT codePage = CP_ACP);
// Appends the UTF-8 form (1 to 4 bytes) of a code point up to 0x10FFFF; a
// surrogate value is written as it stands, in 3 bytes.
void AppendUtf8(std::string& out, uint32_t codePoint);

// Copies count bytes between buffers that do not overlap: a short copy in
// place, a long one through memcpy (whose call costs more than copying a
// few bytes).
inline void CopyBytes(void* to, const void* from, size_t count) noexcept
{
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (count > 32) {
        __builtin_memcpy(d, s, count);
        return;
    }
    for (; count >= 4; count -= 4, d += 4, s += 4)
        __builtin_memcpy(d, s, 4);
    if (count >= 2) {
        __builtin_memcpy(d, s, 2);
        d += 2;
        s += 2;
        count -= 2;
    }
    if (count)
        *d = *s;
}

// --- Format ---------------------------------------------------------------------------
// Number separators of a locale. FormatSettings() holds the user's, read once.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    static TFormatSettings FromLocale(LCID locale);
};
const TFormatSettings& FormatSettings();

// One argument of Format: an integer, a floating-point number, a text or a
// pointer.
class FormatArg {
public:
    enum class Kind { Integer, Float, Text, Pointer };

    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T value) : kind_(Kind::Integer), int_(static_cast<int64_t>(value)), wide_(sizeof(T) > 4)
    {
    }
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    FormatArg(T value) : kind_(Kind::Float), float_(static_cast<double>(value))
    {
    }
    FormatArg(char c) : kind_(Kind::Text), char_(true), c_(c) {}
    FormatArg(const char* s) : kind_(Kind::Text), text_(s != nullptr ? s : "") {}
    FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FormatArg(const void* p) : kind_(Kind::Pointer), int_(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))) {}

    Kind kind() const noexcept { return kind_; }
    int64_t AsInteger() const noexcept { return int_; }
    bool IsWide() const noexcept { return wide_; }
    double AsFloat() const noexcept { return float_; }
    std::string_view AsText() const noexcept { return char_ ? std::string_view(&c_, 1) : text_; }

private:
    Kind kind_;
    int64_t int_ = 0;
    bool wide_ = false;
    double float_ = 0;
    std::string_view text_;
    bool char_ = false;
    char c_ = 0;
};

// Formats as the original class library did: "%" [index ":"] ["-"] [width]
// ["." precision] type, where index, width and precision may be "*" (taken
// from the arguments) and type is one of
//   d  decimal integer; precision = minimum digits (zero-padded)
//   u  unsigned decimal integer
//   x  upper-case hexadecimal integer; precision = minimum digits
//   s  text; precision = maximum characters
//   f  fixed, precision digits after the decimal separator (default 2)
//   n  as f with thousand separators
//   e  scientific "d.dddE+ddd", precision = significant digits (default 15)
//   g  shortest of fixed and scientific, precision significant digits (default 15)
//   p  pointer as 8 hexadecimal digits
// "%%" is a percent sign. Floating point values round half away from zero.
// A wrong type or a missing argument raises EConvertError.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
std::string Format(const TFormatSettings& settings, std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace rtl
