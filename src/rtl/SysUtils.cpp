/*
 * Supplies the string helpers of the class layer: trimming and case mapping, byte-wise and locale
 * comparisons, replacing and quoting, integer parsing and printing, a Format engine and code page
 * conversion. The ASCII functions work byte by byte, while the Ansi ones defer to the Windows user
 * locale. Format runs a private Formatter that reads a layout per directive, takes arguments in
 * order or by index, and hands floating values to FormatFixed or FormatScientific. Those two share
 * the Decimal form built by ToDecimal and RoundDigits, so rounding is done on decimal digits
 * rather than on the binary double.
 */
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "rtl/Exceptions.h"

namespace rtl {

// --- Trimming and case -------------------------------------------------------

namespace {

// Every control byte and space counts as blank; bytes above 127 never do.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Only ASCII letters change; other bytes pass through, unlike the locale-aware Ansi functions.
char UpAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char LowAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimView(std::string_view s)
{
    // Trimming a view copies nothing; Trim copies only the result.
    size_t first = 0, last = s.size();
    while (first < last && IsBlank(s[first]))
        ++first;
    while (last > first && IsBlank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s)
{
    size_t first = 0;
    while (first < s.size() && IsBlank(s[first]))
        ++first;
    return std::string(s.substr(first));
}

std::string TrimRight(std::string_view s)
{
    size_t last = s.size();
    while (last > 0 && IsBlank(s[last - 1]))
        --last;
    return std::string(s.substr(0, last));
}

std::string UpperCase(std::string_view s)
{
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), UpAscii);
    return r;
}

std::string LowerCase(std::string_view s)
{
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), LowAscii);
    return r;
}

std::string AnsiUpperCase(std::string_view s)
{
    std::string r(s);
    // CharUpperBuffA maps in place and keeps the length, which StringReplace relies on when it
    // slices the original text at positions found in the mapped one.
    if (!r.empty())
        CharUpperBuffA(r.data(), static_cast<DWORD>(r.size()));
    return r;
}

std::string AnsiLowerCase(std::string_view s)
{
    std::string r(s);
    if (!r.empty())
        CharLowerBuffA(r.data(), static_cast<DWORD>(r.size()));
    return r;
}

// --- Comparison ----------------------------------------------------------------

int CompareStr(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, so 0xE9 sorts after z; the result is the byte difference, not
        // just -1, 0 or 1.
        const int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        if (d != 0)
            return d;
    }
    // On a common prefix the shorter string is less: ab against abc gives -1.
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

int CompareText(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int d = static_cast<unsigned char>(UpAscii(a[i])) - static_cast<unsigned char>(UpAscii(b[i]));
        if (d != 0)
            return d;
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// The length test answers early, since strings of different lengths never compare equal here.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

namespace {

int LocaleCompare(std::string_view a, std::string_view b, DWORD flags)
{
    const int r = CompareStringA(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                                 static_cast<int>(b.size()));
    // CompareStringA answers CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3), so
    // subtracting CSTR_EQUAL maps them to -1, 0 and 1.
    return r - CSTR_EQUAL;
}

}  // namespace

int AnsiCompareStr(std::string_view a, std::string_view b) { return LocaleCompare(a, b, 0); }
int AnsiCompareText(std::string_view a, std::string_view b) { return LocaleCompare(a, b, NORM_IGNORECASE); }
bool AnsiSameText(std::string_view a, std::string_view b) { return AnsiCompareText(a, b) == 0; }

// --- Replacing and quoting -------------------------------------------------------

std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern, unsigned flags)
{
    // An empty pattern would match everywhere, so the text comes back unchanged.
    if (oldPattern.empty())
        return std::string(s);
    // With rfIgnoreCase both are upper-cased for searching only; the text copied into the result
    // comes from the original s at the same positions.
    const std::string searchIn = (flags & rfIgnoreCase) ? AnsiUpperCase(s) : std::string(s);
    const std::string pattern = (flags & rfIgnoreCase) ? AnsiUpperCase(oldPattern) : std::string(oldPattern);
    std::string result;
    size_t from = 0;
    for (;;) {
        const size_t at = searchIn.find(pattern, from);
        if (at == std::string::npos)
            break;
        result.append(s.substr(from, at - from));
        result.append(newPattern);
        // Searching resumes after the match, so inserted text is never searched again: replacing a
        // by aa in aa gives aaaa.
        from = at + pattern.size();
        // Without rfReplaceAll only the first match is replaced.
        if (!(flags & rfReplaceAll))
            break;
    }
    result.append(s.substr(from));
    return result;
}

