#include "crashreport/support/voskStackTrace.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskZip.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

// ---------------------------------------------------------------------------
// Memory

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }
const void* Ptr(uint32_t A) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(A)); }

bool ReadDword(uint32_t Address, uint32_t& Value) { return ReadMemorySafe(Address, &Value, 4); }

// The memory region of an address when it is committed and belongs to an
// allocation.
bool CommittedRegion(uint32_t Address, MEMORY_BASIC_INFORMATION& Mbi)
{
    return VirtualQuery(Ptr(Address), &Mbi, sizeof Mbi) == sizeof Mbi && Mbi.State == MEM_COMMIT &&
           Mbi.AllocationBase != nullptr;
}

// The stack pointer of the routine that called the one this is expanded
// into, right after the call returned: the frames of the tracer itself (and
// the stale values of what it called before) stay out of its traces.
#define CALLERS_STACK_POINTER() (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) + 8)

// The thread information block's StackBase (FS:[4]).
uint32_t CurrentStackBase()
{
    uint32_t base;
    __asm__ volatile("movl %%fs:4, %0" : "=r"(base));
    return base;
}

// A copy of a thread's stack range, read once.
class TStackCopy {
public:
    bool Read(uint32_t Low, uint32_t High)
    {
        if (!SetRange(Low, High))
            return false;
        words_.resize((high_ - low_) / 4);
        return ReadMemorySafe(low_, words_.data(), high_ - low_);
    }
    // A copy taken earlier: nothing outside it is read from the stack as it
    // is now.
    bool Assign(const uint32_t* Words, uint32_t Low, uint32_t High)
    {
        if (Words == nullptr || (Low & 3) != 0 || !SetRange(Low, High))
            return false;
        words_.assign(Words, Words + (high_ - low_) / 4);
        live_ = false;
        return true;
    }
    uint32_t Low() const { return low_; }
    uint32_t High() const { return high_; }
    uint32_t At(uint32_t Slot) const { return words_[(Slot - low_) / 4]; }
    // A dword of the range from the copy, anything else through the safe reader.
    bool Dword(uint32_t Address, uint32_t& Value) const
    {
        if (Address >= low_ && Address < high_ && (Address & 3) == 0) {
            Value = At(Address);
            return true;
        }
        return live_ && ReadDword(Address, Value);
    }

private:
    bool SetRange(uint32_t Low, uint32_t High)
    {
        low_ = Low & ~3u;
        high_ = High & ~3u;
        return high_ > low_ && high_ - low_ <= 256u * 1024 * 1024;
    }

    uint32_t low_ = 0, high_ = 0;
    bool live_ = true;
    std::vector<uint32_t> words_;
};

// Whether the frame chain from Frame is whole up to the thread's outermost
// frame (whose saved frame pointer is 0): each frame's slot above holds a
// return address, and each saved frame pointer lies higher up on the stack.
// Dead holds the frames of chains found broken before (a chain through one
// of them is broken too) and receives those of this one when it is.
bool ChainReachesTheTop(const TStackCopy& Stack, uint32_t Frame, uint32_t High, std::unordered_set<uint32_t>& Dead)
{
    std::vector<uint32_t> walked;
    for (uint32_t f = Frame; Dead.count(f) == 0;) {
        uint32_t saved = 0, ret = 0;
        if (!Stack.Dword(f, saved))
            break;
        if (saved == 0) {
            if (f != Frame)
                return true;
            break;
        }
        walked.push_back(f);
        if (saved <= f || saved >= High || !Stack.Dword(f + 4, ret) || !IsCallBeforeReturnAddress(ret))
            break;
        f = saved;
    }
    Dead.insert(walked.begin(), walked.end());
    return false;
}

// Where a frame chain that broke above Frame goes on: a routine without a
// frame pointer that uses the register for itself (a static runtime's, say)
// saves the caller's frame pointer on entry, but the frames inward of it
// save its value, which leads nowhere. The chain resumes at the first slot
// above that starts a whole chain up to the thread's outermost frame (that
// routine's own saved frame pointer, above which lies its return address);
// 0 when none does. Each frame of the stack is walked once at most.
uint32_t ResumedChain(const TStackCopy& Stack, uint32_t Frame, uint32_t High)
{
    std::unordered_set<uint32_t> dead;
    for (uint32_t at = Frame + 8; at + 8 <= High && at > Frame; at += 4) {
        uint32_t saved = 0, ret = 0;
        if (Stack.Dword(at, saved) && saved > at && saved < High && Stack.Dword(at + 4, ret) &&
            IsCallBeforeReturnAddress(ret) && ChainReachesTheTop(Stack, at, High, dead))
            return at;
    }
    return 0;
}

// The slots just above the saved frame pointers of the chain that starts at
// FramePointer (where each frame's return address lies), ascending. The chain
// ends at a saved frame pointer of 0; where it breaks (one that cannot be
// read, or does not lie higher up on the stack) it resumes where a whole
// chain to the outermost frame starts above (ResumedChain), or ends.
std::vector<uint32_t> FrameSlots(const TStackCopy& Stack, uint32_t FramePointer, uint32_t Low, uint32_t High,
                                 const volatile uint8_t* Abort)
{
    std::vector<uint32_t> slots;
    slots.reserve(64);
    uint32_t f = FramePointer;
    if (f > 0xFFFFFFF0u)
        return slots;
    if (Low < f + 4 && f + 4 < High)
        slots.push_back(f + 4);
    while (f + 4 < High) {
        if (Abort != nullptr && *Abort != 0)
            break;
        uint32_t saved = 0;
        const bool read = Stack.Dword(f, saved);
        if (read && saved == 0)
            break;
        if (!read || saved <= f || saved > 0xFFFFFFF0u || saved + 4 >= High) {
            if (f < Low || f + 4 >= High || (saved = ResumedChain(Stack, f, High)) == 0)
                break;
        }
        f = saved;
        if (f + 4 > Low && f + 4 < High)
            slots.push_back(f + 4);
    }
    return slots;
}

// Walks a stack copy from its top down, calling Visit(slot, value, frame) for
// every value above 7 that follows a call; Visit answers whether to go on
// (false ends the scan) and whether the value was kept. After a kept value in
// a frame slot the saved frame pointer below it is skipped.
template <typename TVisit>
void ScanStack(const TStackCopy& Stack, const std::vector<uint32_t>& Slots, TVisit Visit)
{
    int chain = static_cast<int>(Slots.size()) - 1;
    for (uint32_t slot = Stack.High() - 4; slot >= Stack.Low() && slot < Stack.High(); slot -= 4) {
        const uint32_t value = Stack.At(slot);
        while (chain >= 0 && Slots[chain] > slot)
            --chain;
        const bool frame = chain >= 0 && Slots[chain] == slot;
        bool kept = false;
        if (!Visit(slot, value, frame, kept))
            return;
        if (kept && frame)
            slot -= 4;
        if (slot < 4)
            return;
    }
}

// ---------------------------------------------------------------------------
// Names of this toolchain's runtime

// Routines that never return to their caller: the walker ends the code that
// follows a call to them.
// The crash reporter intercepts the throw routine at link time: its
// stand-in (the "__wrap_" name) is what the code calls.
constexpr const char* kNoReturnRoutines[] = {"__cxa_throw", "__cxa_rethrow", "std::terminate", "__wrap___cxa_throw"};
constexpr const char* kUnwindResume = "_Unwind_Resume";
// Routines that raise: a call to one of them inside the routine that holds
// the exception address is the raising call.
constexpr const char* kRaisingNames[] = {"RaiseException", "cxa_throw", "cxa_rethrow", "Error"};
// The runtime's throw routines: a C++ exception's trace hides them and
// everything inward of them.
constexpr const char* kThrowRoutines[] = {"__cxa_throw", "__cxa_rethrow", "__wrap___cxa_throw"};
// Exception dispatchers of the system and of the runtime: a trace made from
// candidates gathered while an exception was dispatched hides them and the
// dispatching code inward of them.
constexpr const char* kDispatcherRoutines[] = {"KiUserExceptionDispatcher", "__gxx_personality_v0"};

template <size_t N>
bool NameIn(const std::string& Name, const char* const (&List)[N])
{
    for (const char* n : List)
        if (Name == n)
            return true;
    return false;
}

uint32_t PublicAddressByName(const TMapFile& Map, const char* Name)
{
    for (const TMfPublic& p : Map.Publics())
        if (p.IsCode && p.Name == Name)
            return p.Address;
    return 0;
}

// ---------------------------------------------------------------------------
// Module table and analysis cache

// "mov ebp, esp" in either of its encodings: the second instruction of a
// routine's entry that sets up a frame pointer.
bool IsMovEbpEsp(uint16_t Opcode, uint8_t ModRM)
{
    return (Opcode == 0x89 && ModRM == 0xE5) || (Opcode == 0x8B && ModRM == 0xEC);
}

bool AreasContain(const TFunctionInfo& Info, uint32_t Address)
{
    for (const TCodeArea& a : Info.CodeAreas)
        if (Address >= a.Start && Address <= a.End)
            return true;
    return false;
}

