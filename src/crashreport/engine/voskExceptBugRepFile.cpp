#include "crashreport/engine/voskExceptBugRepFile.h"

#include <commdlg.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

constexpr std::string_view kReportStart = "date/time";
constexpr std::string_view kBoundary = "\r\ndate/time";  // a report starts after its CR LF
constexpr std::string_view kReportEnd = "\r\n\r\n";

// The key that marks a repeated report: the report's call stack checksums
// (all three, or the first one or two as the settings say), or empty when
// repeats are not looked for.
std::string DuplicateKey(const std::string& Report, TIVESettings& Settings)
{
    const std::string crc = GetReportField(Report, "callstack crc");
    if (crc.size() != 31)
        return {};
    const bool exception = !GetReportField(Report, "exception class").empty();
    if (!(exception ? Settings.GetNoDupExcepts() : Settings.GetNoDupFreezes()))
        return {};
    const int32_t definition = exception ? Settings.GetDupExceptDef() : Settings.GetDupFreezeDef();
    return crc.substr(0, definition == 0 ? 9 : definition == 1 ? 20 : 31);
}

bool SameReports(const std::string& Old, const std::string& New)
{
    for (const char* name : {"executable", "current module", "exception class", "version"})
        if (!ReportFieldsEqual(Old, New, name))
            return false;
    return !GetReportField(Old, "version").empty() ||
           (ReportFieldsEqual(Old, New, "exec. date/time") && ReportFieldsEqual(Old, New, "module date/time"));
}

// Takes the newest earlier report that the new one repeats out of the text
// (Size shrinks by its length) and gives the new report its "count" line.
void RemoveRepeatedReport(char* Data, size_t& Size, const std::string& Key, std::string& Report)
{
    const std::string_view text(Data, Size);
    const std::string pattern = ": " + Key;
    for (size_t match = text.rfind(pattern); match != std::string_view::npos;
         match = match == 0 ? std::string_view::npos : text.rfind(pattern, match - 1)) {
        size_t start;
        const size_t before = text.rfind(kBoundary, match);
        if (before != std::string_view::npos)
            start = before + 2;
        else if (text.substr(0, kReportStart.size()) == kReportStart)
            start = 0;
        else
            continue;
        const size_t after = text.find(kBoundary, match);
        const size_t end = after == std::string_view::npos ? Size : after + 2;
        const std::string old(text.substr(start, end - start));
        if (!SameReports(old, Report))
            continue;
        char* last = nullptr;
        const std::string count = GetReportField(old, "count");
        long occurrences = std::strtol(count.c_str(), &last, 10);
        if (count.empty() || *last != 0)
            occurrences = 1;
        InsertReportField(Report, "count", "callstack crc", std::to_string(occurrences + 1));
        std::memmove(Data + start, Data + end, Size - end);
        Size -= end - start;
        return;
    }
}

// Cuts the oldest reports: the text then starts at the first report after
// which fewer than three quarters of Limit bytes remain.
void TrimReports(char* Data, size_t& Size, size_t Limit)
{
    const std::string_view text(Data, Size);
    const size_t keep = Limit - Limit / 4;
    for (size_t at = text.find(kBoundary); at != std::string_view::npos; at = text.find(kBoundary, at + 1)) {
        const size_t start = at + 2;
        if (Size - start < keep) {
            std::memmove(Data, Data + start, Size - start);
            Size -= start;
            return;
        }
    }
}

// Edits the file's reports in place through a mapping; on failure the
// file stays as it is and Size unchanged.
void EditReports(HANDLE File, size_t& Size, const std::string& Key, size_t Limit, std::string& Report)
{
    rtl::KernelHandle mapping(CreateFileMappingA(File, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    if (!mapping)
        return;
    rtl::MapView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view)
        return;
    auto* data = static_cast<char*>(view.get());
    if (!Key.empty())
        RemoveRepeatedReport(data, Size, Key, Report);
    if (Limit != 0)
        TrimReports(data, Size, Limit);
}

bool WriteReportFile(const std::string& FileName, std::string Report, TIVESettings& Settings)
{
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    size_t size = 0;
    if (Settings.GetAppendBugReps()) {
        LARGE_INTEGER fileSize{};
        if (!GetFileSizeEx(file.get(), &fileSize) || fileSize.QuadPart > 0x7FFFFFFF)
            return false;
        size = static_cast<size_t>(fileSize.QuadPart);
        const std::string key = size > 0 ? DuplicateKey(Report, Settings) : std::string();
        const int32_t limit = Settings.GetBugRepFileSize();
        const bool trim = limit > 0 && static_cast<size_t>(limit) < size;
        if (!key.empty() || trim)
            EditReports(file.get(), size, key, trim ? static_cast<size_t>(limit) : 0, Report);
    }
    Report += kReportEnd;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    DWORD written = 0;
    const bool ok = SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) &&
                    WriteFile(file.get(), Report.data(), static_cast<DWORD>(Report.size()), &written, nullptr) &&
                    written == Report.size();
    // On failure the part written goes again, so no half report stays.
    if (!ok)
        SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN);
    return SetEndOfFile(file.get()) && ok;
}

