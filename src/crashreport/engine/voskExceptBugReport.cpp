#include "crashreport/engine/voskExceptBugReport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "crashreport/engine/voskExceptFields.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskNVPrgrAlert.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskZip.h"
#include "rtl/Handles.h"

namespace crashreport {

const char* const kCalculatedSoon = "will be calculated soon";
const char* const kSectionCalculatedSoon = ">> will be calculated soon";

namespace {

constexpr int kDumpRows = 20;
constexpr uint32_t kDumpBytes = kDumpRows * 16;
constexpr int kMaxProcessors = 16;

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }
const void* Ptr(uint32_t A) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(A)); }

std::string Two(unsigned Value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02u", Value % 100);
    return text;
}

std::string Hex8(uint32_t Value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08x", Value);
    return text;
}

// Runs of blanks folded to one, blanks at both ends removed.
std::string FoldBlanks(const std::string& Text)
{
    std::string result;
    for (char c : Text) {
        if (c == ' ' && (result.empty() || result.back() == ' '))
            continue;
        result += c;
    }
    while (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}

// CR LF, CR and LF each become one blank.
std::string OneLine(const std::string& Text)
{
    std::string result;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            ++i;
        result += Text[i] == '\r' || Text[i] == '\n' ? ' ' : Text[i];
    }
    return result;
}

std::vector<std::string> TextLines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' || Text[i] == '\n') {
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
            lines.push_back(line);
            line.clear();
        } else {
            line += Text[i];
        }
    }
    lines.push_back(line);
    return lines;
}

// The end of the memory region that holds Address; 0 when none.
uint32_t RegionEnd(uint32_t Address)
{
    MEMORY_BASIC_INFORMATION mbi;
    if (Address == 0 || VirtualQuery(Ptr(Address), &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT)
        return 0;
    return Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
}

std::string LocalFileTimeText(const std::string& File)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    FILETIME local;
    SYSTEMTIME t;
    if (!GetFileAttributesExA(File.c_str(), GetFileExInfoStandard, &data) ||
        !FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &t))
        return {};
    return std::to_string(t.wYear) + "-" + Two(t.wMonth) + "-" + Two(t.wDay) + " " + Two(t.wHour) + ":" +
           Two(t.wMinute) + "\r\n";
}

// "(C:) 12,34 GB" of the drive of Path; empty for a network path.
std::string DriveText(const std::string& Path)
{
    if (Path.size() < 2 || Path[0] == '\\' || Path[1] != ':')
        return {};
    const std::string root = Path.substr(0, 2) + "\\";
    ULARGE_INTEGER available, total, totalFree;
    if (!GetDiskFreeSpaceExA(root.c_str(), &available, &total, &totalFree))
        return {};
    return "(" + std::string(1, UpCaseChar(Path[0])) + ":) " + SizeToText(static_cast<int64_t>(available.QuadPart));
}

bool HasParameters(const char* CommandLine)
{
    const char* p = CommandLine;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '"') {
        ++p;
        while (*p != 0 && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
    } else {
        while (*p != 0 && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p != 0;
}

std::string UserNameText()
{
    char name[261] = {};
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size))
        return {};
    std::string text = name;
    using TCheckTokenMembership = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);
    auto check = reinterpret_cast<TCheckTokenMembership>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("advapi32.dll"), "CheckTokenMembership")));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (check != nullptr && AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                                     0, 0, 0, 0, &admins)) {
        BOOL member = FALSE;
        if (check(nullptr, admins, &member) && member)
            text += "  <admin>";
        FreeSid(admins);
    }
    return text;
}

std::string WtsClientName()
{
    if (!OsDescription().IsNT || GetSystemMetrics(SM_REMOTESESSION) == 0)
        return {};
    const rtl::ModuleHandle library(LoadLibraryA("wtsapi32.dll"));
    const HMODULE wts = library.get();
    if (wts == nullptr)
        return {};
    using TQuery = BOOL(WINAPI*)(HANDLE, DWORD, int, LPSTR*, DWORD*);
    using TFree = void(WINAPI*)(PVOID);
    auto query = reinterpret_cast<TQuery>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQuerySessionInformationA")));
    auto release = reinterpret_cast<TFree>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")));
    std::string text;
    LPSTR buffer = nullptr;
    DWORD bytes = 0;
    constexpr int kClientName = 10;
    if (query != nullptr && release != nullptr &&
        query(nullptr, static_cast<DWORD>(-1), kClientName, &buffer, &bytes) && buffer != nullptr) {
        text = buffer;
        release(buffer);
    }
    return text;
}

std::string PhysicalMemoryText()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return {};
    const auto mb = [](uint64_t Bytes) { return std::to_string((Bytes + 512 * 1024) / (1024 * 1024)); };
    return mb(status.ullAvailPhys) + "/" + mb(status.ullTotalPhys) + " MB (free/total)";
}

std::string AllocatedMemoryText()
{
    uint64_t sum = 0;
    MEMORY_BASIC_INFORMATION mbi;
    uint32_t address = 0;
    while (VirtualQuery(Ptr(address), &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type != MEM_IMAGE)
            sum += mbi.RegionSize;
        const uint32_t next = Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
        if (next <= address)
            break;
        address = next;
    }
    return SizeToText(static_cast<int64_t>(sum));
}

std::string DisplayModeText()
{
    HDC dc = GetDC(nullptr);
    if (dc == nullptr)
        return {};
    const int bits = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
    std::string text = std::to_string(GetDeviceCaps(dc, HORZRES)) + "x" + std::to_string(GetDeviceCaps(dc, VERTRES)) +
                       ", " + std::to_string(bits) + " bit";
    ReleaseDC(nullptr, dc);
    return text;
}

