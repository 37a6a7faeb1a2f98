/*
 * Byte-string helpers: trimming, case folding, searching and replacing, splitting separated lists,
 * padding numbers as decimal or "$"-prefixed hex text, and formatting sizes and system error
 * messages. Every case-insensitive comparison reads one Windows-1252 fold table. Every search
 * (PosStr, PosText, ReplaceStr, ReplaceText) ends in PosBuf, which scans forward or backward
 * between two 0-based indices. Positions taken or returned by Pos, PosCharSet, DeletedStr,
 * KeepSubStr and SubStr are 1-based, with 0 meaning not found. The internal FindFrom and PosBuf
 * are 0-based and return npos or -1. Only DecimalSeparator and ErrorText ask the system for data.
 */
#include "crashreport/support/voskStrings.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "rtl/FileUtils.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// Windows-1252 lower-case mapping.
constexpr std::array<uint8_t, 256> MakeFoldTable()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<uint8_t>(i);
    // ASCII capitals and the 0xC0–0xDE block (0xD7 excluded) sit 32 below their lower-case forms;
    // the four single entries after the loops are pairs outside that pattern.
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = static_cast<uint8_t>(c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7)
            t[c] = static_cast<uint8_t>(c + 32);
    t[0x8A] = 0x9A;
    t[0x8C] = 0x9C;
    t[0x8E] = 0x9E;
    t[0x9F] = 0xFF;
    return t;
}
// Built at compile time; Fold, IsTextEqual, BeginsWith, PosBuf and LowCaseChar all read it, so
// they agree on which bytes match.
constexpr std::array<uint8_t, 256> kFold = MakeFoldTable();

constexpr std::array<uint8_t, 256> MakeDigitTable()
{
    // Holds the value of each hex digit character, upper or lower case; every other byte stays 0,
    // so DigitsToInt counts it as a zero digit: "1x2" in decimal gives 102.
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 0; c < 6; ++c) {
        t['A' + c] = static_cast<uint8_t>(10 + c);
        t['a' + c] = static_cast<uint8_t>(10 + c);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kDigit = MakeDigitTable();

inline uint8_t Fold(char c) { return kFold[static_cast<uint8_t>(c)]; }
// Every byte up to the space counts as blank, control characters included.
inline bool IsBlankByte(char c) { return static_cast<uint8_t>(c) <= 32; }

// The thread locale's decimal separator, read once.
char g_DecimalSeparator = 0;

char DecimalSeparator()
{
    // Cached after the first call, so a later change of the thread locale is not seen. The
    // two-byte buffer holds one character and its terminator; a failed call (such as for a longer
    // separator) or an empty answer falls back to ','.
    if (g_DecimalSeparator == 0) {
        char buf[2] = {};
        if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buf, 2) < 1 || buf[0] == 0)
            buf[0] = ',';
        g_DecimalSeparator = buf[0];
    }
    return g_DecimalSeparator;
}

// 0-based start of Find in S from Start on, or npos.
size_t FindFrom(std::string_view S, std::string_view Find, size_t Start, bool IgnoreCase)
{
    // Rejects a start at or past the end and a pattern longer than what remains, so PosBuf gets an
    // in-range window; INT_MAX as its end index lets the scan run to the last possible start.
    if (Start >= S.size() || Find.size() > S.size() - Start)
        return std::string_view::npos;
    const int r = PosBuf(Find.data(), S.data(), static_cast<int>(Find.size()), INT_MAX, static_cast<int>(Start),
                         IgnoreCase, static_cast<int>(S.size()));
    return r < 0 ? std::string_view::npos : static_cast<size_t>(r);
}

bool Replace(std::string& S, std::string_view Find, std::string_view Repl, bool ReScan, bool IgnoreCase)
{
    // Returns whether at least one replacement was made; an empty Find or an empty S changes
    // nothing.
    if (Find.empty() || S.empty())
        return false;
    const bool grows = Repl.size() > Find.size();
    // A rescan must not find the searched text again inside the inserted text:
    // that would replace endlessly. Where it would, the search resumes after it.
    bool rescan = ReScan;
    // A growing rescan resumes one byte after the match, so only Repl from offset 1 onward can
    // show Find again; a shrinking or equal rescan resumes at the match itself, so all of Repl is
    // checked.
    if (rescan) {
        if (grows)
            rescan = FindFrom(Repl, Find, 1, IgnoreCase) == std::string_view::npos;
        else
            rescan = FindFrom(Repl, Find, 0, IgnoreCase) == std::string_view::npos;
    }
    bool found = false;
    size_t pos = FindFrom(S, Find, 0, IgnoreCase);
    // Example: S "abcc", Find "bc", Repl "b" with ReScan gives "abc", then, resuming at 1, "ab";
    // without ReScan the search resumes at 2 and leaves "abc".
    while (pos != std::string_view::npos) {
        found = true;
        S.replace(pos, Find.size(), Repl);
        size_t next;
        if (grows)
            next = rescan ? pos + 1 : pos + Repl.size();
        else
            next = rescan ? pos : pos + Repl.size();
        pos = FindFrom(S, Find, next, IgnoreCase);
    }
    return found;
}

