#include "crashreport/engine/voskExceptBugRepFile.h"

#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExcept.h"
#include "crashreport/engine/voskExceptDialog.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

constexpr std::string_view kReportStart = "date/time";
constexpr std::string_view kReportEnd = "\r\n\r\n";

TReportFileWrite g_Write = &WriteFile;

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

// The text with CR LF line ends, however its lines ended.
std::string WithCrLf(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size() + Text.size() / 32);
    for (size_t n = 0; n < Text.size(); ++n) {
        if (Text[n] == '\n' && (n == 0 || Text[n - 1] != '\r'))
            result += '\r';
        result += Text[n];
    }
    return result;
}

// A report section's first line: its name with ":" after it, or a thread's
// name, ":" and tags in angle brackets ("main thread ($1a4): <suspended>").
bool IsSectionName(std::string_view Line)
{
    const size_t colon = Line.find(':');
    if (Line.empty() || Line.front() == ' ' || colon == std::string_view::npos)
        return false;
    const std::string_view rest = Line.substr(colon + 1);
    return rest.empty() || (rest.starts_with(" <") && rest.ends_with('>'));
}

// The reports of a file's text: where each begins (a line beginning with
// "date/time") and where it ends. A report holds its header lines (the ":"
// of each where the first line has it) and its sections (after an empty
// line, a section name and lines that are not empty); it ends where the
// next report begins or where text begins that is none of these (a note of
// the user's), its own empty line after it included. Lines may end in CR LF
// or LF alone.
class TReportScanner {
public:
    struct TSpan {
        size_t Start, End;
    };

    explicit TReportScanner(std::string_view Text) : text_(Text)
    {
        for (size_t at = 0; at < text_.size(); at = NextLine(at))
            if (text_.substr(at).starts_with(kReportStart))
                spans_.push_back({at, ReportEnd(at)});
    }
    const std::vector<TSpan>& Spans() const { return spans_; }

private:
    size_t NextLine(size_t At) const
    {
        const size_t end = text_.find('\n', At);
        return end == std::string_view::npos ? text_.size() : end + 1;
    }
    std::string_view Line(size_t At) const
    {
        std::string_view line = text_.substr(At, NextLine(At) - At);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        return line;
    }

    size_t ReportEnd(size_t Start) const
    {
        const size_t column = Line(Start).find(':');
        size_t at = NextLine(Start);
        // The header: every line has its ":" where the first line has it.
        while (at < text_.size() && !Line(at).empty()) {
            if (Line(at).starts_with(kReportStart) || Line(at).find(':') != column)
                return at;
            at = NextLine(at);
        }
        // The sections, each after an empty line.
        while (at < text_.size()) {
            const size_t name = NextLine(at);  // after the empty line
            if (name >= text_.size() || !IsSectionName(Line(name)) || Line(name).starts_with(kReportStart))
                return name;
            at = NextLine(name);
            while (at < text_.size() && !Line(at).empty() && !Line(at).starts_with(kReportStart))
                at = NextLine(at);
            if (at < text_.size() && Line(at).starts_with(kReportStart))
                return at;
        }
        return text_.size();
    }

    std::string_view text_;
    std::vector<TSpan> spans_;
};

// What a save does to the file: the part of the old text that stays (all
// but a repeated report and the oldest reports cut off at the size limit),
// and the new report with its "count" line.
struct TReportFilePlan {
    size_t TrimTo = 0;                // the old text from here on stays,
    size_t CutStart = 0, CutEnd = 0;  // but for this repeated report
    bool KeepOld = true;
};

// Finds the newest earlier report that the new one repeats (its span in
// Plan, and the "count" line in the new report) and where the oldest
// reports are cut off when the file has grown past Limit.
void PlanReportFile(std::string_view Text, const std::string& Key, size_t Limit, std::string& Report,
                    TReportFilePlan& Plan)
{
    const TReportScanner scanner(Text);
    const auto& spans = scanner.Spans();
    const std::string pattern = ": " + Key;
    for (size_t n = spans.size(); !Key.empty() && n-- > 0;) {
        const std::string_view span = Text.substr(spans[n].Start, spans[n].End - spans[n].Start);
        if (span.find(pattern) == std::string_view::npos)
            continue;
        const std::string old = WithCrLf(span);
        if (!GetReportField(old, "callstack crc").starts_with(Key) || !SameReports(old, Report))
            continue;
        char* last = nullptr;
        const std::string count = GetReportField(old, "count");
        long occurrences = std::strtol(count.c_str(), &last, 10);
        if (count.empty() || *last != 0)
            occurrences = 1;
        InsertReportField(Report, "count", "callstack crc", std::to_string(occurrences + 1));
        Plan.CutStart = spans[n].Start;
        Plan.CutEnd = spans[n].End;
        break;
    }
    if (Limit == 0)
        return;
    // The first report after whose start fewer than three quarters of the
    // limit remain (the repeated report not counted) becomes the start.
    const size_t keep = Limit - Limit / 4;
    const size_t cut = Plan.CutEnd - Plan.CutStart;
    for (const auto& span : spans) {
        if (span.Start == 0 || span.Start == Plan.CutStart)
            continue;
        const size_t remaining = Text.size() - span.Start - (span.Start < Plan.CutStart ? cut : 0);
        if (remaining < keep) {
            Plan.TrimTo = span.Start;
            break;
        }
    }
}

