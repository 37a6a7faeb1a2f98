// A program that shows the exception dialog for a real fault and drives it
// from a thread of its own, as a person would, for the dialog's tests.
//
//   crdialog_host OUT [--stuck] [--web] [--ping HOST] [--finish-wait MS]
//                 [Name=Value...] [STEP...]
//
// The thread "crash worker" writes through a null pointer; the report thread
// plays the engine's handler thread: a vectored handler hands it the
// faulting thread's context, it makes the exception object with the
// program's settings (changed by the Name=Value arguments: true/false,
// numbers or texts) and shows the dialog through the exception object.
// --stuck: the program cannot continue after the fault. --web: the program
// runs in web-extension mode. A report is sent only to loopback: the ping
// host is 127.0.0.1 unless --ping names another ("" for one that does not
// answer), mail exchangers are looked up at 127.0.0.9 (where nothing
// answers), no proxy is used; --finish-wait: how long closing waits for a
// send in the background. With "AutoSend" the complete report is sent as
// the engine sends it. The engine's own plug-ins are registered, as the
// engine's start-up does; its settings name none ("Plugins").
//
// Meanwhile the thread "dialog driver" runs the steps and appends what it
// sees to OUT, one line each:
//   wait            a new dialog window of this process shows (at most 30 s)
//   assistant CAPTION  the report assistant's page shows (at most 30 s); its
//                   button with that caption is clicked
//   dump            its title, message, buttons (enabled or not), the button
//                   Enter clicks, the image on the continue button, its tabs
//                   and every column and row of their lists
//   complete        the report completes, and then the lists show no
//                   placeholder any more (at most 30 s)
//   field NAME VAL  the report's header field NAME becomes VAL, then the
//                   "general" list shows it (at most 30 s)
//   click CAPTION   clicks the button with that caption
//   key esc|f1|enter  that key goes down in the dialog
//   tab NAME        shows the tab of that name, as a click on it does
//   copy            Ctrl+C in the dialog; the clipboard's text goes to OUT.clip
//   msg N           posts message N to the dialog
//   gone            the dialog window ends (at most 30 s)
//   shot FILE       a PNG of the program's windows
// A stage-1 handler notes every action ("action N"); then come "dialog
// returned" when the dialog routine is done (and "field Steps=..." when the
// assistant wrote that field into the report) and "went on" when the
// faulting thread went on. Exit code 0, unless an action ended the process;
// 99 when the dialog is still open 30 s after the last step. Without steps
// the dialog waits for a person.
//
// A process started by the restart action finds the restart record and
// writes OUT.restarted ("old=<pid of the first> history=<newest stamp>").
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <commctrl.h>

#include "common/DialogDriver.h"
#include "crashreport/engine/voskExcept.h"
#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptDialog.h"
#include "crashreport/engine/voskExceptDns.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptHttp.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/engine/voskExceptPlugins.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskNVBitmap.h"
#include "rtl/Exceptions.h"

using namespace crashreport;

namespace {

using rtl::Exception;
RTL_EXCEPTION_CLASS(EExternal, Exception);
RTL_EXCEPTION_CLASS(EAccessViolation, EExternal);

constexpr DWORD kWaitMs = 30000;

std::string g_Out;
bool g_Stuck = false;
std::vector<std::pair<std::string, std::string>> g_Settings;
std::vector<std::string> g_Steps;
rtl::CriticalSection g_OutLock;

volatile int* volatile g_Target = nullptr;
DWORD g_WorkerId = 0;
HANDLE g_Request = nullptr, g_Done = nullptr, g_Reporter = nullptr;
CONTEXT g_Context;
EXCEPTION_RECORD g_Record;
// The report while the dialog shows.
TIVEException* volatile g_Exception = nullptr;
int64_t g_HistoryStamp = 0;

std::string Hex(uint32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", Value);
    return text;
}

void Write(const std::string& File, const std::string& Text, const char* Mode)
{
    if (FILE* f = std::fopen(File.c_str(), Mode)) {
        std::fwrite(Text.data(), 1, Text.size(), f);
        std::fclose(f);
    }
}

// One line of OUT; line breaks inside it are written as "\r" and "\n".
void Note(const std::string& Line)
{
    std::string line;
    for (char c : Line)
        line += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    rtl::CriticalSectionLock lock(g_OutLock.native());
    Write(g_Out, line + "\n", "ab");
}

// --- the fault -----------------------------------------------------------------

__attribute__((noinline)) int FaultAccess(volatile int* Target)
{
    *Target = 42;
    return *Target;
}

DWORD WINAPI CrashWorker(void*)
{
    SetThreadName(GetCurrentThreadId(), "crash worker");
    return static_cast<DWORD>(FaultAccess(g_Target));
}

[[noreturn]] void WorkerWentOn()
{
    Note("went on");
    ExitThread(0);
}

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* Info)
{
    if (GetCurrentThreadId() != g_WorkerId || Info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    g_Context = *Info->ContextRecord;
    g_Record = *Info->ExceptionRecord;
    SetEvent(g_Request);
    WaitForSingleObject(g_Done, INFINITE);
    Info->ContextRecord->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&WorkerWentOn));
    return EXCEPTION_CONTINUE_EXECUTION;
}

