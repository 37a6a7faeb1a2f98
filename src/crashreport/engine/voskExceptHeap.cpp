#include "crashreport/engine/voskExceptHeap.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

// The C runtime's routines, which the link hands these names (--wrap).
extern "C" {
void* __real_malloc(size_t Size);
void* __real_calloc(size_t Count, size_t Size);
void* __real_realloc(void* Block, size_t Size);
void __real_free(void* Block);
}

namespace crashreport {

namespace {

// A block of the reporter's heap: the tag (its address scrambled twice),
// then the caller's bytes. 8 bytes keep the heap's 8-byte alignment.
struct TTag {
    uintptr_t A;
    uintptr_t B;
};
constexpr size_t kTagSize = sizeof(TTag);
static_assert(kTagSize == 8);
constexpr uintptr_t kKeyA = 0x5A3C96E1u, kKeyB = 0xC3A5691Eu;

// What the routines below share. Everything is plain data, set before any
// constructor runs: the C runtime allocates through them from the module's
// first instruction on.
HANDLE volatile g_Heap = nullptr;
volatile LONG g_Active = 0;  // reporting threads take their blocks from g_Heap
// The blocks of g_Heap in use, and the allocations on their way: the heap
// goes only while this is 0 and it is not active.
volatile LONG g_Live = 0;
volatile LONG g_Lock = 0;                    // around the heap's making and going
DWORD volatile g_Slot = TLS_OUT_OF_INDEXES;  // the marks of reporting threads
HANDLE volatile g_RuntimeHeap = nullptr;     // the C runtime's heap: the size of its blocks

// Blocks of the C runtime's heap that a reporting thread handed back.
constexpr int kDeferredSlots = 1024;
void* volatile g_Deferred[kDeferredSlots];
volatile LONG g_DeferredCount = 0;

// Held only while the heap is made or goes: never while anything waits.
class TSpinLock {
public:
    TSpinLock()
    {
        while (InterlockedExchange(&g_Lock, 1) != 0)
            Sleep(0);
    }
    ~TSpinLock() { InterlockedExchange(&g_Lock, 0); }
    TSpinLock(const TSpinLock&) = delete;
    TSpinLock& operator=(const TSpinLock&) = delete;
};

// The thread's mark; TlsGetValue clears the last error, which the callers
// of malloc may still want to read.
uintptr_t ThreadMark(DWORD Slot)
{
    const DWORD error = GetLastError();
    const auto mark = reinterpret_cast<uintptr_t>(TlsGetValue(Slot));
    SetLastError(error);
    return mark;
}

bool Marked()
{
    const DWORD slot = g_Slot;
    return slot != TLS_OUT_OF_INDEXES && ThreadMark(slot) != 0;
}

void* Tagged(void* Base)
{
    auto* tag = static_cast<TTag*>(Base);
    const auto block = reinterpret_cast<uintptr_t>(tag + 1);
    tag->A = block ^ kKeyA;
    tag->B = block ^ kKeyB;
    return tag + 1;
}

// Whether Block carries the tag of the reporter's heap. Every block of a
// heap has the heap's own header in front of it, so the 8 bytes can be read.
bool HasTag(const void* Block)
{
    const auto* tag = static_cast<const TTag*>(Block) - 1;
    const auto block = reinterpret_cast<uintptr_t>(Block);
    return tag->A == (block ^ kKeyA) && tag->B == (block ^ kKeyB);
}

void DestroyIfIdle()
{
    const TSpinLock lock;
    if (g_Active == 0 && g_Live == 0 && g_Heap != nullptr) {
        HeapDestroy(g_Heap);
        g_Heap = nullptr;
    }
}

void ReleaseLive()
{
    if (InterlockedDecrement(&g_Live) == 0 && g_Active == 0)
        DestroyIfIdle();
}

// A block of the reporter's heap, Used false when the heap is not active
// (the caller then takes the C runtime's).
void* ReporterAlloc(size_t Size, DWORD Flags, bool& Used)
{
    Used = false;
    InterlockedIncrement(&g_Live);
    HANDLE heap = g_Active != 0 ? g_Heap : nullptr;
    if (heap == nullptr) {
        ReleaseLive();
        return nullptr;
    }
    Used = true;
    void* base = Size <= SIZE_MAX - kTagSize ? HeapAlloc(heap, Flags, Size + kTagSize) : nullptr;
    if (base == nullptr) {
        ReleaseLive();
        errno = ENOMEM;
        return nullptr;
    }
    return Tagged(base);
}

void ReporterFree(void* Block)
{
    HeapFree(g_Heap, 0, static_cast<TTag*>(Block) - 1);
    ReleaseLive();
}

// Keeps a block of the C runtime's heap for a thread that is not reporting
// to free; a full list keeps it for good.
void Defer(void* Block)
{
    const int start = static_cast<int>((reinterpret_cast<uintptr_t>(Block) >> 4) % kDeferredSlots);
    for (int n = 0; n < kDeferredSlots; ++n) {
        void* volatile* slot = &g_Deferred[(start + n) % kDeferredSlots];
        if (InterlockedCompareExchangePointer(slot, Block, nullptr) == nullptr) {
            InterlockedIncrement(&g_DeferredCount);
            return;
        }
    }
}

void FreeDeferred()
{
    if (g_DeferredCount == 0)
        return;
    for (void* volatile& slot : g_Deferred) {
        if (void* block = InterlockedExchangePointer(&slot, nullptr)) {
            InterlockedDecrement(&g_DeferredCount);
            __real_free(block);
        }
    }
}

// Owns the thread mark's slot for the module's life.
struct TSlotOwner {
    ~TSlotOwner()
    {
        const DWORD slot =
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_Slot), static_cast<LONG>(TLS_OUT_OF_INDEXES));
        if (slot != TLS_OUT_OF_INDEXES)
            TlsFree(slot);
    }
} g_SlotOwner;

}  // namespace