std::string AnsiQuotedStr(std::string_view s, char quote)
{
    std::string r(1, quote);
    for (char c : s) {
        r.push_back(c);
        // Each quote inside is doubled, so a"b quoted with " becomes "a""b".
        if (c == quote)
            r.push_back(quote);
    }
    r.push_back(quote);
    return r;
}

std::string AnsiExtractQuotedStr(std::string_view s, size_t& pos, char quote)
{
    // When pos is not at an opening quote nothing is read and pos stays put.
    if (pos >= s.size() || s[pos] != quote)
        return std::string();
    std::string r;
    size_t p = pos + 1;
    while (p < s.size()) {
        if (s[p] == quote) {
            // A doubled quote stands for one quote character and does not end the string.
            if (p + 1 < s.size() && s[p + 1] == quote) {
                r.push_back(quote);
                p += 2;
                continue;
            }
            ++p;  // the closing quote
            break;
        }
        r.push_back(s[p++]);
    }
    // pos ends just after the closing quote, or at the end of s when none closes it: "ab""c"x from
    // 0 yields ab"c with pos at x.
    pos = p;
    return r;
}

// --- Integers ----------------------------------------------------------------------

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string IntToHex(uint64_t value, int digits)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string r;
    do {
        // Digits are built from the lowest nibble up; the do loop makes zero give 0.
        r.insert(r.begin(), kHex[value & 15]);
        value >>= 4;
    } while (value != 0);
    // digits is a minimum width: 255 with 4 gives 00FF, and a longer number is never cut.
    if (static_cast<int>(r.size()) < digits)
        r.insert(0, static_cast<size_t>(digits) - r.size(), '0');
    return r;
}

bool TryStrToInt(std::string_view s, int32_t& value)
{
    size_t p = 0;
    // Only leading spaces are skipped, not other blanks.
    while (p < s.size() && s[p] == ' ')
        ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-'))
        negative = s[p++] == '-';
    // After the sign, $, x or 0x selects hexadecimal, e.g. -$10 or 0x1F.
    unsigned base = 10;
    if (p < s.size() && s[p] == '$') {
        base = 16;
        ++p;
    } else if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
        base = 16;
        ++p;
    } else if (p + 1 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
        base = 16;
        p += 2;
    }
    // A sign or prefix with no digits after it is not a number.
    if (p >= s.size())
        return false;
    uint64_t magnitude = 0;
    for (; p < s.size(); ++p) {
        const int digit = DigitValue(s[p], base);
        if (digit < 0)
            return false;
        magnitude = magnitude * base + digit;
        // Stopping once past 32 bits keeps magnitude far from overflow whatever the input length.
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    if (base == 10) {
        // Decimal input must fit the signed range: 2147483648 is allowed only with a minus sign.
        if (magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull))
            return false;
        value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    } else {
        // Hexadecimal digits give the 32-bit pattern, as the original did.
        const auto bits = static_cast<uint32_t>(magnitude);
        // Hex input is a bit pattern: $FFFFFFFF gives -1, and -$1 also gives -1 through unsigned
        // negation.
        value = static_cast<int32_t>(negative ? 0u - bits : bits);
    }
    return true;
}

int32_t StrToInt(std::string_view s)
{
    int32_t value = 0;
    if (!TryStrToInt(s, value))
        throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
    return value;
}

int32_t StrToIntDef(std::string_view s, int32_t defaultValue)
{
    int32_t value = 0;
    // Any parse failure, out-of-range numbers included, answers defaultValue.
    return TryStrToInt(s, value) ? value : defaultValue;
}

