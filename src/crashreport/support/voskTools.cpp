/*
 * Runs code under a fault guard, reads PE images and their export tables in memory, and keeps
 * per-thread hidden windows that pass chosen messages to registered handlers. IsReadable checks
 * every page before any header or table is touched, and GetImageNtHeaders, DataDirectory and
 * ReadExports build on it; ImageProcAddress and GetExportName then walk those tables. The handler
 * table g_Threads is shared by all threads of the process, but only under the named mutex from
 * TableMutex, which only GetMsgHandlerWnd on the calling thread creates. FinalizevoskTools drops
 * that mutex and the table. OS facts are computed once and cached by OsDescription.
 */
#include "crashreport/support/voskTools.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crashreport/support/voskStrings.h"
#include "rtl/Handles.h"

namespace crashreport {

// Walks the range one memory region at a time through VirtualQuery and fails on the first region
// that is not committed, is a guard or no-access page, or has no readable protection. A Size of 0
// with a non-null Address returns true, since the loop never runs.
bool IsReadable(const void* Address, size_t Size)
{
    if (Address == nullptr)
        return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(Address);
    const uintptr_t end = at + Size;
    // An end that wraps past the top of the address space would make the loop test meaningless, so
    // such ranges are refused.
    if (end < at)
        return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0)
            return false;
        if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
            return false;
        constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                    PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if ((mbi.Protect & kReadable) == 0)
            return false;
        // Jumps to the end of the whole region, so a large range costs one query per region rather
        // than per page.
        at = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// The fault guard: a registration record on the stack whose handler jumps
// back into CallGuarded.

struct TFaultFrame {
    // Next and Handler must come first and in this order: they form the exception registration
    // record that fs:0 points at, which the system walks.
    TFaultFrame* Next;
    void* Handler;
    // The five-word buffer __builtin_setjmp and __builtin_longjmp use.
    void* Jump[5];
    // Written by GuardFaultHandler before it jumps back, and read by CallGuardedFiltered after the
    // jump.
    uint32_t FaultAddress;
    TGuardFilter Filter;  // nil: hardware faults are taken
    void* FilterData;
};

// Only hardware faults count when no filter is given. Any other code, such as a raised C++ object,
// is passed on to the next handler.
bool IsFault(DWORD Code)
{
    switch (Code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return true;
    default:
        return false;
    }
}

extern "C" EXCEPTION_DISPOSITION __cdecl GuardFaultHandler(EXCEPTION_RECORD* Record, void* Frame, CONTEXT* Context,
                                                           void*)
{
    // During an unwind pass the record is only being told to clean up, so it declines and never
    // jumps from inside an unwind.
    if ((Record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    auto* f = static_cast<TFaultFrame*>(Frame);
    if (f->Filter != nullptr) {
        EXCEPTION_POINTERS pointers{Record, Context};
        if (!f->Filter(&pointers, f->FilterData))
            return ExceptionContinueSearch;
    } else if (!IsFault(Record->ExceptionCode)) {
        return ExceptionContinueSearch;
    }
    // Only the low 32 bits are kept, matching the 32-bit fs:0 chain this guard relies on.
    f->FaultAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Record->ExceptionAddress));
    // Back to CallGuarded: the dispatcher's frames below it are dropped, and
    // so are handler records of the frames the fault cut short.
    __asm__ volatile("movl %0, %%fs:0" : : "r"(f->Next) : "memory");
    __builtin_longjmp(f->Jump, 1);
}

}  // namespace

// Guards against hardware faults only, with no filter.
bool CallGuarded(void (*Body)(void*), void* Arg, uint32_t& FaultAddress)
{
    return CallGuardedFiltered(Body, Arg, nullptr, nullptr, FaultAddress);
}

// The registration record and the jump buffer live in this function's own stack frame, and the
// jump lands back in it, so the function must stay a frame of its own.
__attribute__((noinline)) bool CallGuardedFiltered(void (*Body)(void*), void* Arg, TGuardFilter Filter,
                                                   void* FilterData, uint32_t& FaultAddress)
{
    TFaultFrame frame{};
    frame.Handler = reinterpret_cast<void*>(&GuardFaultHandler);
    frame.Filter = Filter;
    frame.FilterData = FilterData;
    // The current head of the chain is saved first. Both the normal path and the handler restore
    // it, so the record never outlives this call.
    __asm__ volatile("movl %%fs:0, %0" : "=r"(frame.Next));
    // Returns 0 on the first pass. It returns non-zero only when GuardFaultHandler jumps back, and
    // then the else path below reports the fault.
    if (__builtin_setjmp(frame.Jump) == 0) {
        __asm__ volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
        bool ok = true;
        try {
            Body(Arg);
        } catch (...) {
            ok = false;
        }
        __asm__ volatile("movl %0, %%fs:0" : : "r"(frame.Next) : "memory");
        if (!ok)
            FaultAddress = 0;
        return ok;
    }
    // The volatile read makes the compiler fetch the address the handler stored after the jump,
    // rather than a copy held from before setjmp.
    FaultAddress = *static_cast<volatile uint32_t*>(&frame.FaultAddress);
    return false;
}

