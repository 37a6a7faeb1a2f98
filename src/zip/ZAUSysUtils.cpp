#include "zip/ZAUSysUtils.h"

#include <vector>

#include "rtl/Handles.h"

namespace zip {

std::wstring WideUpperCase(const std::wstring& s)
{
    std::wstring out = s;
    if (!out.empty())
        ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

std::wstring WideLowerCase(const std::wstring& s)
{
    std::wstring out = s;
    if (!out.empty())
        ::CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

bool IsWideCharAlpha(wchar_t c)
{
    WORD type = 0;
    return ::GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & C1_ALPHA);
}

bool IsWideCharAlphaNumeric(wchar_t c)
{
    WORD type = 0;
    return ::GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & (C1_ALPHA | C1_DIGIT));
}

std::wstring WideStringReplace(const std::wstring& text, const std::wstring& oldPattern, const std::wstring& newPattern,
                               unsigned flags)
{
    if (oldPattern.empty())
        return text;
    const bool ignoreCase = flags & rfIgnoreCase;
    const std::wstring searchText = ignoreCase ? WideUpperCase(text) : text;
    const std::wstring pattern = ignoreCase ? WideUpperCase(oldPattern) : oldPattern;
    std::wstring out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t hit = searchText.find(pattern, pos);
        if (hit == std::wstring::npos)
            break;
        if (flags & rfWholeWord) {
            bool leftOk = hit == 0 || !IsWideCharAlphaNumeric(text[hit - 1]);
            size_t end = hit + pattern.size();
            bool rightOk = end >= text.size() || !IsWideCharAlphaNumeric(text[end]);
            if (!leftOk || !rightOk) {
                out.append(text, pos, hit + 1 - pos);
                pos = hit + 1;
                continue;
            }
        }
        out.append(text, pos, hit - pos);
        out += newPattern;
        pos = hit + pattern.size();
        if (!(flags & rfReplaceAll))
            break;
    }
    if (pos < text.size())
        out.append(text, pos, std::wstring::npos);
    return out;
}

std::wstring WideExcludeTrailingBackslash(const std::wstring& path)
{
    if (!path.empty() && path.back() == L'\\')
        return path.substr(0, path.size() - 1);
    return path;
}

std::wstring WideIncludeTrailingBackslash(const std::wstring& path)
{
    if (path.empty() || path.back() != L'\\')
        return path + L'\\';
    return path;
}

bool WideIsPathDelimiter(const std::wstring& s, size_t index)
{
    return index >= 1 && index <= s.size() && s[index - 1] == L'\\';
}

size_t WideLastDelimiter(const std::wstring& delimiters, const std::wstring& s)
{
    size_t pos = s.find_last_of(delimiters);
    return pos == std::wstring::npos ? 0 : pos + 1;
}

std::wstring WideExtractFilePath(const std::wstring& name) { return name.substr(0, WideLastDelimiter(L"\\:", name)); }

std::wstring WideExtractFileName(const std::wstring& name) { return name.substr(WideLastDelimiter(L"\\:", name)); }

std::wstring WideExtractFileExt(const std::wstring& name)
{
    size_t i = WideLastDelimiter(L".\\:", name);
    if (i > 0 && name[i - 1] == L'.')
        return name.substr(i - 1);
    return {};
}

std::wstring WideExtractFileDrive(const std::wstring& name)
{
    if (name.size() >= 2 && name[1] == L':')
        return name.substr(0, 2);
    if (name.size() >= 2 && name[0] == L'\\' && name[1] == L'\\') {
        size_t server = name.find(L'\\', 2);
        if (server == std::wstring::npos)
            return {};
        size_t share = name.find(L'\\', server + 1);
        return name.substr(0, share == std::wstring::npos ? name.size() : share);
    }
    return {};
}

std::wstring WideExtractRelativePath(const std::wstring& baseName, const std::wstring& destName)
{
    const std::wstring basePath = WideExtractFilePath(baseName);
    const std::wstring destPath = WideExtractFilePath(destName);
    if (WideUpperCase(WideExtractFileDrive(basePath)) != WideUpperCase(WideExtractFileDrive(destPath)))
        return destName;
    auto split = [](const std::wstring& path) {
        std::vector<std::wstring> parts;
        size_t start = 0;
        for (size_t i = 0; i < path.size(); ++i)
            if (path[i] == L'\\') {
                parts.push_back(path.substr(start, i - start));
                start = i + 1;
            }
        return parts;
    };
    std::vector<std::wstring> b = split(basePath), d = split(destPath);
    size_t common = 0;
    while (common < b.size() && common < d.size() && WideUpperCase(b[common]) == WideUpperCase(d[common]))
        ++common;
    std::wstring out;
    for (size_t i = common; i < b.size(); ++i)
        out += L"..\\";
    for (size_t i = common; i < d.size(); ++i)
        out += d[i] + L"\\";
    return out + WideExtractFileName(destName);
}

