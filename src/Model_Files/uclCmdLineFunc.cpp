#include "Model_Files/uclCmdLineFunc.h"

#include "rtl/DateTime.h"
#include "rtl/Exceptions.h"
#include "rtl/Forms.h"
#include "rtl/Handles.h"
#include "rtl/Registry.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

TzrCmdLine* zrCmdLine = nullptr;

namespace {

const char kValuePrefix[] = "CMDLINE - ";
const char kValueMark[] = "CMDLINE -";  // what a receiver looks for in a value name
const char kSequenceMark[] = " #";      // " #0001": a name made unique and later than another
constexpr size_t kSequenceDigits = 4;

// ---- Text helpers ---------------------------------------------------------------------

// The process's parameters by the class library's rules: blanks (codes up to
// 32) separate them, double quotes group blanks into one and are dropped, a
// lone "" pair is no parameter. A backslash has no special meaning, so
// "C:\Some Folder\" stays one parameter.
std::vector<std::string> SplitCommandLine(const char* p)
{
    std::vector<std::string> result;
    auto blankOrEnd = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    for (;;) {
        while (*p != '\0' && blankOrEnd(*p))
            ++p;
        if (p[0] == '"' && p[1] == '"') {
            p += 2;
            continue;
        }
        if (*p == '\0')
            break;
        std::string param;
        while (!blankOrEnd(*p)) {
            if (*p == '"') {
                ++p;
                while (*p != '\0' && *p != '"')
                    param += *p++;
                if (*p != '\0')
                    ++p;
            } else {
                param += *p++;
            }
        }
        result.push_back(std::move(param));
    }
    return result;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Registry helpers -------------------------------------------------------------------

// Opens a key by its full path below the registry's root.
bool OpenAbsolute(rtl::TRegistry& reg, const std::string& path, bool create)
{
    return reg.OpenKey("\\" + path, create);
}

// The default value is written only when the present one differs ignoring
// case (a missing value reads as empty).
void WriteDefaultWhenDiffers(rtl::TRegistry& reg, const std::string& value)
{
    if (!rtl::AnsiSameText(reg.ReadString(""), value))
        reg.WriteString("", value);
}

// A DWORD value equal to `value`; written when missing, of another type or different.
void WriteDwordWhenDiffers(rtl::TRegistry& reg, const std::string& name, DWORD value)
{
    DWORD present = 0;
    DWORD type = 0;
    DWORD size = sizeof present;
    if (RegQueryValueExA(reg.CurrentKey(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&present), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof present && present == value)
        return;
    if (RegSetValueExA(reg.CurrentKey(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value) != ERROR_SUCCESS)
        throw rtl::ERegistryException("Failed to set data for '" + name + "'");
}

// ---- Hand-off serialisation ---------------------------------------------------------------

// A named mutex shared by every process of the session that reads or writes the
// same hand-off key, so that picking a free value name and taking the oldest
// value are each one step.
class HandOffLock {
public:
    explicit HandOffLock(const std::string& name) : mutex_(CreateMutexA(nullptr, FALSE, name.c_str()))
    {
        if (mutex_) {
            const DWORD rc = WaitForSingleObject(mutex_.get(), 10000);
            owned_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
        }
    }
    ~HandOffLock()
    {
        if (owned_)
            ReleaseMutex(mutex_.get());
    }
    HandOffLock(const HandOffLock&) = delete;
    HandOffLock& operator=(const HandOffLock&) = delete;

private:
    rtl::KernelHandle mutex_;
    bool owned_ = false;
};

// The name that follows `greatest` in the receivers' order: its sequence
// number + 1, or a first sequence number.
std::string SuccessorName(const std::string& greatest)
{
    const size_t markLength = sizeof kSequenceMark - 1;
    if (greatest.size() > markLength + kSequenceDigits) {
        const size_t digitsAt = greatest.size() - kSequenceDigits;
        const std::string digits = greatest.substr(digitsAt);
        if (greatest.compare(digitsAt - markLength, markLength, kSequenceMark) == 0 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int next = std::stoi(digits) + 1;
            if (next < 10000) {
                std::string text = std::to_string(next);
                text.insert(0, kSequenceDigits - text.size(), '0');
                return greatest.substr(0, digitsAt) + text;
            }
        }
    }
    return greatest + kSequenceMark + std::string(kSequenceDigits - 1, '0') + "1";
}

const char* ClassNameOf(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const rtl::Exception*>(&e))
        return own->ClassName();
    return "Exception";
}

void ShowErrorBox(const std::string& caption, const std::string& text)
{
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

// Association keys go first under HKEY_CLASSES_ROOT, where a restricted user
// may not write (any failure there is ignored), then under the per-user
// classes, where a failure is shown to the user.
template <typename Writer>
void WriteUnderBothRoots(const Writer& writeUnder, const std::string& caption, const std::string& failureText)
{
    try {
        writeUnder(HKEY_CLASSES_ROOT, "");
    } catch (...) {
    }
    try {
        writeUnder(HKEY_CURRENT_USER, "Software\\Classes\\");
    } catch (const std::exception& e) {
        ShowErrorBox(caption, failureText + "\r\nError: (" + ClassNameOf(e) + ") " + e.what());
    }
}

// ---- Hand-off window ------------------------------------------------------------------------

LRESULT CALLBACK HandOffWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (auto* owner = reinterpret_cast<TzrCmdLine*>(GetWindowLongPtrA(window, GWLP_USERDATA))) {
        LRESULT result = 0;
        bool handled = false;
        if (!rtl::GuardCallback([&] { handled = owner->Dispatch(message, result); }))
            return 0;
        if (handled)
            return result;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HINSTANCE ThisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&HandOffWindowProc), &module);
    return module;
}

}  // namespace

TzrCmdLine::TzrCmdLine() = default;

TzrCmdLine::~TzrCmdLine()
{
    if (WindowHandle != nullptr && IsWindow(WindowHandle)) {
        // Detach first: no message reaches this object once it is gone.
        SetWindowLongPtrA(WindowHandle, GWLP_USERDATA, 0);
        if (GetWindowThreadProcessId(WindowHandle, nullptr) == GetCurrentThreadId())
            DestroyWindow(WindowHandle);
        else
            PostMessageA(WindowHandle, WM_CLOSE, 0, 0);
    }
    // A class registered from a library is not removed when the library
    // unloads; this fails harmlessly while another window still uses it.
    if (!windowClass_.empty())
        UnregisterClassA(windowClass_.c_str(), ThisModule());
}

void TzrCmdLine::ReadParams(std::string& CommaText)
{
    const std::vector<std::string> all = SplitCommandLine(GetCommandLineA());
    Params.Clear();
    for (size_t i = 1; i < all.size(); ++i)
        Params.Add(all[i]);
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ExeName.assign(path, length);
    CommaText = Params.CommaText();
}

bool TzrCmdLine::GetSwitchValue(const std::string& Switch, std::string& Value)
{
    Value.clear();
    if (ExeName.empty()) {
        std::string commaText;
        ReadParams(commaText);
    }
    if (Switch.empty())
        return false;
    const std::string wanted = CaseSensitive ? Switch : rtl::AnsiUpperCase(Switch);
    for (int i = 0; i < Params.Count(); ++i) {
        const std::string compared = CaseSensitive ? Params[i] : rtl::AnsiUpperCase(Params[i]);
        if (StartsWith(compared, wanted)) {
            Value = compared.substr(wanted.size());
            return true;
        }
    }
    return false;
}

std::string TzrCmdLine::HandOffMutexName() const
{
    // Registry paths ignore case; a kernel object name may not hold "\".
    uint32_t hash = 2166136261u;
    for (char c : rtl::AnsiUpperCase(Key)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char name[64];
    wsprintfA(name, "ZrCmdLineHandOff-%08lx-%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(RootKey)),
              static_cast<unsigned long>(hash));
    return name;
}

void TzrCmdLine::SetCmdLineToReg(const std::string& CmdLine)
{
    try {
        HandOffLock lock(HandOffMutexName());
        rtl::TRegistry reg;
        reg.SetRootKey(RootKey);
        // A document that cannot be left for the instance is reported, not dropped.
        if (!reg.OpenKey(Key, true))
            throw rtl::ERegistryException("Failed to open key '" + Key + "'");
        // A name later than every value still waiting, so that nothing is
        // overwritten and the receiver takes the values in the order written.
        std::string name = kValuePrefix + rtl::DateTimeToStr(rtl::Now());
        rtl::TStringList names;
        reg.GetValueNames(names);
        const std::string* greatest = nullptr;
        for (int i = 0; i < names.Count(); ++i)
            if (names[i].find(kValueMark) != std::string::npos &&
                (greatest == nullptr || rtl::AnsiCompareText(names[i], *greatest) > 0))
                greatest = &names[i];
        if (greatest != nullptr && rtl::AnsiCompareText(name, *greatest) <= 0)
            name = SuccessorName(*greatest);
        reg.WriteString(name, CmdLine);
    } catch (const std::exception& e) {
        ShowErrorBox("Error \"TzrCmdLine.SetCmdLineToReg\"",
                     std::string("Registry update failed.\r\nError: (") + ClassNameOf(e) + ") " + e.what());
    }
}

bool TzrCmdLine::NotifyRunningInstance(const std::string& WindowName)
{
    const std::string name = CaseSensitive ? WindowName : rtl::AnsiUpperCase(WindowName);
    const HWND window = FindWindowA(name.c_str(), name.c_str());
    if (window == nullptr || window == WindowHandle)
        return false;
    if (SendMessageA(window, ZR_WM_QUERYBUSY, 0, 0) == 1)
        return true;
    return SendMessageA(window, ZR_WM_CMDLINE, 0, 0) == 0;
}

bool TzrCmdLine::TakeCmdLine(std::string& CmdLine)
{
    CmdLine.clear();
    HandOffLock lock(HandOffMutexName());
    rtl::TRegistry reg;
    reg.SetRootKey(RootKey);
    if (!reg.OpenKey(Key, false))
        return false;
    rtl::TStringList names;
    names.SetSorted(true);
    reg.GetValueNames(names);
    for (int i = 0; i < names.Count(); ++i) {
        const std::string& name = names[i];
        if (name.find(kValueMark) == std::string::npos)
            continue;
        bool isText = true;
        try {
            CmdLine = reg.ReadString(name);
        } catch (const rtl::ERegistryException&) {
            isText = false;  // not a text: nothing to deliver, it is dropped
        }
        // A value that cannot be deleted would come back for ever: stop.
        if (!reg.DeleteValue(name)) {
            CmdLine.clear();
            return false;
        }
        if (isText)
            return true;
    }
    return false;
}

void TzrCmdLine::ReadCmdLineFromReg(std::string& CmdLine) { TakeCmdLine(CmdLine); }

LRESULT TzrCmdLine::WMCmdLine()
{
    ReplyMessage(0);  // the sender goes on at once
    struct BusyScope {
        bool& busy;
        bool before;
        ~BusyScope() { busy = before; }
    } scope{Busy, Busy};
    Busy = true;
    std::string line;
    // Without a handler the values stay for a later fetch.
    while (OnCommandLine && TakeCmdLine(line)) {
        if (line.empty())
            continue;
        try {
            OnCommandLine(line);
        } catch (...) {
            // The product's own failure with one document; the rest still follow.
        }
    }
    return 0;
}

LRESULT TzrCmdLine::WMQueryBusy()
{
    LRESULT result = Busy ? 1 : 0;
    if (result == 0 && OnQueryBusy) {
        try {
            result = OnQueryBusy() ? 1 : 0;
        } catch (...) {
            result = 0;
        }
    }
    ReplyMessage(result);
    return result;
}

bool TzrCmdLine::Dispatch(UINT Msg, LRESULT& Result) noexcept
{
    try {
        switch (Msg) {
        case ZR_WM_CMDLINE:
            Result = WMCmdLine();
            return true;
        case ZR_WM_QUERYBUSY:
            Result = WMQueryBusy();
            return true;
        default:
            return false;
        }
    } catch (...) {
        Result = 0;
        return true;
    }
}

HWND TzrCmdLine::CreateHandOffWindow(const std::string& Name)
{
    const HINSTANCE instance = ThisModule();
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HandOffWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = Name.c_str();
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        rtl::RaiseLastOSError();
    const HWND window =
        CreateWindowExA(0, Name.c_str(), Name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (window == nullptr)
        rtl::RaiseLastOSError();
    WindowHandle = window;
    windowClass_ = Name;
    return window;
}

void TzrCmdLine::UpdateFileAssociationAndIcon(const std::string& FileExt, const std::string& ClassName,
                                              const std::string& Description, const std::string& LauncherExe,
                                              const std::string& Params, const std::string& IconExe, int IconIndex)
{
    // A blank extension or class name would write into the classes root itself.
    if (rtl::Trim(FileExt).empty() || rtl::Trim(ClassName).empty())
        return;
    auto writeUnder = [&](HKEY root, const std::string& prefix) {
        rtl::TRegistry reg;
        reg.SetRootKey(root);
        if (!OpenAbsolute(reg, prefix + FileExt, true))
            return;
        WriteDefaultWhenDiffers(reg, ClassName);
        const std::string classKey = prefix + ClassName;
        if (!OpenAbsolute(reg, classKey, true))
            return;
        WriteDefaultWhenDiffers(reg, Description);
        if (!OpenAbsolute(reg, classKey + "\\Shell", true) || !OpenAbsolute(reg, classKey + "\\Shell\\Open", true))
            return;
        WriteDefaultWhenDiffers(reg, "Open");
        if (!OpenAbsolute(reg, classKey + "\\Shell\\Open\\Command", true))
            return;
        // The launcher path is quoted: a folder with blanks cannot be taken
        // for a different program.
        WriteDefaultWhenDiffers(reg, "\"" + LauncherExe + "\" " + Params);
        if (!OpenAbsolute(reg, classKey + "\\DefaultIcon", true))
            return;
        WriteDefaultWhenDiffers(reg, IconExe + ", " + rtl::IntToStr(IconIndex));
    };
    WriteUnderBothRoots(writeUnder, "Error \"TzrCmdLine.UpdateFileAssociationAndIcon\"",
                        "Registry update failed while registering file extension \"" + FileExt + "\".");
}

void TzrCmdLine::UpdateProtocolAssociation(const std::string& Protocol, const std::string& Description,
                                           const std::string& LauncherExe, const std::string& Params,
                                           const std::string& IconExe, int IconIndex)
{
    // A blank protocol would write into the classes root itself.
    if (rtl::Trim(Protocol).empty())
        return;
    auto writeUnder = [&](HKEY root, const std::string& prefix) {
        rtl::TRegistry reg;
        reg.SetRootKey(root);
        const std::string protocolKey = prefix + Protocol;
        if (!OpenAbsolute(reg, protocolKey, true))
            return;
        if (!reg.ValueExists("URL Protocol") || !reg.ReadString("URL Protocol").empty())
            reg.WriteString("URL Protocol", "");
        WriteDwordWhenDiffers(reg, "EditFlags", 0);
        WriteDefaultWhenDiffers(reg, Description);
        if (!OpenAbsolute(reg, protocolKey + "\\DefaultIcon", true))
            return;
        WriteDefaultWhenDiffers(reg, IconExe + "," + rtl::IntToStr(IconIndex));
        if (!OpenAbsolute(reg, protocolKey + "\\shell", true) ||
            !OpenAbsolute(reg, protocolKey + "\\shell\\open", true) ||
            !OpenAbsolute(reg, protocolKey + "\\shell\\open\\command", true))
            return;
        WriteDefaultWhenDiffers(reg, "\"" + LauncherExe + "\" " + Params);
    };
    WriteUnderBothRoots(writeUnder, "Error \"TzrCmdLine.UpdateProtocolAssociation\"",
                        "Registry update failed while registering protocol \"" + Protocol + "\".");
}

namespace {
std::unique_ptr<TzrCmdLine> globalCmdLine;
}

void uclCmdLineFunc_Initialize()
{
    if (!globalCmdLine)
        globalCmdLine = std::make_unique<TzrCmdLine>();
    zrCmdLine = globalCmdLine.get();
}

void uclCmdLineFunc_Finalize()
{
    zrCmdLine = nullptr;
    globalCmdLine.reset();
}
