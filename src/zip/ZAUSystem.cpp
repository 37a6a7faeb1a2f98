/*
 * Converts between UTF-16 strings and 8-bit text in a given code page, and reports Windows version
 * flags that are read from the system once. StringToWideStringEx and WideStringToStringEx are the
 * dispatchers: code page 65000 goes to the hand-written UTF-7 codec, 65001 to the hand-written
 * UTF-8 codec, and every other value to the rtl routines. The UTF-7 encoder uses DirectUtf7 to
 * decide which characters are written as they are, and UnitsToBytes to turn each run of the others
 * into big-endian bytes for Base64. The default code page is one process-wide value that callers
 * set and read.
 */
#include "zip/ZAUSystem.h"

#include <windows.h>

#include <string_view>

#include "rtl/Base64.h"
#include "rtl/SysUtils.h"

namespace zip {

namespace {

// Process-wide value behind DefaultCodePage and SetDefaultCodePage; it starts at 0 and is only
// changed through SetDefaultCodePage.
unsigned g_defaultCodePage = 0;

TZAWindowsVersion ComputeVersion()
{
    TZAWindowsVersion v;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // If the call fails, the returned flags all stay false.
    if (!::GetVersionExW(&info))
        return v;
#pragma GCC diagnostic pop
    // Packs the version as major*100+minor so plain comparisons order versions: 5.1 gives 501 and
    // 6.0 gives 600.
    const DWORD ver = info.dwMajorVersion * 100 + info.dwMinorVersion;
    v.WideEntryPoints = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
    v.WinXPOrLater = ver >= 501;
    v.Win2003OrLater = ver >= 502;
    v.VistaOrLater = ver >= 600;
    return v;
}

// RFC 2152: directly encoded characters (set D plus set O minus the ones
// that mail gateways mangle) and the modified Base64 alphabet.
bool DirectUtf7(wchar_t c)
{
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'))
        return true;
    // Zero and anything at or above 0x80 never go direct. '+', backslash and '~' are not in the
    // list, so Utf7Encode handles them in its other branches.
    return c != 0 && c < 0x80 &&
           std::wstring_view(L"'(),-./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}").find(c) != std::wstring_view::npos;
}

// A run of UTF-16 units as the bytes of their big-endian form.
std::string UnitsToBytes(std::wstring_view units)
{
    // Each unit is written high byte first, so U+00E9 becomes the bytes 00 E9.
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (wchar_t u : units) {
        bytes += static_cast<char>((u >> 8) & 0xFF);
        bytes += static_cast<char>(u & 0xFF);
    }
    return bytes;
}

}  // namespace

const TZAWindowsVersion& ZAWindowsVersion()
{
    static const TZAWindowsVersion version = ComputeVersion();
    return version;
}

unsigned DefaultCodePage() { return g_defaultCodePage; }
void SetDefaultCodePage(unsigned codePage) { g_defaultCodePage = codePage; }

std::string Utf8Encode(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one is joined into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        // An unpaired surrogate, including a high one in the last position, is passed on as its
        // own value.
        rtl::AppendUtf8(out, c);
    }
    return out;
}

bool Utf8Decode(const std::string& bytes, std::wstring& out)
{
    // Builds into a local string so that out changes only after the whole input has been accepted.
    std::wstring result;
    result.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        int extra;
        uint32_t min;
        // The mask keeps the lead byte's payload bits, and min is the smallest value that needs
        // this length. An overlong form such as C0 80 decodes to 0, falls below 0x80 and is
        // rejected below.
        if (c < 0x80) {
            extra = 0;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            c &= 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            c &= 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            c &= 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // The continuation bytes sit at i+1 through i+extra. A lone E2 82 at the end gives i=0 and
        // extra=2, and 2 >= 2, so decoding fails.
        if (i + static_cast<size_t>(extra) >= n && extra > 0)
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For example, E2 82 AC gives 2, then 0x82, then
            // 0x20AC.
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        // Values above the BMP are split back into a surrogate pair; for example, 0x1F600 becomes
        // D83D DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            result += static_cast<wchar_t>(0xD800 + (c >> 10));
            result += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            result += static_cast<wchar_t>(c);
        }
        i += static_cast<size_t>(extra) + 1;
    }
    out = std::move(result);
    return true;
}

std::string Utf7Encode(const std::wstring& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        wchar_t c = text[i];
        if (c == L'+') {
            // A bare '+' would open an encoded run, so '+' itself is written as "+-".
            out += "+-";
            ++i;
        } else if (DirectUtf7(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '+';
            const size_t start = i;
            // The run covers every following character that is neither direct nor '+', so the
            // whole run shares one Base64 block.
            while (i < text.size() && !DirectUtf7(text[i]) && text[i] != L'+')
                ++i;
            out += rtl::Base64Encode(UnitsToBytes(std::wstring_view(text).substr(start, i - start)), {false});
            // The run closes with "-" (always, so that a following character
            // of the Base64 alphabet or "-" is not read as part of it).
            out += '-';
        }
    }
    return out;
}

std::wstring Utf7Decode(const std::string& text)
{
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '+') {
            // A byte at or above 0x80 cannot appear in UTF-7 and throws; every other byte maps to
            // the code unit of the same value.
            if (static_cast<unsigned char>(c) >= 0x80)
                throw EUniGeneralError("Invalid UTF7");
            out += static_cast<wchar_t>(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        ++i;
        // "+-" stands for a literal '+'.
        if (i < text.size() && text[i] == '-') {
            out += L'+';
            ++i;
            continue;
        }
        // The run of alphabet characters: unpadded, its unused bits 0, whole UTF-16 units.
        const size_t start = i;
        while (i < text.size() && rtl::Base64Index(text[i]) >= 0)
            ++i;
        std::string bytes;
        // An odd byte count cannot form whole UTF-16 units, so it throws just as a failed decode
        // does.
        if (!rtl::Base64Decode(std::string_view(text).substr(start, i - start), bytes,
                               {rtl::TBase64Invalid::Skip, rtl::TBase64Tail::Strict}) ||
            bytes.size() % 2 != 0)
            throw EUniGeneralError("Invalid UTF7");
        // Byte pairs are read high byte first, which reverses UnitsToBytes.
        for (size_t k = 0; k < bytes.size(); k += 2)
            out += static_cast<wchar_t>((static_cast<unsigned char>(bytes[k]) << 8) |
                                        static_cast<unsigned char>(bytes[k + 1]));
        // Only a '-' that closes the run is consumed. Any other terminator stays in place and is
        // read as a direct character on the next pass.
        if (i < text.size() && text[i] == '-')
            ++i;
    }
    return out;
}

std::wstring StringToWideStringEx(const std::string& text, unsigned codePage)
{
    if (codePage == CP_UTF7_CODEPAGE)
        return Utf7Decode(text);
    if (codePage == CP_UTF8_CODEPAGE) {
        std::wstring out;
        // Malformed UTF-8 is not an error here: the text goes to the system conversion with
        // CP_UTF8 instead.
        if (!Utf8Decode(text, out))
            return rtl::StringToWide(text, CP_UTF8);
        return out;
    }
    return rtl::StringToWide(text, codePage);
}

std::string WideStringToStringEx(const std::wstring& text, unsigned codePage)
{
    if (codePage == CP_UTF7_CODEPAGE)
        return Utf7Encode(text);
    if (codePage == CP_UTF8_CODEPAGE)
        return Utf8Encode(text);
    return rtl::WideToString(text, codePage);
}

}  // namespace zip