// --- what the engine would do ----------------------------------------------------

void NoteAction(uint8_t Action, IVEException*, bool&) { Note("action " + std::to_string(Action)); }

void History(TExceptionHistory& History)
{
    for (int64_t& stamp : History)
        stamp = g_HistoryStamp;
}

const TExceptionEngine g_Engine{&ShowEngineDialog, &History};

DWORD WINAPI ReportThread(void*)
{
    WaitForSingleObject(g_Request, INFINITE);
    EAccessViolation violation("Access violation at address " + Hex(g_Context.Eip) + ". Write of address " +
                               Hex(static_cast<uint32_t>(g_Record.ExceptionInformation[1])));
    TSettingsRef module = NewSettings(GetModuleHandleA(nullptr));
    TSettingsRef settings = CopySettings(*module);
    for (const auto& [name, value] : g_Settings) {
        if (value == "true" || value == "false")
            settings->WriteBool(name, value == "true");
        else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
            settings->WriteInt(name, std::stoi(value));
        else
            settings->WriteStr(name, value);
    }
    TExceptionParams p;
    p.ExceptObject = &violation;
    p.ExceptAddress = g_Context.Eip;
    p.CanContinue = !g_Stuck;
    p.StackPointer = g_Context.Esp;
    p.FramePointer = g_Context.Ebp;
    p.Context = &g_Context;
    p.ThreadId = g_WorkerId;
    p.Settings = settings.get();
    p.Background = true;
    {
        rtl::TIntfRef<TIVEException> exception = NewException(p);
        Note("eip=" + Hex(g_Context.Eip) + " esp=" + Hex(g_Context.Esp) +
             " pid=" + std::to_string(GetCurrentProcessId()) + " stamp=" + std::to_string(g_HistoryStamp));
        g_Exception = exception.get();
        if (exception->GetAutoSend())
            exception->AddReportReadyProc(&ReportReadyAutoActions, true);
        exception->ShowDialog();
        g_Exception = nullptr;
        Note("dialog returned");
        if (std::string steps = exception->GetHeaderFields()->GetValue("Steps"); !steps.empty())
            Note("field Steps=" + steps);
        // The program ends only once the report's own thread is done.
        exception->GetBugReport();
    }
    SetEvent(g_Done);
    return 0;
}

// --- the driver ----------------------------------------------------------------

struct TFind {
    HWND Previous, Found;
};

BOOL CALLBACK FindDialog(HWND Window, LPARAM Param)
{
    auto* find = reinterpret_cast<TFind*>(Param);
    DWORD process = 0;
    GetWindowThreadProcessId(Window, &process);
    char name[64] = {};
    if (process == GetCurrentProcessId() && Window != find->Previous && IsWindowVisible(Window) &&
        GetClassNameA(Window, name, sizeof name) > 0 && std::strcmp(name, kDialogWindowClass) == 0) {
        find->Found = Window;
        return FALSE;
    }
    return TRUE;
}

template <typename Condition>
bool WaitFor(Condition Done)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < kWaitMs; Sleep(20))
        if (Done())
            return true;
    return Done();
}