int Pos(std::string_view Sub, std::string_view S, int FromPos, int ToPos, bool IgnoreCase)
{
    // Converts 1-based FromPos and ToPos to PosBuf's 0-based indices, and PosBuf's -1 becomes 0. A
    // FromPos above ToPos searches backward: PosText("b", "abcb", 4, 1) gives 4.
    if (FromPos <= 0 || ToPos <= 0 || Sub.empty() || S.empty())
        return 0;
    const int r = PosBuf(Sub.data(), S.data(), static_cast<int>(Sub.size()), ToPos - 1, FromPos - 1, IgnoreCase,
                         static_cast<int>(S.size()));
    return r + 1;
}

bool BeginsWith(std::string_view Prefix, std::string_view S, bool IgnoreCase)
{
    if (Prefix.size() > S.size())
        return false;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if (IgnoreCase ? Fold(Prefix[i]) != Fold(S[i]) : Prefix[i] != S[i])
            return false;
    return true;
}

bool ContainsField(std::string_view S, std::string_view Value, char Sep, bool IgnoreCase)
{
    size_t start = 0;
    // An empty S counts as one empty field, and a trailing Sep adds another, so Value "" matches
    // "" or "a,"; the <= is what visits that last field.
    while (start <= S.size()) {
        size_t end = S.find(Sep, start);
        if (end == std::string_view::npos)
            end = S.size();
        const std::string_view field = S.substr(start, end - start);
        if (IgnoreCase ? IsTextEqual(field, Value) : field == Value)
            return true;
        start = end + 1;
    }
    return false;
}

std::string HexDigits(uint32_t v)
{
    static const char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    // Produces lower-case digits without leading zeros, with 0 giving "0"; eight bytes hold any
    // 32-bit value, filled least significant first and read back reversed.
    do {
        buf[n++] = digits[v & 15];
        v >>= 4;
    } while (v != 0);
    return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

bool IsHexDigitChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string HexPad(const std::string& digits, int Len, char Fill)
{
    // With a non-digit fill, the fill goes before the "$": ("1f", 4, ' ') gives "  $1f". With a
    // digit fill or a negative Len, only the digits are padded: ("1f", 4, '0') gives "$001f".
    if (Len >= 0 && !IsHexDigitChar(Fill))
        return PadStr("$" + digits, Len + 1, Fill);
    return "$" + PadStr(digits, Len, Fill);
}

// The names ErrorText resolves at run time: the status-to-error conversion,
// its module, the network message module and the fallback text.
constexpr TScrambledText kConvertRoutine("RtlNtStatusToDosError");
constexpr TScrambledText kConvertModule("ntdll.dll");
constexpr TScrambledText kMessageModule("netmsg.dll");
constexpr TScrambledText kFallbackPrefix("System error");

}  // namespace

TCharSet MakeCharSet(std::string_view bytes)
{
    TCharSet set;
    for (char c : bytes)
        set.set(static_cast<uint8_t>(c));
    return set;
}

void TrimStr(std::string& S)
{
    size_t first = 0, last = S.size();
    while (first < last && IsBlankByte(S[first]))
        ++first;
    while (last > first && IsBlankByte(S[last - 1]))
        --last;
    // The end is cut before the start, so that last still indexes the unchanged prefix.
    S.erase(last);
    S.erase(0, first);
}

std::string TrimmedStr(std::string_view S)
{
    std::string r(S);
    TrimStr(r);
    return r;
}

bool RemoveChar(std::string& S, char C)
{
    const size_t before = S.size();
    S.erase(std::remove(S.begin(), S.end(), C), S.end());
    return S.size() != before;
}

bool RemoveCharSet(std::string& S, const TCharSet& Set)
{
    const size_t before = S.size();
    S.erase(std::remove_if(S.begin(), S.end(), [&](char c) { return Set.test(static_cast<uint8_t>(c)); }), S.end());
    return S.size() != before;
}

