#include "Model_Files/uclCmdLineFunc.h"

#include "rtl/Exceptions.h"
#include "rtl/Handles.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <exception>

TzrCmdLine* zrCmdLine = nullptr;

namespace {

const char kValuePrefix[] = "CMDLINE - ";
const char kValueMark[] = "CMDLINE -";  // what a receiver looks for in a value name
const char kSequenceMark[] = " #";      // " #0001": a name made unique and later than another
constexpr size_t kSequenceDigits = 4;

// ---- Text helpers ---------------------------------------------------------------------

std::string AnsiUpper(std::string s)
{
    if (!s.empty())
        CharUpperBuffA(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// Locale order ignoring case, as a sorted string list orders its items.
int AnsiCompareText(const std::string& a, const std::string& b)
{
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) -
           CSTR_EQUAL;
}

bool AnsiSameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && AnsiUpper(a) == AnsiUpper(b);
}

// The user's locale: short date, a blank, long time.
std::string DateTimeText()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[128] = {};
    char time[128] = {};
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, date, sizeof date);
    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &now, nullptr, time, sizeof time);
    return std::string(date) + " " + time;
}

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

std::string QuotedText(const std::string& s)
{
    std::string result = "\"";
    for (char c : s) {
        result += c;
        if (c == '"')
            result += c;
    }
    return result + "\"";
}

// A string list's comma text: items joined by ",", an item holding a blank,
// control character, comma or quote is quoted.
std::string CommaTextOf(const std::vector<std::string>& items)
{
    if (items.size() == 1 && items[0].empty())
        return "\"\"";
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        const bool quote = std::any_of(item.begin(), item.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',';
        });
        if (i > 0)
            result += ',';
        result += quote ? QuotedText(item) : item;
    }
    return result;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool IsBlank(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// ---- Registry helpers -------------------------------------------------------------------

// Opens (optionally creating) a key for reading and writing; False when it
// cannot be opened.
bool OpenRegKey(HKEY root, const std::string& path, bool create, rtl::RegKey& key)
{
    const REGSAM access = KEY_READ | KEY_WRITE;
    LONG rc;
    if (create)
        rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key.put(),
                             nullptr);
    else
        rc = RegOpenKeyExA(root, path.c_str(), 0, access, key.put());
    if (rc != ERROR_SUCCESS)
        key.release();
    return rc == ERROR_SUCCESS;
}

// A string value (REG_SZ or REG_EXPAND_SZ); False when missing or of another type.
bool ReadRegString(HKEY key, const std::string& name, std::string& value)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::string buffer(size + 1, '\0');
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    buffer.resize(std::min<size_t>(size, buffer.size()));
    value.assign(buffer.c_str());  // up to the terminating zero
    return true;
}

bool ReadRegDword(HKEY key, const std::string& name, DWORD& value)
{
    DWORD type = 0;
    DWORD size = sizeof value;
    return RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value;
}

void WriteRegString(HKEY key, const std::string& name, const std::string& value)
{
    const LONG rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
    if (rc != ERROR_SUCCESS)
        rtl::RaiseLastOSError(static_cast<unsigned long>(rc));
}

void WriteRegDword(HKEY key, const std::string& name, DWORD value)
{
    const LONG rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value);
    if (rc != ERROR_SUCCESS)
        rtl::RaiseLastOSError(static_cast<unsigned long>(rc));
}

