#include "framework/ulibUtils.h"

#include <windows.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

namespace {

constexpr std::string_view kInvalidFileNameChars = "/\\:*?\"<>|@";
constexpr int kMaxSafeFileName = 200;

std::string BlankOut(std::string s, std::string_view characters)
{
    for (char& c : s)
        if (characters.find(c) != std::string_view::npos)
            c = ' ';
    return s;
}

}  // namespace

std::string SafeFileName(std::string_view Text)
{
    std::string r = rtl::Trim(Text);
    for (char& c : r)
        if (static_cast<unsigned char>(c) < ' ')
            c = ' ';
    if (IsValidFileName(r, kMaxSafeFileName))
        return rtl::Trim(r);
    r = ShortenText(rtl::Trim(r), kMaxSafeFileName);
    return rtl::Trim(BlankOut(r, kInvalidFileNameChars));
}

bool IsValidFileName(std::string_view Text, int MaxLength)
{
    const std::string t = rtl::Trim(Text);
    return !t.empty() && static_cast<int>(t.size()) <= MaxLength &&
           t.find_first_of(kInvalidFileNameChars) == std::string::npos;
}

std::string ShortenText(std::string_view Text, int MaxLength)
{
    if (MaxLength < 1 || static_cast<int>(Text.size()) <= MaxLength)
        return std::string(Text);
    return std::string(Text.substr(0, static_cast<size_t>(std::max(MaxLength - 3, 0)))) + "...";
}

bool IsUNCPath(std::string_view Path) { return Path.size() >= 2 && Path[0] == '\\' && Path[1] == '\\'; }

std::string GetOnDiskPath(std::string_view Path)
{
    if (IsUNCPath(Path))
        return std::string(Path);
    std::string path(Path);
    // A drive root keeps its backslash: "C:" alone would name the current
    // folder of that drive.
    if (!(path.size() == 3 && path[1] == ':' && path[2] == '\\'))
        path = rtl::ExcludeTrailingPathDelimiter(path);
    const std::string full = rtl::ExpandFileName(path);
    if (IsUNCPath(full) || full.size() < 2 || full[1] != ':')
        return full;
    auto missing = [&]() { return rtl::Exception(rtl::Format("Path %s does not exist!", {Path})); };

    std::string result = rtl::UpperCase(full.substr(0, 2));
    size_t p = 2;
    while (p < full.size()) {
        if (full[p] == '\\') {
            ++p;
            continue;
        }
        size_t end = full.find('\\', p);
        if (end == std::string::npos)
            end = full.size();
        const std::string level = full.substr(p, end - p);
        if (level.find_first_of("*?") != std::string::npos)
            throw missing();  // a wildcard would find some other entry
        WIN32_FIND_DATAA data;
        rtl::FindHandle find(FindFirstFileA((result + "\\" + level).c_str(), &data));
        if (!find)
            throw missing();
        result += "\\";
        result += data.cFileName;
        p = end;
    }
    if (result.size() == 2)
        result += "\\";
    return result;
}

std::wstring AddCacheBuster(const std::wstring& Url)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t stamp[32];
    swprintf(stamp, sizeof stamp / sizeof stamp[0], L"%02u%02u%04u%02u%02u%02u%03u", t.wDay, t.wMonth, t.wYear, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    return Url + L"?_dc=" + stamp;
}

std::string HideCacheBusters(const std::string& Text)
{
    static const std::string kMark = "?_dc=";
    std::string result;
    size_t from = 0;
    for (size_t at = Text.find(kMark); at != std::string::npos; at = Text.find(kMark, from)) {
        size_t end = at + kMark.size();
        while (end < Text.size() && Text[end] >= '0' && Text[end] <= '9')
            ++end;
        result += Text.substr(from, at - from);
        from = end;
    }
    return result + Text.substr(from);
}

std::string UrlDecode(std::string_view Text)
{
    auto hex = [](char c) { return rtl::DigitValue(c, 16); };
    std::string text(Text);
    std::replace(text.begin(), text.end(), '+', ' ');
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        // Never read past the end: a "%" with fewer than two characters after
        // it is an invalid pair, and what follows it is consumed.
        if (i + 2 >= text.size())
            break;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high >= 0 && low >= 0 && (high != 0 || low != 0))
            result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return result;
}

std::string IncludeBackslash(std::string_view Path) { return rtl::IncludeTrailingPathDelimiter(Path); }

std::string GetTempDir()
{
    static const std::string tempDir = [] {
        char buffer[MAX_PATH + 1];
        const DWORD n = GetTempPathA(MAX_PATH, buffer);
        return (n == 0 || n > MAX_PATH) ? std::string() : IncludeBackslash(std::string(buffer, n));
    }();
    return tempDir;
}

void ulibUtils_Initialize() { GetTempDir(); }

void FreeObjects(rtl::TStringList& List)
{
    while (List.Count() > 0) {
        rtl::TObject* object = List.Objects(0);
        List.PutObject(0, nullptr);
        delete object;
        List.Delete(0);
    }
}