bool CreateReporterHeap()
{
    const TSpinLock lock;
    if (g_Slot == TLS_OUT_OF_INDEXES)
        g_Slot = TlsAlloc();
    if (g_RuntimeHeap == nullptr) {
        using TGetHeapHandle = intptr_t(__cdecl*)();
        HMODULE crt = GetModuleHandleA("msvcrt.dll");
        const auto get =
            crt != nullptr
                ? reinterpret_cast<TGetHeapHandle>(reinterpret_cast<void*>(GetProcAddress(crt, "_get_heap_handle")))
                : nullptr;
        g_RuntimeHeap = get != nullptr ? reinterpret_cast<HANDLE>(get()) : nullptr;
    }
    if (g_Heap == nullptr)
        g_Heap = HeapCreate(0, 0, 0);
    g_Active = g_Heap != nullptr && g_Slot != TLS_OUT_OF_INDEXES ? 1 : 0;
    return g_Active != 0;
}

void ReleaseReporterHeap()
{
    {
        const TSpinLock lock;
        g_Active = 0;
    }
    FreeDeferred();
    DestroyIfIdle();
}

TReportingThread::TReportingThread() : slot_(g_Slot)
{
    if (slot_ == TLS_OUT_OF_INDEXES)
        return;
    const DWORD error = GetLastError();
    TlsSetValue(slot_, reinterpret_cast<void*>(ThreadMark(slot_) + 1));
    SetLastError(error);
}

TReportingThread::~TReportingThread()
{
    if (slot_ == TLS_OUT_OF_INDEXES || slot_ != g_Slot)
        return;
    const DWORD error = GetLastError();
    const uintptr_t mark = ThreadMark(slot_);
    TlsSetValue(slot_, reinterpret_cast<void*>(mark > 0 ? mark - 1 : 0));
    SetLastError(error);
}

bool ReportingThread() { return g_Active != 0 && Marked(); }

bool OnReporterHeap(const void* Block) { return Block != nullptr && HasTag(Block); }

}  // namespace crashreport

using namespace crashreport;

extern "C" void* __wrap_malloc(size_t Size)
{
    if (Marked()) {
        bool used = false;
        void* block = ReporterAlloc(Size, 0, used);
        if (used)
            return block;
    } else {
        FreeDeferred();
    }
    return __real_malloc(Size);
}

extern "C" void* __wrap_calloc(size_t Count, size_t Size)
{
    if (Marked()) {
        if (Size != 0 && Count > SIZE_MAX / Size) {
            errno = ENOMEM;
            return nullptr;
        }
        bool used = false;
        void* block = ReporterAlloc(Count * Size, HEAP_ZERO_MEMORY, used);
        if (used)
            return block;
    } else {
        FreeDeferred();
    }
    return __real_calloc(Count, Size);
}

extern "C" void __wrap_free(void* Block)
{
    if (Block == nullptr)
        return;
    if (HasTag(Block)) {
        ReporterFree(Block);
    } else if (Marked()) {
        Defer(Block);
    } else {
        FreeDeferred();
        __real_free(Block);
    }
}

extern "C" void* __wrap_realloc(void* Block, size_t Size)
{
    if (Block == nullptr)
        return __wrap_malloc(Size);
    if (Size == 0) {
        // As the C runtime's realloc: the block goes, nothing comes.
        __wrap_free(Block);
        return nullptr;
    }
    if (HasTag(Block)) {
        // A block of the reporter's heap stays there, whichever thread grows it.
        void* base = Size <= SIZE_MAX - kTagSize
                         ? HeapReAlloc(g_Heap, 0, static_cast<TTag*>(Block) - 1, Size + kTagSize)
                         : nullptr;
        if (base == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        return Tagged(base);
    }
    if (!Marked()) {
        FreeDeferred();
        return __real_realloc(Block, Size);
    }
    // A reporting thread moves a block of the C runtime's heap into its own,
    // reading its size without that heap's lock.
    HANDLE runtimeHeap = g_RuntimeHeap;
    const SIZE_T old =
        runtimeHeap != nullptr ? HeapSize(runtimeHeap, HEAP_NO_SERIALIZE, Block) : static_cast<SIZE_T>(-1);
    bool used = false;
    void* moved = old != static_cast<SIZE_T>(-1) ? ReporterAlloc(Size, 0, used) : nullptr;
    if (!used)
        return __real_realloc(Block, Size);
    if (moved != nullptr) {
        std::memcpy(moved, Block, old < Size ? old : Size);
        Defer(Block);
    }
    return moved;
}