namespace {

// ---------------------------------------------------------------------------
// Memory reads that may meet invalid addresses: the state of every page of
// the range is checked first (this toolchain's C++ cannot catch an access
// violation).

bool IsPE32Plus(PIMAGE_NT_HEADERS nt) { return nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }

// Returns nil unless the entry lies inside both the directory count and the declared optional
// header. For example, index 0 of a PE32 header needs SizeOfOptionalHeader of at least 96 + 8 =
// 104 and a count of at least 1.
const IMAGE_DATA_DIRECTORY* DataDirectory(PIMAGE_NT_HEADERS nt, int index)
{
    const auto* optional = reinterpret_cast<const uint8_t*>(&nt->OptionalHeader);
    // The count of directories stands just before them in both header forms.
    const size_t offset = IsPE32Plus(nt) ? 112 : 96;
    if (index < 0 || nt->FileHeader.SizeOfOptionalHeader < offset)
        return nullptr;
    // This is the directory count, the last field of the fixed part of the optional header.
    const uint32_t count = *reinterpret_cast<const uint32_t*>(optional + offset - 4);
    if (static_cast<uint32_t>(index) >= count ||
        offset + (static_cast<size_t>(index) + 1) * sizeof(IMAGE_DATA_DIRECTORY) > nt->FileHeader.SizeOfOptionalHeader)
        return nullptr;
    return reinterpret_cast<const IMAGE_DATA_DIRECTORY*>(optional + offset) + index;
}

// The export tables of a loaded module, every table inside the image.
struct TExports {
    // Every pointer below is Base plus an RVA that ReadExports has checked against SizeOfImage.
    const uint8_t* Base = nullptr;
    PIMAGE_NT_HEADERS Nt = nullptr;
    uint32_t SizeOfImage = 0;
    uint32_t DirRva = 0, DirSize = 0;
    const IMAGE_EXPORT_DIRECTORY* Dir = nullptr;
    const uint32_t* Functions = nullptr;
    const uint32_t* Names = nullptr;
    const uint16_t* NameOrdinals = nullptr;

    // The name at an index of the name table; nil when it lies outside the image.
    const char* Name(uint32_t i) const
    {
        // The index must be below NumberOfNames. The name must also end with a zero byte before
        // the image ends, so callers can read it as a C string.
        const uint32_t rva = Names[i];
        if (rva == 0 || rva >= SizeOfImage)
            return nullptr;
        const auto* p = reinterpret_cast<const char*>(Base + rva);
        return memchr(p, 0, SizeOfImage - rva) != nullptr ? p : nullptr;
    }
};

// The sum is taken in 64 bits, so a large rva plus a large size cannot wrap and pass.
bool InImage(uint32_t rva, uint64_t size, uint32_t sizeOfImage) { return rva != 0 && rva + size <= sizeOfImage; }

// Fills e only after checking the headers, the export directory and the function, name and ordinal
// arrays against SizeOfImage. The whole image must also be readable, so later indexing into these
// arrays needs no further page checks.
bool ReadExports(const void* Module, TExports& e)
{
    e.Nt = GetImageNtHeaders(Module);
    if (e.Nt == nullptr)
        return false;
    e.Base = static_cast<const uint8_t*>(Module);
    e.SizeOfImage = GetImageSizeOfImage(e.Nt);
    const IMAGE_DATA_DIRECTORY* dir = DataDirectory(e.Nt, IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (dir == nullptr || !InImage(dir->VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY), e.SizeOfImage) ||
        !IsReadable(e.Base, e.SizeOfImage))
        return false;
    e.DirRva = dir->VirtualAddress;
    e.DirSize = dir->Size;
    e.Dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(e.Base + e.DirRva);
    const IMAGE_EXPORT_DIRECTORY& d = *e.Dir;
    // An empty array is allowed at any address, because it is never indexed.
    if (d.NumberOfFunctions != 0 && !InImage(d.AddressOfFunctions, uint64_t{d.NumberOfFunctions} * 4, e.SizeOfImage))
        return false;
    if (d.NumberOfNames != 0 && (!InImage(d.AddressOfNames, uint64_t{d.NumberOfNames} * 4, e.SizeOfImage) ||
                                 !InImage(d.AddressOfNameOrdinals, uint64_t{d.NumberOfNames} * 2, e.SizeOfImage)))
        return false;
    e.Functions = reinterpret_cast<const uint32_t*>(e.Base + d.AddressOfFunctions);
    e.Names = reinterpret_cast<const uint32_t*>(e.Base + d.AddressOfNames);
    e.NameOrdinals = reinterpret_cast<const uint16_t*>(e.Base + d.AddressOfNameOrdinals);
    return true;
}

// Forwarders may point at each other; a chain this long is a loop.
constexpr int kMaxForwarderDepth = 8;

void* ImageProcAddress(HMODULE Module, const char* Name, bool AlwaysCheck, int Depth);
void* ImageProcAddressByOrdinal(HMODULE Module, uint32_t Ordinal, int Depth);

// A function's relative address as the caller gets it: the forwarder text
// "module.name" when it falls inside the export directory, else the address.
void* ResolveRva(const TExports& e, uint32_t rva, int Depth)
{
    // An RVA inside the export directory is a forwarder string, not code.
    if (rva >= e.DirRva && rva < e.DirRva + e.DirSize) {
        // Each hop to another module adds one to Depth, so a cycle stops after 8 hops with nil.
        if (Depth >= kMaxForwarderDepth)
            return nullptr;
        const auto* text = reinterpret_cast<const char*>(e.Base + rva);
        if (memchr(text, 0, e.SizeOfImage - rva) == nullptr)
            return nullptr;
        const std::string forwarder = text;
        // The name follows the last dot: a module name may hold dots itself.
        const size_t dot = forwarder.rfind('.');
        if (dot == std::string::npos)
            return nullptr;
        const std::string module = forwarder.substr(0, dot);
        const std::string name = forwarder.substr(dot + 1);
        // Only modules already loaded are followed. Nothing is loaded here.
        HMODULE target = GetModuleHandleA(module.c_str());
        if (target == nullptr || name.empty())
            return nullptr;
        // "#n" names an export by ordinal n in decimal.
        if (name[0] == '#')
            return ImageProcAddressByOrdinal(
                target, static_cast<uint32_t>(DigitsToInt(false, name.c_str() + 1, static_cast<int>(name.size()) - 1)),
                Depth + 1);
        return ImageProcAddress(target, name.c_str(), false, Depth + 1);
    }
    if (rva >= e.SizeOfImage)
        return nullptr;
    return const_cast<uint8_t*>(e.Base) + rva;
}

// The function's relative address from the module's file, when the file's
// export table is the one in memory.
bool FunctionRvaFromFile(HMODULE Module, const TExports& e, uint32_t Index, uint32_t& Rva)
{
    // The module's file is mapped read-only. The bound used for reads is the size of the view's
    // first region, as VirtualQuery reports it.
    rtl::MapView view(MapModuleFile(Module));
    if (!view)
        return false;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(view.get(), &mbi, sizeof mbi) == 0)
        return false;
    const auto* base = static_cast<const uint8_t*>(view.get());
    const size_t size = mbi.RegionSize;
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(base);
    if (nt == nullptr)
        return false;
    const IMAGE_DATA_DIRECTORY* dir = DataDirectory(nt, IMAGE_DIRECTORY_ENTRY_EXPORT);
    // The file is used only when its export directory, name table and function table have the same
    // RVAs as in memory, so Index means the same entry in both.
    if (dir == nullptr || dir->VirtualAddress != e.DirRva)
        return false;
    // File data sits at raw offsets, not at RVAs, so each RVA is translated through the section
    // table.
    const uint32_t dirOffset = RvaToFileOffset(nt, dir->VirtualAddress);
    if (uint64_t{dirOffset} + sizeof(IMAGE_EXPORT_DIRECTORY) > size)
        return false;
    const auto* fileDir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dirOffset);
    if (fileDir->AddressOfNames != e.Dir->AddressOfNames || fileDir->AddressOfFunctions != e.Dir->AddressOfFunctions ||
        Index >= fileDir->NumberOfFunctions)
        return false;
    const uint64_t at = uint64_t{RvaToFileOffset(nt, fileDir->AddressOfFunctions)} + uint64_t{Index} * 4;
    if (at + 4 > size)
        return false;
    std::memcpy(&Rva, base + at, 4);
    return true;
}