struct TTraceModule {
    HMODULE Handle = nullptr;
    std::string Name;  // file name without its folder
    uint32_t CodeBegin = 0, CodeEnd = 0;
    uint32_t DataBegin = 0, DataEnd = 0;
    TMapFilePtr Map;      // null when the module has no debug information
    std::string Refusal;  // why the debug information beside it was not used
    TRuntimeHandlers Handlers;

    bool InCode(uint32_t A) const { return A >= CodeBegin && A < CodeEnd; }
    bool InData(uint32_t A) const { return A >= DataBegin && A < DataEnd; }
};

// Analysing a routine eagerly analyses the routines it calls directly, as far
// as this many new routines of the same module.
constexpr size_t kMaxEagerAnalyses = 256;

class TTracerState {
public:
    TTracerState()
    {
        modules_.reserve(16);
        cache_.reserve(16);
    }

    void Clear()
    {
        std::vector<TTraceModule>().swap(modules_);
        std::vector<TCachedFunction>().swap(cache_);
        byEntry_.clear();
    }

    const TTraceModule& Module(int Index) const { return modules_[static_cast<size_t>(Index)]; }
    TCachedFunction& Function(int Index) { return cache_[static_cast<size_t>(Index)]; }
    std::vector<TCachedFunction>& Cache() { return cache_; }
    int CacheSize() const { return static_cast<int>(cache_.size()); }

    // The module whose code or data holds Address; with Add, a module not met
    // yet is added from the address's memory region. -1 when none.
    int ModuleOf(uint32_t Address, bool Add)
    {
        for (size_t i = 0; i < modules_.size(); ++i)
            if (modules_[i].InCode(Address) || modules_[i].InData(Address))
                return static_cast<int>(i);
        if (!Add)
            return -1;
        MEMORY_BASIC_INFORMATION mbi;
        if (!CommittedRegion(Address, mbi))
            return -1;
        return AddModule(static_cast<HMODULE>(mbi.AllocationBase));
    }

    int AddModule(HMODULE Handle)
    {
        for (size_t i = 0; i < modules_.size(); ++i)
            if (modules_[i].Handle == Handle)
                return static_cast<int>(i);
        char name[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameA(Handle, name, MAX_PATH);
        if (n == 0 || n >= MAX_PATH || GetImageNtHeaders(Handle) == nullptr)
            return -1;
        // The store works out the code and data ranges the same way; its map
        // is kept (shared) only when it holds debug information.
        const TMapFilePtr map = FindModuleMap(Handle);
        if (map->Module() != Handle)
            return -1;
        TTraceModule m;
        m.Handle = Handle;
        m.Name = map->ModuleName();
        m.CodeBegin = map->CodeStart();
        m.CodeEnd = map->CodeEnd();
        m.DataBegin = map->DataStart();
        m.DataEnd = map->DataEnd();
        if (map->Valid()) {
            m.Map = map;
            m.Handlers = RuntimeHandlersOf(*map);
        } else {
            m.Refusal = map->Refusal();
        }
        if (modules_.size() == modules_.capacity())
            modules_.reserve(modules_.capacity() * 2);
        modules_.push_back(std::move(m));
        return static_cast<int>(modules_.size() - 1);
    }

    // The name of the routine at Address: its public symbol, else the
    // export at that very address.
    std::string RoutineName(int ModuleIndex, uint32_t Address)
    {
        if (ModuleIndex < 0)
            return {};
        const TTraceModule& m = Module(ModuleIndex);
        if (m.Map) {
            const TMfPublic pub = m.Map->FindPublic(Address);
            if (pub.Valid)
                return pub.Name;
        }
        return GetExportName(m.Handle, Ptr(Address), true);
    }

    // The exported routine whose code holds Address (in a module without
    // debug information): its name and start, found from the nearest export
    // below the address, whose walked code must hold it; empty, with the
    // module's base as Start, when it does not (the address lies in a
    // routine that is not exported), so that name and Start always belong
    // together. Below: there is an export below the address.
    std::string ExportHolding(int ModuleIndex, uint32_t Address, uint32_t& Start, bool& Below)
    {
        Start = 0;
        Below = false;
        if (ModuleIndex < 0)
            return {};
        const HMODULE module = Module(ModuleIndex).Handle;
        Start = Addr(module);
        uint32_t at = 0;
        std::string name = GetNearestExportName(module, Ptr(Address), true, at);
        Below = !name.empty() && at != 0;
        if (!Below)
            return {};
        const int f = Analyse(at, name, ModuleIndex, false, false);
        if (f < 0 || Function(f).Info.CodeSize == 0 || !AreasContain(Function(f).Info, Address))
            return {};
        Start = at;
        return name;
    }

    int Cached(uint32_t Entry) const
    {
        const auto it = byEntry_.find(Entry);
        return it == byEntry_.end() ? -1 : it->second;
    }

    int Analyse(uint32_t Address, const std::string& Name, int ModuleIndex, bool Force, bool Deep)
    {
        const int hit = Cached(Address);
        if (hit >= 0) {
            if (Deep)
                MarkDeep(hit);
            return hit;
        }
        const int index = AnalyseOne(Address, Name, ModuleIndex, Force, Deep);
        if (index < 0)
            return index;
        // The routines it calls directly, breadth first, inside its module.
        std::vector<uint32_t> work;
        for (const TTraceCallSite& c : Function(index).Calls)
            if (c.Flag == 0)
                work.push_back(c.Target);
        const int module = Function(index).Module;
        size_t analysed = 0;
        for (size_t w = 0; w < work.size() && analysed < kMaxEagerAnalyses; ++w) {
            const uint32_t target = work[w];
            if (target == 0 || Cached(target) >= 0 || module < 0 || !Module(module).InCode(target))
                continue;
            const int callee = AnalyseOne(target, {}, module, false, Deep);
            if (callee < 0)
                continue;
            ++analysed;
            for (const TTraceCallSite& c : Function(callee).Calls)
                if (c.Flag == 0)
                    work.push_back(c.Target);
        }
        return index;
    }

private:
    int AnalyseOne(uint32_t Address, const std::string& Name, int ModuleIndex, bool Force, bool Deep)
    {
        if (Address == 0 && !Force)
            return -1;
        if (ModuleIndex < 0)
            ModuleIndex = ModuleOf(Address, true);
        TCachedFunction f;
        f.Module = ModuleIndex;
        const TRuntimeHandlers* handlers =
            ModuleIndex >= 0 && Module(ModuleIndex).Map ? &Module(ModuleIndex).Handlers : nullptr;
        WalkFunction(Address, nullptr, handlers, f.Info);
        if (!f.Info.Valid) {
            if (!Force)
                return -1;
            // A stand-in that covers nothing but its entry.
            f.Info = TFunctionInfo();
            f.Info.Valid = 1;
            f.Info.EntryPoint = Address;
            f.Info.CodeStart = Address;
            f.Info.CodeSize = 0;
        }
        for (const TFarCall& c : f.Info.FarCalls)
            if (c.IsCall)
                f.Calls.push_back({c.Address, c.Next, c.Target, static_cast<uint8_t>(c.IsRelative ? 0 : 1)});
        for (const TPendingTarget& p : f.Info.PendingTargets)
            if (p.IsCall)
                f.Special.push_back({p.Address, p.Next, p.Next, 1});
        f.Name = Name.empty() ? RoutineName(ModuleIndex, Address) : Name;
        f.Deep = Deep ? 1 : 0;
        if (cache_.size() == cache_.capacity())
            cache_.reserve(cache_.capacity() * 2);
        cache_.push_back(std::move(f));
        const int index = static_cast<int>(cache_.size() - 1);
        byEntry_[Address] = index;
        return index;
    }

    // Marks a routine deep-analysed, and the cached routines it calls directly.
    void MarkDeep(int Index)
    {
        std::vector<int> work{Index};
        while (!work.empty()) {
            const int i = work.back();
            work.pop_back();
            if (Function(i).Deep)
                continue;
            Function(i).Deep = 1;
            for (const TTraceCallSite& c : Function(i).Calls)
                if (c.Flag == 0)
                    if (const int callee = Cached(c.Target); callee >= 0 && !Function(callee).Deep)
                        work.push_back(callee);
        }
    }

    std::vector<TTraceModule> modules_;
    std::vector<TCachedFunction> cache_;
    std::unordered_map<uint32_t, int> byEntry_;
};

TTracerState& State()
{
    static TTracerState state;
    return state;
}

// ---------------------------------------------------------------------------
// The full trace

struct TLink {
    int Target = -1;             // the other item; -1: none known, -2: removed
    uint32_t FunctionStart = 0;  // the routine the link implies
    uint8_t Flag = 0;            // 1: found in the caller's calls list; 2: the call's target is unknown
    int Function = -1;           // its cache index
    uint32_t Site = 0;           // the call instruction before the item
    uint32_t CallTarget = 0;     // what that call calls (0: unknown)
    uint64_t Score = 0;
    bool Scored = false;
};

struct TLinkList {
    std::vector<TLink> Links;
    int Best = -1;

