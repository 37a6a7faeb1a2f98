// TEMPORARY: stand-ins for the framework base and utility functions that are
// being built on another branch (base exception, file-name helpers, folder
// helpers). Names and behaviour follow the framework's; this file is deleted
// once the real units are merged.
#pragma once

#include <windows.h>

#include <string>

#include "rtl/Exceptions.h"

// Adds nothing to rtl::Exception except its class name, which it reports as "EzrException".
class EzrException : public rtl::Exception {
public:
    using rtl::Exception::Exception;
    const char* ClassName() const noexcept override { return "EzrException"; }
};

namespace tempfoundation {

inline std::string Trim(const std::string& text)
{
    size_t first = 0, last = text.size();
    // Any byte below 33 counts as blank, so spaces and all control characters are cut from both
    // ends. The unsigned cast keeps bytes of 128 and above. For example, "\t a b\r\n" becomes "a
    // b", and an all-blank string becomes "".
    while (first < last && static_cast<unsigned char>(text[first]) < 33)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) < 33)
        --last;
    return text.substr(first, last - first);
}

inline std::string IncludeBackslash(const std::string& path)
{
    // Either slash counts as a trailing separator. An empty path becomes a lone "\".
    if (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        return path;
    return path + "\\";
}

inline bool IsValidFileName(const std::string& text, size_t maxLength)
{
    const std::string t = Trim(text);
    // The name is judged after trimming. It must be non-empty, at most maxLength bytes long, and
    // contain none of the listed characters, which include '@' and both slashes.
    return !t.empty() && t.size() <= maxLength && t.find_first_of("\"*/:<>?@\\|") == std::string::npos;
}

inline std::string SafeFileName(const std::string& text)
{
    std::string r = Trim(text);
    // Control characters become spaces first. A text that is then valid within 200 bytes comes
    // back only trimmed.
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    if (IsValidFileName(r, 200))
        return Trim(r);
    r = Trim(r);
    // A longer text is cut to 197 bytes plus "...", which makes exactly 200 bytes.
    if (r.size() > 200)
        r = r.substr(0, 197) + "...";
    for (char& c : r)
        if (std::string("/\\:*?\"<>|@").find(c) != std::string::npos)
            c = ' ';
    return Trim(r);
}

inline bool ForceDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    std::string p = path;
    // At least three characters are kept, so a root such as "C:\" keeps its backslash.
    while (p.size() > 3 && (p.back() == '\\' || p.back() == '/'))
        p.pop_back();
    const DWORD attributes = GetFileAttributesA(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t slash = p.find_last_of("\\/");
    // The parent is created first. The recursion stops at a drive root: in "C:\x" the slash is at
    // index 2, and p[1] is ':'.
    if (slash != std::string::npos && slash > 0 && p[slash - 1] != ':')
        ForceDirectories(p.substr(0, slash));
    // ERROR_ALREADY_EXISTS also counts as success.
    return CreateDirectoryA(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

inline bool DirectoryExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

inline bool FileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The letter case stored on disk, level by level (UNC paths unchanged).
inline std::string GetOnDiskPath(const std::string& path)
{
    if (path.rfind("\\\\", 0) == 0)
        return path;
    std::string p = path;
    // A trailing backslash is dropped, except on a root such as "C:\".
    if (p.size() > 3 && p.back() == '\\')
        p.pop_back();
    char full[MAX_PATH * 2];
    const DWORD n = GetFullPathNameA(p.c_str(), sizeof full, full, nullptr);
    // GetFullPathNameA answers the size it needs when the buffer is too small, so n >= sizeof full
    // means the name did not fit.
    if (n == 0 || n >= sizeof full)
        throw rtl::Exception("Path " + path + " does not exist!");
    p.assign(full, n);
    std::string result = p.substr(0, 2);  // drive
    if (result.size() == 2 && result[1] == ':')
        result[0] = static_cast<char>(toupper(static_cast<unsigned char>(result[0])));
    size_t pos = 3;
    // Each level after "C:\" is looked up with FindFirstFileA, and its cFileName, which holds the
    // case stored on disk, is appended. For example, "c:\windows\system32" becomes
    // "C:\Windows\System32". A bare "C:\" breaks at once and gives "C:".
    while (pos <= p.size()) {
        size_t next = p.find('\\', pos);
        if (next == std::string::npos)
            next = p.size();
        if (next == pos)
            break;
        const std::string level = p.substr(0, next);
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(level.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            throw rtl::Exception("Path " + path + " does not exist!");
        FindClose(find);
        result += "\\";
        result += data.cFileName;
        pos = next + 1;
    }
    return result;
}

}  // namespace tempfoundation