// Searches the name table linearly. When several entries carry the same name, the first one wins.
void* ImageProcAddress(HMODULE Module, const char* Name, bool AlwaysCheck, int Depth)
{
    if (Name == nullptr)
        return nullptr;
    TExports e;
    if (!ReadExports(Module, e))
        return nullptr;
    for (uint32_t i = 0; i < e.Dir->NumberOfNames; ++i) {
        const char* name = e.Name(i);
        if (name == nullptr || lstrcmpA(name, Name) != 0)
            continue;
        const uint32_t index = e.NameOrdinals[i];
        // An ordinal out of range ends the search, and then only the GetProcAddress fallback below
        // can find the name.
        if (index >= e.Dir->NumberOfFunctions)
            break;
        uint32_t rva = e.Functions[index];
        // The function table in memory is distrusted when AlwaysCheck asks for it or when its
        // value points outside the image. The value is then taken from the file if
        // FunctionRvaFromFile agrees the tables match, and otherwise kept.
        if (AlwaysCheck || rva >= e.SizeOfImage) {
            uint32_t fileRva;
            if (FunctionRvaFromFile(Module, e, index, fileRva))
                rva = fileRva;
        }
        if (void* address = ResolveRva(e, rva, Depth))
            return address;
        break;
    }
    // Only 32-bit images fall back to the system lookup. A 64-bit image gives nil.
    if (!IsPE32Plus(e.Nt))
        return reinterpret_cast<void*>(GetProcAddress(Module, Name));
    return nullptr;
}

void* ImageProcAddressByOrdinal(HMODULE Module, uint32_t Ordinal, int Depth)
{
    TExports e;
    if (!ReadExports(Module, e))
        return nullptr;
    // Ordinals count from the directory's Base. For example, with Base 1, ordinal 5 is index 4.
    // The Ordinal >= Base test below keeps a wrapped index from being used.
    const uint32_t index = Ordinal - e.Dir->Base;
    if (Ordinal >= e.Dir->Base && index < e.Dir->NumberOfFunctions && e.Functions[index] != 0)
        return ResolveRva(e, e.Functions[index], Depth);
    // MAKEINTRESOURCEA holds only 16 bits, so larger ordinals cannot go to GetProcAddress.
    if (IsPE32Plus(e.Nt) || Ordinal > 0xFFFF)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(Module, MAKEINTRESOURCEA(Ordinal)));
}

// ---------------------------------------------------------------------------
// Message windows.

struct THandlerEntry {
    UINT Msg;
    TMsgHandler Handler;
};
struct TThreadEntry {
    DWORD ThreadId;
    HWND Wnd;
    std::vector<THandlerEntry> Handlers;
};

// Each thread has at most one entry, found by FindThread. It is read and changed only while
// TTableLock holds the mutex.
std::vector<TThreadEntry> g_Threads;
// Set once, by compare-and-swap, in TableMutex. It is reset to nil by FinalizevoskTools.
HANDLE g_Mutex = nullptr;

bool SameHandler(const TMsgHandler& a, const TMsgHandler& b)
{
    return a.Proc == b.Proc && a.Code == b.Code && a.Object == b.Object;
}

// Names of the table's kernel objects: each module's copy of this unit keeps
// its own table, so the names carry the address of this code.
std::string ModuleSuffix()
{
    // Example: code at 0x401a20 gives "$401a20", since UIntToHexPad puts "$" in front and Len 1
    // adds no fill.
    return UIntToHexPad(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&GetMsgHandlerWnd)), 1, '0');
}