    TLink& Add(const TLink& L)
    {
        if (Links.size() == Links.capacity())
            Links.reserve(std::max<size_t>(8, Links.capacity() * 2));
        Links.push_back(L);
        return Links.back();
    }
    bool Any() const
    {
        for (const TLink& l : Links)
            if (l.Target != -2)
                return true;
        return false;
    }
};

struct TItem {
    uint32_t Address = 0;
    uint8_t FrameFlag = 0;
    uint8_t StartFlag = 0;
    int Module = -1;
    TLinkList ToCaller;  // the routine that holds this item (and, when known, the item that called it)
    TLinkList ToCallee;  // items inside the routine that this item's call called
    uint8_t Hidden = 0;
    // Folded recursion: a hidden item that repeats a block of items names
    // the block's innermost item; that item holds the block's length.
    int FoldedInto = -1;
    uint32_t FoldBlock = 0;
    uint8_t Checked = 0;
    // Resolved for the text.
    uint8_t ExportBelow = 0;  // a module without debug information exports a routine below it
    uint32_t FunctionStart = 0;
    std::string ModuleName, UnitName, FunctionName;
    int32_t Line = 0, AbsLine = 0;

    // The code address that belongs to the call (or the location itself).
    uint32_t Probe() const { return StartFlag ? Address : Address - 1; }
};

constexpr uint64_t kChainEndKnown = 0x7000000000000000ull;
constexpr uint64_t kChainEndUnknown = 0x5000000000000000ull;
constexpr uint64_t kBit61 = 1ull << 61;
constexpr uint64_t kBit62 = 1ull << 62;
constexpr uint64_t kChainThreshold = 0x1000000000000000ull;

class TFullTrace {
public:
    TFullTrace(const TTraceStackParams& P, TTraceStackResult& R, uint32_t CallersStack)
        : p_(P), r_(R), s_(State()), callersStack_(CallersStack)
    {
    }

    void Run()
    {
        exceptAddress_ = p_.ExceptAddress;
        high_ = p_.StackHigh != 0 ? p_.StackHigh : CurrentStackBase();
        low_ = p_.StackLow != 0 ? p_.StackLow : callersStack_;
        preStack_ = p_.PreStack != nullptr;
        items_.reserve(64);

        struct TPhase {
            const char* Name;
            void (TFullTrace::*Run)();
        };
        const TPhase phases[] = {
            {"CollectPossibleStackItems", &TFullTrace::Collect},
            {"RemoveRecursiveStackAreas", &TFullTrace::RemoveRecursion},
            {"InDeepChecks", &TFullTrace::DeepChecks},
            {"RealizeOptimalLinkChains", &TFullTrace::LinkChains},
            {"RemoveRecursiveStackAreas", &TFullTrace::RemoveRecursion},
            {"WriteStackTrace", &TFullTrace::Names},
        };
        for (const TPhase& phase : phases) {
            if (Aborted() || empty_)
                return;
            if (phase.Run == &TFullTrace::LinkChains && p_.SkipLinkChains)
                continue;
            current_ = phase.Run;
            uint32_t fault = 0;
            if (!CallGuarded(&TFullTrace::RunCurrent, this, fault)) {
                Fail(phase.Name, fault);
                return;
            }
        }
        if (!Aborted())
            Write();
    }

private:
    static void RunCurrent(void* Self)
    {
        auto* t = static_cast<TFullTrace*>(Self);
        (t->*(t->current_))();
    }

    bool Aborted() const { return p_.Abort != nullptr && *p_.Abort != 0; }

    void Progress(int Position)
    {
        // A step of half a percent at least: a deep stack would otherwise
        // tell the progress object of every item.
        if (p_.Progress == nullptr || (Position - progress_ < 5 && Position < 1000 && progress_ >= 0))
            return;
        progress_ = Position;
        p_.Progress->SetPosition(Position);
    }

    void Fail(const char* Phase, uint32_t FaultAddress)
    {
        r_.Text =
            StackTraceErrorText(Phase, FaultAddress, p_.ExceptThread, exceptAddress_, p_.ShowRelAddrs, p_.ShowRelLines);
        r_.Items.clear();
    }

    // --- phase 1 ------------------------------------------------------------

    // Considers one candidate; true when it was taken as an item.
    bool Consider(uint32_t Value, bool Frame)
    {
        const bool start = Value == exceptAddress_;
        if (Value <= 7)
            return false;
        // A value met before (a deep recursion repeats a few values
        // thousands of times) is taken or left as it was then.
        const auto known = start ? considered_.end() : considered_.find(Value);
        if (known != considered_.end()) {
            if (known->second.Module == kRejected)
                return false;
            AddItem(Value, Frame, false, known->second.Module).ToCaller.Links = known->second.Links;
            return true;
        }
        const uint32_t probe = start ? Value : Value - 1;
        MEMORY_BASIC_INFORMATION mbi;
        int module = kRejected;
        if (CommittedRegion(probe, mbi) && (start || IsCallBeforeReturnAddress(Value))) {
            module = s_.ModuleOf(probe, true);
            if (module >= 0 && !s_.Module(module).InCode(probe) && !s_.Module(module).InData(probe))
                module = kRejected;
        }
        if (module != kRejected) {
            AddItem(Value, Frame, start, module);
            if (module >= 0 && s_.Module(module).InCode(probe))
                LinkToHoldingFunction(items_.size() - 1);
        }
        if (!start)
            considered_[Value] = {module, module != kRejected ? items_.back().ToCaller.Links : std::vector<TLink>()};
        return module != kRejected;
    }

    TItem& AddItem(uint32_t Value, bool Frame, bool Start, int Module)
    {
        TItem item;
        item.Address = Value;
        item.FrameFlag = Frame ? 1 : 0;
        item.StartFlag = Start ? 1 : 0;
        item.Module = Module;
        if (items_.size() == items_.capacity())
            items_.reserve(items_.capacity() * 2);
        items_.push_back(std::move(item));
        return items_.back();
    }

    // Links an item to the routine that holds it, found from its public
    // symbol, else (outside the program's own executable) from the nearest
    // export or entry point below it.
    void LinkToHoldingFunction(size_t Index)
    {
        TItem& item = items_[Index];
        const TTraceModule& m = s_.Module(item.Module);
        const uint32_t probe = item.Probe();
        TLink link;
        if (m.Map) {
            const TMfPublic pub = m.Map->FindPublic(probe);
            if (!pub.Valid)
                return;
            const int f = s_.Analyse(pub.Address, pub.Name, item.Module, true, false);
            if (f < 0)
                return;
            if (LinkTest(Index, f, link)) {
                items_[Index].ToCaller.Add(link);
                return;
            }
            // Code of the routine that lies apart from it, or routines
            // without a symbol of their own that it calls.
            const uint32_t end = NextPublicAfter(*m.Map, pub.Address);
            const std::vector<TTraceCallSite> calls = s_.Function(f).Calls;
            for (const TTraceCallSite& c : calls) {
                if (Aborted())
                    return;
                const TMfPublic own = m.Map->FindPublic(c.Target);
                const bool inside = c.Target >= pub.Address && c.Target < end;
                if (c.Target == 0 || (!inside && own.Valid && own.Address == c.Target))
                    continue;
                const int g = s_.Analyse(c.Target, {}, -1, false, false);
                if (g >= 0 && LinkTest(Index, g, link)) {
                    items_[Index].ToCaller.Add(link);
                    return;
                }
            }
            return;
        }
        if (m.Handle == GetModuleHandleA(nullptr))
            return;
        uint32_t start = 0;
        GetNearestExportName(m.Handle, Ptr(probe), false, start);
        const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(m.Handle);
        if (nt != nullptr && nt->OptionalHeader.AddressOfEntryPoint != 0) {
            const uint32_t entry = Addr(m.Handle) + nt->OptionalHeader.AddressOfEntryPoint;
            if (entry <= probe && entry > start)
                start = entry;
        }
        if (start != 0) {
            const int f = s_.Analyse(start, {}, item.Module, false, false);
            if (f >= 0 && AreasContain(s_.Function(f).Info, probe) && LinkTest(Index, f, link)) {
                items_[Index].ToCaller.Add(link);
                return;
            }
        }
        LinkByFramePrologue(Index, m.CodeBegin);
    }

    // A routine that is not exported (a module without debug information):
    // the nearest frame-pointer entry below the address ("push ebp; mov ebp,
    // esp") whose walked code holds it and makes the call before it.
    void LinkByFramePrologue(size_t Index, uint32_t CodeBegin)
    {
        constexpr uint32_t kReach = 0x2000;
        constexpr int kCandidates = 8;
        const uint32_t probe = items_[Index].Probe();
        const uint32_t low = std::max(CodeBegin, probe > kReach ? probe - kReach : 0);
        if (probe < low + 3)
            return;
        std::vector<uint8_t> code(probe - low + 1);
        if (!ReadMemorySafe(low, code.data(), static_cast<uint32_t>(code.size())))
            return;
        int tried = 0;
        for (size_t at = code.size() - 3; at-- > 0 && tried < kCandidates;) {
            if (code[at] != 0x55 || !IsMovEbpEsp(code[at + 1], code[at + 2]))
                continue;
            ++tried;
            TLink link;
            const int f = s_.Analyse(low + static_cast<uint32_t>(at), {}, items_[Index].Module, false, false);
            if (f >= 0 && AreasContain(s_.Function(f).Info, probe) && LinkTest(Index, f, link)) {
                items_[Index].ToCaller.Add(link);
                return;
            }
            if (Aborted())
                return;
        }
    }

