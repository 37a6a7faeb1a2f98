// File-name and file-system helpers of the class-library layer. Path
// delimiters are "\" and, for the drive, ":"; "/" is an ordinary character
// here, as it was in the original class library.
#pragma once

// Included first so that DeleteFile names the same function everywhere
// (windows.h defines it as a macro).
#include <windows.h>

#include <string>
#include <string_view>

namespace rtl {

constexpr char PathDelim = '\\';
constexpr char DriveDelim = ':';

// --- Names (no file-system access) -------------------------------------------
std::string ExtractFilePath(std::string_view fileName);  // up to and including the last "\" or ":"
std::string ExtractFileDir(std::string_view fileName);   // the same without a trailing "\" (roots keep it)
std::string ExtractFileName(std::string_view fileName);  // after the last "\" or ":"
std::string ExtractFileExt(std::string_view fileName);   // from the last "." of the name part, or ""
std::string ChangeFileExt(std::string_view fileName, std::string_view extension);
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
bool IsPathDelimiter(std::string_view s, size_t index);  // s[index] is "\"
// Whether a name of one path level opens a device of the system instead of
// a file: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit (or
// the superscripts 1 to 3), in any case, with any extension and with
// trailing dots and blanks (which the system drops), as "nul", "COM1.zip",
// "Aux .txt" or "lpt9...". The narrow name is in the ANSI code page.
bool IsDeviceFileName(std::wstring_view name);
bool IsDeviceFileName(std::string_view name);

// --- File system ---------------------------------------------------------------
std::string ExpandFileName(std::string_view fileName);  // absolute, through GetFullPathName
bool FileExists(std::string_view fileName);             // an existing file, not a folder
bool DirectoryExists(std::string_view directory);
bool CreateDir(std::string_view directory);
bool RemoveDir(std::string_view directory);
// Creates the folder and every missing parent; False when one cannot be
// created. An empty name raises EInOutError "Unable to create directory".
bool ForceDirectories(std::string_view directory);
// Removes the name of a plain file as DeleteFileName does (a relative name
// against the current folder): a link at that name, and what it leads to,
// stay.
bool DeleteFile(std::string_view fileName);
// The path under which the system reaches the object of the handle
// (GetFinalPathNameByHandle, a DOS path); empty when it does not say.
std::wstring FinalPathOf(HANDLE handle);
// Deletes the file at path only when it is a plain file of this account's
// own, in a folder that others may write to: no link or other reparse point
// (under Wine a Unix symbolic link shows as a plain file, and a delete by
// name deletes what it points to, so the file must be reached at that very
// path), one name only, owned by the user, and open nowhere (it is opened
// without sharing). It is deleted through the handle it was found to be;
// anything else stays. False when nothing was deleted.
bool DeleteOwnFile(const std::wstring& path);
// Removes the name path of a plain file reached at that very path (as
// DeleteOwnFile checks it), whoever owns it and however many names it has:
// other names of the file stay, and a link or anything else at path stays,
// as does what it leads to. False when nothing was removed.
bool DeleteFileName(const std::wstring& path);
bool RenameFile(std::string_view oldName, std::string_view newName);
// Size in bytes of an existing file, -1 when it cannot be read.
long long FileSizeOf(std::string_view fileName);
std::string GetCurrentDir();

}  // namespace rtl