// Without Create it only returns the mutex already stored, which may be nil.
HANDLE TableMutex(bool Create)
{
    HANDLE mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_Mutex, nullptr, nullptr));
    if (mutex != nullptr || !Create)
        return mutex;
    TOwnAccountAttributes security;
    const std::string name = ProcessObjectName("voskToolsMsgHandlerMutex") + ModuleSuffix();
    // The mutex is named per process and per module, and only the current account may use it.
    rtl::KernelHandle created(CreateMutexA(&security.Attributes, FALSE, name.c_str()));
    if (!created)
        return nullptr;
    // When two threads race, the first to store wins. The loser's handle stays with `created`, and
    // the stored one is returned.
    if (InterlockedCompareExchangePointer(&g_Mutex, created.get(), nullptr) == nullptr)
        created.release();  // the table's mutex from now on
    return g_Mutex;
}

// Holds the table's mutex; Owned() is false when there is none.
class TTableLock {
public:
    explicit TTableLock(bool Create) : mutex_(TableMutex(Create))
    {
        // WAIT_ABANDONED still grants ownership, so only WAIT_FAILED turns into not owned.
        if (mutex_ != nullptr && WaitForSingleObject(mutex_, INFINITE) == WAIT_FAILED)
            mutex_ = nullptr;
    }
    ~TTableLock()
    {
        if (mutex_ != nullptr)
            ReleaseMutex(mutex_);
    }
    TTableLock(const TTableLock&) = delete;
    TTableLock& operator=(const TTableLock&) = delete;
    bool Owned() const { return mutex_ != nullptr; }

private:
    HANDLE mutex_;
};

TThreadEntry* FindThread(DWORD ThreadId)
{
    for (auto& entry : g_Threads)
        if (entry.ThreadId == ThreadId)
            return &entry;
    return nullptr;
}

// Removes in constant time by moving the last element into the gap. Order is not kept, and the
// element that was last moves to index i.
template <typename T>
void RemoveSwapLast(std::vector<T>& v, size_t i)
{
    if (i + 1 != v.size())
        v[i] = std::move(v.back());
    v.pop_back();
}

// The system's broadcasts (end of session, quit, colour, settings, device
// mode, activation, fonts, time, spooler, compacting, power, input language,
// user change, display change) and every message from 536 on.
bool IsDispatched(UINT Msg)
{
    static const UINT kBroadcasts[] = {17, 18, 21, 22, 23, 26, 27, 28, 29, 30, 42, 65, 72, 80, 81, 84, 126};
    return Msg >= 536 || std::find(std::begin(kBroadcasts), std::end(kBroadcasts), Msg) != std::end(kBroadcasts);
}

// DefWindowProc runs first, for every message. The handlers then get its result by reference and
// may change what is returned.
LRESULT CALLBACK HandlerWindowProc(HWND Wnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT result =
        IsWindowUnicode(Wnd) ? DefWindowProcW(Wnd, Msg, wParam, lParam) : DefWindowProcA(Wnd, Msg, wParam, lParam);
    if (!IsDispatched(Msg))
        return result;
    try {
        std::vector<TMsgHandler> handlers;
        {
            // Create is false: a window procedure never makes the mutex. It does nothing when the
            // table is gone.
            TTableLock lock(false);
            if (!lock.Owned())
                return result;
            // Handlers are copied while the lock is held and called after it is released. A
            // handler may then add or remove handlers without deadlock and without changing the
            // list being walked.
            for (const auto& entry : g_Threads)
                if (entry.Wnd == Wnd)
                    for (const auto& h : entry.Handlers)
                        if (h.Msg == Msg)
                            handlers.push_back(h.Handler);
        }
        for (const auto& h : handlers) {
            if (h.Code != nullptr)
                h.Code(h.Object, Wnd, Msg, wParam, lParam, result);
            else if (h.Proc != nullptr)
                h.Proc(Wnd, Msg, wParam, lParam, result);
        }
    } catch (...) {
        // A handler's failure must not cross the window procedure.
    }
    return result;
}

// The class name holds both the thread id and the module suffix, so each thread of each module
// gets its own class. An existing class of that name is reused.
HWND CreateHandlerWindow()
{
    const std::string className =
        "voskToolsMsgHandlerWindow" + UIntToHexPad(GetCurrentThreadId(), 1, '0') + ModuleSuffix();
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = HandlerWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = className.c_str();
    if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    // A hidden zero-sized popup with the tool-window style, used only to receive messages.
    return CreateWindowExA(WS_EX_TOOLWINDOW, className.c_str(), "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                           nullptr);
}

// The installed conversion of an unknown raised object.
TUnknownExceptionProc g_UnknownExceptionProc = nullptr;

VoskException CreateUnknownException()
{
    return VoskException("Unknown exception. If you want to know more, you have to add SysUtils to your project.");
}

}  // namespace

// ---------------------------------------------------------------------------
// Operating system.

const char* OsKindName(int Kind)
{
    // Indexes 0 to 16 are the values Kind9x and KindNT return.
    static const char* const kNames[kOsKindCount] = {
        "None",           "Windows 95",   "Windows 95 OSR-2", "Windows 98",      "Windows 98 SE", "Windows ME",
        "Windows 9x New", "Windows NT 3", "Windows NT 4",     "Windows 2000",    "Windows XP",    "Windows 2003",
        "Windows Vista",  "Windows 2008", "Windows 7",        "Windows 2008 R2", "Windows NT New"};
    return Kind >= 0 && Kind < kOsKindCount ? kNames[Kind] : "";
}