    static uint32_t NextPublicAfter(const TMapFile& Map, uint32_t Address)
    {
        const auto& pubs = Map.Publics();
        auto it = std::upper_bound(pubs.begin(), pubs.end(), Address,
                                   [](uint32_t a, const TMfPublic& e) { return a < e.Address; });
        return it == pubs.end() ? Map.CodeEnd() : it->Address;
    }

    // Whether the item's address is a call position inside cached routine F;
    // the link found is filled in.
    bool LinkTest(size_t Index, int F, TLink& Link)
    {
        if (F < 0 || F >= s_.CacheSize())
            return false;
        const TCachedFunction& fn = s_.Function(F);
        if (fn.Excluded)
            return false;
        const uint32_t a = items_[Index].Address;
        Link = TLink();
        Link.Function = F;
        Link.FunctionStart = fn.Info.EntryPoint;
        if (!items_[Index].StartFlag) {
            for (const TTraceCallSite& c : fn.Special)
                if (c.Target == a) {
                    Link.Site = c.Site;
                    return true;
                }
            for (const TTraceCallSite& c : fn.Calls)
                if (c.Return == a) {
                    Link.Site = c.Site;
                    Link.CallTarget = c.Target;
                    Link.Flag = 1;
                    return true;
                }
            return false;
        }
        if (fn.Info.CodeSize == 0)
            return fn.Info.EntryPoint == a;
        // An exception address right after a call may be that call's return:
        // a call to a raising routine there is the raising call.
        if (IsCallBeforeReturnAddress(a)) {
            const std::vector<TTraceCallSite> calls = fn.Calls;
            for (const TTraceCallSite& c : calls) {
                if (c.Return != a || c.Target == 0)
                    continue;
                const int callee = s_.Analyse(c.Target, {}, -1, false, false);
                if (callee < 0)
                    continue;
                const std::string& name = s_.Function(callee).Name;
                for (const char* raising : kRaisingNames)
                    if (PosText(raising, name) > 0) {
                        Link = TLink();
                        Link.Function = F;
                        Link.FunctionStart = s_.Function(F).Info.EntryPoint;
                        Link.Site = c.Site;
                        return true;
                    }
            }
        }
        for (const TCodeArea& area : s_.Function(F).Info.CodeAreas) {
            if (a < area.Start || a > area.End)
                continue;
            for (uint32_t at = area.Start; at <= a && at <= area.End;) {
                if (at == a)
                    return true;
                TInstructionInfo info;
                const uint32_t next = DecodeInstructionNoRead(at, true, info);
                if (!info.Valid || next <= at)
                    break;
                at = next;
            }
        }
        return false;
    }

    void Collect()
    {
        if (p_.FirstValue != 0)
            Consider(p_.FirstValue, false);
        // The candidates, outermost first: an earlier fast trace's, or the
        // values of the stack as it is now that follow a call.
        std::vector<TPreStackItem> candidates;
        if (p_.PreStack != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(p_.PreStack);
            uint32_t count;
            std::memcpy(&count, bytes, 4);
            candidates.resize(count);
            std::memcpy(candidates.data(), bytes + 4, 5 * static_cast<size_t>(count));
        } else {
            TStackCopy stack;
            if (!stack.Read(low_, high_)) {
                empty_ = true;
                return;
            }
            const std::vector<uint32_t> slots = FrameSlots(stack, p_.FramePointer, stack.Low(), stack.High(), p_.Abort);
            candidates.reserve(64);
            ScanStack(stack, slots, [&](uint32_t, uint32_t Value, bool Frame, bool& Kept) {
                if (Aborted())
                    return false;
                const bool start = Value > 7 && Value == exceptAddress_;
                Kept = start || (Value > 7 && IsCallBeforeReturnAddress(Value));
                if (Kept)
                    candidates.push_back({static_cast<uint8_t>(Frame ? 1 : 0), Value});
                return !start;  // no saved frame pointer to skip: the scan ends there
            });
        }
        const size_t count = candidates.size();
        const bool exceptionKnown = !p_.NoExceptionInfo && exceptAddress_ != 0;
        bool stopped = false;
        for (size_t i = 0; i < count && !stopped; ++i) {
            if (Aborted())
                return;
            const TPreStackItem& c = candidates[i];
            const bool taken = Consider(c.Address, c.FrameFlag != 0);
            stopped = taken && items_.back().StartFlag;
            Progress(static_cast<int>(static_cast<uint64_t>(i) * 25 / count));
            if (!taken || stopped || c.FrameFlag == 0)
                continue;
            // The next frame-chain value (or the exception's location): when
            // the call before this one calls the routine that holds it
            // directly, nothing between them is a frame (a recursion leaves
            // thousands of values there).
            size_t next = i + 1;
            while (next < count && candidates[next].FrameFlag == 0 && candidates[next].Address != exceptAddress_)
                ++next;
            const bool toStart = next == count || candidates[next].Address == exceptAddress_;
            if (next > i + 1 && (next < count || exceptionKnown) &&
                CallsRoutineOf(c.Address, toStart ? exceptAddress_ : candidates[next].Address, toStart))
                i = next - 1;
        }
        if (Aborted())
            return;
        if (exceptionKnown && (items_.empty() || !items_.back().StartFlag))
            Consider(exceptAddress_, false);
        else
            preStack_ = false;
        Progress(25);
    }

    // Whether the call that ends at Return calls (directly, or through one
    // jump) the routine of a module with debug information that holds
    // Inner (a return address, or the exception's location when Start).
    bool CallsRoutineOf(uint32_t Return, uint32_t Inner, bool Start)
    {
        if (Inner == 0)
            return false;
        uint32_t target = 0;
        for (uint32_t length : {5u, 6u}) {
            TInstructionInfo info;
            if (Return > length && DecodeInstructionInfo(Return - length, info) == Return && info.Valid &&
                info.IsCall && (info.IsRelative || info.PtrToTargetCell != 0))
                target = info.Target;
        }
        TInstructionInfo jump;
        if (target != 0 && DecodeInstructionInfo(target, jump) != 0 && jump.Valid && jump.IsJump && jump.Target != 0 &&
            (jump.Opcode == 0xE9 || jump.Opcode == 0xEB || jump.PtrToTargetCell != 0))
            target = jump.Target;
        const uint32_t probe = Start ? Inner : Inner - 1;
        const int module = s_.ModuleOf(probe, true);
        if (target == 0 || module < 0 || !s_.Module(module).Map || !s_.Module(module).InCode(probe))
            return false;
        const TMfPublic pub = s_.Module(module).Map->FindPublic(probe);
        return pub.Valid && pub.Address == target;
    }

    // --- phase 2 ------------------------------------------------------------