std::string ListText(HWND List, int Row, int Column)
{
    char text[1024] = {};
    LVITEMA item{};
    item.iSubItem = Column;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(List, LVM_GETITEMTEXTA, Row, reinterpret_cast<LPARAM>(&item));
    return text;
}

struct TListDump {
    std::string Tab;
    std::vector<std::string> Columns;
    std::vector<std::string> Rows;  // "kind\tcell|cell|..."
};

std::vector<TListDump> Lists(HWND Dialog)
{
    std::vector<TListDump> lists;
    HWND tab = testsupport::FindChild(Dialog, WC_TABCONTROLA);
    const int tabs = tab != nullptr ? static_cast<int>(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0)) : 0;
    for (int t = 0; t < tabs; ++t) {
        TListDump dump;
        char name[128] = {};
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = name;
        item.cchTextMax = sizeof name;
        SendMessageA(tab, TCM_GETITEMA, t, reinterpret_cast<LPARAM>(&item));
        dump.Tab = name;
        HWND list = GetDlgItem(tab, t + 1);
        for (int c = 0;; ++c) {
            char title[128] = {};
            LVCOLUMNA column{};
            column.mask = LVCF_TEXT;
            column.pszText = title;
            column.cchTextMax = sizeof title;
            if (list == nullptr || !SendMessageA(list, LVM_GETCOLUMNA, c, reinterpret_cast<LPARAM>(&column)))
                break;
            dump.Columns.push_back(title);
        }
        const int rows = list != nullptr ? static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
        for (int r = 0; r < rows; ++r) {
            LVITEMA row{};
            row.mask = LVIF_PARAM;
            row.iItem = r;
            SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&row));
            static const char* const kKinds[] = {"cells", "heading", "note"};
            std::string line = kKinds[row.lParam >= 0 && row.lParam < 3 ? row.lParam : 0];
            line += "\t";
            for (size_t c = 0; c < dump.Columns.size(); ++c)
                line += (c > 0 ? "|" : "") + ListText(list, r, static_cast<int>(c));
            dump.Rows.push_back(line);
        }
        lists.push_back(dump);
    }
    return lists;
}

