// Module and file names as the reporter takes them, and the reporter's
// temporary folder. No routine raises; failure is reported by the result.
#pragma once

#include <windows.h>

#include <string>

#include "rtl/Handles.h"

namespace crashreport {

// (GetModuleFileName and GetComputerName are macros of the Windows headers.)
std::string GetModuleFileNameText(HMODULE Module);     // up to 260 characters
std::string ExtractName(const std::string& Path);      // after the last "\"
std::string ExtractFolder(const std::string& Path);    // up to and including the last "\"
std::string RemoveExtension(const std::string& Name);  // cut from the last "."
// A file name taken from the settings or a report's items (What says which
// one, e.g. "BugRepZip") before it is joined to a folder or written into a
// zip: its name without folder parts, either slash (BareFileName). A name
// that names no file ("", ".", "..", a device such as "NUL" or "COM1.zip")
// is refused with a debugger line (not for an empty name), and the answer
// is empty.
std::string SettingFileName(const std::string& Name, const char* What);
// "C:\" for "C:\data\app.exe", "\\srv\share\" for "\\srv\share\dir\app.exe";
// any other path comes back unchanged.
std::string ExtractRoot(const std::string& Path);

// The full path of a file name as the reporter takes it: a name without a
// drive or a leading backslash (or of 2 characters or fewer) lies in the
// executable's folder, a name with one leading backslash on the root of the
// executable's path; "." folders go, and each folder with a ".." after it.
std::string ExpandFileName(const std::string& Name);

// "<system temp>\<exe name without extension>.voskExcept\", both folders
// created; false (and an empty folder) when the system gives no temp folder
// or the folder can't be created.
bool GetReporterTempFolder(std::string& Folder);
// Deletes every file in that folder (not its folder "pending", see
// voskExceptBugRepFile) and the send folders that report
// delivery leaves there ("send<process id>-<n>", see voskExceptSend) of
// processes that no longer run, and removes the folder when it is empty.
// This process's own send folders go only with IncludeOwnSends (at start-up:
// a send folder of this process id is an earlier process's).
void DeleteReporterTempFolder(bool IncludeOwnSends = false);
// A folder that no other account can change (what it holds is trusted to
// be this account's own): made, with an access list of this account alone
// (TOwnAccountAttributes), when it is missing. True when Folder (with or
// without its trailing "\") is a folder, not a link to another place, owned
// by this account (or the system or the administrators, who may change
// anything anyway), whose access list lets nobody else add, change or
// remove what it holds (others may read it). Keep, when given, receives a
// handle of the folder, which keeps it from being renamed or removed while
// it is held.
bool OwnFolder(const std::string& Folder, rtl::FileHandle* Keep = nullptr);
// Deletes the files of Folder (ending in "\") and removes it; a folder that
// is a link to another place is left as it is (what it leads to is not
// emptied).
void DeleteFolderFiles(const std::string& Folder);
// Whether the process of this id runs.
bool ProcessRuns(DWORD ProcessId);
// The process id that a name made by the reporter begins with after Prefix
// ("send" + hexadecimal id + "-" + counter); 0 for any other name.
DWORD ProcessIdOfName(const char* Name, const char* Prefix);

}  // namespace crashreport