    std::vector<size_t> Visible() const
    {
        std::vector<size_t> v;
        v.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].Hidden)
                v.push_back(i);
        return v;
    }

    // One pass of a recursion stays: a block of items that repeats the block
    // right before it is hidden.
    void RemoveRecursion()
    {
        // The visible items so far, outermost first; each item is added,
        // then the end of the list is folded when it repeats the block
        // before it (so each item is looked at about once, also in a
        // recursion thousands of calls deep).
        std::vector<size_t> v;
        v.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].Hidden)
                continue;
            if (Aborted())
                return;
            v.push_back(i);
            FoldRepeat(v);
        }
    }

    // Hides the block that ends V when it repeats the block right before it:
    // the same values, found in frame-chain slots alike (copies of return
    // addresses left beside the live ones repeat the values but not where
    // they lie).
    void FoldRepeat(std::vector<size_t>& V)
    {
        const size_t p = V.size() - 1;
        const uint32_t a = items_[V[p]].Address;
        size_t q = p;
        while (q > 0 && items_[V[q - 1]].Address != a)
            --q;
        if (q == 0)
            return;
        const size_t earlier = q - 1;
        const size_t between = p - earlier - 1;
        if (earlier < between)
            return;
        for (size_t t = 0; t <= between; ++t) {
            const TItem& inner = items_[V[earlier + 1 + t]];
            const TItem& outer = items_[V[earlier - between + t]];
            if (inner.Address != outer.Address || inner.FrameFlag != outer.FrameFlag)
                return;
        }
        for (size_t t = earlier + 1; t <= p; ++t) {
            items_[V[t]].Hidden = 1;
            items_[V[t]].FoldedInto = static_cast<int>(V[earlier]);
        }
        items_[V[earlier]].FoldBlock = static_cast<uint32_t>(between + 1);
        V.resize(earlier + 1);
    }

    // --- phase 3 ------------------------------------------------------------

    void RemoveLinksTo(int Function)
    {
        for (TItem& item : items_)
            for (TLinkList* list : {&item.ToCaller, &item.ToCallee})
                for (TLink& l : list->Links)
                    if (l.Function == Function)
                        l.Target = -2;
    }

    // Analyses the routine at Callee (deep) and pairs the item with every
    // later item, up to the next frame-pointer frame, that lies at a call
    // position inside it.
    void LinkSearch(size_t Index, uint32_t Callee, std::unordered_set<uint32_t>& Seen)
    {
        if (Callee == 0 || !Seen.insert(Callee).second || Aborted())
            return;
        const int g = s_.Analyse(Callee, {}, -1, false, true);
        if (g < 0)
            return;
        const std::vector<TTraceCallSite> special = s_.Function(g).Special;
        for (const TTraceCallSite& c : special)
            if (c.Target != 0 && c.Target != c.Return)
                LinkSearch(Index, c.Target, Seen);
        for (size_t j = Index + 1; j < items_.size(); ++j) {
            if (Aborted())
                return;
            if (items_[j].Hidden)
                continue;
            TLink back;
            if (LinkTest(j, g, back)) {
                bool known = false;
                for (const TLink& l : items_[Index].ToCallee.Links)
                    known = known || (l.Target == static_cast<int>(j) && l.Function == g);
                if (!known) {
                    TLink forward = back;
                    forward.Target = static_cast<int>(j);
                    forward.Site = 0;
                    forward.CallTarget = 0;
                    items_[Index].ToCallee.Add(forward);
                    back.Target = static_cast<int>(Index);
                    items_[j].ToCaller.Add(back);
                }
            }
            if (items_[j].FrameFlag)
                break;
        }
    }

    void DeepChecks()
    {
        const size_t count = items_.size();
        for (size_t i = p_.FirstValue != 0 ? 1 : 0; i < count; ++i) {
            if (Aborted())
                return;
            Progress(25 + static_cast<int>(static_cast<uint64_t>(i) * 625 / count));
            TItem& item = items_[i];
            if (item.Hidden || item.Checked)
                continue;
            item.Checked = 1;
            std::unordered_set<uint32_t> seen;
            // A frame-pointer frame whose routine is not known (a routine of
            // a system library that is not exported) that called through a
            // register may have called any routine, as a known one may.
            bool callsUnknown = false;
            if (!item.ToCaller.Any()) {
                LinkFromDeepCache(i);
                if (!items_[i].ToCaller.Any())
                    callsUnknown = LinkByCallBefore(i, seen) && items_[i].FrameFlag != 0;
            }
            // The link to a deep-analysed routine rules out every other
            // routine the item was linked to.
            int deep = -1;
            for (size_t k = 0; k < items_[i].ToCaller.Links.size() && deep < 0; ++k) {
                const TLink& l = items_[i].ToCaller.Links[k];
                if (l.Target != -2 && l.Function >= 0 && s_.Function(l.Function).Deep)
                    deep = static_cast<int>(k);
            }
            std::vector<uint32_t> callees;
            if (deep >= 0) {
                const TLink chosen = items_[i].ToCaller.Links[static_cast<size_t>(deep)];
                for (const TLink& l : std::vector<TLink>(items_[i].ToCaller.Links))
                    if (l.Target != -2 && l.Function >= 0 && l.FunctionStart != chosen.FunctionStart) {
                        s_.Function(l.Function).Excluded = 1;
                        RemoveLinksTo(l.Function);
                    }
                callees.push_back(chosen.CallTarget);
            } else {
                for (const TLink& l : items_[i].ToCaller.Links)
                    if (l.Target != -2)
                        callees.push_back(l.CallTarget);
            }
            bool unknownTarget = false;
            for (uint32_t callee : callees) {
                LinkSearch(i, callee, seen);
                unknownTarget = unknownTarget || callee == 0;
            }
            if (unknownTarget || callsUnknown)
                LinkUnknownCallee(i);
        }
        Progress(650);
    }

    // An item whose call goes through a register or memory cell may have
    // called any routine: it is paired with each later item, up to the next
    // frame-pointer frame (and as far as kUnknownCalleeReach visible items),
    // that lies at a call position of a routine it is linked to, as a link
    // without a known called routine (which counts for little in a chain,
    // but lets one pass through that call).
    void LinkUnknownCallee(size_t Index)
    {
        constexpr size_t kUnknownCalleeReach = 256;
        size_t visible = 0;
        for (size_t j = Index + 1; j < items_.size() && visible < kUnknownCalleeReach; ++j) {
            if (Aborted())
                return;
            TItem& inner = items_[j];
            if (inner.Hidden)
                continue;
            ++visible;
            uint32_t start = 0;
            TLink own;  // the inner item's own call, which the link keeps
            for (const TLink& l : inner.ToCaller.Links)
                if (l.Target != -2 && l.Function >= 0) {
                    start = l.FunctionStart;
                    own = l;
                    break;
                }
            bool known = false;
            for (const TLink& l : items_[Index].ToCallee.Links)
                known = known || l.Target == static_cast<int>(j);
            if (start != 0 && !known) {
                TLink forward;
                forward.Target = static_cast<int>(j);
                forward.FunctionStart = start;
                forward.Flag = 2;
                items_[Index].ToCallee.Add(forward);
                TLink back = forward;
                back.Target = static_cast<int>(Index);
                back.Site = own.Site;
                back.CallTarget = own.CallTarget;
                inner.ToCaller.Add(back);
            }
            if (inner.FrameFlag)
                break;
        }
    }

    // An item without a link: the deep-analysed routine whose code holds it.
    void LinkFromDeepCache(size_t Index)
    {
        const uint32_t probe = items_[Index].Probe();
        for (int f = 0; f < s_.CacheSize(); ++f) {
            const TCachedFunction& fn = s_.Function(f);
            if (!fn.Deep || fn.Excluded || !AreasContain(fn.Info, probe))
                continue;
            TLink link;
            if (LinkTest(Index, f, link))
                items_[Index].ToCaller.Add(link);
            else
                for (TLink& l : items_[Index].ToCaller.Links)
                    l.Target = -2;
            return;
        }
    }

    // An item without a link: the call instruction that ends at it starts a
    // link search from its target. True when that call's target is not
    // known (through a register or a memory cell).
    bool LinkByCallBefore(size_t Index, std::unordered_set<uint32_t>& Seen)
    {
        const uint32_t a = items_[Index].Address;
        MEMORY_BASIC_INFORMATION mbi;
        if (a <= 7 || items_[Index].StartFlag || !CommittedRegion(a - 1, mbi))
            return false;
        const uint32_t regionBase = Addr(mbi.BaseAddress);
        bool unknown = false;
        for (uint32_t at = std::max(a - 7, regionBase); at <= a - 2; ++at) {
            TInstructionInfo info;
            DecodeInstruction(at, info);
            if (!info.Valid || !info.IsCall || info.Next != a)
                continue;
            if (info.Target != 0)
                LinkSearch(Index, info.Target, Seen);
            else
                unknown = true;
        }
        return unknown;
    }

    // --- phase 4 ------------------------------------------------------------

    // Best score of the chain from item From to item End (forward: along
    // callee links, backward: along caller links).
    uint64_t BestScore(size_t From, size_t End, bool Forward, bool Strict)
    {
        TLinkList& list = Forward ? items_[From].ToCallee : items_[From].ToCaller;
        uint64_t best = 0;
        int bestIndex = -1;
        for (size_t k = 0; k < list.Links.size(); ++k) {
            TLink& l = list.Links[k];
            if (l.Target < 0 || items_[static_cast<size_t>(l.Target)].Hidden)
                continue;
            const auto t = static_cast<size_t>(l.Target);
            if (Forward ? (t <= From || t > End) : (t >= From || t < End))
                continue;
            if (!l.Scored) {
                l.Scored = true;
                l.Score = ScoreOf(From, l, End, Forward, Strict);
            }
            if (l.Score > best) {
                best = l.Score;
                bestIndex = static_cast<int>(k);
            }
        }
        list.Best = best > kChainThreshold ? bestIndex : -1;
        return best;
    }

    // Whether the routine that starts at Start sets up a frame pointer
    // ("push ebp; mov ebp, esp" at its entry, also behind a hot-patch
    // "mov edi, edi" or the realignment of the stack): 1 it does, 0 it
    // reserves its stack or calls without one, -1 unknown (its entry
    // branches first, or cannot be read).
    int FramePrologue(uint32_t Start)
    {
        const auto known = prologues_.find(Start);
        if (known != prologues_.end())
            return known->second;
        int result = -1;
        uint32_t at = Start;
        for (int n = 0; n < 12 && at != 0; ++n) {
            TInstructionInfo i;
            const uint32_t next = DecodeInstructionNoRead(at, true, i);
            if (!i.Valid || next <= at)
                break;
            const bool subEsp = (i.Opcode == 0x83 || i.Opcode == 0x81) && i.ModRM == 0xEC;
            if (IsMovEbpEsp(i.Opcode, i.ModRM)) {
                result = 1;
                break;
            }
            if (subEsp || i.IsCall) {
                result = 0;
                break;
            }
            if (i.IsJump || i.Opcode == 0xC3 || i.Opcode == 0xC2)
                break;
            at = next;
        }
        prologues_[Start] = result;
        return result;
    }

    // A link from an item in a frame-pointer slot: the routine it calls owns
    // that frame, so the routine that holds the link's inner item must set
    // up a frame pointer; a link into a routine that plainly does not is no
    // call of this stack (the routines between two frames that keep no
    // frame pointer lie inward of the one that does).
    bool LinkFitsFrame(size_t Caller, const TLink& L)
    {
        return items_[Caller].FrameFlag == 0 || L.FunctionStart == 0 || FramePrologue(L.FunctionStart) != 0;
    }

    uint64_t ScoreOf(size_t From, const TLink& L, size_t End, bool Forward, bool Strict)
    {
        const bool known = L.Function >= 0;
        const auto t = static_cast<size_t>(L.Target);
        if (!LinkFitsFrame(Forward ? From : t, L))
            return 0;
        uint64_t score;
        if (t == End)
            score = known ? kChainEndKnown : kChainEndUnknown;
        else
            score = BestScore(t, End, Forward, Strict && known);
        if (!known) {
            // Each call of unknown target on the way costs a little: of two
            // chains that are otherwise alike, the one that passes through
            // fewer such calls (and fewer values nothing else vouches for)
            // wins.
            score &= ~kBit61;
            return score > 0 ? score - 1 : 0;
        }
        const uint64_t bonus = 1ull << LinkExponent(From, L, t, Forward, (score & kBit61) != 0 || Strict);
        return score > UINT64_MAX - bonus ? UINT64_MAX : score + bonus;
    }

    // The weight of a link with a known called routine between items From
    // and To (Forward: From is the caller): 2 to the power of the result.
    int LinkExponent(size_t From, const TLink& L, size_t To, bool Forward, bool Strong)
    {
        int exponent = Strong ? 28 : 14;
        if (s_.Function(L.Function).Deep)
            exponent += 14;
        // The caller and callee of this link, whichever way the chain runs.
        const TItem& caller = items_[Forward ? From : To];
        const TItem& callee = items_[Forward ? To : From];
        if (caller.Module >= 0 && callee.Module >= 0 && s_.Module(caller.Module).Map) {
            exponent += 3;
            uint32_t next = 0;
            if (s_.Module(caller.Module).Map->FindLine(caller.Address - 1, next) > 0)
                exponent += 3;
            if (s_.Module(callee.Module).Map && s_.Module(callee.Module).Map->FindLine(callee.Address - 1, next) > 0)
                exponent += 3;
        }
        return exponent;
    }

    // Scores of the links inside one stretch between anchors.
    void ResetScores(size_t A, size_t B)
    {
        for (size_t i = A; i <= B; ++i) {
            for (TLinkList* list : {&items_[i].ToCaller, &items_[i].ToCallee})
                for (TLink& l : list->Links)
                    l.Scored = false;
            if (i < B)
                items_[i].ToCallee.Best = -1;
            if (i > A)
                items_[i].ToCaller.Best = -1;
        }
    }

    // Shows the items along the best links from From to End.
    void ShowChain(size_t From, size_t End, bool Forward)
    {
        size_t at = From;
        while (at != End) {
            TLinkList& list = Forward ? items_[at].ToCallee : items_[at].ToCaller;
            if (list.Best < 0)
                return;
            const TLink& l = list.Links[static_cast<size_t>(list.Best)];
            const auto next = static_cast<size_t>(l.Target);
            items_[next].Hidden = 0;
            // The routine of the item below the link is the link's routine.
            TItem& inner = items_[Forward ? next : at];
            const size_t outer = Forward ? at : next;
            for (size_t k = 0; k < inner.ToCaller.Links.size(); ++k)
                if (inner.ToCaller.Links[k].Target == static_cast<int>(outer) &&
                    inner.ToCaller.Links[k].Function == l.Function)
                    inner.ToCaller.Best = static_cast<int>(k);
            at = next;
        }
    }

    void LinkChains()
    {
        // Items in frame-pointer frames are anchors; so is the exception's
        // own location when it ends the list after them.
        std::vector<size_t> anchors;
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].FrameFlag && !items_[i].Hidden)
                anchors.push_back(i);
        if (items_.empty())
            return;
        if (items_.back().StartFlag && !items_.back().Hidden && (anchors.empty() || anchors.back() + 1 < items_.size()))
            anchors.push_back(items_.size() - 1);
        if (anchors.empty())
            return;
        const size_t count = items_.size();
        // Outward of the outermost anchor and inward of the innermost one no
        // anchor bounds the chain: only items that a call reaches are shown.
        OpenChain(anchors.front(), false);
        OpenChain(anchors.back(), true);
        for (size_t k = anchors.size() - 1; k > 0; --k) {
            if (Aborted())
                return;
            Progress(650 + static_cast<int>(static_cast<uint64_t>(count - 1 - anchors[k]) * 350 / count));
            const size_t a = anchors[k - 1], b = anchors[k];
            if (b - a < 2)
                continue;
            ResetScores(a, b);
            const uint64_t forward = BestScore(a, b, true, true);
            const uint64_t backward = (forward & kBit62) == 0 ? BestScore(b, a, false, true) : 0;
            for (size_t i = a + 1; i < b; ++i)
                items_[i].Hidden = 1;
            if (forward > backward && forward > kChainThreshold) {
                ShowChain(a, b, true);
            } else if (backward > kChainThreshold) {
                ShowChain(b, a, false);
            }
        }
        Progress(1000);
    }

    // The items beyond an outermost (Inward false) or innermost anchor: the
    // chain of links with a known called routine from the anchor that
    // scores best is shown, every other item there hidden.
    void OpenChain(size_t Anchor, bool Inward)
    {
        const size_t begin = Inward ? Anchor + 1 : 0;
        const size_t end = Inward ? items_.size() : Anchor;
        if (begin >= end)
            return;
        // Best score of a chain from each item on, away from the anchor.
        std::vector<uint64_t> best(items_.size(), 0);
        std::vector<int> next(items_.size(), -1);
        const auto visit = [&](size_t From) {
            const TLinkList& list = Inward ? items_[From].ToCallee : items_[From].ToCaller;
            for (const TLink& l : list.Links) {
                if (l.Target < 0 || l.Function < 0)
                    continue;
                const auto t = static_cast<size_t>(l.Target);
                if (t < begin || t >= end || items_[t].Hidden || (Inward ? t <= From : t >= From) ||
                    !LinkFitsFrame(Inward ? From : t, l))
                    continue;
                const uint64_t bonus = uint64_t{1} << LinkExponent(From, l, t, Inward, false);
                const uint64_t score = best[t] > UINT64_MAX - bonus ? UINT64_MAX : best[t] + bonus;
                if (score > best[From]) {
                    best[From] = score;
                    next[From] = static_cast<int>(t);
                }
            }
        };
        // Links lead away from the anchor: the far end is worked out first.
        if (Inward)
            for (size_t i = end; i-- > begin;)
                visit(i);
        else
            for (size_t i = begin; i < end; ++i)
                visit(i);
        visit(Anchor);
        for (size_t i = begin; i < end; ++i)
            items_[i].Hidden = 1;
        for (int at = next[Anchor]; at >= 0; at = next[static_cast<size_t>(at)])
            items_[static_cast<size_t>(at)].Hidden = 0;
    }

    // --- phase 5 ------------------------------------------------------------

    // The link that names the item's routine.
    const TLink* NamingLink(const TItem& Item) const
    {
        const TLinkList& list = Item.ToCaller;
        if (list.Best >= 0) {
            const TLink& l = list.Links[static_cast<size_t>(list.Best)];
            if (l.Target != -2 && l.Function >= 0 && s_.Function(l.Function).Deep)
                return &l;
        }
        for (const TLink& l : list.Links)
            if (l.Target != -2 && l.Function >= 0 && s_.Function(l.Function).Deep)
                return &l;
        for (const TLink& l : list.Links)
            if (l.Target != -2 && l.FunctionStart != 0)
                return &l;
        return nullptr;
    }

    // The routine whose range in the debug information holds the address
    // names the item: a link may have reached it through another routine
    // (one that jumps to it at its end, a chain of such jumps) whose walk
    // took its code in. A link to code inside that range (a part of the
    // routine without a symbol of its own) keeps its start.
    static void NameByDebugInformation(const TMapFile& Map, uint32_t Probe, bool Linked, TItem& Item)
    {
        const TMfPublic pub = Map.FindPublic(Probe);
        if (!pub.Valid)
            return;
        if (Linked && Item.FunctionStart >= pub.Address && Item.FunctionStart < NextPublicAfter(Map, pub.Address))
            return;
        Item.FunctionStart = pub.Address;
        Item.FunctionName = pub.Name;
    }

    // A module without debug information: the exported routine whose code
    // holds the address names the item, with the distance from its start;
    // without one the item shows its distance from the module's base.
    void NameByExport(int Module, uint32_t Probe, TItem& Item)
    {
        bool below = false;
        Item.FunctionName = s_.ExportHolding(Module, Probe, Item.FunctionStart, below);
        Item.ExportBelow = below ? 1 : 0;
    }

    void Names()
    {
        std::vector<std::string>& units = r_.Units;
        bool cpp = p_.CppException;
        for (size_t n = items_.size(); n-- > 0;) {
            if (Aborted())
                return;
            TItem& item = items_[n];
            if (item.Hidden)
                continue;
            const uint32_t probe = item.Probe();
            const TLink* link = NamingLink(item);
            const TTraceModule* m = item.Module >= 0 ? &s_.Module(item.Module) : nullptr;
            if (m != nullptr && !m->Map) {
                NameByExport(item.Module, probe, item);
            } else if (link != nullptr) {
                item.FunctionStart = link->FunctionStart;
                item.FunctionName = link->Function >= 0 ? s_.Function(link->Function).Name
                                                        : s_.RoutineName(item.Module, link->FunctionStart);
            } else {
                item.FunctionStart = item.Address;
                item.FunctionName = s_.RoutineName(item.Module, probe);
            }
            if (m != nullptr && m->Map)
                NameByDebugInformation(*m->Map, probe, link != nullptr, item);
            item.ModuleName = m != nullptr ? m->Name : "???";
            if (m != nullptr && m->Map) {
                item.UnitName = m->Map->FindSegment(true, probe).Unit;
                uint32_t next = 0;
                item.Line = std::max(0, m->Map->FindLine(probe, next));
                if (p_.ShowRelLines && item.FunctionStart != 0 && item.Line > 0) {
                    const int32_t first = m->Map->FindLine(item.FunctionStart, next);
                    if (first > 0) {
                        item.AbsLine = item.Line;
                        item.Line -= first;
                    }
                }
            }
            if (cpp && NameIn(item.FunctionName, kThrowRoutines)) {
                cpp = false;
                for (size_t k = n; k < items_.size(); ++k)
                    items_[k].Hidden = 1;
                continue;
            }
            // (Only the candidates of a throw were gathered while the
            // exception was dispatched; any other trace starts from the
            // exception's own stack pointer, outward of the dispatcher.)
            if (preStack_ && p_.CppException && NameIn(item.FunctionName, kDispatcherRoutines)) {
                preStack_ = false;
                for (size_t k = n; k + 1 < items_.size(); ++k)
                    items_[k].Hidden = 1;
            }
        }
        for (const TItem& item : items_) {
            if (item.Hidden || item.Module < 0)
                continue;
            const TTraceModule& m = s_.Module(item.Module);
            const std::string entry = m.Name + "|" + (m.Map ? item.UnitName : m.Refusal);
            if (std::none_of(units.begin(), units.end(), [&](const std::string& u) { return IsTextEqual(u, entry); }))
                units.push_back(entry);
        }
    }

    // --- the text ------------------------------------------------------------

    // The items that get a line of the text, innermost first.
    std::vector<const TItem*> WrittenItems() const
    {
        std::vector<const TItem*> lines;
        for (size_t n = items_.size(); n-- > 0;) {
            const TItem& item = items_[n];
            if (item.Hidden)
                continue;
            const bool exempt = item.StartFlag || (n == 0 && p_.FirstValue != 0);
            // A frame of the frame-pointer chain, or a call that the code
            // confirms, stays without a name (module and address), as a
            // debugger shows the frames of a module it knows nothing of.
            // A value of a system library that exports routines below it is
            // shown like a frame too (the debugger shows such frames).
            const bool confirmed = item.FrameFlag != 0 || item.ToCaller.Any() || item.ExportBelow != 0;
            if (!exempt && ((item.FunctionName.empty() && !confirmed) ||
                            (p_.HideUglyItems && item.Line == 0 && item.AbsLine == 0)))
                continue;
            if (!item.StartFlag && !lines.empty() && lines.back()->Address == item.Address)
                continue;
            lines.push_back(&item);
        }
        return lines;
    }

    // The widths of the text's columns (each with its blank).
    struct TColumns {
        size_t Rel = 0, Module = 0, Unit = 0, AbsLine = 0, Line = 0;
    };

    static uint32_t RelDistance(const TItem& I)
    {
        return I.FunctionStart != 0 && I.FunctionStart < I.Address ? I.Address - I.FunctionStart : 0;
    }
    bool HasRelLine(const TItem& I) const { return p_.ShowRelLines && I.AbsLine != 0; }

    TColumns MeasureColumns(const std::vector<const TItem*>& Lines) const
    {
        TColumns w;
        for (const TItem* i : Lines) {
            if (p_.ShowRelAddrs && RelDistance(*i) != 0)
                w.Rel = std::max(w.Rel, UIntToHexPad(RelDistance(*i)).size() + 1);
            w.Module = std::max(w.Module, i->ModuleName.size() + 1);
            w.Unit = std::max(w.Unit, i->UnitName.size() + 1);
            if (i->AbsLine > 0)
                w.AbsLine = std::max(w.AbsLine, std::to_string(i->AbsLine).size() + 1);
            if (i->Line != 0 || HasRelLine(*i))
                w.Line = std::max(w.Line, std::to_string(i->Line).size() + 1 + (HasRelLine(*i) ? 1 : 0));
        }
        if (p_.ShowRelAddrs && w.Rel == 0)
            w.Rel = 2;  // "+0"
        return w;
    }

    // "address [+rel] module unit [absline] [line] routine".
    std::string LineText(const TItem& I, const TColumns& W) const
    {
        std::string text = LowCaseStr(UIntToHexPad(I.Address, 8)).substr(1);
        text += ' ';
        if (p_.ShowRelAddrs) {
            text += '+';
            text += UIntToHexPad(RelDistance(I), static_cast<int>(W.Rel) - 2).substr(1);
            text += ' ';
        }
        text += PadStr(I.ModuleName, -static_cast<int>(W.Module));
        text += PadStr(I.UnitName, -static_cast<int>(W.Unit));
        if (W.AbsLine > 0) {
            text += PadStr(I.AbsLine > 0 ? std::to_string(I.AbsLine) : std::string(), static_cast<int>(W.AbsLine) - 1);
            text += ' ';
        }
        if (W.Line > 0) {
            std::string line;
            if (HasRelLine(I))
                line = "+" + std::to_string(I.Line);
            else if (I.Line != 0)
                line = std::to_string(I.Line);
            text += PadStr(line, static_cast<int>(W.Line) - 1);
            text += ' ';
        }
        return text + I.FunctionName;
    }

    // The result's record of a written item, its checksum and the outputs
    // the first items give.
    void AddResultItem(const TItem& I, bool First, uint32_t& Running)
    {
        TStackItem out;
        out.Address = I.Address;
        out.RelAddress = RelDistance(I);
        out.ModuleName = I.ModuleName;
        out.UnitName = I.UnitName;
        out.AbsLine = I.AbsLine;
        out.Line = I.Line;
        out.FunctionName = I.FunctionName;
        r_.Items.push_back(std::move(out));

        const uint32_t value = ItemChecksum(I);
        if (First) {
            r_.FirstCrc = value;
            Running = value;
            r_.FirstItemAddress = I.Address;
        } else {
            Running = UpdateCrc32(Running, &value, 4);
        }
        if (I.Line > 0 || I.AbsLine > 0)
            r_.HasLines = true;
        if (r_.FunctionStart == 0 && I.FunctionStart != 0 && (I.Line > 0 || I.AbsLine > 0)) {
            r_.FunctionStart = I.FunctionStart;
            r_.FunctionAddress = I.Address;
        }
    }

    // The line that says how many calls of a recursion were folded into the
    // block of lines below it.
    static std::string FoldText(uint32_t Calls, uint32_t Block)
    {
        const std::string what = Block == 1 ? "the line below" : "the " + std::to_string(Block) + " lines below";
        return ">> recursion: " + std::to_string(Calls) + (Calls == 1 ? " call" : " calls") + " folded (" + what +
               ", repeated)";
    }

    void Write()
    {
        const std::vector<const TItem*> lines = WrittenItems();
        const TColumns widths = MeasureColumns(lines);
        // The calls each block of a recursion stands for.
        std::vector<uint32_t> folded(items_.size(), 0);
        // (Only frames count: a copy of a return address left beside the
        // live one repeats its value, but is no call.)
        for (const TItem& item : items_)
            if (item.Hidden && item.FoldedInto >= 0 && item.FrameFlag != 0)
                ++folded[static_cast<size_t>(item.FoldedInto)];
        std::string text;
        uint32_t running = 0;
        size_t above = items_.size();  // the index of the line written before
        for (size_t k = 0; k < lines.size(); ++k) {
            const auto index = static_cast<size_t>(lines[k] - items_.data());
            // A block whose innermost item has no line of its own is told
            // before the next line outward of it.
            for (size_t f = std::min(above, items_.size()); f-- > index;)
                if (folded[f] != 0)
                    text += "\r\n" + FoldText(folded[f], std::max<uint32_t>(items_[f].FoldBlock, 1));
            above = index;
            text += "\r\n";
            text += LineText(*lines[k], widths);
            AddResultItem(*lines[k], k == 0, running);
        }
        r_.AllCrc = running;
        if (!text.empty())
            text.erase(0, 2);
        r_.Text = std::move(text);
    }

    // The item's value in the call-stack checksums: its distance from its
    // routine's start, continued by the CRC over its lower-case module,
    // unit and routine names. An item without a routine name in a known
    // module counts from the module's base (so that the checksum of a
    // repeated crash stays the same wherever the module was loaded); any
    // other is its address.
    uint32_t ItemChecksum(const TItem& I) const
    {
        const bool noModule = I.ModuleName.empty() || I.ModuleName == "???" || I.Module < 0;
        if (noModule || (I.FunctionStart == 0 && !I.FunctionName.empty()))
            return I.Address;
        const uint32_t start = I.FunctionName.empty() ? Addr(s_.Module(I.Module).Handle) : I.FunctionStart;
        uint32_t crc = I.Address - start;
        const std::string module = LowCaseStr(I.ModuleName);
        crc = UpdateCrc32(crc, module.data(), static_cast<uint32_t>(module.size()));
        if (!I.UnitName.empty()) {
            const std::string unit = LowCaseStr(I.UnitName);
            crc = UpdateCrc32(crc, unit.data(), static_cast<uint32_t>(unit.size()));
        }
        const std::string name = LowCaseStr(I.FunctionName);
        return name.empty() ? crc : UpdateCrc32(crc, name.data(), static_cast<uint32_t>(name.size()));
    }

    const TTraceStackParams& p_;
    TTraceStackResult& r_;
    TTracerState& s_;
    std::vector<TItem> items_;
    uint32_t exceptAddress_ = 0;
    uint32_t callersStack_;
    uint32_t high_ = 0, low_ = 0;
    bool preStack_ = false;
    bool empty_ = false;
    int progress_ = -1;  // the position last told
    // Every candidate value considered so far: its module (-1 none), or
    // kRejected; for a taken one the links to the routine that holds it.
    struct TConsidered {
        int Module;
        std::vector<TLink> Links;
    };
    static constexpr int kRejected = -2;
    std::unordered_map<uint32_t, TConsidered> considered_;
    std::unordered_map<uint32_t, int> prologues_;  // FramePrologue by routine start
    void (TFullTrace::*current_)() = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------

