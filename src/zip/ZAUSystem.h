// Code-page conversions of the archiver's Unicode layer and the Windows
// version flags the layer reads. Code page 65000 (UTF-7) and 65001 (UTF-8)
// use the layer's own codecs; every other code page the system's routines.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/Exceptions.h"

namespace zip {

using TUniExceptionBase = rtl::Exception;
RTL_EXCEPTION_CLASS(EUniGeneralError, TUniExceptionBase);
RTL_EXCEPTION_CLASS(EUniInternalError, TUniExceptionBase);

constexpr unsigned CP_UTF7_CODEPAGE = 65000;
constexpr unsigned CP_UTF8_CODEPAGE = 65001;

struct TZAWindowsVersion {
    bool WideEntryPoints = false;  // Windows NT platform
    bool WinXPOrLater = false;
    bool Win2003OrLater = false;
    bool VistaOrLater = false;
};

// The flags, computed once on first use.
const TZAWindowsVersion& ZAWindowsVersion();

// Code page used when none is given (0: the system's ANSI code page).
unsigned DefaultCodePage();
void SetDefaultCodePage(unsigned codePage);

std::wstring StringToWideStringEx(const std::string& text, unsigned codePage);
std::string WideStringToStringEx(const std::wstring& text, unsigned codePage);

// The layer's own codecs. Utf8Decode answers false (and leaves out
// untouched) when the bytes are not well-formed UTF-8.
std::string Utf8Encode(const std::wstring& text);
bool Utf8Decode(const std::string& bytes, std::wstring& out);
std::string Utf7Encode(const std::wstring& text);
std::wstring Utf7Decode(const std::string& text);  // EUniGeneralError "Invalid UTF7"

}  // namespace zip