std::wstring WideExpandFileName(const std::wstring& name)
{
    wchar_t buffer[MAX_PATH];
    wchar_t* filePart = nullptr;
    DWORD n = ::GetFullPathNameW(name.c_str(), MAX_PATH, buffer, &filePart);
    if (n == 0)
        return name;
    if (n >= MAX_PATH) {
        std::vector<wchar_t> big(n + 1);
        n = ::GetFullPathNameW(name.c_str(), n + 1, big.data(), &filePart);
        return std::wstring(big.data(), n);
    }
    return std::wstring(buffer, n);
}

HANDLE WideFileCreate(const std::wstring& name)
{
    return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

HANDLE WideFileOpen(const std::wstring& name, uint32_t mode)
{
    static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD share[] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
    if ((mode & 3) > 2 || ((mode & 0xF0) >> 4) > 4)
        return INVALID_HANDLE_VALUE;
    return ::CreateFileW(name.c_str(), access[mode & 3], share[(mode & 0xF0) >> 4], nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

int32_t FileTimeToDosDateTime32(const FILETIME& utc)
{
    FILETIME local;
    WORD date = 0, time = 0;
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToDosDateTime(&local, &date, &time))
        return -1;
    return static_cast<int32_t>((static_cast<uint32_t>(date) << 16) | time);
}

bool DosDateTimeToFileTimeUtc(int32_t dosDateTime, FILETIME& utc)
{
    FILETIME local;
    const auto value = static_cast<uint32_t>(dosDateTime);
    return ::DosDateTimeToFileTime(static_cast<WORD>(value >> 16), static_cast<WORD>(value & 0xFFFF), &local) &&
           ::LocalFileTimeToFileTime(&local, &utc);
}

int32_t WideFileAge(const std::wstring& name)
{
    WIN32_FIND_DATAW data;
    rtl::FindHandle find(::FindFirstFileW(name.c_str(), &data));
    if (!find || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return FileTimeToDosDateTime32(data.ftLastWriteTime);
}

int32_t WideFileGetAttr(const std::wstring& name)
{
    DWORD attr = ::GetFileAttributesW(name.c_str());
    return attr == INVALID_FILE_ATTRIBUTES ? -1 : static_cast<int32_t>(attr);
}

bool WideFileSetAttr(const std::wstring& name, uint32_t attr)
{
    return ::SetFileAttributesW(name.c_str(), attr) != FALSE;
}

bool WideDirectoryExists(const std::wstring& name)
{
    int32_t attr = WideFileGetAttr(name);
    return attr != -1 && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool WideFileExists(const std::wstring& name)
{
    WIN32_FIND_DATAW data;
    rtl::FindHandle find(::FindFirstFileW(name.c_str(), &data));
    return find && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WideForceDirectories(const std::wstring& path)
{
    if (path.empty())
        return false;
    const std::wstring dir = WideExcludeTrailingBackslash(path);
    if (dir.empty() || WideDirectoryExists(dir) || WideExtractFilePath(dir) == dir)
        return !dir.empty();
    const std::wstring parent = WideExtractFilePath(dir);
    if (!parent.empty() && parent != dir && !WideForceDirectories(parent))
        return false;
    return ::CreateDirectoryW(dir.c_str(), nullptr) || WideDirectoryExists(dir);
}

bool WideRenameFile(const std::wstring& oldName, const std::wstring& newName)
{
    return ::MoveFileW(oldName.c_str(), newName.c_str()) != FALSE;
}

bool WideDeleteFile(const std::wstring& name) { return ::DeleteFileW(name.c_str()) != FALSE; }

std::wstring WideGetCurrentDir()
{
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring out(n, L'\0');
    n = ::GetCurrentDirectoryW(n, out.data());
    out.resize(n);
    return out;
}

namespace {

bool FillSearchRec(TWideSearchRec& rec)
{
    const WIN32_FIND_DATAW& d = rec.FindData;
    if (d.dwFileAttributes & rec.ExcludeAttr)
        return false;
    rec.Time = FileTimeToDosDateTime32(d.ftLastWriteTime);
    rec.Size = (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    rec.Attr = d.dwFileAttributes;
    rec.Name = d.cFileName;
    return true;
}

int FindMatching(TWideSearchRec& rec)
{
    while (!FillSearchRec(rec))
        if (!::FindNextFileW(rec.FindHandle, &rec.FindData))
            return static_cast<int>(::GetLastError());
    return 0;
}

}  // namespace

int WideFindFirst(const std::wstring& path, uint32_t attr, TWideSearchRec& rec)
{
    constexpr uint32_t special = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    rec.ExcludeAttr = ~attr & special;
    rec.FindHandle = ::FindFirstFileW(path.c_str(), &rec.FindData);
    if (rec.FindHandle == INVALID_HANDLE_VALUE)
        return static_cast<int>(::GetLastError());
    int result = FindMatching(rec);
    if (result != 0)
        WideFindClose(rec);
    return result;
}

int WideFindNext(TWideSearchRec& rec)
{
    if (!::FindNextFileW(rec.FindHandle, &rec.FindData))
        return static_cast<int>(::GetLastError());
    return FindMatching(rec);
}

void WideFindClose(TWideSearchRec& rec)
{
    if (rec.FindHandle != INVALID_HANDLE_VALUE) {
        ::FindClose(rec.FindHandle);
        rec.FindHandle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace zip