// --- Format ---------------------------------------------------------------------------

TFormatSettings TFormatSettings::FromLocale(LCID locale)
{
    TFormatSettings settings;
    char buffer[8] = {};
    // GetLocaleInfoA counts the terminating NUL, so more than 1 means a non-empty answer; only its
    // first character is used, and otherwise the default stays.
    if (GetLocaleInfoA(locale, LOCALE_SDECIMAL, buffer, sizeof buffer) > 1)
        settings.DecimalSeparator = buffer[0];
    if (GetLocaleInfoA(locale, LOCALE_STHOUSAND, buffer, sizeof buffer) > 1)
        settings.ThousandSeparator = buffer[0];
    return settings;
}

const TFormatSettings& FormatSettings()
{
    // Read once on first use; later changes to the user's locale are not picked up.
    static const TFormatSettings settings = TFormatSettings::FromLocale(LOCALE_USER_DEFAULT);
    return settings;
}

namespace {

// A non-negative finite number as decimal digits: value = 0.<digits> * 10^point.
struct Decimal {
    std::string digits;
    int point = 0;
};

Decimal ToDecimal(double magnitude)
{
    Decimal d;
    if (magnitude == 0) {
        d.digits = "0";
        d.point = 1;
        return d;
    }
    char buffer[64];
    // %.17e prints one digit, a point, 17 digits and the exponent: 123.5 gives
    // 1.23500000000000000e+02.
    std::snprintf(buffer, sizeof buffer, "%.17e", magnitude);  // 18 significant digits
    const std::string text(buffer);
    const size_t e = text.find('e');
    // Dropping the point leaves 18 digits, and exponent plus one is the point, so 123.5 becomes
    // digits 123500... with point 3.
    d.digits = text.substr(0, 1) + text.substr(2, e - 2);
    d.point = std::atoi(text.c_str() + e + 1) + 1;
    return d;
}

// Keeps `keep` digits and rounds half away from zero on the next one.
void RoundDigits(Decimal& d, int keep)
{
    // A negative keep puts even the first digit past the rounding place, so the value becomes
    // zero.
    if (keep < 0) {
        d.digits = "0";
        d.point = 1;
        return;
    }
    if (keep >= static_cast<int>(d.digits.size()))
        return;
    // Only the first dropped digit decides, so halves round up: 0125 kept to 3 gives 013.
    const bool up = d.digits[static_cast<size_t>(keep)] >= '5';
    d.digits.resize(static_cast<size_t>(keep));
    if (up) {
        int i = keep - 1;
        for (; i >= 0; --i) {
            // Nines carry: 1995 kept to 3 gives 200.
            if (d.digits[static_cast<size_t>(i)] == '9') {
                d.digits[static_cast<size_t>(i)] = '0';
            } else {
                ++d.digits[static_cast<size_t>(i)];
                break;
            }
        }
        // A carry out of the first digit, as in 999 to 1000, adds a leading 1 and moves the point
        // one place right.
        if (i < 0) {
            d.digits.insert(d.digits.begin(), '1');
            ++d.point;
        }
    }
    // keep 0 without a carry leaves no digits, which stands for zero.
    if (d.digits.empty()) {
        d.digits = "0";
        d.point = 1;
    }
}

bool AllZero(const std::string& digits) { return digits.find_first_not_of('0') == std::string::npos; }

std::string GroupThousands(const std::string& integerPart, char separator)
{
    std::string r;
    const size_t n = integerPart.size();
    for (size_t i = 0; i < n; ++i) {
        // A separator goes before each digit whose count of remaining digits is a multiple of
        // three: 1234567 becomes 1,234,567.
        if (i > 0 && (n - i) % 3 == 0)
            r.push_back(separator);
        r.push_back(integerPart[i]);
    }
    return r;
}

std::string SpecialFloat(double value)
{
    if (std::isnan(value))
        return "NAN";
    // Infinities keep their sign; NaN has none.
    return value < 0 ? "-INF" : "INF";
}

std::string FormatFixed(double value, int decimals, const TFormatSettings& fs, bool thousands)
{
    if (!std::isfinite(value))
        return SpecialFloat(value);
    Decimal d = ToDecimal(std::fabs(value));
    // Values below 1 get leading zeros so the integer part has a digit: 0.0456 has point -1 and
    // becomes 00456... with point 1.
    if (d.point <= 0) {
        d.digits.insert(0, static_cast<size_t>(1 - d.point), '0');
        d.point = 1;
    }
    // Keeps the integer digits plus decimals fraction digits: 0.0456 to 2 places keeps 004, rounds
    // on 5 to 005 and prints 0.05.
    RoundDigits(d, d.point + decimals);
    // Digits that ran out, as for zero, are filled with zeros to the full width.
    if (static_cast<int>(d.digits.size()) < d.point + decimals)
        d.digits.append(static_cast<size_t>(d.point + decimals) - d.digits.size(), '0');
    std::string integerPart = d.digits.substr(0, static_cast<size_t>(d.point));
    const size_t nonZero = integerPart.find_first_not_of('0');
    integerPart = nonZero == std::string::npos ? "0" : integerPart.substr(nonZero);
    // A minus sign appears only if a nonzero digit survived rounding, so -0.001 to 2 places prints
    // 0.00.
    std::string r = (value < 0 && !AllZero(d.digits)) ? "-" : "";
    r += thousands ? GroupThousands(integerPart, fs.ThousandSeparator) : integerPart;
    if (decimals > 0) {
        r.push_back(fs.DecimalSeparator);
        r += d.digits.substr(static_cast<size_t>(d.point), static_cast<size_t>(decimals));
    }
    return r;
}

std::string ExponentText(int exponent)
{
    std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
    if (digits.size() < 3)
        digits.insert(0, 3 - digits.size(), '0');
    return std::string("E") + (exponent < 0 ? "-" : "+") + digits;
}

std::string FormatScientific(double value, int precision, const TFormatSettings& fs, bool general)
{
    if (!std::isfinite(value))
        return SpecialFloat(value);
    // 18 is the number of digits ToDecimal produces.
    precision = std::clamp(precision, 1, 18);
    Decimal d = ToDecimal(std::fabs(value));
    RoundDigits(d, precision);
    // After rounding the digits are padded or cut to exactly precision.
    d.digits.resize(static_cast<size_t>(precision), '0');
    const std::string sign = (value < 0 && !AllZero(d.digits)) ? "-" : "";
    if (general) {
        // Zero prints as a bare 0 in general form, without sign or exponent.
        if (AllZero(d.digits))
            return "0";
        const size_t last = d.digits.find_last_not_of('0');
        std::string digits = d.digits.substr(0, last + 1);
        // General form stays plain while the point lies between -3 and precision: with precision
        // 15, 0.00012 prints as 0.00012 but 1e20 as 1E+020.
        if (d.point >= -3 && d.point <= precision) {
            std::string r;
            if (d.point <= 0) {
                r = "0";
                r.push_back(fs.DecimalSeparator);
                r.append(static_cast<size_t>(-d.point), '0');
                r += digits;
            } else {
                // Trailing zeros were stripped above, so whole numbers get them back up to the
                // point: 1200 has digits 12 and point 4.
                if (digits.size() < static_cast<size_t>(d.point))
                    digits.append(static_cast<size_t>(d.point) - digits.size(), '0');
                r = digits.substr(0, static_cast<size_t>(d.point));
                if (digits.size() > static_cast<size_t>(d.point)) {
                    r.push_back(fs.DecimalSeparator);
                    r += digits.substr(static_cast<size_t>(d.point));
                }
            }
            return sign + r;
        }
        std::string r = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            r.push_back(fs.DecimalSeparator);
            r += digits.substr(1);
        }
        return r + ExponentText(d.point - 1);
    }
    // The exponent form keeps all precision digits: 1234.5 with precision 5 prints 1.2345E+003,
    // and zero uses exponent 0.
    const int exponent = AllZero(d.digits) ? 0 : d.point - 1;
    std::string r = sign + d.digits.substr(0, 1);
    if (precision > 1) {
        r.push_back(fs.DecimalSeparator);
        r += d.digits.substr(1);
    }
    return r + ExponentText(exponent);
}

