#include "rtl/FileUtils.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"

namespace rtl {

namespace {

// Index of the last character of s that is one of delimiters, or npos.
size_t LastDelimiter(std::string_view delimiters, std::string_view s) { return s.find_last_of(delimiters); }

std::string Z(std::string_view s) { return std::string(s); }  // zero-terminated copy for the API

}  // namespace

std::string ExtractFilePath(std::string_view fileName)
{
    const size_t i = LastDelimiter("\\:", fileName);
    return i == std::string_view::npos ? std::string() : std::string(fileName.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view fileName)
{
    size_t i = LastDelimiter("\\:", fileName);
    if (i == std::string_view::npos)
        return std::string();
    // "C:\x" gives "C:\", "dir\x" gives "dir".
    if (i > 0 && fileName[i] == PathDelim && fileName[i - 1] != PathDelim && fileName[i - 1] != DriveDelim)
        return std::string(fileName.substr(0, i));
    return std::string(fileName.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view fileName)
{
    const size_t i = LastDelimiter("\\:", fileName);
    return std::string(i == std::string_view::npos ? fileName : fileName.substr(i + 1));
}

std::string ExtractFileExt(std::string_view fileName)
{
    const size_t i = LastDelimiter(".\\:", fileName);
    if (i == std::string_view::npos || fileName[i] != '.')
        return std::string();
    return std::string(fileName.substr(i));
}

std::string ChangeFileExt(std::string_view fileName, std::string_view extension)
{
    size_t i = LastDelimiter(".\\:", fileName);
    if (i == std::string_view::npos || fileName[i] != '.')
        i = fileName.size();
    return std::string(fileName.substr(0, i)) + std::string(extension);
}

bool IsPathDelimiter(std::string_view s, size_t index) { return index < s.size() && s[index] == PathDelim; }

bool IsDeviceFileName(std::wstring_view name)
{
    // The system reads the part before the first dot, without the blanks
    // that end it.
    std::wstring_view base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ')
        base.remove_suffix(1);
    std::wstring upper(base);
    for (wchar_t& c : upper)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (upper == device)
            return true;
    if (upper.size() != 4 || (upper.compare(0, 3, L"COM") != 0 && upper.compare(0, 3, L"LPT") != 0))
        return false;
    const wchar_t digit = upper[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

bool IsDeviceFileName(std::string_view name) { return IsDeviceFileName(StringToWide(name)); }

std::string IncludeTrailingPathDelimiter(std::string_view path)
{
    std::string r(path);
    if (r.empty() || r.back() != PathDelim)
        r.push_back(PathDelim);
    return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path)
{
    std::string r(path);
    if (!r.empty() && r.back() == PathDelim)
        r.pop_back();
    return r;
}

std::string ExpandFileName(std::string_view fileName)
{
    const std::string name = Z(fileName);
    std::vector<char> buffer(MAX_PATH + 1);
    DWORD n = ::GetFullPathNameA(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = ::GetFullPathNameA(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    }
    if (n == 0 || n >= buffer.size())
        return name;
    return std::string(buffer.data(), n);
}

bool FileExists(std::string_view fileName)
{
    const DWORD attributes = ::GetFileAttributesA(Z(fileName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view directory)
{
    const DWORD attributes = ::GetFileAttributesA(Z(directory).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDir(std::string_view directory) { return ::CreateDirectoryA(Z(directory).c_str(), nullptr) != 0; }
bool RemoveDir(std::string_view directory) { return ::RemoveDirectoryA(Z(directory).c_str()) != 0; }

bool ForceDirectories(std::string_view directory)
{
    if (directory.empty())
        throw EInOutError("Unable to create directory", ERROR_INVALID_NAME);
    const std::string dir = ExcludeTrailingPathDelimiter(directory);
    if (dir.size() < 3 || DirectoryExists(dir) || ExtractFilePath(dir) == dir)
        return true;  // a root, an existing folder, or nothing left to create
    const std::string parent = ExtractFilePath(dir);
    if (!parent.empty() && !ForceDirectories(parent))
        return false;
    return CreateDir(dir) || DirectoryExists(dir);
}

std::wstring FinalPathOf(HANDLE handle)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return std::wstring();
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
    return std::wstring();
}

namespace {

// Whether the object of the handle is owned by the user of this process (or
// by the owner it gives new objects, as an elevated process does).
bool OwnedByUser(HANDLE handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const LocalMemory descriptorOwner(descriptor);
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    const KernelHandle tokenHandle(token);
    for (const TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
        // A SID and its record fit well within this.
        alignas(8) BYTE buffer[256];
        DWORD size = 0;
        if (!::GetTokenInformation(token, which, buffer, sizeof buffer, &size))
            continue;
        const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                            : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
        if (::EqualSid(owner, sid))
            return true;
    }
    return false;
}

}  // namespace

namespace {

// Opens the plain file that stands at path itself, for deleting: not a link
// or other reparse point (under Wine a Unix symbolic link shows as a plain
// file, and a delete by name removes what it points to, so the file must be
// reached at that very path), nor a folder. An empty handle otherwise.
FileHandle OpenPlainFileAtPath(const std::wstring& path, DWORD access, DWORD share)
{
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return FileHandle();
    FileHandle file(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        return file;
    const std::wstring folderPath = path.substr(0, slash);
    const FileHandle folder(::CreateFileW(folderPath.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder)
        return FileHandle();
    const std::wstring expected = FinalPathOf(folder.get()) + path.substr(slash);
    const std::wstring reached = FinalPathOf(file.get());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool plain = ::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                       (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                       !reached.empty() &&
                       ::CompareStringOrdinal(reached.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
    return plain ? std::move(file) : FileHandle();
}

bool DeleteThroughHandle(HANDLE file)
{
    FILE_DISPOSITION_INFO gone{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != 0;
}

}  // namespace

bool DeleteOwnFile(const std::wstring& path)
{
    const FileHandle file = OpenPlainFileAtPath(path, READ_CONTROL, 0);
    FILE_STANDARD_INFO standard{};
    const bool own = file && ::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) &&
                     standard.NumberOfLinks == 1 && OwnedByUser(file.get());
    return own && DeleteThroughHandle(file.get());
}

bool DeleteFileName(const std::wstring& path)
{
    const FileHandle file = OpenPlainFileAtPath(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return file && DeleteThroughHandle(file.get());
}

bool DeleteFile(std::string_view fileName)
{
    const std::wstring path = StringToWide(fileName);
    wchar_t full[MAX_PATH * 4];
    const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    return length > 0 && length < MAX_PATH * 4 && DeleteFileName(std::wstring(full, length));
}

bool RenameFile(std::string_view oldName, std::string_view newName)
{
    return ::MoveFileA(Z(oldName).c_str(), Z(newName).c_str()) != 0;
}

long long FileSizeOf(std::string_view fileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(Z(fileName).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string GetCurrentDir()
{
    char buffer[MAX_PATH + 1];
    const DWORD n = ::GetCurrentDirectoryA(sizeof buffer, buffer);
    return (n == 0 || n >= sizeof buffer) ? std::string() : std::string(buffer, n);
}

}  // namespace rtl