namespace {

// Returns an index into OsKindName's table. For example, version 4.10 build 2222 gives 4, "Windows
// 98 SE", and any major above 4 gives 6, "Windows 9x New".
uint8_t Kind9x(uint32_t major, uint32_t minor, uint32_t build)
{
    if (major > 4)
        return 6;
    if (major < 4)
        return 0;
    if (minor < 10)
        return build <= 1000 ? 1 : 2;
    if (minor == 10)
        return build < 2001 ? 3 : build <= 2700 ? 4 : 5;
    return minor <= 90 ? 5 : 6;
}

// For example, 5.2 gives 10 when workstation is true and 11, "Windows 2003", otherwise. 6.1 gives
// 14 or 15, and unknown later versions give 16.
uint8_t KindNT(uint32_t major, uint32_t minor, bool workstation)
{
    if (major < 4)
        return 7;
    if (major == 4)
        return 8;
    if (major == 5)
        return minor == 0 ? 9 : (minor == 1 || workstation) ? 10 : 11;
    if (major == 6) {
        if (minor == 0)
            return workstation ? 12 : 13;
        if (minor == 1)
            return workstation ? 14 : 15;
    }
    return 16;
}

TOS ComputeOS()
{
    TOS os;
    // The high bit of GetVersion is set only on the 9x family, which gets the ANSI structure. Its
    // build number is only in the low word.
    if ((GetVersion() & 0x80000000u) != 0) {
        OSVERSIONINFOA vi{};
        vi.dwOSVersionInfoSize = sizeof vi;
        if (GetVersionExA(&vi)) {
            os.MajorVersion = vi.dwMajorVersion;
            os.MinorVersion = vi.dwMinorVersion;
            os.Build = vi.dwBuildNumber & 0xFFFF;
            os.ServicePackText = vi.szCSDVersion;
            os.Is9x = vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
            os.IsNT = vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
        }
    } else {
        OSVERSIONINFOEXW vi{};
        vi.dwOSVersionInfoSize = sizeof vi;
        // The extended structure is tried first. When that fails, the plain structure size is
        // used, and then product type and service pack number are unknown.
        bool extended = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi)) != 0;
        bool ok = extended;
        if (!extended) {
            vi = {};
            vi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
            ok = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi)) != 0;
        }
        if (ok) {
            os.MajorVersion = vi.dwMajorVersion;
            os.MinorVersion = vi.dwMinorVersion;
            os.Build = vi.dwBuildNumber;
            os.ServicePackText = WideToAnsi(vi.szCSDVersion);
            os.Is9x = vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
            os.IsNT = vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
            if (os.IsNT) {
                os.KindNT = KindNT(os.MajorVersion, os.MinorVersion, extended && vi.wProductType == VER_NT_WORKSTATION);
                if (extended)
                    os.ServicePack = vi.wServicePackMajor;
                else if (os.ServicePackText.size() >= 14)
                    os.ServicePack = static_cast<uint32_t>(DigitsToInt(
                        false, os.ServicePackText.c_str() + 13, static_cast<int>(os.ServicePackText.size()) - 13));
            }
        }
    }
    if (os.Is9x)
        os.Kind9x = Kind9x(os.MajorVersion, os.MinorVersion, os.Build);
    os.Kind = os.Is9x ? os.Kind9x : os.KindNT;
    if (os.IsNT) {
        using TGetNativeSystemInfo = void(WINAPI*)(LPSYSTEM_INFO);
        // The export is looked up at run time, so systems without GetNativeSystemInfo simply keep
        // X64 false.
        if (auto getNative = reinterpret_cast<TGetNativeSystemInfo>(
                reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetNativeSystemInfo")))) {
            SYSTEM_INFO si{};
            getNative(&si);
            os.X64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
        }
    }
    os.Description = OsKindName(os.Kind);
    if (os.IsNT) {
        if (GetSystemMetrics(SM_SERVERR2) != 0)
            os.Description += " R2";
        if (GetSystemMetrics(SM_TABLETPC) != 0)
            os.Description += " Tablet PC";
        if (GetSystemMetrics(SM_STARTER) != 0)
            os.Description += " Starter";
        // Media Center is added only for kinds before 12, "Windows Vista".
        if (os.Kind < 12 && GetSystemMetrics(SM_MEDIACENTER) != 0)
            os.Description += " Media Center";
        if (os.X64)
            os.Description += " x64";
    }
    if (!os.ServicePackText.empty())
        os.Description += " " + os.ServicePackText;
    return os;
}

}  // namespace

TOS OsDescription()
{
    // Computed once, on first call, then returned by copy.
    static const TOS os = ComputeOS();
    return os;
}

uint16_t GetFreeResources(uint16_t)
{
    // Only Windows 9x keeps the 16-bit resource heaps this measures.
    return 0;
}

// File version as four 16-bit parts, most significant first, or 0 when the file has no fixed
// version block.
uint64_t GetFileVersion(const std::string& FileName)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(FileName.c_str(), &handle);
    if (size == 0)
        return 0;
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(FileName.c_str(), 0, size, info.data()))
        return 0;
    void* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), "\\", &fixed, &length) || fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO))
        return 0;
    const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    return (uint64_t{ffi->dwFileVersionMS} << 32) + ffi->dwFileVersionLS;
}

std::string FileVersionToStr(uint64_t Version)
{
    return std::to_string((Version >> 48) & 0xFFFF) + "." + std::to_string((Version >> 32) & 0xFFFF) + "." +
           std::to_string((Version >> 16) & 0xFFFF) + "." + std::to_string(Version & 0xFFFF);
}

// Builds 17 bytes of x86 code that put Object under the caller's return address, so it becomes the
// routine's first stack argument, and then jump to Routine. Offset 13 holds the jump target that
// the indirect jmp reads.
void* MakeMethodThunk(void* Object, void* Routine)
{
    auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 17, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (code == nullptr)
        return nullptr;
    const auto object = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Object));
    const auto target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + 13));
    const auto routine = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Routine));
    code[0] = 0x58;  // pop eax: the return address
    code[1] = 0x68;  // push the object
    std::memcpy(code + 2, &object, 4);
    code[6] = 0x50;  // push eax: the return address back
    code[7] = 0xFF;  // jmp dword ptr [target]
    code[8] = 0x25;
    std::memcpy(code + 9, &target, 4);
    std::memcpy(code + 13, &routine, 4);
    FlushInstructionCache(GetCurrentProcess(), code, 17);
    return code;
}