void TidySeparatedList(std::string& S, char Sep)
{
    auto significant = [Sep](char c) { return !IsBlankByte(c) && c != Sep; };
    // Leading and trailing blanks and separators go first, so a separator is never the first or
    // last byte; then blanks and repeated separators around each separator are removed: "a , , b"
    // with ',' gives "a,b".
    const auto first = std::find_if(S.begin(), S.end(), significant);
    if (first == S.end()) {
        S.clear();
        return;
    }
    const auto last = std::find_if(S.rbegin(), S.rend(), significant).base();
    S = std::string(first, last);
    size_t p = S.find(Sep);
    while (p != std::string::npos) {
        size_t after = p + 1;
        while (after < S.size() && !significant(S[after]))
            ++after;
        S.erase(p + 1, after - (p + 1));
        size_t before = p;
        while (before > 0 && !significant(S[before - 1]))
            --before;
        S.erase(before, p - before);
        p = before;
        // After the erases, the separator sits at before and the byte after it is significant, so
        // the next search may start two bytes on.
        p = S.find(Sep, p + 2);
    }
}

bool ReplaceStr(std::string& S, std::string_view Find, std::string_view Repl, bool ReScan)
{
    return Replace(S, Find, Repl, ReScan, false);
}

bool ReplaceText(std::string& S, std::string_view Find, std::string_view Repl, bool ReScan)
{
    return Replace(S, Find, Repl, ReScan, true);
}

std::string DeletedStr(std::string_view S, int Index, int Count)
{
    std::string r(S);
    // An Index outside 1..size or a Count of 0 or less returns S unchanged; a Count past the end
    // erases to the end.
    if (Index >= 1 && Count > 0 && static_cast<size_t>(Index) <= r.size())
        r.erase(static_cast<size_t>(Index) - 1, static_cast<size_t>(Count));
    return r;
}

void KeepSubStr(std::string& S, int Index, int Count)
{
    if (Index < 1)
        Index = 1;
    // An Index below 1 is taken as 1; substr caps Count at the end of S.
    if (Count <= 0 || static_cast<size_t>(Index) > S.size()) {
        S.clear();
        return;
    }
    S = S.substr(static_cast<size_t>(Index) - 1, static_cast<size_t>(Count));
}

std::string RightStr(std::string_view S, int N)
{
    if (N <= 0)
        return {};
    if (static_cast<size_t>(N) >= S.size())
        return std::string(S);
    return std::string(S.substr(S.size() - static_cast<size_t>(N)));
}

char UpCaseChar(char C)
{
    const auto b = static_cast<uint8_t>(C);
    // Beyond ASCII, only three byte values are raised by 32; LowCaseStr lowers the three bytes 32
    // below them, while LowCaseChar uses the whole fold table and so changes more bytes.
    if ((b >= 'a' && b <= 'z') || b == 228 || b == 246 || b == 252)
        return static_cast<char>(b - 32);
    return C;
}

std::string UpCaseStr(std::string_view S)
{
    std::string r(S);
    for (char& c : r)
        c = UpCaseChar(c);
    return r;
}

std::string LowCaseStr(std::string_view S)
{
    std::string r(S);
    for (char& c : r) {
        const auto b = static_cast<uint8_t>(c);
        if ((b >= 'A' && b <= 'Z') || b == 196 || b == 214 || b == 220)
            c = static_cast<char>(b + 32);
    }
    return r;
}

char LowCaseChar(char C) { return static_cast<char>(Fold(C)); }

bool IsTextEqual(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (Fold(A[i]) != Fold(B[i]))
            return false;
    return true;
}

int PosStr(std::string_view Sub, std::string_view S, int FromPos, int ToPos)
{
    return Pos(Sub, S, FromPos, ToPos, false);
}

int PosText(std::string_view Sub, std::string_view S, int FromPos, int ToPos)
{
    return Pos(Sub, S, FromPos, ToPos, true);
}

int PosBuf(const char* Pattern, const char* Text, int PatternLen, int ToIndex, int FromIndex, bool IgnoreCase,
           int TextLen)
{
    if (Pattern == nullptr || Text == nullptr)
        return -1;
    // A length of 0 means the buffer is zero-terminated and is measured here.
    if (PatternLen == 0)
        PatternLen = static_cast<int>(std::strlen(Pattern));
    if (TextLen == 0)
        TextLen = static_cast<int>(std::strlen(Text));
    if (PatternLen <= 0 || TextLen <= 0 || PatternLen > TextLen || FromIndex < 0 || ToIndex < 0)
        return -1;
    const int last = TextLen - PatternLen;
    auto matches = [&](int at) {
        for (int i = 0; i < PatternLen; ++i)
            if (IgnoreCase ? Fold(Text[at + i]) != Fold(Pattern[i]) : Text[at + i] != Pattern[i])
                return false;
        return true;
    };
    // last is the final start at which the whole pattern fits. A forward scan covers
    // FromIndex..min(ToIndex, last); otherwise the scan runs backward from min(FromIndex, last)
    // down to ToIndex.
    if (FromIndex <= ToIndex) {
        if (FromIndex > last)
            return -1;
        const int end = std::min(ToIndex, last);
        for (int at = FromIndex; at <= end; ++at)
            if (matches(at))
                return at;
    } else {
        if (ToIndex > last)
            return -1;
        for (int at = std::min(FromIndex, last); at >= ToIndex; --at)
            if (matches(at))
                return at;
    }
    return -1;
}