TRuntimeHandlers RuntimeHandlersOf(const TMapFile& Map)
{
    TRuntimeHandlers handlers;
    handlers.Halt = PublicAddressByName(Map, kUnwindResume);
    for (size_t i = 0; i < std::size(kNoReturnRoutines); ++i)
        handlers.NoReturn[i] = PublicAddressByName(Map, kNoReturnRoutines[i]);
    return handlers;
}

bool IsCallBeforeReturnAddress(uint32_t Address)
{
    uint8_t b[8];
    if (Address < 8 || !ReadMemorySafe(Address - 8, b, 8))
        return false;
    // An indirect call (FF /2, /3) of Length bytes: the byte pattern, then
    // the decoded instruction must end right at Address (the pattern alone
    // also fits the tail of another instruction, such as "jmp rel32; nop"
    // ending in FF 90, the start of a six-byte call).
    auto indirect = [&](int Length) {
        const int op = 8 - Length;
        if (b[op] != 0xFF || (b[op + 1] & 0x30) != 0x10)
            return false;
        TInstructionInfo info;
        return DecodeInstructionNoRead(Address - Length, true, info) == Address && info.Valid && info.IsCall;
    };
    return b[3] == 0xE8 || indirect(2) || indirect(3) || indirect(4) || indirect(6) || indirect(7) || b[1] == 0x9A;
}