// Walks one format string over one argument list; args_ points into the caller's initializer_list,
// so a Formatter must not outlive the Format call that builds it.
class Formatter {
public:
    Formatter(const TFormatSettings& fs, std::string_view format, std::initializer_list<FormatArg> args)
        : fs_(fs), format_(format), args_(args.begin()), count_(static_cast<int>(args.size()))
    {
    }

    std::string Run()
    {
        std::string out;
        size_t p = 0;
        while (p < format_.size()) {
            const char c = format_[p++];
            if (c != '%') {
                out.push_back(c);
                continue;
            }
            // %% emits one percent sign and consumes no argument.
            if (p < format_.size() && format_[p] == '%') {
                out.push_back('%');
                ++p;
                continue;
            }
            out += Directive(p);
        }
        return out;
    }

private:
    [[noreturn]] void Invalid() const
    {
        throw EConvertError("Format '" + std::string(format_) + "' invalid or incompatible with argument");
    }

    const FormatArg& NextArg()
    {
        // next_ is shared by index specifiers, star values and formatted values; reading past the
        // last argument throws.
        if (next_ >= count_)
            throw EConvertError("No argument for format '" + std::string(format_) + "'");
        return args_[next_++];
    }

    // A number or "*" (taken from the arguments); -1 when neither is there.
    int Number(size_t& p)
    {
        // A star takes the next argument, which must be an integer: %*d with 5 and 42 gives three
        // spaces then 42.
        if (p < format_.size() && format_[p] == '*') {
            ++p;
            const FormatArg& arg = NextArg();
            if (arg.kind() != FormatArg::Kind::Integer)
                Invalid();
            return static_cast<int>(arg.AsInteger());
        }
        if (p >= format_.size() || format_[p] < '0' || format_[p] > '9')
            return -1;
        int n = 0;
        while (p < format_.size() && format_[p] >= '0' && format_[p] <= '9') {
            n = n * 10 + (format_[p++] - '0');
            // Numbers above 1000000 are rejected, which also keeps n from overflowing.
            if (n > 1000000)
                Invalid();
        }
        return n;
    }

