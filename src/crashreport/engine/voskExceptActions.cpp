#include "crashreport/engine/voskExceptActions.h"

#include <commdlg.h>

#include <cmath>
#include <cstring>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptNamedObjects.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// The printer that the system's print dialog chooses.
class TDialogPrinter final : public TPrintTarget {
public:
    HDC Choose(HWND ParentWindow) override
    {
        PRINTDLGA dialog{};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = ParentWindow;
        dialog.Flags = PD_RETURNDC | PD_NOSELECTION | PD_NOPAGENUMS | PD_NOWARNING | PD_USEDEVMODECOPIESANDCOLLATE |
                       PD_HIDEPRINTTOFILE | PD_NONETWORKBUTTON;
        const bool chosen = PrintDlgA(&dialog) != FALSE;
        const rtl::GlobalMemory devMode(dialog.hDevMode), devNames(dialog.hDevNames);
        return chosen ? dialog.hDC : nullptr;
    }
    bool StartDocument(HDC Dc, const std::string& Name) override
    {
        DOCINFOA document{};
        document.cbSize = sizeof document;
        document.lpszDocName = Name.c_str();
        return StartDocA(Dc, &document) > 0;
    }
    bool StartPage(HDC Dc) override { return ::StartPage(Dc) > 0; }
    void EndPage(HDC Dc) override { ::EndPage(Dc); }
    void EndDocument(HDC Dc) override { ::EndDoc(Dc); }
    void Release(HDC Dc) override { DeleteDC(Dc); }
};

TDialogPrinter g_DialogPrinter;
TPrintTarget* g_PrintTarget = &g_DialogPrinter;

// The lines of a report (CR LF ends a line; an empty line prints as one blank).
std::vector<std::string> ReportLines(const std::string& Report)
{
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = Report.find("\r\n", start);
        std::string line = Report.substr(start, end == std::string::npos ? std::string::npos : end - start);
        lines.push_back(line.empty() ? " " : line);
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

void PrintLines(TPrintTarget& Target, HDC Dc, const std::string& Document, const std::vector<std::string>& Lines)
{
    SetMapMode(Dc, MM_TEXT);
    const int centimetre = static_cast<int>(
        std::lround(static_cast<double>(GetDeviceCaps(Dc, HORZRES)) / GetDeviceCaps(Dc, HORZSIZE) * 10));
    const int top = centimetre - GetDeviceCaps(Dc, PHYSICALOFFSETY);
    const int bottom = GetDeviceCaps(Dc, VERTRES) - 2 * top;
    const int left = 2 * centimetre - GetDeviceCaps(Dc, PHYSICALOFFSETX);
    const int right = centimetre - GetDeviceCaps(Dc, PHYSICALOFFSETX);
    const int width = GetDeviceCaps(Dc, HORZRES) - left - right;
    rtl::GdiObject font(CreateFontA(-(GetDeviceCaps(Dc, LOGPIXELSY) * 8 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                    DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                    FIXED_PITCH | FF_MODERN, "Courier New"));
    HGDIOBJ oldFont = SelectObject(Dc, font.get());
    // The report's text as it stands: no "&" prefixes.
    constexpr UINT kFormat = DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX;
    if (Target.StartDocument(Dc, Document)) {
        bool pageOpen = Target.StartPage(Dc);
        int y = top;
        for (size_t n = 0; pageOpen && n < Lines.size(); ++n) {
            RECT box{left, y, left + width, y};
            DrawTextA(Dc, Lines[n].c_str(), -1, &box, kFormat | DT_CALCRECT);
            const int height = box.bottom - box.top;
            if (y + height > bottom && y > top) {
                Target.EndPage(Dc);
                pageOpen = Target.StartPage(Dc);
                SelectObject(Dc, font.get());  // some drivers reset the context with each page
                y = top;
            }
            box = {left, y, left + width, y + height};
            DrawTextA(Dc, Lines[n].c_str(), -1, &box, kFormat);
            y += height;
        }
        if (pageOpen)
            Target.EndPage(Dc);
        Target.EndDocument(Dc);
    }
    SelectObject(Dc, oldFont);
}

std::string RestartBlockName(DWORD ProcessId) { return "voskExceptRestart" + UIntToHexPad(ProcessId, 1, '0'); }

}  // namespace

void SetPrintTarget(TPrintTarget* Target) { g_PrintTarget = Target != nullptr ? Target : &g_DialogPrinter; }

__attribute__((noinline)) void PrintBugReport(const std::string& BugReport, HWND ParentWindow, TIVESettings* Settings)
{
    TSettingsRef caller;
    if (Settings == nullptr) {
        caller = GetCallerSettings(1);
        Settings = caller.get();
    }
    // No dialog from inside a loader call (a module's entry point).
    if (LoaderLockOwnedByThisThread()) {
        MessageBeep(0);
        return;
    }
    TPrintTarget& target = *g_PrintTarget;
    HDC dc = target.Choose(ParentWindow);
    if (dc == nullptr)
        return;
    PrintLines(target, dc, Settings->GetPrintBtnTxt(), ReportLines(BugReport));
    target.Release(dc);
}

void RestartApplication(const TExceptionHistory& History)
{
    std::string commandLine = GetCommandLineA();
    const std::string program = GetModuleFileNameText(nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    rtl::KernelHandle mapping;
    if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &process)) {
        const rtl::KernelHandle child(process.hProcess), childThread(process.hThread);
        TEngineSecurity security;
        // The mapping stays open until this process ends; the new one holds
        // a duplicate of it.
        mapping.reset(CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
                                         sizeof(TRestartBlock), RestartBlockName(process.dwProcessId).c_str()));
        rtl::MapView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr);
        if (view) {
            auto* block = static_cast<TRestartBlock*>(view.get());
            block->ProcessId = GetCurrentProcessId();
            DuplicateHandle(GetCurrentProcess(), mapping.get(), process.hProcess, &block->Mapping, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            std::memcpy(block->History, History, sizeof block->History);
            view.reset();
        }
        ResumeThread(process.hThread);
    }
    TerminateProcess(GetCurrentProcess(), kExitRestarted);
    ExitProcess(kExitRestarted);  // not reached
}