// Which of the two continue images the button shows: drawn into a bitmap of
// our own, the colours that only these images have.
std::string ContinueImage(HWND Button)
{
    RECT r;
    GetClientRect(Button, &r);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = r.right;
    info.bmiHeader.biHeight = -r.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, dib);
    SendMessageA(Button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    GdiFlush();
    int normal = 0, cant = 0;
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (int n = 0; n < r.right * r.bottom; ++n) {
        normal += (pixels[n] & 0xffffff) == 0x00a000;  // (0, 160, 0)
        cant += (pixels[n] & 0xffffff) == 0x888890;    // (136, 136, 144)
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(dib);
    return cant > 0 ? "cantContinue" : normal > 0 ? "continue" : "none";
}

void Dump(HWND Dialog)
{
    Note("title=" + testsupport::WindowText(Dialog));
    Note("message=" + testsupport::WindowText(testsupport::FindChild(Dialog, "Static")));
    for (int id = 100; id < 110; ++id)
        if (HWND button = GetDlgItem(Dialog, id))
            Note("button=" + testsupport::WindowText(button) + (IsWindowEnabled(button) ? "" : " (disabled)"));
    const LRESULT def = SendMessageA(Dialog, DM_GETDEFID, 0, 0);
    Note("default=" + (HIWORD(def) == DC_HASDEFID ? testsupport::WindowText(GetDlgItem(Dialog, LOWORD(def))) : ""));
    if (HWND button = GetDlgItem(Dialog, 104))
        Note("continue image=" + ContinueImage(button));
    std::string tabs;
    const std::vector<TListDump> lists = Lists(Dialog);
    for (const TListDump& list : lists)
        tabs += (tabs.empty() ? "" : "|") + list.Tab;
    Note("tabs=" + tabs);
    for (const TListDump& list : lists) {
        std::string columns;
        for (const std::string& column : list.Columns)
            columns += (columns.empty() ? "" : "|") + column;
        Note("columns\t" + list.Tab + "\t" + columns);
        for (const std::string& row : list.Rows)
            Note("row\t" + list.Tab + "\t" + row);
    }
}

std::string ClipboardText()
{
    std::string text;
    for (int attempt = 0; attempt < 50 && !OpenClipboard(nullptr); ++attempt)
        Sleep(20);
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* p = static_cast<const char*>(GlobalLock(data))) {
            text = p;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Ctrl+C: the dialog's thread reads the Ctrl key from the key state that it
// shares with this thread for the moment.
void Copy(HWND Dialog)
{
    CopyTextToClipboard("-");
    const DWORD thread = GetWindowThreadProcessId(Dialog, nullptr);
    AttachThreadInput(GetCurrentThreadId(), thread, TRUE);
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    // The shared key state does not always reach the dialog's thread before
    // the key does (Wine): the key is pressed again until the clipboard
    // changes. A second copy of the same text does no harm.
    DWORD pressed = 0;
    const bool copied = WaitFor([&] {
        if (ClipboardText() != "-")
            return true;
        if (pressed == 0 || GetTickCount() - pressed >= 500) {
            SetKeyboardState(keys);
            PostMessageA(Dialog, WM_KEYDOWN, 'C', 0);
            pressed = GetTickCount();
        }
        return false;
    });
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    AttachThreadInput(GetCurrentThreadId(), thread, FALSE);
    Write(g_Out + ".clip", ClipboardText(), "wb");
    Note(copied ? "copy=done" : "copy=timeout");
}

bool ListsHold(HWND Dialog, const std::string& Tab, const std::string& Text)
{
    for (const TListDump& list : Lists(Dialog))
        if (Tab.empty() || list.Tab == Tab)
            for (const std::string& row : list.Rows)
                if (row.find(Text) != std::string::npos)
                    return true;
    return false;
}

DWORD WINAPI Driver(void*)
{
    SetThreadName(GetCurrentThreadId(), "dialog driver");
    HWND dialog = nullptr;
    for (size_t n = 0; n < g_Steps.size(); ++n) {
        const std::string& step = g_Steps[n];
        auto argument = [&] { return n + 1 < g_Steps.size() ? g_Steps[++n] : std::string(); };
        if (step == "wait") {
            TFind find{dialog, nullptr};
            WaitFor([&] {
                find.Found = nullptr;
                EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&find));
                return find.Found != nullptr;
            });
            dialog = find.Found;
            Note(dialog != nullptr ? "wait=done" : "wait=timeout");
        } else if (step == "assistant") {
            // The report assistant's page instead of the dialog.
            const std::string caption = argument();
            HWND page = testsupport::WaitForWindow("Report assistant", "voskNVAssistantWnd", kWaitMs);
            Note(page != nullptr ? "assistant=shown" : "assistant=timeout");
            testsupport::PostClick(testsupport::FindChildByText(page, "Button", caption));
        } else if (step == "dump") {
            Dump(dialog);
        } else if (step == "complete") {
            if (TIVEException* exception = g_Exception)
                exception->GetBugReport();
            Note(WaitFor([&] { return !ListsHold(dialog, "", "calculated soon"); }) ? "complete=done"
                                                                                    : "complete=timeout");
        } else if (step == "field") {
            const std::string name = argument(), value = argument();
            if (TIVEException* exception = g_Exception)
                exception->SetFieldValue(name, value);
            Note(WaitFor([&] { return ListsHold(dialog, "general", name + "|" + value); }) ? "field=done"
                                                                                           : "field=timeout");
        } else if (step == "click") {
            testsupport::PostClick(testsupport::FindChildByText(dialog, "Button", argument()));
        } else if (step == "key") {
            const std::string key = argument();
            PostMessageA(dialog, WM_KEYDOWN, key == "esc" ? VK_ESCAPE : key == "f1" ? VK_F1 : VK_RETURN, 0);
        } else if (step == "tab") {
            // As a click on the tab: the selection moves, the dialog is told.
            const std::string name = argument();
            const std::vector<TListDump> lists = Lists(dialog);
            HWND tab = testsupport::FindChild(dialog, WC_TABCONTROLA);
            for (size_t t = 0; t < lists.size(); ++t)
                if (lists[t].Tab == name) {
                    SendMessageA(tab, TCM_SETCURSEL, t, 0);
                    NMHDR change{tab, static_cast<UINT_PTR>(GetDlgCtrlID(tab)), static_cast<UINT>(TCN_SELCHANGE)};
                    SendMessageA(dialog, WM_NOTIFY, change.idFrom, reinterpret_cast<LPARAM>(&change));
                }
        } else if (step == "copy") {
            Copy(dialog);
        } else if (step == "msg") {
            PostMessageA(dialog, static_cast<UINT>(std::stoul(argument())), 0, 0);
        } else if (step == "gone") {
            Note(WaitFor([&] { return !IsWindow(dialog); }) ? "gone=done" : "gone=timeout");
        } else if (step == "shot") {
            const std::string file = argument();
            if (auto shot = rtl::TIntfRef<INVBitmap>::Attach(CaptureScreen(true)))
                shot->SavePng(file, 0);
        } else {
            Note("unknown step " + step);
        }
    }
    // A dialog that the steps left open ends the program (without steps a
    // person drives it).
    if (!g_Steps.empty() && WaitForSingleObject(g_Reporter, kWaitMs) != WAIT_OBJECT_0) {
        Note("left open");
        ExitProcess(99);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    g_Out = argv[1];
    TExceptionHistory history{};
    DWORD old = 0;
    if (TakeRestartHandOver(history, &old)) {
        Write(g_Out + ".restarted", "old=" + std::to_string(old) + " history=" + std::to_string(history[0]) + "\n",
              "wb");
        return 0;
    }
    TReachabilityConfig reach;
    reach.PingHost = "127.0.0.1";
    TDeliveryLimits limits;
    for (int n = 2; n < argc; ++n) {
        const std::string arg = argv[n];
        const size_t equals = arg.find('=');
        if (arg == "--stuck")
            g_Stuck = true;
        else if (arg == "--ping" && n + 1 < argc)
            reach.PingHost = argv[++n];
        else if (arg == "--finish-wait" && n + 1 < argc)
            limits.FinishSendWaitMs = static_cast<DWORD>(std::stoul(argv[++n]));
        else if (arg == "--web")
            SetWebExtensionMode(true);
        else if (equals != std::string::npos && IsIdentifier(arg.substr(0, equals)))
            g_Settings.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        else
            g_Steps.push_back(arg);
    }

    SetReachabilityConfig(reach);
    SetDeliveryLimits(limits);
    TDnsConfig dns;
    dns.UseServers = true;
    dns.RootServers = {"127.0.0.9"};
    SetDnsConfig(dns);
    TUploadConfig upload;
    upload.UseSystemProxy = false;
    SetUploadConfig(upload);

    // What the engine's start-up does.
    InitializevoskMapFile();
    SetProgramStartTime(PerformanceCounterMs());
    OpenThreadNameBlock();
    SetThreadName(GetCurrentThreadId(), "main thread");
    SetMainThreadId(GetCurrentThreadId());
    SetDisAsmRoutine(&DisassembleCrashSite);
    RegisterDefaultPlugins();
    InitHandlerLists();
    InstallAssistantAccess();
    EnterCriticalSection(HandlerListLock());
    HandlerLists().Procs[kStageAction].push_back({0, 0, reinterpret_cast<void*>(&NoteAction)});
    LeaveCriticalSection(HandlerListLock());
    g_HistoryStamp = GetUtcSeconds();
    SetExceptionEngine(&g_Engine);

    g_Request = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_Done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    g_Reporter = CreateThread(nullptr, 0, &ReportThread, nullptr, 0, &id);
    SetThreadName(id, "-");
    HANDLE driver = CreateThread(nullptr, 0, &Driver, nullptr, 0, nullptr);
    AddVectoredExceptionHandler(1, &FaultHandler);
    HANDLE worker = CreateThread(nullptr, 0, &CrashWorker, nullptr, CREATE_SUSPENDED, &g_WorkerId);
    ResumeThread(worker);
    for (HANDLE thread : {worker, g_Reporter, driver})
        WaitForSingleObject(thread, INFINITE);
    return 0;
}