    // What stands between "%" and the type: "[index:][-][width][.precision]".
    struct Layout {
        bool left = false;
        int width = -1;
        int precision = -1;
    };

    std::string Directive(size_t& p)
    {
        const Layout layout = ReadLayout(p);
        if (p >= format_.size())
            Invalid();
        // The type letter is case-insensitive, so %d and %D are the same.
        const char type = static_cast<char>(UpAscii(format_[p++]));
        const FormatArg& arg = NextArg();
        std::string text = ArgumentText(type, arg, layout.precision);
        // Width only pads with spaces and never truncates a longer text.
        if (layout.width > static_cast<int>(text.size())) {
            const size_t pad = static_cast<size_t>(layout.width) - text.size();
            if (layout.left)
                text.append(pad, ' ');
            else
                text.insert(0, pad, ' ');
        }
        return text;
    }

    // The index moves the next argument; a width or precision of "*" takes
    // one.
    Layout ReadLayout(size_t& p)
    {
        Layout layout;
        // The first number is read before its role is known: followed by a colon it is an argument
        // index, otherwise the width.
        int number = Number(p);
        if (p < format_.size() && format_[p] == ':') {
            ++p;
            if (number < 0)
                number = 0;
            // Later arguments follow on from the index, so %1:s %0:s %s with a and b prints b a b.
            next_ = number;
            number = Number(p);
        }
        // A minus sign counts only before any width digits; it sets left alignment and the width
        // follows it.
        if (number < 0 && p < format_.size() && format_[p] == '-') {
            layout.left = true;
            ++p;
            number = Number(p);
        }
        layout.width = number;
        if (p < format_.size() && format_[p] == '.') {
            ++p;
            // A point with no digits means precision 0.
            layout.precision = std::max(Number(p), 0);
        }
        return layout;
    }