void CloseApplication()
{
    TerminateProcess(GetCurrentProcess(), kExitClosed);
    ExitProcess(kExitClosed);  // not reached
}

namespace {

// The thread whose abort's report leaves the end to the program; 0: none.
volatile LONG g_ProgramEndThread = 0;

}  // namespace

void HandProcessEndToProgram(DWORD ThreadId) { InterlockedExchange(&g_ProgramEndThread, static_cast<LONG>(ThreadId)); }

bool ProgramEndsProcess(DWORD ExceptThreadId)
{
    return ExceptThreadId != 0 && g_ProgramEndThread == static_cast<LONG>(ExceptThreadId);
}

namespace {

// The id of the process that started this one; 0 when unknown.
DWORD ParentProcessId()
{
    struct TBasicInformation {
        LONG ExitStatus;
        void* PebBaseAddress;
        ULONG_PTR AffinityMask;
        LONG BasePriority;
        ULONG_PTR UniqueProcessId;
        ULONG_PTR InheritedFromUniqueProcessId;
    };
    using TQuery = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<TQuery>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    constexpr int kProcessBasicInformation = 0;
    TBasicInformation information{};
    if (query == nullptr ||
        query(GetCurrentProcess(), kProcessBasicInformation, &information, sizeof information, nullptr) != 0)
        return 0;
    return static_cast<DWORD>(information.InheritedFromUniqueProcessId);
}

bool EndsWith(const std::wstring& Text, const std::wstring& End)
{
    return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

}  // namespace

bool TakeRestartHandOver(TExceptionHistory& History, DWORD* OldProcessId)
{
    const std::string name = RestartBlockName(GetCurrentProcessId());
    rtl::KernelHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping)
        return false;
    rtl::MapView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view || !ViewHolds(view.get(), sizeof(TRestartBlock)))
        return false;
    TRestartBlock block;
    std::memcpy(&block, view.get(), sizeof block);
    // The old process's duplicate of the mapping is closed only when it is
    // one: a handle of this process to a mapping of this very name. Any
    // other value may be a handle the program itself holds.
    if (IsHandleOfType(block.Mapping, L"Section") &&
        EndsWith(HandleObjectName(block.Mapping), std::wstring(name.begin(), name.end())))
        CloseHandle(block.Mapping);
    if (OldProcessId != nullptr)
        *OldProcessId = block.ProcessId;
    // Only the process that started this one is waited for, and not for
    // ever: a block that names another process was not made for this one.
    if (block.ProcessId != 0 && block.ProcessId == ParentProcessId())
        if (const rtl::KernelHandle old{OpenProcess(SYNCHRONIZE, FALSE, block.ProcessId)})
            WaitForSingleObject(old.get(), kRestartHandOverWaitMs);
    std::memcpy(History, block.History, sizeof History);
    return true;
}

}  // namespace crashreport