// The toolchain that built the reporter's module.
std::string CompiledWithText()
{
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(ReporterModule());
    if (nt == nullptr)
        return {};
    return nt->OptionalHeader.MajorLinkerVersion == 2 ? "GCC " __VERSION__ " (mingw-w64, GNU ld)"
                                                      : "GCC " __VERSION__ " (mingw-w64, other linker)";
}

// Plug-ins.
struct TPluginRegistry {
    rtl::CriticalSection Lock;
    std::vector<TBugReportPlugin> Plugins;
};

TPluginRegistry& Plugins()
{
    static TPluginRegistry registry;
    return registry;
}

bool FindPlugin(const std::string& Name, TBugReportPlugin& Plugin)
{
    TPluginRegistry& r = Plugins();
    rtl::CriticalSectionLock lock(r.Lock.native());
    for (const TBugReportPlugin& p : r.Plugins)
        if (IsTextEqual(p.Name, Name)) {
            Plugin = p;
            return true;
        }
    return false;
}

std::string PluginText(const TBugReportPlugin& P, IVEException* Exception)
{
    if (P.Text != nullptr)
        return P.Text();
    if (P.WideText != nullptr)
        return WideToAnsi(P.WideText().c_str());
    if (P.ExceptionText != nullptr)
        return P.ExceptionText(Exception);
    if (P.WideExceptionText != nullptr)
        return WideToAnsi(P.WideExceptionText(Exception).c_str());
    return {};
}

// The plug-in names of the setting "Plugins" whose plug-in is registered and
// has (or has not) a section of its own.
std::vector<TBugReportPlugin> PluginsOf(TIVESettings& Settings, bool OwnSection)
{
    std::vector<TBugReportPlugin> result;
    const std::string names = Settings.ReadStr("Plugins");
    for (int n = 1, count = SubStrCount(names, '|'); n <= count; ++n) {
        TBugReportPlugin p;
        if (FindPlugin(TrimmedStr(SubStr(names, n, '|')), p) && p.OwnSection == OwnSection)
            result.push_back(p);
    }
    return result;
}

// Runs one step of the report. A step that reads foreign memory or runs the
// program's code (Foreign) runs under a structured-exception guard, so that
// a fault there costs only this step; any other step runs plainly, with its
// C++ exceptions caught, so that its destructors and lock guards always run.
// False, with the fault's address (0 for a C++ exception), when it failed.
template <typename F>
bool RunStep(bool Foreign, F& Step, uint32_t& FaultAddress)
{
    if (Foreign)
        return Guarded(Step, FaultAddress);
    FaultAddress = 0;
    try {
        Step();
        return true;
    } catch (...) {
        return false;
    }
}

bool Aborted(const volatile uint8_t* Abort) { return Abort != nullptr && *Abort != 0; }

std::atomic<uint64_t> g_ExceptionNumber{0};
std::atomic<int64_t> g_ProgramStart{0};
std::atomic<TDisAsmRoutine> g_DisAsm{nullptr};