namespace {

// The candidates of a fast trace over a stack copy (see TraceStackFast).
int FastScan(const TStackCopy& Stack, uint32_t FramePointer, TDAPreStackItem& Items, uint32_t StopValue)
{
    Items.reserve(64);
    Items.push_back({0, 0});
    const std::vector<uint32_t> slots = FrameSlots(Stack, FramePointer, Stack.Low(), Stack.High(), nullptr);
    ScanStack(Stack, slots, [&](uint32_t, uint32_t Value, bool Frame, bool& Kept) {
        if (StopValue != 0 && Value == StopValue)
            return false;
        Kept = Value > 7 && IsCallBeforeReturnAddress(Value);
        if (Kept) {
            if (Items.size() == Items.capacity())
                Items.reserve(Items.capacity() * 2);
            Items.push_back({static_cast<uint8_t>(Frame ? 1 : 0), Value});
        }
        return true;
    });
    return static_cast<int>(Items.size() - 1);
}

}  // namespace

__attribute__((noinline)) int TraceStackFast(uint32_t FramePointer, uint32_t StackHigh, uint32_t StackLow,
                                             TDAPreStackItem& Items, bool ExceptThread, uint32_t StopValue)
{
    Items.clear();
    try {
        if (!ExceptThread)
            StopValue = 0;
        if (StackLow == 0)
            StackLow = CALLERS_STACK_POINTER();
        if (StackHigh == 0)
            StackHigh = CurrentStackBase();
        TStackCopy stack;
        if (!stack.Read(StackLow, StackHigh))
            return 0;
        return FastScan(stack, FramePointer, Items, StopValue);
    } catch (...) {
        Items.clear();
        return 0;
    }
}

