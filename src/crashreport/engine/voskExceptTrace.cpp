#include "crashreport/engine/voskExceptTrace.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

volatile LONG g_Tracing = 0;

// The size of a section as the system keeps it (not rounded to pages), or 0
// when it can't be asked.
size_t SectionSize(HANDLE Section)
{
    struct TSectionBasicInformation {
        void* BaseAddress;
        ULONG Attributes;
        LARGE_INTEGER Size;
    };
    using TNtQuerySection = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<TNtQuerySection>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
    TSectionBasicInformation info{};
    if (query == nullptr || query(Section, 0, &info, sizeof info, nullptr) < 0 || info.Size.QuadPart <= 0)
        return 0;
    return static_cast<size_t>(std::min<LONGLONG>(info.Size.QuadPart, 0x7FFFFFFF));
}

void WriteToTraceMapping(const std::string& Text, int32_t MaxLen)
{
    const bool nt = (GetVersion() & 0x80000000u) == 0;
    HANDLE section = nt ? OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\voskTraceProcessMap") : nullptr;
    if (section == nullptr)
        section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "voskTraceProcessMap");
    if (section == nullptr)
        return;
    rtl::KernelHandle owner(section);
    rtl::MapView view(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view)
        return;
    // The caller chose the size: the copy stays inside the section, and
    // inside the view's pages in any case.
    MEMORY_BASIC_INFORMATION mbi{};
    size_t size = VirtualQuery(view.get(), &mbi, sizeof mbi) == sizeof mbi ? mbi.RegionSize : 0;
    if (const size_t sectionSize = SectionSize(section); sectionSize != 0)
        size = std::min(size, sectionSize);
    CopyReportToView(Text, MaxLen, view.get(), size);
}

// Gives the calling thread the hidden name for the lifetime of the object
// and its own name back afterwards.
class THiddenThread {
public:
    THiddenThread() : id_(GetCurrentThreadId())
    {
        uint32_t creatorAddress;
        DWORD creatorThread;
        GetThreadDisplayName(id_, true, creatorAddress, name_, creatorThread);
        SetThreadName(id_, "-");
    }
    ~THiddenThread() { SetThreadName(id_, name_); }
    THiddenThread(const THiddenThread&) = delete;
    THiddenThread& operator=(const THiddenThread&) = delete;

private:
    DWORD id_;
    std::string name_;
};

}  // namespace

size_t CopyReportToView(const std::string& Text, int32_t MaxLen, void* View, size_t ViewSize)
{
    if (MaxLen < 1 || ViewSize < 1 || View == nullptr)
        return 0;
    const size_t length = std::min({Text.size(), static_cast<size_t>(MaxLen) - 1, ViewSize - 1});
    auto* out = static_cast<char*>(View);
    std::memcpy(out, Text.data(), length);
    out[length] = '\0';
    return length;
}

bool IsTracingProcess() { return g_Tracing != 0; }

bool TraceProcessReport(std::string& Report)
{
    // A report of the process in its current state, headed like a report
    // of a frozen program; every thread but the calling one, and no
    // progress window.
    const TSettingsRef module = GetModuleSettings(ReporterModule());
    const TSettingsRef settings = CopySettings(*module);
    settings->WriteBool("PlWaitBox", false);
    settings->WriteBool("ListThreads", true);
    TExceptionParams params;
    params.Kind = kKindFrozen;  // a report of the process, of no exception
    params.CanContinue = true;
    params.Settings = settings.get();
    params.HiddenThreadId = GetCurrentThreadId();
    Report = NewException(params)->GetBugReport();
    return !Report.empty();
}

int32_t TraceProcess(int32_t MaxLen)
{
    try {
        std::string report;
        {
            THiddenThread hidden;
            InterlockedIncrement(&g_Tracing);
            try {
                TraceProcessReport(report);
            } catch (...) {
                report.clear();
            }
            InterlockedDecrement(&g_Tracing);
        }
        if (report.empty())
            return 0;
        if (MaxLen >= 1)
            WriteToTraceMapping(report, MaxLen);
        else
            CopyTextToClipboard(report);
    } catch (...) {
        // The export answers 0 in any case.
    }
    return 0;
}