bool StrBeginsWith(std::string_view Prefix, std::string_view S) { return BeginsWith(Prefix, S, false); }
bool TextBeginsWith(std::string_view Prefix, std::string_view S) { return BeginsWith(Prefix, S, true); }

int PosCharSet(const TCharSet& Set, std::string_view S, int FromPos, int ToPos)
{
    const int len = static_cast<int>(S.size());
    if (len == 0)
        return 0;
    // Both positions are clamped into 1..length, so a range past either end still scans; the walk
    // moves toward ToPos and includes it.
    const int from = std::clamp(FromPos, 1, len);
    const int to = std::clamp(ToPos, 1, len);
    const int step = from <= to ? 1 : -1;
    for (int i = from;; i += step) {
        if (Set.test(static_cast<uint8_t>(S[static_cast<size_t>(i) - 1])))
            return i;
        if (i == to)
            break;
    }
    return 0;
}

std::string PadStr(std::string_view S, int Len, char Fill)
{
    std::string r(S);
    const int absLen = Len < 0 ? -Len : Len;
    const int count = absLen - static_cast<int>(r.size());
    if (count <= 0)
        return r;
    // A positive Len pads on the left and puts a digit fill after a leading minus: ("-5", 4, '0')
    // gives "-005". A negative Len pads on the right to -Len bytes.
    if (Len >= 1) {
        const size_t at = (Fill >= '0' && Fill <= '9' && !r.empty() && r[0] == '-') ? 1 : 0;
        r.insert(at, static_cast<size_t>(count), Fill);
    } else {
        r.append(static_cast<size_t>(count), Fill);
    }
    return r;
}

std::string IntToStrPad(int32_t Value, int Len, char Fill) { return PadStr(std::to_string(Value), Len, Fill); }
std::string UIntToStrPad(uint32_t Value, int Len, char Fill) { return PadStr(std::to_string(Value), Len, Fill); }
std::string Int64ToStrPad(int64_t Value, int Len, char Fill) { return PadStr(std::to_string(Value), Len, Fill); }

std::string IntToHexPad(int32_t Value, int Len, char Fill)
{
    return HexPad(HexDigits(static_cast<uint32_t>(Value)), Len, Fill);
}

std::string UIntToHexPad(uint32_t Value, int Len, char Fill) { return HexPad(HexDigits(Value), Len, Fill); }

std::string Int64ToHexPad(uint64_t Value, int Len, char Fill)
{
    const auto high = static_cast<uint32_t>(Value >> 32);
    const auto low = static_cast<uint32_t>(Value);
    // A non-zero high half is followed by the low half padded to eight digits, so 0x100000002
    // gives "100000002".
    std::string digits = high != 0 ? HexDigits(high) + PadStr(HexDigits(low), 8, '0') : HexDigits(low);
    return HexPad(digits, Len, Fill);
}

std::string BoolToPlusMinus(bool Value) { return Value ? "+" : "-"; }

int32_t DigitsToInt(bool Hex, const char* P, int Len)
{
    if (P == nullptr || Len <= 0)
        return 0;
    const uint32_t base = Hex ? 16 : 10;
    // A leading '-' adds no digit, and the sum is negated at the end; the arithmetic is unsigned,
    // so overflow wraps modulo 2^32.
    const bool negative = P[0] == '-';
    uint32_t value = negative ? 0 : kDigit[static_cast<uint8_t>(P[0])];
    for (int i = 1; i < Len; ++i)
        value = value * base + kDigit[static_cast<uint8_t>(P[i])];
    return static_cast<int32_t>(negative ? 0u - value : value);
}