// Returns the thread's handler window. For the calling thread, a missing window is created and
// recorded. For another thread id, only an existing, live window is returned.
HWND GetMsgHandlerWnd(DWORD ThreadId)
{
    try {
        const DWORD current = GetCurrentThreadId();
        if (ThreadId == 0)
            ThreadId = current;
        // Only the calling thread may create the mutex, because only it can create a window here.
        TTableLock lock(ThreadId == current);
        if (!lock.Owned())
            return nullptr;
        if (TThreadEntry* entry = FindThread(ThreadId)) {
            if (IsWindow(entry->Wnd))
                return entry->Wnd;
            // The window went with its thread or was destroyed elsewhere.
            RemoveSwapLast(g_Threads, static_cast<size_t>(entry - g_Threads.data()));
        }
        if (ThreadId != current)
            return nullptr;
        HWND wnd = CreateHandlerWindow();
        if (wnd != nullptr)
            g_Threads.push_back({ThreadId, wnd, {}});
        return wnd;
    } catch (...) {
        return nullptr;
    }
}

// The face is compared case-insensitively. When no device context can be made, the face stays
// empty.
bool FontHasFace(HFONT Font, const char* Face)
{
    char face[LF_FACESIZE] = {};
    if (rtl::DeviceContext dc{CreateCompatibleDC(nullptr)}) {
        HGDIOBJ old = SelectObject(dc.get(), Font);
        GetTextFaceA(dc.get(), LF_FACESIZE, face);
        SelectObject(dc.get(), old);
    }
    return lstrcmpiA(face, Face) == 0;
}

// Returns the message number used, or 0 on failure or when the same handler already serves that
// message. Msg 0 picks the lowest number from 1024 up that this thread's handlers do not use yet.
// For example, with 1024 and 1025 taken, it gives 1026.
UINT AddMsgHandler(const TMsgHandler& Handler, UINT Msg, DWORD ThreadId)
{
    if (Handler.Proc == nullptr && Handler.Code == nullptr)
        return 0;
    try {
        if (ThreadId == 0)
            ThreadId = GetCurrentThreadId();
        HWND wnd = GetMsgHandlerWnd(ThreadId);
        if (wnd == nullptr)
            return 0;
        // The lock is taken again after GetMsgHandlerWnd released it, so the entry is looked up
        // anew and may have gone in between.
        TTableLock lock(false);
        TThreadEntry* entry = lock.Owned() ? FindThread(ThreadId) : nullptr;
        if (entry == nullptr)
            return 0;
        auto& handlers = entry->Handlers;
        if (Msg != 0) {
            for (const auto& h : handlers)
                if (h.Msg == Msg && SameHandler(h.Handler, Handler))
                    return 0;
        } else {
            Msg = 1024;
            while (
                std::any_of(handlers.begin(), handlers.end(), [Msg](const THandlerEntry& h) { return h.Msg == Msg; }))
                ++Msg;
        }
        handlers.push_back({Msg, Handler});
        return Msg;
    } catch (...) {
        return 0;
    }
}

// Msg 0 removes the handler from every message. When the thread's list ends up empty, the entry
// and its window go too.
void RemoveMsgHandler(const TMsgHandler& Handler, UINT Msg, DWORD ThreadId)
{
    TTableLock lock(false);
    if (!lock.Owned())
        return;
    if (ThreadId == 0)
        ThreadId = GetCurrentThreadId();
    TThreadEntry* entry = FindThread(ThreadId);
    if (entry == nullptr)
        return;
    auto& handlers = entry->Handlers;
    // The loop runs backwards, so the element RemoveSwapLast moves into slot i has already been
    // checked.
    for (size_t i = handlers.size(); i-- > 0;)
        if (SameHandler(handlers[i].Handler, Handler) && (Msg == 0 || handlers[i].Msg == Msg))
            RemoveSwapLast(handlers, i);
    if (!handlers.empty())
        return;
    HWND wnd = entry->Wnd;
    RemoveSwapLast(g_Threads, static_cast<size_t>(entry - g_Threads.data()));
    if (!IsWindow(wnd))
        return;
    // A window can be destroyed only by its own thread. That thread also unregisters the class,
    // whose name is read before the window goes.
    if (GetWindowThreadProcessId(wnd, nullptr) == GetCurrentThreadId()) {
        char className[256];
        const int length = GetClassNameA(wnd, className, sizeof className);
        DestroyWindow(wnd);
        if (length > 0)
            UnregisterClassA(className, GetModuleHandleA(nullptr));
        return;
    }
    // Another thread's window is destroyed by that thread. Meanwhile it no
    // longer calls this code, which may go with its module before then.
    SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
    PostMessageA(wnd, WM_CLOSE, 0, 0);
}

// Clears g_Mutex first, so later TTableLock calls find no mutex and do nothing. The table is
// emptied without destroying any window.
void FinalizevoskTools()
{
    const rtl::KernelHandle mutex(static_cast<HANDLE>(InterlockedExchangePointer(&g_Mutex, nullptr)));
    g_Threads.clear();
}

// The allocation base of the address's region is taken as the module handle. It counts only if the
// system knows a file for it.
bool FindModuleOfAddress(const void* Address, HMODULE& Module, std::string& FileName)
{
    Module = nullptr;
    FileName.clear();
    MEMORY_BASIC_INFORMATION mbi;
    if (Address == nullptr || VirtualQuery(Address, &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
        mbi.AllocationBase == nullptr)
        return false;
    // Committed memory that is no loaded module (heap, stack) has no file name.
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(mbi.AllocationBase), name, MAX_PATH);
    if (length == 0)
        return false;
    // A name cut short at MAX_PATH is still terminated, so it is returned truncated.
    name[std::min<DWORD>(length, MAX_PATH)] = 0;
    Module = static_cast<HMODULE>(mbi.AllocationBase);
    FileName = WideToAnsi(name);
    return true;
}