bool ChooseFileName(const std::string& Configured, HWND ParentWindow, TIVESettings& Settings, std::string& FileName)
{
    // No dialog from inside a loader call (a module's entry point).
    if (LoaderLockOwnedByThisThread()) {
        MessageBeep(0);
        return false;
    }
    const std::string folder =
        Configured.find('\\') == std::string::npos ? GetDesktopFolder() : ExtractFolder(ExpandFileName(Configured));
    const std::string title = Settings.GetSaveBtnTxt();
    char name[MAX_PATH] = {};
    std::strncpy(name, ExtractName(Configured).c_str(), MAX_PATH - 1);
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = ParentWindow;
    dialog.lpstrFilter = "*.txt\0*.txt\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = name;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrInitialDir = folder.c_str();
    dialog.lpstrTitle = title.c_str();
    dialog.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
    dialog.lpstrDefExt = "txt";
    if (!GetSaveFileNameA(&dialog))
        return false;
    FileName = name;
    return true;
}

}  // namespace

bool SaveBugReport(const std::string& FileName, const std::string& BugReport, HWND ParentWindow, TIVESettings& Settings,
                   bool Silent)
{
    std::string name = FileName;
    if (name.empty()) {
        name = GetBugReportFileName(Settings);
        if (Silent)
            name = ExpandFileName(name);
        else if (!ChooseFileName(name, ParentWindow, Settings, name))
            return false;
    }
    ForceFolders(ExtractFolder(name));
    if (!WriteReportFile(name, BugReport, Settings))
        return false;
    if (Silent && FileName.empty())
        Settings.BugReportSavedSilently();
    return true;
}

std::string GetBugReportFileName(TIVESettings& Settings)
{
    // The names without extension: "%appname%.txt" is "Tool.txt", not
    // "Tool.exe.txt" as the general expansion would make it.
    std::string name = Settings.ReadRawStr("BugRepFile");
    ReplaceText(name, "%appname%", RemoveExtension(ExtractName(GetModuleFileNameText(nullptr))));
    ReplaceText(name, "%modname%", RemoveExtension(ExtractName(GetModuleFileNameText(Settings.GetModule()))));
    return ExpandSettingVars(Settings.GetModule(), name, "%exceptClass%", "%bugReport%", "%exceptMsg%");
}

std::string GetReportField(const std::string& Report, const std::string& Name)
{
    const size_t line = Report.find("\r\n" + Name);
    if (line == std::string::npos)
        return {};
    size_t at = line + 2 + Name.size();
    while (at < Report.size() && Report[at] == ' ')
        ++at;
    if (at >= Report.size() || Report[at] != ':')
        return {};
    const size_t start = at + 2;
    const size_t end = std::min(Report.find("\r\n", at), Report.size());
    return start < end ? Report.substr(start, end - start) : std::string();
}

bool ReportFieldsEqual(const std::string& ReportA, const std::string& ReportB, const std::string& Name)
{
    return GetReportField(ReportA, Name) == GetReportField(ReportB, Name);
}

void InsertReportField(std::string& Report, const std::string& Name, const std::string& AfterName,
                       const std::string& Value)
{
    const size_t line = Report.find("\r\n" + AfterName);
    if (line == std::string::npos)
        return;
    const size_t end = std::min(Report.find("\r\n", line + 2), Report.size());
    const size_t colon = Report.find(':', line + 2);
    if (colon == std::string::npos || colon >= end)
        return;
    const size_t width = colon - (line + 2);
    std::string field = Name;
    if (field.size() < width)
        field.append(width - field.size(), ' ');
    Report.insert(end, "\r\n" + field + ": " + Value);
}

bool ForceFolders(const std::string& Folder)
{
    std::string folder = Folder;
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    if (folder.empty())
        return false;
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::string parent = ExtractFolder(folder);
    if (!parent.empty() && !ForceFolders(parent))
        return false;
    return CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::string GetDesktopFolder()
{
    using TGetFolder = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
    const rtl::ModuleHandle shell(LoadLibraryA("shell32.dll"));
    const auto getFolder = shell ? reinterpret_cast<TGetFolder>(
                                       reinterpret_cast<void*>(GetProcAddress(shell.get(), "SHGetSpecialFolderPathW")))
                                 : nullptr;
    std::string folder;
    wchar_t path[MAX_PATH + 1] = {};
    if (getFolder != nullptr && getFolder(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE) && path[0] != 0)
        folder = WideToAnsi(path);
    if (folder.empty())
        return ExtractFolder(GetModuleFileNameText(nullptr));
    return folder.back() == '\\' ? folder : folder + "\\";
}

}  // namespace crashreport