std::vector<std::string> ValueNames(HKEY key)
{
    std::vector<std::string> names;
    DWORD maxLength = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxLength, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return names;
    std::string buffer(maxLength + 1, '\0');
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const LONG rc =
            RegEnumValueA(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

// The default value is written only when the present one differs ignoring
// case (a missing value reads as empty).
void WriteDefaultWhenDiffers(HKEY key, const std::string& value)
{
    DWORD type = 0;
    const bool exists = RegQueryValueExA(key, "", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
    std::string present;
    const bool isText = ReadRegString(key, "", present);
    if ((exists && !isText) || !AnsiSameText(present, value))
        WriteRegString(key, "", value);
}

// One registry path after another below a root, each opened (created) in turn.
// Steps answer False at the first key that cannot be opened, which ends the
// writing under that root.
class KeyWriter {
public:
    explicit KeyWriter(HKEY root) : root_(root) {}
    bool Open(const std::string& path) { return OpenRegKey(root_, path, true, key_); }
    HKEY get() const { return key_.get(); }

private:
    HKEY root_;
    rtl::RegKey key_;
};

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
        if (owner->Dispatch(message, result))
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
}

void TzrCmdLine::ReadParams(std::string& CommaText)
{
    std::vector<std::string> all = SplitCommandLine(GetCommandLineA());
    Params.assign(all.size() > 1 ? all.begin() + 1 : all.end(), all.end());
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ExeName.assign(path, length);
    CommaText = CommaTextOf(Params);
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
    const std::string wanted = CaseSensitive ? Switch : AnsiUpper(Switch);
    for (const std::string& param : Params) {
        const std::string compared = CaseSensitive ? param : AnsiUpper(param);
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
    for (char c : AnsiUpper(Key)) {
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
        rtl::RegKey key;
        if (!OpenRegKey(RootKey, Key, true, key))
            rtl::RaiseLastOSError(ERROR_CANTOPEN);
        // A name later than every value still waiting, so that nothing is
        // overwritten and the receiver takes the values in the order written.
        std::string name = kValuePrefix + DateTimeText();
        const std::string* greatest = nullptr;
        std::vector<std::string> names = ValueNames(key.get());
        for (const std::string& waiting : names)
            if (waiting.find(kValueMark) != std::string::npos &&
                (greatest == nullptr || AnsiCompareText(waiting, *greatest) > 0))
                greatest = &waiting;
        if (greatest != nullptr && AnsiCompareText(name, *greatest) <= 0)
            name = SuccessorName(*greatest);
        WriteRegString(key.get(), name, CmdLine);
    } catch (const std::exception& e) {
        ShowErrorBox("Error \"TzrCmdLine.SetCmdLineToReg\"",
                     std::string("Registry update failed.\r\nError: (") + ClassNameOf(e) + ") " + e.what());
    }
}

bool TzrCmdLine::NotifyRunningInstance(const std::string& WindowName)
{
    const std::string name = CaseSensitive ? WindowName : AnsiUpper(WindowName);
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
    rtl::RegKey key;
    if (!OpenRegKey(RootKey, Key, false, key))
        return false;
    std::vector<std::string> names = ValueNames(key.get());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
    for (const std::string& name : names) {
        if (name.find(kValueMark) == std::string::npos)
            continue;
        const bool isText = ReadRegString(key.get(), name, CmdLine);
        // A value that cannot be deleted would come back forever: stop.
        if (RegDeleteValueA(key.get(), name.c_str()) != ERROR_SUCCESS) {
            CmdLine.clear();
            return false;
        }
        if (isText)
            return true;
        // Not a text: nothing to deliver, it is dropped.
    }
    return false;
}

void TzrCmdLine::ReadCmdLineFromReg(std::string& CmdLine)
{
    TakeCmdLine(CmdLine);
}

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
    const HWND window = CreateWindowExA(0, Name.c_str(), Name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        instance, this);
    if (window == nullptr)
        rtl::RaiseLastOSError();
    WindowHandle = window;
    return window;
}

void TzrCmdLine::UpdateFileAssociationAndIcon(const std::string& FileExt, const std::string& ClassName,
                                              const std::string& Description, const std::string& LauncherExe,
                                              const std::string& Params, const std::string& IconExe,
                                              int IconIndex)
{
    // A blank extension or class name would write into the classes root itself.
    if (IsBlank(FileExt) || IsBlank(ClassName))
        return;
    auto writeUnder = [&](HKEY root, const std::string& prefix) {
        KeyWriter key(root);
        if (!key.Open(prefix + FileExt))
            return;
        WriteDefaultWhenDiffers(key.get(), ClassName);
        const std::string classKey = prefix + ClassName;
        if (!key.Open(classKey))
            return;
        WriteDefaultWhenDiffers(key.get(), Description);
        if (!key.Open(classKey + "\\Shell") || !key.Open(classKey + "\\Shell\\Open"))
            return;
        WriteDefaultWhenDiffers(key.get(), "Open");
        if (!key.Open(classKey + "\\Shell\\Open\\Command"))
            return;
        // The launcher path is quoted: a folder with blanks cannot be taken
        // for a different program.
        WriteDefaultWhenDiffers(key.get(), "\"" + LauncherExe + "\" " + Params);
        if (!key.Open(classKey + "\\DefaultIcon"))
            return;
        WriteDefaultWhenDiffers(key.get(), IconExe + ", " + std::to_string(IconIndex));
    };
    WriteUnderBothRoots(writeUnder, "Error \"TzrCmdLine.UpdateFileAssociationAndIcon\"",
                        "Registry update failed while registering file extension \"" + FileExt + "\".");
}

void TzrCmdLine::UpdateProtocolAssociation(const std::string& Protocol, const std::string& Description,
                                           const std::string& LauncherExe, const std::string& Params,
                                           const std::string& IconExe, int IconIndex)
{
    // A blank protocol would write into the classes root itself.
    if (IsBlank(Protocol))
        return;
    auto writeUnder = [&](HKEY root, const std::string& prefix) {
        KeyWriter key(root);
        const std::string protocolKey = prefix + Protocol;
        if (!key.Open(protocolKey))
            return;
        std::string urlProtocol;
        if (!ReadRegString(key.get(), "URL Protocol", urlProtocol) || !urlProtocol.empty())
            WriteRegString(key.get(), "URL Protocol", "");
        DWORD editFlags = 1;
        if (!ReadRegDword(key.get(), "EditFlags", editFlags) || editFlags != 0)
            WriteRegDword(key.get(), "EditFlags", 0);
        WriteDefaultWhenDiffers(key.get(), Description);
        if (!key.Open(protocolKey + "\\DefaultIcon"))
            return;
        WriteDefaultWhenDiffers(key.get(), IconExe + "," + std::to_string(IconIndex));
        if (!key.Open(protocolKey + "\\shell") || !key.Open(protocolKey + "\\shell\\open") ||
            !key.Open(protocolKey + "\\shell\\open\\command"))
            return;
        WriteDefaultWhenDiffers(key.get(), "\"" + LauncherExe + "\" " + Params);
    };
    WriteUnderBothRoots(writeUnder, "Error \"TzrCmdLine.UpdateProtocolAssociation\"",
                        "Registry update failed while registering protocol \"" + Protocol + "\".");
}

namespace {
std::unique_ptr<TzrCmdLine> globalCmdLine;
}

void InitializeCmdLineFunc()
{
    if (!globalCmdLine)
        globalCmdLine = std::make_unique<TzrCmdLine>();
    zrCmdLine = globalCmdLine.get();
}

void FinalizeCmdLineFunc()
{
    zrCmdLine = nullptr;
    globalCmdLine.reset();
}