// Every step is checked for readability before it is read. The DOS header is checked first, then
// the signature and file header, then the whole optional header.
PIMAGE_NT_HEADERS GetImageNtHeaders(const void* Module)
{
    const auto* base = static_cast<const uint8_t*>(Module);
    if (!IsReadable(base, sizeof(IMAGE_DOS_HEADER)))
        return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x10000000)
        return nullptr;
    auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS>(const_cast<uint8_t*>(base) + dos->e_lfanew);
    if (!IsReadable(nt, 4 + sizeof(IMAGE_FILE_HEADER)) || nt->Signature != IMAGE_NT_SIGNATURE)
        return nullptr;
    // The whole optional header must be readable too: every caller reads it.
    const size_t optionalSize = nt->FileHeader.SizeOfOptionalHeader;
    // 96 bytes is the smallest size at which a PE32 header reaches its data directories.
    if (optionalSize < 96 || !IsReadable(nt, 4 + sizeof(IMAGE_FILE_HEADER) + optionalSize))
        return nullptr;
    return nt;
}

// Only the directory's start is returned. Its Size is neither checked nor returned.
void* GetImageDataDirectory(const void* Module, int Index)
{
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Module);
    if (nt == nullptr)
        return nullptr;
    const IMAGE_DATA_DIRECTORY* dir = DataDirectory(nt, Index);
    if (dir == nullptr || dir->VirtualAddress == 0)
        return nullptr;
    return const_cast<uint8_t*>(static_cast<const uint8_t*>(Module)) + dir->VirtualAddress;
}

uint32_t GetImageSizeOfImage(PIMAGE_NT_HEADERS NtHeaders)
{
    // SizeOfImage lies at the same offset in both header forms.
    return NtHeaders != nullptr ? NtHeaders->OptionalHeader.SizeOfImage : 0;
}

// The section headers must be sorted by VirtualAddress. The RVA is placed in the last section that
// starts at or below it. For example, with a section at 0x1000 whose raw data is at 0x400, RVA
// 0x1800 maps to 0xC00. Without headers or a matching section, the RVA comes back unchanged.
uint32_t RvaToFileOffset(PIMAGE_NT_HEADERS NtHeaders, uint32_t Rva)
{
    if (NtHeaders == nullptr)
        return Rva;
    const WORD count = NtHeaders->FileHeader.NumberOfSections;
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        reinterpret_cast<const uint8_t*>(&NtHeaders->OptionalHeader) + NtHeaders->FileHeader.SizeOfOptionalHeader);
    if (count == 0 || !IsReadable(sections, count * sizeof(IMAGE_SECTION_HEADER)))
        return Rva;
    for (WORD i = 0; i < count; ++i) {
        if (sections[i].VirtualAddress > Rva)
            continue;
        if (i + 1 == count || sections[i + 1].VirtualAddress > Rva)
            return Rva - sections[i].VirtualAddress + sections[i].PointerToRawData;
    }
    return Rva;
}

// Paths of MAX_PATH characters or more are refused rather than cut. The file and mapping handles
// go at the end of this scope, while the returned view stays mapped.
void* MapModuleFile(HMODULE Module)
{
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(Module, name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    name[length] = 0;
    rtl::FileHandle file(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file)
        return nullptr;
    rtl::KernelHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
        return nullptr;
    return MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
}

void* GetImageProcAddress(HMODULE Module, const char* Name, bool AlwaysCheck)
{
    return ImageProcAddress(Module, Name, AlwaysCheck, 0);
}

void* GetImageProcAddressByOrdinal(HMODULE Module, uint32_t Ordinal)
{
    return ImageProcAddressByOrdinal(Module, Ordinal, 0);
}

// Finds the first function slot holding this RVA and then a name whose ordinal points at that
// slot. A slot with no name gives "#" plus its ordinal. For example, index 4 with Base 1 gives
// "#5".
std::string GetExportName(HMODULE Module, const void* Address, bool WithUnit)
{
    TExports e;
    if (Address == nullptr || !ReadExports(Module, e))
        return {};
    // The difference is cut to 32 bits, so an address below Base or far above it wraps to an RVA
    // that normally matches no slot.
    const auto rva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(e.Base));
    for (uint32_t index = 0; index < e.Dir->NumberOfFunctions; ++index) {
        if (e.Functions[index] != rva || rva == 0)
            continue;
        for (uint32_t i = 0; i < e.Dir->NumberOfNames; ++i) {
            if (e.NameOrdinals[i] != index)
                continue;
            const char* text = e.Name(i);
            if (text == nullptr)
                break;
            std::string name = text;
            if (WithUnit) {
                std::string unit;
                if (UnmangleName(name, unit) && !unit.empty())
                    name = unit + "." + name;
            }
            return name;
        }
        return "#" + std::to_string(index + e.Dir->Base);
    }
    return {};
}

// Picks the highest export RVA at or below the address, skipping forwarders, which are not code.
// ExportAddress gets its absolute address, cut to 32 bits.
std::string GetNearestExportName(HMODULE Module, const void* Address, bool WithUnit, uint32_t& ExportAddress)
{
    ExportAddress = 0;
    TExports e;
    if (Address == nullptr || !ReadExports(Module, e))
        return {};
    const auto rva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(e.Base));
    uint32_t best = 0;
    for (uint32_t index = 0; index < e.Dir->NumberOfFunctions; ++index) {
        const uint32_t f = e.Functions[index];
        const bool forwarder = f >= e.DirRva && f - e.DirRva < e.DirSize;
        if (f != 0 && f <= rva && f > best && !forwarder)
            best = f;
    }
    if (best == 0)
        return {};
    ExportAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.Base)) + best;
    return GetExportName(Module, e.Base + best, WithUnit);
}