UINT IdeJumpMessage()
{
    static const UINT message = RegisterWindowMessageA("voskExceptIdeJumpCommand");
    return message;
}

namespace {

struct TIdeWindowSearch {
    std::string ClassName;
    const std::string* Text;
};

BOOL CALLBACK SendIdeJump(HWND Window, LPARAM Param)
{
    auto& search = *reinterpret_cast<TIdeWindowSearch*>(Param);
    char name[256];
    const int length = GetClassNameA(Window, name, sizeof name);
    if (length <= 0 || search.ClassName != std::string(name, static_cast<size_t>(length)))
        return TRUE;
    DWORD_PTR result;
    SendMessageTimeoutA(Window, IdeJumpMessage(), GetCurrentProcessId(), reinterpret_cast<LPARAM>(search.Text->c_str()),
                        SMTO_ABORTIFHUNG, 1000, &result);
    return FALSE;
}

}  // namespace

void IdeJump(const std::string& Text)
{
    const HWND ide = FindWindowA("TAppBuilder", nullptr);
    if (ide == nullptr)
        return;
    TIdeWindowSearch search{"voskToolsMsgHandlerWindow" + UIntToHexPad(GetWindowThreadProcessId(ide, nullptr), 1, '0'),
                            &Text};
    EnumWindows(SendIdeJump, reinterpret_cast<LPARAM>(&search));
}

uint16_t PeChecksum(const void* Data, size_t Length, uint32_t Start)
{
    const auto* bytes = static_cast<const uint8_t*>(Data);
    uint32_t sum = Start;
    size_t n = 0;
    for (; n + 1 < Length; n += 2) {
        sum += static_cast<uint32_t>(bytes[n]) | static_cast<uint32_t>(bytes[n + 1]) << 8;
        if (sum > 0xFFFF)
            sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (n < Length) {
        sum += bytes[n];
        if (sum > 0xFFFF)
            sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>((sum + (sum >> 16)) & 0xFFFF);
}

bool ImageFileFailsChecksum(const std::string& FileName)
{
    rtl::FileHandle file(CreateFileA(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF)
        return false;
    rtl::KernelHandle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
        return false;
    const rtl::MapView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view)
        return false;
    bool fails = false;
    const auto length = static_cast<size_t>(size.QuadPart);
    const auto* base = static_cast<const uint8_t*>(view.get());
    if (PIMAGE_NT_HEADERS nt = GetImageNtHeaders(base)) {
        const auto* field = reinterpret_cast<const uint8_t*>(&nt->OptionalHeader.CheckSum);
        const auto offset = static_cast<size_t>(field - base);
        if (offset + 4 <= length && nt->OptionalHeader.CheckSum != 0) {
            const uint16_t before = PeChecksum(base, offset, 0);
            const uint16_t folded = PeChecksum(field + 4, length - offset - 4, before);
            fails = static_cast<uint32_t>(folded + length) != nt->OptionalHeader.CheckSum;
        }
    }
    return fails;
}

bool CheckModuleFile(HMODULE Module, TIVESettings* Settings)
{
    if (!ImageFileFailsChecksum(GetModuleFileNameText(Module)))
        return false;
    // The text names the damaged module, whichever module's settings it
    // comes from.
    const std::string raw =
        Settings != nullptr ? Settings->ReadRawStr("BitFaultMsg") : NewSettings(Module)->ReadRawStr("BitFaultMsg");
    const std::string text = ExpandSettingVars(Module, raw, "", "", "");
    MessageBoxA(nullptr, text.c_str(), nullptr, MB_ICONERROR);
    // A damaged program does not start; its exit code says so.
    if (Module == GetModuleHandleA(nullptr))
        ExitProcess(kExitClosed);
    return true;
}

}  // namespace crashreport
