#include "zip/ZAStrFunc.h"

#include <windows.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZAUSystem.h"

namespace zip {

namespace {

bool SameChar(wchar_t a, wchar_t b, bool ignoreCase)
{
    if (a == b)
        return true;
    if (!ignoreCase)
        return false;
    wchar_t ua = a, ub = b;
    ::CharUpperBuffW(&ua, 1);
    ::CharUpperBuffW(&ub, 1);
    return ::CompareStringW(LOCALE_USER_DEFAULT, 0, &ua, 1, &ub, 1) == CSTR_EQUAL;
}

bool Match(const wchar_t* name, const wchar_t* mask, bool ignoreCase)
{
    // Iterative form of the walk: on "*" remember where to resume so that
    // the rest of the mask is tried against every later position.
    const wchar_t* starMask = nullptr;
    const wchar_t* starName = nullptr;
    for (;;) {
        if (*mask == L'*' && mask[1] == 0)
            return true;
        if (*mask == L'*') {
            starMask = ++mask;
            starName = name;
            continue;
        }
        if (*name == 0 && *mask == 0)
            return true;
        if (*name != 0 && *mask != 0 && (*mask == L'?' || SameChar(*name, *mask, ignoreCase))) {
            ++name;
            ++mask;
            continue;
        }
        if (starMask && *starName != 0) {
            mask = starMask;
            name = ++starName;
            continue;
        }
        return false;
    }
}

}  // namespace

bool MatchesMask(const std::wstring& name, const std::wstring& mask, bool ignoreCase)
{
    if (mask == L"*.*")
        return true;
    return Match(name.c_str(), mask.c_str(), ignoreCase);
}

int CompareWide(const std::wstring& a, const std::wstring& b, int length)
{
    const int la = std::min<int>(length, static_cast<int>(a.size()));
    const int lb = std::min<int>(length, static_cast<int>(b.size()));
    int r = ::CompareStringW(LOCALE_USER_DEFAULT, 0, a.c_str(), la, b.c_str(), lb);
    if (r == 0) {
        DWORD error = ::GetLastError();
        if (error != ERROR_CALL_NOT_IMPLEMENTED)
            rtl::RaiseLastOSError(error);
        return CompareAnsi(WideStringToStringEx(a.substr(0, static_cast<size_t>(la)), 0),
                           WideStringToStringEx(b.substr(0, static_cast<size_t>(lb)), 0), 0);
    }
    return r - 2;
}

int CompareAnsi(const std::string& a, const std::string& b, unsigned flags)
{
    return ::CompareStringA(LOCALE_USER_DEFAULT, flags, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                            static_cast<int>(b.size())) -
           2;
}

}  // namespace zip