// Moves what stays of the file to its front, the new report behind it,
// through a mapping of the file; on failure the file keeps the new report
// appended (nothing lost). Returns the new size.
int64_t CompactReportFile(HANDLE File, int64_t OldSize, int64_t Total, const TReportFilePlan& Plan)
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (Plan.KeepOld) {
        const auto trim = static_cast<int64_t>(Plan.TrimTo);
        const auto cutStart = static_cast<int64_t>(Plan.CutStart), cutEnd = static_cast<int64_t>(Plan.CutEnd);
        if (cutEnd > cutStart && cutEnd > trim) {
            ranges.push_back({trim, std::max(trim, cutStart)});
            ranges.push_back({std::max(trim, cutEnd), OldSize});
        } else {
            ranges.push_back({trim, OldSize});
        }
    }
    ranges.push_back({OldSize, Total});
    if (ranges.front().first == 0 && (ranges.size() == 1 || ranges[0].second == ranges[1].first))
        return Total;  // nothing moves
    rtl::KernelHandle mapping(CreateFileMappingA(File, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    rtl::MapView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
    if (!view)
        return Total;
    auto* data = static_cast<char*>(view.get());
    int64_t to = 0;
    for (const auto& [from, end] : ranges) {
        if (end > from && to != from)
            std::memmove(data + to, data + from, static_cast<size_t>(end - from));
        to += std::max<int64_t>(end - from, 0);
    }
    return to;
}

bool SetFileEnd(HANDLE File, int64_t Size)
{
    LARGE_INTEGER position{};
    position.QuadPart = Size;
    return SetFilePointerEx(File, position, nullptr, FILE_BEGIN) && SetEndOfFile(File);
}

// Appends Text at Size; on failure the file is cut back to Size (as it was)
// and Error receives the system's reason.
bool AppendText(HANDLE File, int64_t Size, const std::string& Text, DWORD& Error)
{
    LARGE_INTEGER position{};
    position.QuadPart = Size;
    DWORD written = 0;
    if (SetFilePointerEx(File, position, nullptr, FILE_BEGIN) &&
        g_Write(File, Text.data(), static_cast<DWORD>(Text.size()), &written, nullptr) && written == Text.size())
        return true;
    Error = GetLastError();
    if (Error == ERROR_SUCCESS)
        Error = ERROR_WRITE_FAULT;
    SetFileEnd(File, Size);
    return false;
}

// Writes the report into the file: the new text first, behind what the file
// holds; only then the repeated report and the oldest reports are taken out
// and the rest moved up. A failed write leaves the file as it was.
bool WriteReportFile(const std::string& FileName, std::string Report, TIVESettings& Settings, DWORD& Error)
{
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        Error = GetLastError();
        return false;
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file.get(), &fileSize) || fileSize.QuadPart > 0x7FFFFFFF) {
        Error = fileSize.QuadPart > 0x7FFFFFFF ? ERROR_FILE_TOO_LARGE : GetLastError();
        return false;
    }
    const int64_t size = fileSize.QuadPart;
    TReportFilePlan plan;
    plan.KeepOld = Settings.GetAppendBugReps();
    std::string separator;
    if (plan.KeepOld && size > 0) {
        const std::string key = DuplicateKey(Report, Settings);
        const int32_t limit = Settings.GetBugRepFileSize();
        const bool trim = limit > 0 && limit < size;
        rtl::KernelHandle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        rtl::MapView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
        if (view) {
            const std::string_view text(static_cast<const char*>(view.get()), static_cast<size_t>(size));
            if (!key.empty() || trim)
                PlanReportFile(text, key, trim ? static_cast<size_t>(limit) : 0, Report, plan);
            // A report begins a line of its own.
            if (text.back() != '\n')
                separator = "\r\n";
        }
    }
    Report = separator + Report + std::string(kReportEnd);
    if (!AppendText(file.get(), size, Report, Error))
        return false;
    const int64_t total = size + static_cast<int64_t>(Report.size());
    if (!plan.KeepOld || plan.TrimTo > 0 || plan.CutEnd > plan.CutStart)
        SetFileEnd(file.get(), CompactReportFile(file.get(), size, total, plan));
    return true;
}

// Tells that the report could not be saved, with the file's name and the
// system's reason: in the debugger output always; on the console of a
// console program, else in a message box when the user asked for the save.
void ShowSaveFailure(const std::string& FileName, DWORD Error, HWND ParentWindow, TIVESettings& Settings, bool Silent)
{
    const std::string text = "The bug report could not be saved to \"" + FileName + "\": " + ErrorText(Error);
    OutputDebugStringA(("voskExcept: " + text + "\n").c_str());
    if (IsConsoleProgram())
        WriteStandardOutput(text + "\r\n");
    else if (!Silent)
        MessageBoxA(ParentWindow, text.c_str(), Settings.ReadStr("TitleBar").c_str(), MB_OK | MB_ICONERROR);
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

void SetReportFileWrite(TReportFileWrite Routine) { g_Write = Routine != nullptr ? Routine : &WriteFile; }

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
    DWORD error = ERROR_SUCCESS;
    if (!WriteReportFile(name, BugReport, Settings, error)) {
        ShowSaveFailure(name, error, ParentWindow, Settings, Silent);
        return false;
    }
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
