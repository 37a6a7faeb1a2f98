// Wide counterparts of the class library's file-name and file-system
// routines. File names are UTF-16 throughout; the system's wide entry points
// are called directly.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace zip {

constexpr unsigned rfReplaceAll = 1;
constexpr unsigned rfIgnoreCase = 2;
constexpr unsigned rfWholeWord = 4;

std::wstring WideStringReplace(const std::wstring& text, const std::wstring& oldPattern, const std::wstring& newPattern,
                               unsigned flags);
std::wstring WideExcludeTrailingBackslash(const std::wstring& path);
std::wstring WideIncludeTrailingBackslash(const std::wstring& path);
bool WideIsPathDelimiter(const std::wstring& s, size_t index);                    // index is 1-based
size_t WideLastDelimiter(const std::wstring& delimiters, const std::wstring& s);  // 1-based, 0 none
std::wstring WideExtractFilePath(const std::wstring& name);
std::wstring WideExtractFileDrive(const std::wstring& name);
std::wstring WideExtractFileName(const std::wstring& name);
std::wstring WideExtractFileExt(const std::wstring& name);
std::wstring WideExtractRelativePath(const std::wstring& baseName, const std::wstring& destName);
std::wstring WideExpandFileName(const std::wstring& name);
HANDLE WideFileCreate(const std::wstring& name);
HANDLE WideFileOpen(const std::wstring& name, uint32_t mode);
int32_t WideFileAge(const std::wstring& name);  // local MS-DOS date-time, -1 when absent
bool WideDirectoryExists(const std::wstring& name);
bool WideFileExists(const std::wstring& name);
int32_t WideFileGetAttr(const std::wstring& name);  // -1 on failure
bool WideFileSetAttr(const std::wstring& name, uint32_t attr);
bool WideForceDirectories(const std::wstring& path);
bool WideRenameFile(const std::wstring& oldName, const std::wstring& newName);
bool WideDeleteFile(const std::wstring& name);
std::wstring WideGetCurrentDir();
bool IsWideCharAlpha(wchar_t c);
bool IsWideCharAlphaNumeric(wchar_t c);
std::wstring WideUpperCase(const std::wstring& s);
std::wstring WideLowerCase(const std::wstring& s);

// Directory search with an attribute mask: entries carrying a hidden, system
// or directory attribute that the mask does not ask for are skipped.
struct TWideSearchRec {
    int32_t Time = 0;  // local MS-DOS date-time
    int64_t Size = 0;
    uint32_t Attr = 0;
    std::wstring Name;
    uint32_t ExcludeAttr = 0;
    HANDLE FindHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW FindData{};
};
int WideFindFirst(const std::wstring& path, uint32_t attr, TWideSearchRec& rec);  // 0 or system error
int WideFindNext(TWideSearchRec& rec);
void WideFindClose(TWideSearchRec& rec);

// MS-DOS date-time (date in the high word) of a file time in UTC, and back.
int32_t FileTimeToDosDateTime32(const FILETIME& utc);
bool DosDateTimeToFileTimeUtc(int32_t dosDateTime, FILETIME& utc);

}  // namespace zip