    // The argument as its type shows it: an integer (D, U, X), a text (S), a
    // number with decimals (F, N) or an exponent (E, G), a pointer (P).
    std::string ArgumentText(char type, const FormatArg& arg, int precision) const
    {
        switch (type) {
        case 'D':
        case 'U':
        case 'X':
            return IntegerText(type, arg, precision);
        case 'S': {
            if (arg.kind() != FormatArg::Kind::Text)
                Invalid();
            std::string text(arg.AsText());
            // For S the precision is a maximum length: %.2s of hello gives he.
            if (precision >= 0 && static_cast<size_t>(precision) < text.size())
                text.resize(static_cast<size_t>(precision));
            return text;
        }
        case 'F':
        case 'N':
            if (arg.kind() != FormatArg::Kind::Float)
                Invalid();
            // F and N default to 2 decimals and cap at 18; N also groups thousands.
            return FormatFixed(arg.AsFloat(), precision < 0 ? 2 : std::min(precision, 18), fs_, type == 'N');
        case 'E':
        case 'G':
            if (arg.kind() != FormatArg::Kind::Float)
                Invalid();
            // E and G default to 15 significant digits; FormatScientific clamps the value to 1
            // through 18.
            return FormatScientific(arg.AsFloat(), precision < 0 ? 15 : precision, fs_, type == 'G');
        case 'P':
            if (arg.kind() != FormatArg::Kind::Pointer)
                Invalid();
            // A pointer prints as 8 hex digits of its low 32 bits.
            return IntToHex(static_cast<uint32_t>(arg.AsInteger()), 8);
        default:
            // Unknown type letters throw; Invalid never returns, so no value follows it.
            Invalid();
        }
    }

    // An integer in decimal (signed or not) or hexadecimal, the precision
    // its least number of digits.
    std::string IntegerText(char type, const FormatArg& arg, int precision) const
    {
        if (arg.kind() != FormatArg::Kind::Integer)
            Invalid();
        const int64_t v = arg.AsInteger();
        bool negative = false;
        std::string text;
        if (type == 'D') {
            negative = v < 0;
            // Negating in unsigned arithmetic gives the magnitude even for the most negative
            // int64_t.
            text = std::to_string(negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        } else {
            // Unless the argument is wide, U and X see only its low 32 bits: -1 prints as
            // 4294967295 or FFFFFFFF.
            const uint64_t u = arg.IsWide() ? static_cast<uint64_t>(v) : static_cast<uint32_t>(v);
            text = type == 'U' ? std::to_string(u) : IntToHex(u, 0);
        }
        // Precision zero-pads the digits before the sign is added: %.4d of -5 gives -0005.
        if (precision > static_cast<int>(text.size()))
            text.insert(0, static_cast<size_t>(precision) - text.size(), '0');
        if (negative)
            text.insert(text.begin(), '-');
        return text;
    }

    const TFormatSettings& fs_;
    std::string_view format_;
    const FormatArg* args_;
    int count_;
    int next_ = 0;
};

}  // namespace

std::string Format(const TFormatSettings& settings, std::string_view format, std::initializer_list<FormatArg> args)
{
    // The Formatter lives only within this expression, while args is still alive.
    return Formatter(settings, format, args).Run();
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args)
{
    // Uses the settings read once from the user's locale.
    return Format(FormatSettings(), format, args);
}

// --- Code pages -----------------------------------------------------------------------

std::wstring StringToWide(std::string_view text, UINT codePage)
{
    // Empty input returns at once, without calling the conversion API.
    if (text.empty())
        return {};
    // The first call only measures; the second fills a string of exactly that length.
    const int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string WideToString(std::wstring_view text, UINT codePage)
{
    if (text.empty())
        return {};
    // The same measure-then-fill pattern as StringToWide, with no default character.
    const int n =
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void AppendUtf8(std::string& out, uint32_t codePoint)
{
    const uint32_t c = codePoint;
    // One to four bytes by range; the lead byte carries the top bits and each continuation byte 6
    // bits, so U+00E9 becomes 0xC3 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace rtl