// The registers of the thread that runs this (for a report of the caller's
// own thread): its caller's frame.
__attribute__((noinline)) void CallersRegisters(uint32_t& Eip, uint32_t& Esp, uint32_t& Ebp)
{
    const auto* frame = static_cast<const uint32_t*>(__builtin_frame_address(0));
    Ebp = frame[0];  // the caller's saved frame pointer
    Esp = Addr(frame) + 8;
    Eip = Addr(__builtin_return_address(0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces of the text

std::string DurationText(int64_t Seconds)
{
    const int64_t s = std::max<int64_t>(Seconds, 0);
    int64_t first = s / 86400, second = (s / 3600) % 24;
    const char* units[2] = {"day", "hour"};
    if (first == 0) {
        first = second;
        second = (s / 60) % 60;
        units[0] = "hour";
        units[1] = "minute";
        if (first == 0) {
            first = second;
            second = s % 60;
            units[0] = "minute";
            units[1] = "second";
        }
    }
    const auto part = [](int64_t N, const char* Unit) -> std::string {
        if (N == 0)
            return {};
        return N == 1 ? "1 " + std::string(Unit) + " " : std::to_string(N) + " " + Unit + "s ";
    };
    return part(first, units[0]) + part(second, units[1]);
}

bool ProcessorField(HKEY Root, const std::string& Key, std::string& Label, std::string& Value)
{
    const std::string name = FoldBlanks(TrimmedStr(ReadRegString(Root, Key + "\\0", "ProcessorNameString")));
    if (name.empty())
        return false;
    int count = 1;
    while (count < kMaxProcessors &&
           !ReadRegString(Root, Key + "\\" + std::to_string(count), "ProcessorNameString").empty())
        ++count;
    Label = count == 1 ? "processor" : "processors";
    Value = count == 1 ? name : std::to_string(count) + "x " + name;
    return true;
}

std::string CpuRegistersText(const CONTEXT& Context)
{
    const std::pair<const char*, DWORD> registers[] = {
        {"eax", Context.Eax}, {"ebx", Context.Ebx}, {"ecx", Context.Ecx}, {"edx", Context.Edx}, {"esi", Context.Esi},
        {"edi", Context.Edi}, {"eip", Context.Eip}, {"esp", Context.Esp}, {"ebp", Context.Ebp}};
    std::string text;
    for (const auto& [name, value] : registers) {
        if (!text.empty())
            text += "\r\n";
        text += std::string(name) + " = " + Hex8(value);
    }
    return text;
}

std::string StackDumpText(uint32_t Address, const uint8_t* Bytes, uint32_t Count)
{
    Count = std::min(Count, kDumpBytes);
    std::string text;
    for (uint32_t row = 0; row < Count; row += 16) {
        if (!text.empty())
            text += "\r\n";
        text += Hex8(Address + row) + "  ";
        std::string chars;
        for (uint32_t i = 0; i < 16; ++i) {
            const bool present = row + i < Count;
            if (i == 8)
                text += present ? "- " : "  ";
            if (!present) {
                text += "   ";
                continue;
            }
            const uint8_t b = Bytes[row + i];
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", b);
            text += hex;
            chars += b >= 33 && b <= 126 ? static_cast<char>(b) : '.';
        }
        text += " " + chars;
    }
    return text;
}

std::string CallstackCrcText(const uint32_t (&Crc)[3])
{
    return UIntToHexPad(Crc[0], 8) + ", " + UIntToHexPad(Crc[1], 8) + ", " + UIntToHexPad(Crc[2], 8);
}

std::string RenderBugReport(const TFieldPairs& Fields, const TFieldPairs& Sections)
{
    size_t width = 0;
    for (const auto& field : Fields)
        width = std::max(width, field.first.size());
    ++width;
    std::string text;
    for (const auto& [label, value] : Fields) {
        if (!text.empty())
            text += "\r\n";
        std::string line = OneLine(value);
        while (ReplaceStr(line, "  ", " ")) {
        }
        text += PadStr(label, -static_cast<int>(width)) + ": " + line;
    }
    for (const auto& [name, body] : Sections) {
        text += "\r\n\r\n" + name;
        if (name.find(':') == std::string::npos)
            text += ":";
        for (std::string line : TextLines(body)) {
            while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ')
                line.pop_back();
            text += "\r\n" + (line.empty() ? std::string(".") : line);
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Engine state

int64_t PerformanceCounterMs()
{
    LARGE_INTEGER counter, frequency;
    if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000)
        return 0;
    return counter.QuadPart / (frequency.QuadPart / 1000);
}

void SetProgramStartTime(int64_t Milliseconds) { g_ProgramStart = Milliseconds; }
int64_t ProgramStartTime() { return g_ProgramStart; }

// ---------------------------------------------------------------------------
// Plug-ins and disassembly

bool RegisterBugReportPlugin(const TBugReportPlugin& Plugin)
{
    if (Plugin.Name.empty() || (Plugin.Text == nullptr && Plugin.WideText == nullptr &&
                                Plugin.ExceptionText == nullptr && Plugin.WideExceptionText == nullptr))
        return false;
    UnregisterBugReportPlugin(Plugin.Name);
    TPluginRegistry& r = Plugins();
    rtl::CriticalSectionLock lock(r.Lock.native());
    r.Plugins.push_back(Plugin);
    return true;
}

void UnregisterBugReportPlugin(const std::string& Name)
{
    TPluginRegistry& r = Plugins();
    rtl::CriticalSectionLock lock(r.Lock.native());
    std::erase_if(r.Plugins, [&](const TBugReportPlugin& P) { return IsTextEqual(P.Name, Name); });
}

void SetDisAsmRoutine(TDisAsmRoutine Routine) { g_DisAsm = Routine; }
TDisAsmRoutine GetDisAsmRoutine() { return g_DisAsm; }

namespace {

// The routine a disassembly shows and the instruction it marks.
struct TCrashSite {
    uint32_t Target = 0;  // the address marked
    uint32_t Start = 0;   // the routine's start; 0 when not known
    bool Call = false;    // Target is a return address: the call that ends there is marked
};

struct TDisAsmRow {
    uint32_t Address;
    std::string Asm;
};

// The routine around the address; code without debug information is shown
// at the innermost call of the trace that has a line.
TCrashSite LocateCrashSite(uint32_t ExceptAddress, const TTraceStackResult& Trace)
{
    TCrashSite site;
    site.Target = ExceptAddress;
    std::string module, unit, name;
    int32_t line = 0;
    if (GetMapFileInfos(Ptr(ExceptAddress), module, unit, line, site.Start, name) && site.Start != 0 &&
        site.Start <= ExceptAddress)
        return site;
    site.Start = 0;
    if (Trace.FunctionStart != 0 && Trace.FunctionAddress > Trace.FunctionStart &&
        Trace.FunctionAddress != ExceptAddress) {
        site.Target = Trace.FunctionAddress;
        site.Start = Trace.FunctionStart;
        site.Call = true;
    }
    return site;
}

// Whether an address still lies in the routine (when its start is known).
bool InRoutine(uint32_t Start, uint32_t Address)
{
    std::string module, unit, name;
    int32_t line = 0;
    uint32_t routine = 0;
    return Start == 0 || (GetMapFileInfos(Ptr(Address), module, unit, line, routine, name) && routine == Start);
}

// The instructions from From on, and which one is marked (-1: none): the
// one at the target, or for a return address the call that ends there. The
// rows end Limit instructions after the marked one, or (Limit 0 or less) at
// the first return after it or where the routine ends; without a mark they
// end past the target.
std::vector<TDisAsmRow> DecodeCrashSite(const TCrashSite& Site, uint32_t From, int Limit, bool Format, int& Marked)
{
    constexpr size_t kMaxRows = 8192;
    std::vector<TDisAsmRow> rows;
    Marked = -1;
    uint32_t at = From;
    int after = 0;
    while (rows.size() < kMaxRows && (Marked < 0 || InRoutine(Site.Start, at))) {
        TInstructionInfo info;
        TInstructionText text;
        const uint32_t next = DecodeInstruction(at, info, nullptr, true, &text);
        if (!info.Valid || next <= at || text.Mnemonic.empty())
            break;
        std::string code = text.Mnemonic;
        if (!text.Operands.empty())
            code += (Format ? std::string(std::max<size_t>(1, 8 - code.size()), ' ') : " ") + text.Operands;
        rows.push_back({at, code});
        if (Marked < 0 && (Site.Call ? next == Site.Target : at <= Site.Target && Site.Target < next))
            Marked = static_cast<int>(rows.size()) - 1;
        if (Marked >= 0) {
            const bool ret = info.Opcode == 0xC3 || info.Opcode == 0xC2;
            if ((Limit > 0 && ++after > Limit) || (Limit <= 0 && ret))
                break;
        } else if (at > Site.Target) {
            break;
        }
        at = next;
    }
    if (Marked >= 0 && Limit > 0 && after > Limit)
        rows.pop_back();
    return rows;
}

// The rows from First on as the section's lines: the address and the code,
// and as comments lined up behind them the line number where a new line
// begins and the mark.
std::string DisassemblyLines(const std::vector<TDisAsmRow>& Rows, size_t First, int Marked, bool Call)
{
    std::vector<std::pair<std::string, std::string>> lines;  // code, comment
    int32_t lastLine = -1;
    size_t width = 0;
    for (size_t i = First; i < Rows.size(); ++i) {
        std::string comment;
        int32_t line = 0;
        uint32_t lineStart = 0, next = 0;
        if (LineNumberLookup != nullptr)
            LineNumberLookup(Rows[i].Address, line, lineStart, next);
        if (line > 0 && line != lastLine)
            comment = "line " + std::to_string(line);
        lastLine = line;
        if (static_cast<int>(i) == Marked)
            comment += std::string(comment.empty() ? "" : ", ") + (Call ? "<-- call" : "<-- exception");
        const std::string code = Hex8(Rows[i].Address) + "  " + Rows[i].Asm;
        width = std::max(width, code.size());
        lines.emplace_back(code, comment);
    }
    std::string text;
    for (const auto& [code, comment] : lines) {
        if (!text.empty())
            text += "\r\n";
        text += comment.empty() ? code : PadStr(code, -static_cast<int>(width + 2)) + "; " + comment;
    }
    return text;
}

}  // namespace

std::string DisassembleCrashSite(uint32_t ExceptAddress, int Limit, bool Format, const TTraceStackResult& Trace)
{
    TCrashSite site = LocateCrashSite(ExceptAddress, Trace);
    int marked = -1;
    std::vector<TDisAsmRow> rows;
    if (site.Start != 0)
        rows = DecodeCrashSite(site, site.Start, Limit, Format, marked);
    if (marked < 0) {
        // The routine's start did not lead to the target: from the address.
        site.Call = false;
        rows = DecodeCrashSite(site, ExceptAddress, Limit, Format, marked);
    }
    if (marked < 0)
        return {};
    const size_t first = Limit > 0 ? static_cast<size_t>(std::max(0, marked - Limit)) : 0;
    return DisassemblyLines(rows, first, marked, site.Call);
}

namespace {

// The header as it is collected, in its fixed order. A field whose step
// fails is left out, and so is an empty one. The steps are this code's own
// work: a C++ exception costs the field, and nothing runs under a
// structured-exception guard, so that every lock and destructor on the way
// runs.
class THeaderFields {
public:
    // Compute(Label, Value) may rename the field.
    template <typename F>
    void Add(const char* Label, F Compute)
    {
        std::string label = Label, value;
        auto body = [&] { Compute(label, value); };
        uint32_t fault = 0;
        if (RunStep(false, body, fault) && !value.empty())
            Fields.emplace_back(label, value);
    }
    void Put(std::string Label, std::string Value) { Fields.emplace_back(std::move(Label), std::move(Value)); }

    TFieldPairs Fields;
};

// When, where and by whom: the date, the machine, the user, the system and
// how long the system and the program have run.
void AddSessionFields(THeaderFields& H, const SYSTEMTIME& Created)
{
    H.Add("date/time", [&](std::string&, std::string& v) {
        const SYSTEMTIME& t = Created;
        v = std::to_string(t.wYear) + "-" + Two(t.wMonth) + "-" + Two(t.wDay) + ", " + Two(t.wHour) + ":" +
            Two(t.wMinute) + ":" + Two(t.wSecond) + ", " + std::to_string(t.wMilliseconds) + "ms";
    });
    H.Add("computer name", [&](std::string&, std::string& v) { v = GetComputerNameText(); });
    H.Add("wts client name", [&](std::string&, std::string& v) { v = WtsClientName(); });
    H.Add("user name", [&](std::string&, std::string& v) { v = UserNameText(); });
    H.Add("registered owner", [&](std::string&, std::string& v) {
        const std::string key =
            std::string("Software\\Microsoft\\Windows") + (OsDescription().IsNT ? " NT" : "") + "\\CurrentVersion";
        v = ReadRegString(HKEY_LOCAL_MACHINE, key, "RegisteredOwner");
        const std::string org = ReadRegString(HKEY_LOCAL_MACHINE, key, "RegisteredOrganization");
        if (!org.empty())
            v += " / " + org;
    });
    H.Add("operating system", [&](std::string&, std::string& v) {
        const TOS os = OsDescription();
        v = os.Description + " build " + std::to_string(os.Build);
    });
    H.Add("system language", [&](std::string&, std::string& v) {
        char name[128] = {};
        if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SLANGUAGE, name, sizeof name) > 0)
            v = name;
    });
    H.Add("system up time", [&](std::string&, std::string& v) {
        if (const int64_t ms = PerformanceCounterMs(); ms > 0)
            v = DurationText(ms / 1000);
    });
    H.Add("program up time", [&](std::string&, std::string& v) {
        const int64_t start = ProgramStartTime(), now = PerformanceCounterMs();
        if (start == 0 || now == 0)
            return;
        const int64_t ms = std::max<int64_t>(now - start, 0);
        v = DurationText(ms / 1000);
        if (TrimmedStr(v).empty())
            v = std::to_string(ms) + " milliseconds";
    });
}

// The hardware: processors, memory, system resources, disk space (of the
// system's drive and the program's), the display.
void AddMachineFields(THeaderFields& H, const std::string& Exe)
{
    H.Add("processor", [&](std::string& l, std::string& v) {
        ProcessorField(HKEY_LOCAL_MACHINE, "hardware\\description\\system\\centralProcessor", l, v);
    });
    H.Add("physical memory", [&](std::string&, std::string& v) { v = PhysicalMemoryText(); });
    H.Add("system resources", [&](std::string&, std::string& v) {
        // Only Windows 9x counts these.
        if (OsDescription().Is9x)
            v = Two(GetFreeResources(1)) + "/" + Two(GetFreeResources(2)) + " (gdi/user)";
    });
    H.Add("free disk space", [&](std::string&, std::string& v) {
        char windows[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, MAX_PATH);
        v = DriveText(windows);
        if (Exe.size() >= 2 && Exe[1] == ':' && UpCaseChar(Exe[0]) != UpCaseChar(windows[0])) {
            const std::string other = DriveText(Exe);
            v = v.empty() ? other : other.empty() ? v : v + " " + other;
        }
    });
    H.Add("display mode", [&](std::string&, std::string& v) { v = DisplayModeText(); });
}

// The process and the module that carries the reporter: ids, memory, the
// command line, files, dates and versions.
void AddProcessFields(THeaderFields& H, TIVESettings& S, const std::string& Exe, const std::string& Module)
{
    H.Add("process id", [&](std::string&, std::string& v) { v = UIntToHexPad(GetCurrentProcessId()); });
    H.Add("allocated memory", [&](std::string&, std::string& v) { v = AllocatedMemoryText(); });
    H.Add("command line", [&](std::string&, std::string& v) {
        const char* line = GetCommandLineA();
        if (line != nullptr && HasParameters(line))
            v = line;
    });
    H.Add("executable", [&](std::string&, std::string& v) { v = Exe; });
    H.Add("current module", [&](std::string&, std::string& v) {
        if (!IsTextEqual(Module, Exe))
            v = Module;
    });
    H.Add("module date/time", [&](std::string& l, std::string& v) {
        if (IsTextEqual(Module, Exe))
            l = "exec. date/time";
        v = LocalFileTimeText(Module);
    });
    H.Add("version", [&](std::string&, std::string& v) {
        v = S.GetVersion();
        if (v.empty())
            if (const uint64_t version = GetFileVersion(Module); version != 0)
                v = FileVersionToStr(version);
    });
    H.Add("bde version", [&](std::string&, std::string& v) {
        if (HMODULE bde = GetModuleHandleA("idapi32.dll"))
            if (const uint64_t version = GetFileVersion(GetModuleFileNameText(bde)); version != 0)
                v = FileVersionToStr(version);
    });
    H.Add("compiled with", [&](std::string&, std::string& v) { v = CompiledWithText(); });
    H.Add("voskExcept version", [&](std::string&, std::string& v) { v = "3.0l"; });
}

// The plug-ins without a section of their own, one field each.
void AddPluginFields(THeaderFields& H, TIVESettings& S, IVEException* Exception)
{
    for (const TBugReportPlugin& plugin : PluginsOf(S, false)) {
        // The program's code: a fault there costs only its field.
        std::string text;
        auto body = [&] { text = PluginText(plugin, Exception); };
        uint32_t fault = 0;
        if (RunStep(true, body, fault) && !text.empty())
            H.Put(plugin.Name, text);
    }
}

// The program's own fields ("AddFields"), which stand between the collected
// ones and the exception's (fields added later go there too), then the
// exception's: the checksum to come, the number, the class and the message.
void AddExceptionFields(THeaderFields& H, TIVESettings& S, const TBugReportInput& Input)
{
    for (auto& field : FieldsSnapshot(*S.GetAddFields()))
        H.Fields.push_back(std::move(field));
    H.Put("callstack crc", kCalculatedSoon);
    H.Put("exception number", std::to_string(++g_ExceptionNumber));
    if (Input.Kind != kKindFrozen)
        H.Put("exception class", Input.ClassName);
    H.Add("exception message", [&](std::string&, std::string& v) {
        if (Input.Kind == kKindFrozen) {
            v = S.ReadStr("FrozenMsg");
        } else if (Input.Message != Input.ClassName) {
            v = FoldBlanks(OneLine(Input.Message));
        }
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Collection

TBugReportData::~TBugReportData()
{
    for (TReportThread& t : threads_)
        if (t.Handle != nullptr)
            CloseHandle(t.Handle);
}

void TBugReportData::Collect(const TBugReportInput& Input, IVEFields& Header, IVEFields& Sections)
{
    TakeInput(Input);
    ReadReportSettings(*Input.Settings);
    CollectHeader(Input, Header);
    CollectThreads(Sections);
    AnnounceSections(Sections);
}

void TBugReportData::TakeInput(const TBugReportInput& Input)
{
    in_ = Input;
    if (Input.Context != nullptr) {
        context_ = *Input.Context;
        hasContext_ = true;
    }
    in_.Context = nullptr;
    if (Input.PreStack != nullptr)
        CopyPreStack(Addr(Input.PreStack));
    in_.PreStack = nullptr;
}

void TBugReportData::CopyPreStack(uint32_t PreStack)
{
    // The recorded candidates: a count, then that many records (the form
    // PreStackOf gives), read into records of their own type.
    constexpr uint32_t kMaxPreStackItems = 0x100000;
    uint32_t count = 0;
    if (!ReadMemorySafe(PreStack, &count, sizeof count) || count >= kMaxPreStackItems)
        return;
    preStack_.assign(size_t{count} + 1, TPreStackItem{});
    preStack_[0].Address = count;
    if (count > 0 &&
        !ReadMemorySafe(PreStack + sizeof count, &preStack_[1], static_cast<uint32_t>(count * sizeof(TPreStackItem))))
        preStack_.clear();
}

void TBugReportData::ReadReportSettings(TIVESettings& S)
{
    listThreads_ = S.ReadBool("ListThreads");
    cpuRegs_ = S.ReadBool("CpuRegs");
    stackDump_ = S.ReadBool("StackDump");
    showDisAsm_ = S.ReadBool("ShowDisAsm");
    hideUgly_ = S.ReadBool("HideUglyItems");
    relAddrs_ = S.ReadBool("ShowRelAddrs");
    relLines_ = S.ReadBool("ShowRelLines");
    formatDisAsm_ = S.ReadBool("FormatDisAsm");
    limitDisAsm_ = S.ReadInt("LimitDisAsm");
}

void TBugReportData::CollectHeader(const TBugReportInput& Input, IVEFields& Header)
{
    TIVESettings& s = *Input.Settings;
    THeaderFields fields;
    fields.Fields.reserve(64);
    const std::string exe = GetModuleFileNameText(nullptr);
    const std::string module = GetModuleFileNameText(ReporterModule());
    AddSessionFields(fields, Input.Created);
    AddMachineFields(fields, exe);
    AddProcessFields(fields, s, exe, module);
    AddPluginFields(fields, s, Input.Exception);
    AddExceptionFields(fields, s, Input);
    for (const auto& [label, value] : fields.Fields)
        Header.SetValue(label, value);
    if (auto ex = rtl::QueryIntf<IVEFieldsEx>(&Header))
        ex->SetInsertPos(std::max(1, Header.FindIndex("callstack crc")));
}

// The sections after the threads', with their placeholders until Complete
// makes them.
void TBugReportData::AnnounceSections(IVEFields& Sections)
{
    for (const TBugReportPlugin& plugin : PluginsOf(*in_.Settings, true)) {
        pluginSections_.push_back(plugin.Name);
        Sections.SetValue(plugin.Name, kSectionCalculatedSoon);
    }
    if (cpuRegs_ && hasContext_)
        Sections.SetValue("cpu registers", kSectionCalculatedSoon);
    if (stackDump_ && in_.Kind != kKindFrozen && in_.StackPointer != 0) {
        ReadStackBytes();
        if (!stackBytes_.empty())
            Sections.SetValue("stack dump", kSectionCalculatedSoon);
    }
    if (showDisAsm_ && in_.Kind != kKindFrozen && in_.ExceptAddress != 0)
        Sections.SetValue("disassembling", kSectionCalculatedSoon);
}

// The bytes of the dump, read through the guarded read alone.
void TBugReportData::ReadStackBytes()
{
    const uint32_t end = RegionEnd(in_.StackPointer);
    const uint32_t count = end > in_.StackPointer ? std::min(end - in_.StackPointer, kDumpBytes) : 0;
    stackBytes_.resize(count);
    if (count == 0 || !ReadMemorySafe(in_.StackPointer, stackBytes_.data(), count))
        stackBytes_.clear();
}

void TBugReportData::CollectThreads(IVEFields& Sections)
{
    const DWORD self = GetCurrentThreadId();
    for (DWORD id : ReportedThreads()) {
        TReportThread t;
        t.ThreadId = id;
        t.ExceptThread = id == ReportedExceptThread();
        t.SectionName = GetThreadDisplayName(id, true) + ":";
        const std::string text = LocateThread(t, self);
        Sections.SetValue(t.SectionName, text);
        threads_.push_back(std::move(t));
    }
}

DWORD TBugReportData::ReportedExceptThread() const { return in_.Kind != kKindFrozen ? in_.ThreadId : 0; }

// The threads of the report in their order: the exception's, the main
// thread, then (with "ListThreads") every other named one; the hidden one
// never.
std::vector<DWORD> TBugReportData::ReportedThreads() const
{
    std::vector<DWORD> ids;
    EnumProcessThreads(ids);
    const DWORD exceptThread = ReportedExceptThread();
    DWORD main = MainThreadId();
    if (main == 0 && !ids.empty())
        main = ids.front();
    std::vector<DWORD> order;
    if (exceptThread != 0)
        order.push_back(exceptThread);
    if (main != 0 && main != exceptThread && main != in_.HiddenThreadId)
        order.push_back(main);
    if (listThreads_)
        for (DWORD id : ids)
            if (id != exceptThread && id != main && id != in_.HiddenThreadId && !GetThreadDisplayName(id).empty())
                order.push_back(id);
    return order;
}

// Where a thread stands and the first text of its section: the line of its
// instruction pointer with a placeholder for its stack, or why its stack
// cannot be read.
std::string TBugReportData::LocateThread(TReportThread& T, DWORD Self)
{
    // Where the thread stands: this code's own steps, run plainly.
    auto locate = [&] { ReadThreadRegisters(T, Self); };
    // The fast trace reads the thread's stack: foreign memory, guarded.
    auto trace = [&] {
        T.Fast.reserve(256);
        const int count = TraceStackFast(T.Ebp, T.StackHigh, T.Esp, T.Fast, T.ExceptThread, 0);
        if (!T.Fast.empty())
            T.Fast[0].Address = static_cast<uint32_t>(count);
    };
    std::string text;
    uint32_t fault = 0;
    bool ok = RunStep(false, locate, fault);
    if (ok) {
        TTraceLock lock;
        if (!T.Accessible) {
            text = ">> stack not accessible";
            if (T.ExceptThread)
                text += ", exception location: \r\n" + FormatStackAddress(in_.ExceptAddress, relAddrs_, relLines_);
        } else {
            if (!(T.ExceptThread && !preStack_.empty()))
                ok = RunStep(true, trace, fault);
            if (ok)
                text = FormatStackAddress(T.Eip, relAddrs_, relLines_) + "\r\n>> stack " + kCalculatedSoon;
        }
    }
    if (!ok) {
        T.Accessible = false;
        TTraceLock lock;
        text = StackTraceErrorText("GetThreadReport", fault, T.ExceptThread, in_.ExceptAddress, relAddrs_, relLines_);
    }
    return text;
}

// A thread's handle (kept to see later whether it ended), its state in the
// section's name, and the registers its trace starts from: the exception's
// thread from where the exception happened, the calling thread from here,
// any other from its context.
void TBugReportData::ReadThreadRegisters(TReportThread& T, DWORD Self)
{
    CONTEXT context{};
    const bool haveContext = T.ThreadId != Self && OpenReportedThread(T, context);
    if (T.ExceptThread) {
        T.Eip = in_.ExceptAddress;
        T.Esp = in_.StackPointer;
        T.Ebp = in_.FramePointer;
    } else if (T.ThreadId == Self) {
        CallersRegisters(T.Eip, T.Esp, T.Ebp);
    } else if (haveContext) {
        T.Eip = context.Eip;
        T.Esp = context.Esp;
        T.Ebp = context.Ebp;
    }
    T.StackHigh = RegionEnd(T.Esp);
    T.Accessible = T.Esp != 0 && T.StackHigh != 0;
}

// Opens another thread and reads its context, suspended for the moment it
// takes; "<suspended>" and "<priority:n>" go into its section's name. True
// when the context was read.
bool TBugReportData::OpenReportedThread(TReportThread& T, CONTEXT& Context)
{
    const DWORD rights = THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | SYNCHRONIZE;
    T.Handle = OpenThreadById(T.ThreadId, rights);
    if (T.Handle == nullptr)
        T.Handle = OpenThreadById(T.ThreadId, THREAD_GET_CONTEXT | SYNCHRONIZE);
    if (T.Handle == nullptr)
        return false;
    Context.ContextFlags = CONTEXT_INTEGER | CONTEXT_CONTROL | CONTEXT_SEGMENTS;
    bool haveContext = false;
    const DWORD previous = SuspendThread(T.Handle);
    if (previous != static_cast<DWORD>(-1)) {
        haveContext = GetThreadContext(T.Handle, &Context) != 0;
        ResumeThread(T.Handle);
        if (previous > 0)
            T.SectionName += " <suspended>";
    } else {
        haveContext = GetThreadContext(T.Handle, &Context) != 0;
    }
    const int priority = GetThreadPriority(T.Handle);
    if (priority != 0 && priority != THREAD_PRIORITY_ERROR_RETURN)
        T.SectionName += " <priority:" + std::to_string(priority) + ">";
    return haveContext;
}

// ---------------------------------------------------------------------------
// Completion

void TBugReportData::TraceThread(TReportThread& T, IVEFields& Sections, const volatile uint8_t* Abort,
                                 IProgressAlert* Progress, uint32_t (&Crc)[3], bool& FirstTraced)
{
    T.Traced = true;
    if (!T.Accessible)
        return;
    if (!T.ExceptThread && T.Handle != nullptr && WaitForSingleObject(T.Handle, 0) == WAIT_OBJECT_0) {
        Sections.SetValue(T.SectionName, ThreadFirstLine(T) + "\r\n>> thread has ended");
        return;
    }
    TTraceStackParams p = TraceParams(T, Abort, Progress);
    TTraceStackResult result;
    // The full trace reads the thread's stack: foreign memory, guarded.
    auto body = [&] { TraceStackFull(p, result); };
    uint32_t fault = 0;
    bool ok;
    {
        TTraceLock lock;
        ok = RunStep(true, body, fault);
    }
    std::string text;
    if (!ok) {
        TTraceLock lock;
        text = StackTraceErrorText("GetThreadReport", fault, T.ExceptThread, in_.ExceptAddress, relAddrs_, relLines_);
    } else {
        text = result.Text;
        if (!T.ExceptThread && (result.Items.empty() || result.Items.front().Address != T.Eip))
            text = ThreadFirstLine(T) + (text.empty() ? "" : "\r\n" + text);
        else if (text.empty())
            text = ThreadFirstLine(T);
        if (Abort != nullptr && *Abort != 0)
            text += "\r\n>> stack not completed";
    }
    text += CreatorText(T.ThreadId);
    Sections.SetValue(T.SectionName, text);
    if (ok)
        AddTraceResult(T, result, Crc, FirstTraced);
}

// The line of where a thread stands.
std::string TBugReportData::ThreadFirstLine(const TReportThread& T) const
{
    TTraceLock lock;
    return FormatStackAddress(T.Eip, relAddrs_, relLines_);
}

TTraceStackParams TBugReportData::TraceParams(const TReportThread& T, const volatile uint8_t* Abort,
                                              IProgressAlert* Progress) const
{
    TTraceStackParams p;
    p.HideUglyItems = hideUgly_;
    p.ShowRelAddrs = relAddrs_;
    p.ShowRelLines = relLines_;
    p.Abort = Abort;
    p.FramePointer = T.Ebp;
    p.Progress = Progress;
    p.StackHigh = T.StackHigh;
    p.StackLow = T.Esp;
    // Another thread has no exception to anchor its trace: its stack is
    // read as it stands, and the line of where it stands goes on top.
    p.ExceptThread = T.ExceptThread;
    p.NoExceptionInfo = !T.ExceptThread;
    p.ExceptAddress = T.ExceptThread ? T.Eip : 0;
    if (T.ExceptThread && !preStack_.empty()) {
        p.PreStack = PreStackOf(preStack_);
        p.CppException = true;
    } else if (!T.Fast.empty()) {
        p.PreStack = PreStackOf(T.Fast);
    }
    return p;
}

// Where the thread was created, as its trace's last lines; empty when that
// is not known.
std::string TBugReportData::CreatorText(DWORD ThreadId) const
{
    DWORD creatorThread = 0;
    uint32_t creatorAddress = 0;
    std::string creatorText;
    if (!GetThreadCreator(ThreadId, creatorThread, creatorAddress, creatorText))
        return {};
    TTraceLock lock;
    return "\r\n>> created by " + GetThreadDisplayName(creatorThread, true) + " at:\r\n" +
           (creatorText.empty() ? FormatStackAddress(creatorAddress, relAddrs_, relLines_) : creatorText);
}

// What a finished trace adds to the report: the checksums (the first trace
// gives the first two, every trace with lines goes into the third), the
// exception thread's trace for the disassembly, the units it went through.
void TBugReportData::AddTraceResult(const TReportThread& T, const TTraceStackResult& Result, uint32_t (&Crc)[3],
                                    bool& FirstTraced)
{
    if (FirstTraced) {
        FirstTraced = false;
        Crc[0] = Result.FirstCrc;
        Crc[1] = Result.AllCrc;
    }
    if (Result.HasLines)
        Crc[2] = UpdateCrc32(Crc[2], &Result.AllCrc, 4);
    if (T.ExceptThread)
        exceptTrace_ = Result;
    for (const std::string& unit : Result.Units)
        if (std::none_of(units_.begin(), units_.end(), [&](const std::string& U) { return IsTextEqual(U, unit); }))
            units_.push_back(unit);
}

void TBugReportData::Complete(IVEFields& Header, IVEFields& Sections, const volatile uint8_t* Abort,
                              IProgressAlert* Progress, uint32_t (&Crc)[3])
{
    TraceThreads(Sections, Abort, Progress, Crc);
    CompleteSections(Sections, Abort);
    Header.SetValue("callstack crc", CallstackCrcText(Crc));
    WriteUnitFields(Header);
}

// Every thread's full trace; after an abort the threads not traced yet keep
// their first line.
void TBugReportData::TraceThreads(IVEFields& Sections, const volatile uint8_t* Abort, IProgressAlert* Progress,
                                  uint32_t (&Crc)[3])
{
    Crc[0] = Crc[1] = Crc[2] = 0;
    bool firstTraced = true;
    for (size_t n = 0; n < threads_.size(); ++n) {
        TReportThread& t = threads_[n];
        if (Progress != nullptr)
            Progress->SetArea(static_cast<int>(n));
        if (!Aborted(Abort))
            TraceThread(t, Sections, Abort, Progress, Crc, firstTraced);
        else if (t.Accessible && !t.Traced)
            Sections.SetValue(t.SectionName, ThreadFirstLine(t) + "\r\n>> stack not calculated");
    }
    if (Progress != nullptr)
        Progress->SetArea(static_cast<int>(threads_.size()));
}

// The further sections, each made on its own; those not reached before an
// abort are left out.
void TBugReportData::CompleteSections(IVEFields& Sections, const volatile uint8_t* Abort)
{
    for (const std::string& name : pluginSections_)
        CompleteSection(Sections, Abort, name, "plugin", false, true, [&] {
            TBugReportPlugin plugin;
            return FindPlugin(name, plugin) ? PluginText(plugin, in_.Exception) : std::string();
        });
    if (Sections.FindIndex("cpu registers") >= 0)
        CompleteSection(Sections, Abort, "cpu registers", "GetCpuRegisters", false, false,
                        [&] { return CpuRegistersText(context_); });
    if (Sections.FindIndex("stack dump") >= 0)
        CompleteSection(Sections, Abort, "stack dump", "GetStackDump", false, false, [&] {
            return StackDumpText(in_.StackPointer, stackBytes_.data(), static_cast<uint32_t>(stackBytes_.size()));
        });
    if (Sections.FindIndex("disassembling") >= 0)
        CompleteSection(Sections, Abort, "disassembling", "GetCleartextDisAsm", true, true, [&] {
            const TDisAsmRoutine routine = GetDisAsmRoutine();
            if (routine == nullptr)
                return std::string();
            return routine(in_.ExceptAddress, limitDisAsm_, formatDisAsm_, exceptTrace_);
        });
}

// One section made by Make (RunStep: under a guard when it reads foreign
// memory or runs the program's code, Foreign; under the trace lock when it
// uses the tracer, Traces). A failed one gets the error text of its Step in
// place of its own; after an abort it is left out.
template <typename F>
void TBugReportData::CompleteSection(IVEFields& Sections, const volatile uint8_t* Abort, const std::string& Name,
                                     const char* Step, bool Traces, bool Foreign, F Make)
{
    if (Aborted(Abort)) {
        Sections.Remove(Name);
        return;
    }
    std::string text;
    auto body = [&] { text = Make(); };
    uint32_t fault = 0;
    bool ok;
    if (Traces) {
        TTraceLock lock;
        ok = RunStep(Foreign, body, fault);
    } else {
        ok = RunStep(Foreign, body, fault);
    }
    if (!ok) {
        TTraceLock lock;
        text = StackTraceErrorText(Step, fault, false, 0, relAddrs_, relLines_);
    }
    Sections.SetValue(Name, text);
}

// The units the traces went through, one field per module's debug
// information ("<module>.vosk").
void TBugReportData::WriteUnitFields(IVEFields& Header) const
{
    std::vector<std::pair<std::string, std::string>> pending;
    for (const std::string& entry : units_) {
        const size_t bar = entry.find('|');
        if (bar == std::string::npos)
            continue;
        const std::string name = entry.substr(0, bar) + ".vosk", unit = entry.substr(bar + 1);
        auto it =
            std::find_if(pending.begin(), pending.end(), [&](const auto& P) { return IsTextEqual(P.first, name); });
        if (it == pending.end())
            pending.emplace_back(name, unit);
        else if (!unit.empty())
            it->second += it->second.empty() ? unit : ", " + unit;
    }
    for (const auto& [name, value] : pending)
        Header.SetValue(name, value);
}

}  // namespace crashreport