int TraceStackFastCopy(const uint32_t* Words, uint32_t StackLow, uint32_t StackHigh, uint32_t FramePointer,
                       TDAPreStackItem& Items)
{
    Items.clear();
    try {
        TStackCopy stack;
        if (!stack.Assign(Words, StackLow, StackHigh))
            return 0;
        return FastScan(stack, FramePointer, Items, 0);
    } catch (...) {
        Items.clear();
        return 0;
    }
}

__attribute__((noinline)) void TraceStackFull(const TTraceStackParams& Params, TTraceStackResult& Result)
{
    Result = TTraceStackResult();
    try {
        TFullTrace trace(Params, Result, CALLERS_STACK_POINTER());
        trace.Run();
    } catch (...) {
        // Out of memory outside a phase: the text stays as it stands.
    }
}

int AnalyseFunctionCached(uint32_t Address, const std::string& Name, int Module, bool Force, bool Deep)
{
    try {
        return State().Analyse(Address, Name, Module, Force, Deep);
    } catch (...) {
        return -1;
    }
}

const TCachedFunction* GetCachedFunction(int Index)
{
    TTracerState& s = State();
    return Index >= 0 && Index < s.CacheSize() ? &s.Function(Index) : nullptr;
}

std::string FormatStackAddress(uint32_t Address, bool ShowRelAddr, bool ShowRelLine)
{
    std::string text = LowCaseStr(UIntToHexPad(Address, 8)).substr(1);
    std::string module, unit, name;
    int32_t line = 0;
    uint32_t start = 0;
    bool known = false;
    try {
        known = GetMapFileInfos(Ptr(Address), module, unit, line, start, name);
    } catch (...) {
        known = false;
    }
    if (!known) {
        // A module without debug information: its exported routine that
        // holds the address and the distance from its start, else the
        // distance from the module's base.
        TTracerState& s = State();
        int index = -1;
        try {
            index = s.ModuleOf(Address, true);
        } catch (...) {
            index = -1;
        }
        if (index < 0) {
            if (ShowRelAddr)
                text += " +0";
            return text + " ???";
        }
        uint32_t from = Addr(s.Module(index).Handle);
        bool below = false;
        std::string exported;
        try {
            exported = s.ExportHolding(index, Address, from, below);
        } catch (...) {
            exported.clear();
            from = Addr(s.Module(index).Handle);
        }
        if (ShowRelAddr)
            text += " +" + UIntToHexPad(Address - from).substr(1);
        text += " " + s.Module(index).Name;
        return exported.empty() ? text : text + " " + exported;
    }
    if (ShowRelAddr)
        text += " +" + UIntToHexPad(start != 0 && start <= Address ? Address - start : 0).substr(1);
    text += " " + module + " " + unit + " ";
    if (line > 0)
        text += std::to_string(line) + " ";
    if (ShowRelLine) {
        int32_t first = -1;
        uint32_t lineStart = 0, next = 0;
        if (LineNumberLookup != nullptr && start != 0)
            LineNumberLookup(start, first, lineStart, next);
        text += first >= 0 ? "+" + std::to_string(line - first) + " " : std::string("+0 ");
    }
    return text + name;
}

std::string StackTraceErrorText(const std::string& Phase, uint32_t FaultAddress, bool ExceptThread,
                                uint32_t ExceptAddress, bool ShowRelAddrs, bool ShowRelLines)
{
    std::string text = ">> internal error in " + Phase;
    if (FaultAddress != 0)
        text += ":\r\n" + FormatStackAddress(FaultAddress, ShowRelAddrs, ShowRelLines);
    if (ExceptThread)
        text +=
            "\r\n>> original exception location: \r\n" + FormatStackAddress(ExceptAddress, ShowRelAddrs, ShowRelLines);
    return text;
}

void FinalizevoskStackTrace() { State().Clear(); }

namespace {

CRITICAL_SECTION& TraceSection()
{
    static rtl::CriticalSection section;
    return section.native();
}

}  // namespace

TTraceLock::TTraceLock() { EnterCriticalSection(&TraceSection()); }
TTraceLock::~TTraceLock() { LeaveCriticalSection(&TraceSection()); }

}  // namespace crashreport