std::string SizeToText(int64_t N)
{
    const uint64_t n = N < 0 ? 0 - static_cast<uint64_t>(N) : static_cast<uint64_t>(N);
    if (n < 1024)
        return std::to_string(n) + " Bytes";
    uint64_t hundredths;
    const char* suffix;
    if (n < 1048576) {
        // hundredths is truncated, not rounded, and is at least 100 in every branch, so inserting
        // the separator two digits from the end stays in range: 1536 bytes give 150, shown as
        // "1,50 KB".
        hundredths = n * 100 / 1024;
        suffix = " KB";
    } else if (n < 1073741824) {
        hundredths = (n / 1024) * 100 / 1024;
        suffix = " MB";
    } else {
        hundredths = ((n / 1024) / 1024) * 100 / 1024;
        suffix = " GB";
    }
    std::string text = std::to_string(hundredths);
    text.insert(text.size() - 2, 1, DecimalSeparator());
    return text + suffix;
}

int SubStrCount(std::string_view S, char Sep)
{
    // Otherwise there is one more field than separators, so "a,,b" has three.
    if (S.empty())
        return 0;
    return static_cast<int>(std::count(S.begin(), S.end(), Sep)) + 1;
}

std::string SubStr(std::string_view S, int N, char Sep)
{
    if (N <= 0)
        return {};
    size_t start = 0;
    // N counts from 1; an N of 0 or less, or a field past the last, gives an empty string.
    for (int i = 1; i < N; ++i) {
        const size_t p = S.find(Sep, start);
        if (p == std::string_view::npos)
            return {};
        start = p + 1;
    }
    const size_t end = S.find(Sep, start);
    return std::string(S.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

bool ContainsSubStr(std::string_view S, std::string_view Value, char Sep)
{
    return ContainsField(S, Value, Sep, false);
}

bool ContainsSubText(std::string_view S, std::string_view Value, char Sep)
{
    return ContainsField(S, Value, Sep, true);
}

std::string BareFileName(std::string_view Name)
{
    // Everything through the last '\', '/' or ':' is dropped. A name that is empty, consists only
    // of dots and spaces, or is accepted by rtl::IsDeviceFileName gives an empty string.
    const size_t cut = Name.find_last_of("\\/:");
    const std::string_view name = cut == std::string_view::npos ? Name : Name.substr(cut + 1);
    if (name.find_first_not_of(". ") == std::string_view::npos || rtl::IsDeviceFileName(name))
        return {};
    return std::string(name);
}

std::string ErrorText(uint32_t Code)
{
    // A code with either of the top two bits set is converted by the routine kConvertRoutine
    // names, looked up at run time in kConvertModule; if either lookup fails, the code stays as
    // given.
    if ((Code & 0xC0000000u) != 0) {
        const std::string module = kConvertModule.Plain();
        const std::string routine = kConvertRoutine.Plain();
        if (HMODULE h = GetModuleHandleA(module.c_str())) {
            using TConvert = ULONG(WINAPI*)(ULONG);
            if (auto convert = reinterpret_cast<TConvert>(reinterpret_cast<void*>(GetProcAddress(h, routine.c_str()))))
                Code = convert(Code);
        }
    }
    rtl::ModuleHandle messages;
    // Codes 2100–2999 are also looked up in the message module loaded as data, alongside the
    // system table; if that module cannot be loaded, only the system is asked.
    if (Code >= 2100 && Code <= 2999) {
        const std::string module = kMessageModule.Plain();
        messages.reset(LoadLibraryExA(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    }
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    if (messages)
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    char* buffer = nullptr;
    const DWORD len = FormatMessageA(flags, messages.get(), Code, 0x400, reinterpret_cast<char*>(&buffer), 0, nullptr);
    const rtl::LocalMemory bufferOwner(buffer);
    std::string text;
    // CR becomes a space and LF is dropped, so a message ending in CR LF keeps one trailing space.
    // Without text, the fallback shows the code after conversion in hex, for example "$1f".
    if (len > 0 && buffer != nullptr) {
        text.assign(buffer, len);
        std::replace(text.begin(), text.end(), '\r', ' ');
        RemoveChar(text, '\n');
    } else {
        text = kFallbackPrefix.Plain() + " " + UIntToHexPad(Code, 1, '0');
    }
    return text;
}

std::string AnsiToWideBytes(std::string_view S, bool AddTerminator)
{
    std::string r;
    r.reserve(S.size() * 2 + 2);
    // Each byte is followed by a zero byte, giving 16-bit little-endian units; AddTerminator
    // appends one zero unit.
    for (char c : S) {
        r += c;
        r += '\0';
    }
    if (AddTerminator)
        r.append(2, '\0');
    return r;
}

std::string WideToAnsi(const wchar_t* P)
{
    std::string r;
    if (P == nullptr)
        return r;
    // Keeps the low byte of each unit up to the first zero unit; a null pointer gives an empty
    // string.
    for (; *P != 0; ++P)
        r += static_cast<char>(*P & 0xFF);
    return r;
}

}  // namespace crashreport