// Example: "@Unit@TClass@Method$qqrv" turns the "@" at index 5 into Unit "Unit". It turns the "@"
// at 12 into ".", cuts at the "$" at 19, and then drops "@Unit." to leave "TClass.Method". It
// returns true for every name that begins with "@".
bool UnmangleName(std::string& Name, std::string& Unit)
{
    Unit.clear();
    ReplaceStr(Name, "::", ".");
    if (Name.empty() || Name[0] != '@')
        return false;
    std::string tail;
    // A name beginning "@%" keeps what follows its last "%@" as a tail, which goes back on after
    // the cut at "$".
    if (Name.size() > 1 && Name[1] == '%') {
        const int at = PosStr("%@", Name, static_cast<int>(Name.size()), 1);
        if (at > 0)
            tail = "." + Name.substr(static_cast<size_t>(at) + 1);
    }
    size_t start = 2;
    // For names beginning "@_$", scanning starts after the first "@" that follows the next "$"
    // from index 4.
    if (StrBeginsWith("@_$", Name) && Name.size() > 6) {
        const size_t dollar = Name.find('$', 4);
        const size_t at = dollar == std::string::npos ? std::string::npos : Name.find('@', dollar + 1);
        if (at != std::string::npos)
            start = at + 1;
    }
    bool destructor = false;
    bool dropLead = false;
    bool unitFound = false;
    for (size_t i = start; i < Name.size(); ++i) {
        if (Name[i] == '$') {
            // A "d" two places after the "$" marks a destructor. For example,
            // "@Unit@TClass@$bdtr$qqrv" ends in "TClass." and gets "Destroy", while "$bctr" gets
            // "Create".
            destructor = i + 2 < Name.size() && Name[i + 2] == 'd';
            Name.erase(i);
            Name += tail;
            dropLead = true;
            break;
        }
        if (Name[i] == '@') {
            if (!unitFound) {
                Unit = Name.substr(1, i - 1);
                unitFound = true;
            }
            Name[i] = '.';
        }
    }
    // The unit and the two separators around it are dropped only when something is left after
    // them. Otherwise the unit is given up.
    if (!Unit.empty() && Unit.size() + 2 < Name.size()) {
        Name.erase(0, Unit.size() + 2);
        dropLead = false;
    } else {
        Unit.clear();
    }
    if (dropLead && !Name.empty())
        Name.erase(0, 1);
    if (!Name.empty() && Name[0] == '%')
        Name.erase(0, 1);
    if (!Name.empty() && Name[0] == '.')
        Name[0] = '@';
    if (!Name.empty() && Name.back() == '.')
        Name += destructor ? "Destroy" : "Create";
    TrimStr(Name);
    if (!Name.empty() && Name.back() == '.')
        Name += '?';
    return true;
}

// A copy of the resource's bytes, or an empty string when it cannot be found or locked.
std::string LoadResourceData(HMODULE Module, const char* Type, const char* Name)
{
    HRSRC resource = FindResourceA(Module, Name, Type);
    if (resource == nullptr)
        return {};
    HGLOBAL loaded = LoadResource(Module, resource);
    const DWORD size = SizeofResource(Module, resource);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr)
        return {};
    return std::string(static_cast<const char*>(data), size);
}

// The last write time in local time, as DOS date in the high word and DOS time in the low word, or
// 0 on failure.
uint32_t FileDosTime(const std::string& FileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(FileName.c_str(), GetFileExInfoStandard, &data))
        return 0;
    FILETIME local;
    WORD date = 0, time = 0;
    if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToDosDateTime(&local, &date, &time))
        return 0;
    return (static_cast<uint32_t>(date) << 16) | time;
}

uint32_t TicksSince(uint32_t Tick)
{
    // Unsigned subtraction is exact across one wrap of the counter.
    return GetTickCount() - Tick;
}

void InitExceptionClass()
{
    // An already installed conversion is kept. This only fills the slot when it is empty.
    if (g_UnknownExceptionProc == nullptr)
        g_UnknownExceptionProc = CreateUnknownException;
}

TUnknownExceptionProc UnknownExceptionProc() { return g_UnknownExceptionProc; }

// Example: "X" in process 0x1a4 gives "X$1a4". Names made this way differ between processes.
std::string ProcessObjectName(std::string_view Name)
{
    return std::string(Name) + UIntToHexPad(GetCurrentProcessId(), 1, '0');
}

// sid_ is set only when the token query succeeds and its SID is valid. The SID points into user_,
// so it lives only as long as this object.
TTokenUser::TTokenUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) &&
        IsValidSid(reinterpret_cast<TOKEN_USER*>(user_)->User.Sid))
        sid_ = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
    CloseHandle(token);
}

// Builds a DACL with a single entry giving the current account full access. On any failure
// lpSecurityDescriptor stays nil, and the object then gets the default security. Attributes points
// at this object's own members, so it is valid only while this object lives.
TOwnAccountAttributes::TOwnAccountAttributes(bool Folder) : Attributes{}, descriptor_{}, acl_{}
{
    Attributes.nLength = sizeof Attributes;
    Attributes.bInheritHandle = FALSE;
    const TTokenUser user;
    const PSID sid = user.Sid();
    auto* acl = reinterpret_cast<PACL>(acl_);
    // The ACL must fit in acl_: header plus access entry, minus its SidStart field, plus the SID's
    // length.
    if (sid == nullptr || sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid) > sizeof acl_ ||
        !InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, Folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0, GENERIC_ALL,
                               sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        (Folder && !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)))
        return;
    Attributes.lpSecurityDescriptor = &descriptor_;
}

}  // namespace crashreport
