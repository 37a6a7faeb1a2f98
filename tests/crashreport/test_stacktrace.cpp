// The stack tracer and the trace text on real call chains of TraceChain.dll,
// a library built like Launcher.dll with its debug information beside it:
// traced inside the chain and from another thread, recursions, frame chains
// and return-address checks on hand-made stacks, aborts, checksums, the
// address text against addr2line on Launcher.dll, and the error text of a
// phase that faults.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "DebugInfoWriter.h"
#include "crashreport/ToolListings.h"
#include "common/TestSupport.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskMapReaders.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskZip.h"

using namespace crashreport;

using namespace tooltest;

namespace {

using TCallback = int (*)(void*);
using TChain = int (*)(TCallback, void*, int);
using TRecurse = int (*)(int, TCallback, void*);

uint32_t Addr(const void* P) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(P)); }

std::string ChainPath() { return testsupport::BinaryDir() + "\\tests\\TraceChain.dll"; }

HMODULE Chain()
{
    static HMODULE m = LoadLibraryA(ChainPath().c_str());
    return m;
}

void* Routine(HMODULE M, const char* Name) { return reinterpret_cast<void*>(GetProcAddress(M, Name)); }

// What a callback inside the chain saw.
struct Captured {
    TDAPreStackItem Fast;
    int FastCount = 0;
    TTraceStackResult Full;
    TTraceStackParams Params;
};

// Traces the stack of the routine that called it; its own frame (and what
// earlier calls left in it) stays out.
__attribute__((noinline)) int TraceHere(void* Context)
{
    auto* c = static_cast<Captured*>(Context);
    const uint32_t fp = Addr(__builtin_frame_address(0));
    c->FastCount = TraceStackFast(fp, 0, fp, c->Fast, false, 0);
    c->Params.FramePointer = fp;
    c->Params.StackLow = fp;
    TraceStackFull(c->Params, c->Full);
    return 1;
}

Captured TraceChain(int Which, const TTraceStackParams& Params = {})
{
    Captured c;
    c.Params = Params;
    c.Params.NoExceptionInfo = true;
    reinterpret_cast<TChain>(Routine(Chain(), "ChainA"))(&TraceHere, &c, Which);
    return c;
}

std::vector<const TStackItem*> ChainItems(const TTraceStackResult& R)
{
    std::vector<const TStackItem*> items;
    for (const TStackItem& i : R.Items)
        if (i.ModuleName == "TraceChain.dll")
            items.push_back(&i);
    return items;
}

// The chain's items are the innermost written ones, named as expected, and
// their lines are addr2line's lines of their call sites.
void ExpectChain(const TTraceStackResult& R, const std::vector<std::string>& Names)
{
    const std::vector<const TStackItem*> items = ChainItems(R);
    ASSERT_EQ(items.size(), Names.size()) << R.Text;
    std::vector<uint32_t> sites;
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i], &R.Items[i]) << "the chain is not innermost: " << R.Text;
        EXPECT_EQ(items[i]->FunctionName, Names[i]) << R.Text;
        EXPECT_EQ(items[i]->UnitName, "TraceChain.cpp");
        sites.push_back(items[i]->Address - 1);
    }
    const std::vector<SourceLine> expected = Addr2Line(Addr(Chain()), ChainPath(), sites);
    ASSERT_EQ(expected.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(expected[i].File, "TraceChain.cpp");
        // With relative lines the absolute one is kept apart.
        const int32_t line = items[i]->AbsLine != 0 ? items[i]->AbsLine : items[i]->Line;
        EXPECT_EQ(line, expected[i].Line) << Names[i];
        EXPECT_GT(line, 0);
    }
}

// The fast trace's candidates inside the chain, innermost first.
std::vector<TPreStackItem> FastChainItems(const Captured& C)
{
    std::vector<TPreStackItem> items;
    const uint32_t base = Addr(Chain());
    const uint32_t size = GetImageNtHeaders(Chain())->OptionalHeader.SizeOfImage;
    for (size_t i = C.Fast.size(); i-- > 1;)
        if (C.Fast[i].Address - base < size)
            items.push_back(C.Fast[i]);
    return items;
}

class StackTrace : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitializevoskMapFile();
        ASSERT_NE(Chain(), nullptr) << ChainPath();
    }
};

TEST_F(StackTrace, ChainTracedInsideIt)
{
    const Captured c = TraceChain(0);
    ExpectChain(c.Full, {"ChainC", "ChainB", "ChainA"});
    EXPECT_EQ(c.Full.FirstItemAddress, c.Full.Items[0].Address);

    // The text's first line is the innermost call.
    const TStackItem& inner = c.Full.Items[0];
    char head[16];
    std::snprintf(head, sizeof head, "%08x ", inner.Address);
    EXPECT_EQ(c.Full.Text.rfind(head, 0), 0u) << c.Full.Text;
    EXPECT_TRUE(std::regex_search(
        c.Full.Text, std::regex("TraceChain\\.dll +TraceChain\\.cpp " + std::to_string(inner.Line) + " ChainC\r\n")))
        << c.Full.Text;
    EXPECT_TRUE(c.Full.HasLines);

    // The fast trace finds the same return addresses, each in a frame slot
    // (the library keeps its frame pointers).
    ASSERT_EQ(c.FastCount + 1, static_cast<int>(c.Fast.size()));
    const std::vector<TPreStackItem> fast = FastChainItems(c);
    ASSERT_EQ(fast.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fast[i].Address, c.Full.Items[i].Address);
        EXPECT_EQ(fast[i].FrameFlag, 1);
    }
}

// A second thread stopped inside the chain (waiting in the callback) is
// traced from its suspended context.
struct Parked {
    HANDLE Ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t StackBase = 0;
};

int ParkHere(void* Context)
{
    auto* p = static_cast<Parked*>(Context);
    SetEvent(p->Ready);
    WaitForSingleObject(p->Release, 60000);
    return 1;
}

DWORD WINAPI ParkedThread(void* Context)
{
    auto* p = static_cast<Parked*>(Context);
    __asm__ volatile("movl %%fs:4, %0" : "=r"(p->StackBase));  // the thread information block's StackBase
    reinterpret_cast<TChain>(Routine(Chain(), "ChainA"))(&ParkHere, p, 0);
    return 0;
}

TEST_F(StackTrace, SuspendedThreadTracedFromAnother)
{
    Parked parked;
    HANDLE thread = CreateThread(nullptr, 0, &ParkedThread, &parked, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(parked.Ready, 30000), WAIT_OBJECT_0);
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT ctx{};
    ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const bool got = GetThreadContext(thread, &ctx);

    TDAPreStackItem fast;
    const int n = got ? TraceStackFast(ctx.Ebp, parked.StackBase, ctx.Esp, fast, false, 0) : 0;
    TTraceStackParams p;
    p.NoExceptionInfo = true;
    p.FramePointer = ctx.Ebp;
    p.StackHigh = parked.StackBase;
    p.StackLow = ctx.Esp;
    TTraceStackResult full;
    if (got)
        TraceStackFull(p, full);

    // The same from the fast trace's candidates.
    if (!fast.empty())
        fast[0].Address = static_cast<uint32_t>(n);
    p.PreStack = fast.empty() ? nullptr : PreStackOf(fast);
    TTraceStackResult fromFast;
    if (got)
        TraceStackFull(p, fromFast);

    ResumeThread(thread);
    SetEvent(parked.Release);
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(parked.Ready);
    CloseHandle(parked.Release);
    ASSERT_TRUE(got);
    ASSERT_GT(n, 0);

    // Inside the waiting thread the innermost items are the system's wait;
    // the chain follows them as one run, innermost first.
    for (const TTraceStackResult* r : {&full, &fromFast}) {
        const std::vector<const TStackItem*> items = ChainItems(*r);
        ASSERT_EQ(items.size(), 3u) << r->Text;
        const size_t first = static_cast<size_t>(items[0] - r->Items.data());
        TTraceStackResult chainOnly;
        chainOnly.Items.assign(r->Items.begin() + static_cast<std::ptrdiff_t>(first), r->Items.end());
        ExpectChain(chainOnly, {"ChainC", "ChainB", "ChainA"});
    }
}

// An access violation inside the chain, traced while it is dispatched: from
// the fault's context (a scan from its stack pointer, or the candidates of a
// fast trace of it), where the fault's location is on no stack slot and is
// added innermost; and from the handler's own stack, whose scan ends at the
// location the dispatcher saved there.
enum class FaultSource { ContextScan, ContextCandidates, HandlerScan };
struct FaultTrace {
    FaultSource Source = FaultSource::ContextScan;
    uint32_t Location = 0;
    TDAPreStackItem Candidates;
    TTraceStackResult Full;
};
FaultTrace* g_fault = nullptr;

LONG CALLBACK TraceOnFault(EXCEPTION_POINTERS* E)
{
    FaultTrace* f = g_fault;
    if (f == nullptr || f->Location != 0 || E->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    f->Location = Addr(E->ExceptionRecord->ExceptionAddress);
    TTraceStackParams p;
    p.ExceptThread = true;
    p.ExceptAddress = f->Location;
    p.FramePointer = E->ContextRecord->Ebp;
    p.StackLow = E->ContextRecord->Esp;
    switch (f->Source) {
    case FaultSource::ContextScan:
        break;
    case FaultSource::ContextCandidates: {
        const int n = TraceStackFast(p.FramePointer, 0, p.StackLow, f->Candidates, true, f->Location);
        f->Candidates[0].Address = static_cast<uint32_t>(n);
        p.PreStack = PreStackOf(f->Candidates);
        break;
    }
    case FaultSource::HandlerScan:
        p.FramePointer = Addr(__builtin_frame_address(0));
        p.StackLow = 0;
        break;
    }
    TraceStackFull(p, f->Full);
    return EXCEPTION_CONTINUE_SEARCH;
}

void RunFaultingChain(void*)
{
    reinterpret_cast<TChain>(Routine(Chain(), "ChainA"))(nullptr, reinterpret_cast<void*>(0x10), 2);
}

TEST_F(StackTrace, FaultTracedWhileDispatched)
{
    const std::pair<FaultSource, const char*> sources[] = {{FaultSource::ContextScan, "context scan"},
                                                           {FaultSource::ContextCandidates, "context candidates"},
                                                           {FaultSource::HandlerScan, "handler scan"}};
    for (const auto& [source, name] : sources) {
        SCOPED_TRACE(name);
        // Not on the stack: a copy of the location there would end the scans.
        static FaultTrace f;
        f = FaultTrace();
        f.Source = source;
        g_fault = &f;
        void* handler = AddVectoredExceptionHandler(1, &TraceOnFault);
        uint32_t at = 0;
        const bool ran = CallGuarded(&RunFaultingChain, nullptr, at);
        RemoveVectoredExceptionHandler(handler);
        g_fault = nullptr;
        ASSERT_FALSE(ran);
        ASSERT_EQ(at, f.Location);

        // The location first, at its own line; then its callers.
        const std::vector<const TStackItem*> items = ChainItems(f.Full);
        ASSERT_EQ(items.size(), 3u) << f.Full.Text;
        EXPECT_EQ(items[0], &f.Full.Items[0]) << f.Full.Text;
        EXPECT_EQ(items[0]->Address, f.Location);
        EXPECT_EQ(items[0]->FunctionName, "ChainFault");
        EXPECT_EQ(items[0]->Line, Addr2Line(Addr(Chain()), ChainPath(), {f.Location})[0].Line);
        TTraceStackResult callers;
        callers.Items.assign(f.Full.Items.begin() + 1, f.Full.Items.begin() + 3);
        ExpectChain(callers, {"ChainB", "ChainA"});
    }
}

// Calls A-B-A-B-A (or deeper) keep one pass of the A-B cycle.
TEST_F(StackTrace, RecursionKeepsOneCycle)
{
    for (int depth : {2, 3}) {
        SCOPED_TRACE(depth);
        Captured c;
        c.Params.NoExceptionInfo = true;
        reinterpret_cast<TRecurse>(Routine(Chain(), "RecurseA"))(depth, &TraceHere, &c);
        ExpectChain(c.Full, {"RecurseA", "RecurseB", "RecurseA"});
        // Without the recursion removed the fast trace holds every pass.
        EXPECT_EQ(FastChainItems(c).size(), static_cast<size_t>(2 * depth + 1));
    }
}

TEST_F(StackTrace, ChecksumsFollowTheStack)
{
    // The same stack twice (one call site of the test), then another one.
    Captured runs[2];
    for (Captured& run : runs)
        run = TraceChain(0);
    const Captured& a = runs[0];
    const Captured& b = runs[1];
    const Captured d = TraceChain(1);  // ChainD innermost instead of ChainC
    EXPECT_EQ(a.Full.FirstCrc, b.Full.FirstCrc);
    EXPECT_EQ(a.Full.AllCrc, b.Full.AllCrc);
    EXPECT_NE(a.Full.FirstCrc, d.Full.FirstCrc);
    EXPECT_NE(a.Full.AllCrc, d.Full.AllCrc);
    ExpectChain(d.Full, {"ChainD", "ChainB", "ChainA"});

    // The innermost item's value: its distance from the routine's start,
    // continued by the CRC over the lower-case module, unit and routine names.
    const TStackItem& i = a.Full.Items[0];
    ASSERT_GT(i.RelAddress, 0u);
    uint32_t crc = i.RelAddress;
    for (const char* s : {"tracechain.dll", "tracechain.cpp", "chainc"})
        crc = UpdateCrc32(crc, s, static_cast<uint32_t>(std::strlen(s)));
    EXPECT_EQ(a.Full.FirstCrc, crc);
    EXPECT_NE(a.Full.FirstCrc, a.Full.AllCrc);  // the outer items fed the running value
}

// Columns and relative numbers: every line has its module, unit, line and
// routine at the same columns; relative addresses are distances from the
// routine's start, relative lines distances from its first line.
TEST_F(StackTrace, TextColumns)
{
    TTraceStackParams p;
    p.ShowRelAddrs = true;
    p.ShowRelLines = true;
    p.HideUglyItems = true;
    const Captured c = TraceChain(0, p);
    ExpectChain(c.Full, {"ChainC", "ChainB", "ChainA"});
    // Only items with lines are left.
    EXPECT_EQ(c.Full.Items.size(), 3u) << c.Full.Text;
    const std::vector<std::string> lines = testsupport::SplitLines(c.Full.Text);
    ASSERT_EQ(lines.size(), 3u) << c.Full.Text;
    const size_t nameAt = lines[0].rfind(' ') + 1;
    for (size_t k = 0; k < 3; ++k) {
        const TStackItem& i = c.Full.Items[k];
        SCOPED_TRACE(lines[k]);
        EXPECT_EQ(lines[k].rfind(' ') + 1, nameAt);
        ASSERT_EQ(lines[k].find(" +"), 8u);
        EXPECT_EQ(std::strtoul(lines[k].c_str() + 10, nullptr, 16), i.RelAddress);
        EXPECT_NE(lines[k].find(" " + std::to_string(i.AbsLine) + " +" + std::to_string(i.Line) + " "),
                  std::string::npos);
        EXPECT_GT(i.AbsLine, i.Line);
    }
    EXPECT_EQ(c.Full.FunctionAddress, c.Full.Items[0].Address);
    EXPECT_EQ(c.Full.FunctionStart, Addr(Routine(Chain(), "ChainC")));
}

// --- hand-made stacks -------------------------------------------------------

// A page of its own with bytes placed right before an offset.
class Page {
public:
    Page() : base_(static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE))) {}
    ~Page() { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* Base() const { return base_; }
    uint32_t At(uint32_t Offset) const { return Addr(base_) + Offset; }
    void PutDword(uint32_t Offset, uint32_t Value) { std::memcpy(base_ + Offset, &Value, 4); }

private:
    uint8_t* base_;
};

TEST(StackTraceChecks, ReturnAddressNeedsACallBeforeIt)
{
    struct Case {
        const char* Name;
        std::vector<uint8_t> Before;  // the bytes that end at the candidate
        bool IsReturn;
    };
    const Case cases[] = {
        {"call rel32", {0xE8, 0x10, 0x00, 0x00, 0x00}, true},
        {"call eax", {0xFF, 0xD0}, true},
        {"jmp eax", {0xFF, 0xE0}, false},
        {"call [ebp+8]", {0xFF, 0x55, 0x08}, true},
        {"call [eax+ecx*4]", {0xFF, 0x14, 0x88}, true},
        {"call [disp32]", {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00}, true},
        {"jmp [disp32]", {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00}, false},
        {"call [esp+disp32]", {0xFF, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
        {"far call", {0x9A, 0x00, 0x10, 0x40, 0x00, 0x1B, 0x00}, true},
        {"push; ret", {0x68, 0x00, 0x10, 0x40, 0x00, 0xC3}, false},
        {"jmp rel32; nop (FF 90 is a longer call)", {0xE9, 0xB1, 0xFC, 0xFF, 0xFF, 0x90}, false},
        {"call [bx+si+8] (address-size prefix)", {0x67, 0xFF, 0x50, 0x08}, true},
        {"nothing", {0x90, 0x90, 0x90}, false},
    };
    Page page;
    for (const Case& c : cases) {
        std::memset(page.Base(), 0x90, 64);
        std::memcpy(page.Base() + 32 - c.Before.size(), c.Before.data(), c.Before.size());
        EXPECT_EQ(IsCallBeforeReturnAddress(page.At(32)), c.IsReturn) << c.Name;
    }
    // Bytes before the candidate that cannot be read.
    DWORD old;
    ASSERT_TRUE(VirtualProtect(page.Base(), 4096, PAGE_NOACCESS, &old));
    EXPECT_FALSE(IsCallBeforeReturnAddress(page.At(4096 + 2)));
    EXPECT_FALSE(IsCallBeforeReturnAddress(3));
    VirtualProtect(page.Base(), 4096, old, &old);
}

// Return addresses of the calls that ChainA, ChainB and ChainC make to
// ChainB, ChainC and (through a register) the callback.
std::vector<uint32_t> ChainReturns()
{
    std::vector<uint32_t> r;
    const char* const names[] = {"ChainA", "ChainB", "ChainC", nullptr};
    for (int n = 0; n < 3; ++n) {
        TFunctionInfo info;
        WalkFunctionSimple(Addr(Routine(Chain(), names[n])), info);
        const uint32_t callee = names[n + 1] != nullptr ? Addr(Routine(Chain(), names[n + 1])) : 0;
        uint32_t after = 0;
        for (const TFarCall& f : info.FarCalls)
            if (f.IsCall && f.Target == callee && callee != 0 && after == 0)
                after = f.Next;
        for (const TPendingTarget& t : info.PendingTargets)
            if (t.IsCall && callee == 0 && after == 0)
                after = t.Next;
        EXPECT_NE(after, 0u) << names[n];
        r.push_back(after);
    }
    return r;
}

// A stack of three frames whose last saved frame pointer is P, with one more
// return address right above P: the chain goes on to P only when P lies
// above the last frame.
TEST(StackTraceChecks, FrameChainStopsAtNonIncreasingFramePointer)
{
    ASSERT_NE(Chain(), nullptr);
    const std::vector<uint32_t> r = ChainReturns();
    ASSERT_EQ(r.size(), 3u);
    using Items = std::vector<std::pair<uint32_t, uint8_t>>;  // address, frame flag; outermost first
    struct Case {
        const char* Name;
        uint32_t Saved;  // P, as an offset into the stack
        Items Expected;
    };
    const Case cases[] = {
        {"lower", 0x20, {{r[0], 1}, {r[1], 1}, {r[0], 0}, {r[2], 1}}},
        {"equal", 0x80, {{r[0], 1}, {r[1], 1}, {r[2], 1}}},
        {"higher", 0xC0, {{r[0], 1}, {r[0], 1}, {r[1], 1}, {r[2], 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Page stack;
        // Frames at 0x10, 0x40 and 0x80: the saved frame pointer, then the
        // return address.
        stack.PutDword(0x10, stack.At(0x40));
        stack.PutDword(0x14, r[2]);
        stack.PutDword(0x40, stack.At(0x80));
        stack.PutDword(0x44, r[1]);
        stack.PutDword(0x80, stack.At(c.Saved));
        stack.PutDword(0x84, r[0]);
        if (c.Saved != 0x80)
            stack.PutDword(c.Saved + 4, r[0]);
        TDAPreStackItem items;
        const int n = TraceStackFast(stack.At(0x10), stack.At(0x100), stack.At(0), items, false, 0);
        Items got;
        for (int i = 1; i <= n; ++i)
            got.emplace_back(items[static_cast<size_t>(i)].Address, items[static_cast<size_t>(i)].FrameFlag);
        EXPECT_EQ(got, c.Expected);
    }

    // A frame pointer into memory that cannot be read marks no frame and
    // faults nowhere, in the fast trace as in the full one.
    Page stack;
    stack.PutDword(0x14, r[2]);
    stack.PutDword(0x44, r[1]);
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    TDAPreStackItem items;
    ASSERT_EQ(TraceStackFast(Addr(reserved) + 0x100, stack.At(0x100), stack.At(0), items, false, 0), 2);
    EXPECT_EQ(items[1].FrameFlag + items[2].FrameFlag, 0);
    TTraceStackParams p;
    p.NoExceptionInfo = true;
    p.FramePointer = Addr(reserved) + 0x100;
    p.StackHigh = stack.At(0x100);
    p.StackLow = stack.At(0);
    TTraceStackResult r2;
    TraceStackFull(p, r2);
    VirtualFree(reserved, 0, MEM_RELEASE);
    ASSERT_EQ(r2.Items.size(), 2u) << r2.Text;
    EXPECT_EQ(r2.Items[0].FunctionName, "ChainC");
    EXPECT_EQ(r2.Items[1].FunctionName, "ChainB");
}

// Return addresses left on a stack by earlier calls, beside the live frames
// ChainA -> ChainB -> ChainC of a thread that waits (no exception): one
// inward of the innermost frame, one between each two frames, one outward of
// the outermost. None is preceded by a call that reaches the routine of the
// frame above it, so none is a frame.
TEST(StackTraceChecks, LeftOverReturnAddressesAreNoFrames)
{
    ASSERT_NE(Chain(), nullptr);
    const std::vector<uint32_t> r = ChainReturns();
    ASSERT_EQ(r.size(), 3u);
    Page stack;
    stack.PutDword(0x08, r[0]);
    stack.PutDword(0x10, stack.At(0x40));  // frames: saved frame pointer, return address
    stack.PutDword(0x14, r[2]);
    stack.PutDword(0x20, r[0]);
    stack.PutDword(0x40, stack.At(0x80));
    stack.PutDword(0x44, r[1]);
    stack.PutDword(0x60, r[2]);
    stack.PutDword(0x80, 0);
    stack.PutDword(0x84, r[0]);
    stack.PutDword(0xA0, r[1]);
    TTraceStackParams p;
    p.NoExceptionInfo = true;
    p.FramePointer = stack.At(0x10);
    p.StackHigh = stack.At(0x100);
    p.StackLow = stack.At(0);
    TTraceStackResult result;
    TraceStackFull(p, result);
    std::vector<std::string> names;
    for (const TStackItem& item : result.Items)
        names.push_back(item.FunctionName);
    EXPECT_EQ(names, (std::vector<std::string>{"ChainC", "ChainB", "ChainA"})) << result.Text;
}

// A progress window that aborts the trace once the deep checks report.
class AbortingProgress : public IProgressAlert {
public:
    explicit AbortingProgress(volatile uint8_t& Abort) : abort_(Abort) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    std::string STDMETHODCALLTYPE GetCaption() override { return {}; }
    void STDMETHODCALLTYPE SetCaption(const std::string&) override {}
    int STDMETHODCALLTYPE GetPosition() override { return Highest; }
    void STDMETHODCALLTYPE SetPosition(int Value) override
    {
        Highest = std::max(Highest, Value);
        if (Value > 25 && Value < 650)
            abort_ = 1;
    }
    void STDMETHODCALLTYPE AddArea(const std::string&, int64_t) override {}
    void STDMETHODCALLTYPE ClearAreas() override {}
    void STDMETHODCALLTYPE NextArea() override {}
    int STDMETHODCALLTYPE GetArea() override { return 0; }
    void STDMETHODCALLTYPE SetArea(int) override {}
    void STDMETHODCALLTYPE ProcessMessages() override {}
    bool STDMETHODCALLTYPE Show(HWND, bool) override { return false; }
    void STDMETHODCALLTYPE Close() override {}
    int Highest = -1;

private:
    volatile uint8_t& abort_;
};

TEST_F(StackTrace, AbortDuringDeepChecksSkipsTheRest)
{
    volatile uint8_t abort = 0;
    AbortingProgress progress(abort);
    TTraceStackParams p;
    p.Abort = &abort;
    p.Progress = &progress;
    const Captured c = TraceChain(0, p);
    EXPECT_EQ(abort, 1);
    EXPECT_GT(progress.Highest, 25);
    EXPECT_LT(progress.Highest, 650);  // the link chains never started
    EXPECT_EQ(c.Full.Text, "");
    EXPECT_TRUE(c.Full.Items.empty());

    // Without an abort the same trace runs to its end.
    abort = 0;
    p.Abort = nullptr;
    p.Progress = nullptr;
    EXPECT_FALSE(TraceChain(0, p).Full.Text.empty());
}

// A phase that faults (candidates at an address that cannot be read) gives
// the error text, with the exception location of the exception's thread.
TEST_F(StackTrace, FaultInAPhaseGivesTheErrorText)
{
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    const uint32_t location = Addr(Routine(Chain(), "ChainC")) + 1;
    TTraceStackParams p;
    p.PreStack = reserved;
    p.ExceptThread = true;
    p.ExceptAddress = location;
    p.FramePointer = Addr(__builtin_frame_address(0));
    TTraceStackResult r;
    TraceStackFull(p, r);
    VirtualFree(reserved, 0, MEM_RELEASE);

    const std::string head = ">> internal error in CollectPossibleStackItems:\r\n";
    ASSERT_EQ(r.Text.rfind(head, 0), 0u) << r.Text;
    const std::string tail = "\r\n>> original exception location: \r\n" + FormatStackAddress(location, false, false);
    ASSERT_GT(r.Text.size(), head.size() + tail.size());
    EXPECT_EQ(r.Text.substr(r.Text.size() - tail.size()), tail);
    EXPECT_NE(tail.find("TraceChain.dll TraceChain.cpp "), std::string::npos) << tail;
    EXPECT_NE(tail.find(" ChainC"), std::string::npos) << tail;
    // The fault lies in this program, which has no debug information and
    // exports nothing: its module alone.
    const std::string fault = r.Text.substr(head.size(), r.Text.size() - head.size() - tail.size());
    EXPECT_EQ(fault.substr(8), " test_crashreport.exe") << fault;
    EXPECT_TRUE(r.Items.empty());
}

// The module table keeps the debug information it traced with, even when
// the store rebuilds it for a changed module file or frees it.
TEST_F(StackTrace, ModuleTableKeepsReplacedDebugInformation)
{
    testsupport::TempDir dir;
    const std::string dll = dir / "TraceCopy.dll";
    ASSERT_TRUE(CopyFileA(ChainPath().c_str(), dll.c_str(), FALSE));
    const std::string vosk = testsupport::ReadAll(testsupport::BinaryDir() + "\\tests\\TraceChain.vosk");
    testsupport::WriteAll(dir / "TraceCopy.vosk", vosk);
    HMODULE copy = LoadLibraryA(dll.c_str());
    ASSERT_NE(copy, nullptr);
    auto chainA = reinterpret_cast<TChain>(Routine(copy, "ChainA"));
    auto copyItems = [&] {
        Captured c;
        c.Params.NoExceptionInfo = true;
        chainA(&TraceHere, &c, 0);
        std::vector<std::string> names;
        for (const TStackItem& i : c.Full.Items)
            if (i.ModuleName == "TraceCopy.dll")
                names.push_back(i.FunctionName);
        return names;
    };
    const std::vector<std::string> expected{"ChainC", "ChainB", "ChainA"};
    ASSERT_EQ(copyItems(), expected);

    // New debug information beside a touched module file: the store
    // rebuilds its map, the tracer keeps the one it holds.
    TMapFile original;
    ASSERT_TRUE(original.LoadContainer(vosk));
    debuginfo::TDebugTables tables = debuginfo::TablesFromMap(original);
    for (auto& pub : tables.Publics)
        pub.Name = "Renamed" + pub.Name;
    debuginfo::TContainerHeader stamp;
    ASSERT_TRUE(ModuleFileStamp(dll, stamp.StampA, stamp.StampB));
    testsupport::WriteAll(
        dir / "TraceCopy.vosk",
        debuginfo::DebugInfoContainer(debuginfo::CompressString(debuginfo::DebugInfoPayload(tables)), stamp));
    ASSERT_TRUE(testsupport::SetLastWriteTime(dll, 2031, 3, 4));
    EXPECT_EQ(FindModuleMap(Routine(copy, "ChainC"))->FindPublic(Addr(Routine(copy, "ChainC"))).Name, "RenamedChainC");
    EXPECT_EQ(copyItems(), expected);

    // The store lets go of every map; the tracer's stays.
    FinalizevoskMapFile();
    InitializevoskMapFile();
    EXPECT_EQ(copyItems(), expected);
    FinalizevoskStackTrace();  // the copy's entries go before the copy does
    FreeLibrary(copy);
}

// --- the address text against addr2line --------------------------------------

namespace {

// A routine of this program, which has no debug information.
__attribute__((noinline)) void RoutineWithoutDebugInformation() { __asm__ volatile(""); }

}  // namespace

TEST(StackTraceText, AddressesOfLauncherDll)
{
    InitializevoskMapFile();
    const std::string path = testsupport::BinaryDir() + "\\src\\Launcher.dll";
    HMODULE m = LoadLibraryA(path.c_str());
    ASSERT_NE(m, nullptr) << path;
    const TMapFilePtr map = FindModuleMap(m);
    ASSERT_TRUE(map->Valid()) << "no Launcher.vosk beside " << path;

    // A dozen routines spread over the library, each a few bytes in.
    std::vector<TMfPublic> picked;
    const auto& pubs = map->Publics();
    for (size_t i = 0; i + 1 < pubs.size() && picked.size() < 12; i += pubs.size() / 12 + 1)
        if (pubs[i + 1].Address > pubs[i].Address + 8)
            picked.push_back(pubs[i]);
    std::vector<uint32_t> addresses, starts;
    for (const TMfPublic& p : picked) {
        addresses.push_back(p.Address + 3);
        starts.push_back(p.Address);
    }
    const std::vector<SourceLine> lines = Addr2Line(Addr(m), path, addresses);
    const std::vector<SourceLine> firstLines = Addr2Line(Addr(m), path, starts);
    ASSERT_EQ(lines.size(), picked.size());
    int withLines = 0;
    for (size_t i = 0; i < picked.size(); ++i) {
        const uint32_t a = addresses[i];
        const std::string unit = map->FindSegment(true, a).Unit;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", a);
        std::string expected = std::string(hex) + " Launcher.dll " + unit + " ";
        if (lines[i].Line > 0) {
            expected += std::to_string(lines[i].Line) + " ";
            ++withLines;
        }
        EXPECT_EQ(FormatStackAddress(a, false, false), expected + picked[i].Name);
        // Our own units are named after their source files.
        if (lines[i].File.size() > 4 && lines[i].File.substr(lines[i].File.size() - 4) == ".cpp" &&
            unit.find(".cpp") != std::string::npos) {
            EXPECT_EQ(unit, lines[i].File);
        }

        std::string rel = std::string(hex) + " +3 Launcher.dll " + unit + " ";
        if (lines[i].Line > 0)
            rel += std::to_string(lines[i].Line) + " ";
        rel += "+" + std::to_string(lines[i].Line - firstLines[i].Line) + " ";
        EXPECT_EQ(FormatStackAddress(a, true, true), rel + picked[i].Name);
    }
    EXPECT_GE(withLines, 6);

    // A module without debug information: the exported routine that holds
    // the address and the distance from its start; without one, the
    // distance from the module's base.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const uint32_t exported = Addr(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetLastWin32Error")));
    ASSERT_NE(exported, 0u);
    char at[32];
    std::snprintf(at, sizeof at, "%08x", exported + 1);
    EXPECT_EQ(FormatStackAddress(exported + 1, true, true), std::string(at) + " +1 ntdll.dll RtlGetLastWin32Error");
    EXPECT_EQ(FormatStackAddress(exported + 1, false, false), std::string(at) + " ntdll.dll RtlGetLastWin32Error");
    const HMODULE self = GetModuleHandleA(nullptr);
    const uint32_t own = Addr(reinterpret_cast<void*>(&RoutineWithoutDebugInformation));
    std::snprintf(at, sizeof at, "%08x +%x", own, own - Addr(self));
    EXPECT_EQ(FormatStackAddress(own, true, false), std::string(at) + " test_crashreport.exe");

    // Memory of no module.
    void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", Addr(p) + 16);
    EXPECT_EQ(FormatStackAddress(Addr(p) + 16, true, false), std::string(hex) + " +0 ???");
    EXPECT_EQ(FormatStackAddress(Addr(p) + 16, false, true), std::string(hex) + " ???");
    VirtualFree(p, 0, MEM_RELEASE);
}

// --- damaged debug information ----------------------------------------------

// Bytes at the very end of a readable page, a no-access page after them: a
// read past the end faults.
class EdgeBytes {
public:
    EdgeBytes() : base_(static_cast<char*>(VirtualAlloc(nullptr, kSize + 4096, MEM_RESERVE, PAGE_NOACCESS)))
    {
        VirtualAlloc(base_, kSize, MEM_COMMIT, PAGE_READWRITE);
    }
    ~EdgeBytes() { VirtualFree(base_, 0, MEM_RELEASE); }
    std::string_view Place(std::string_view Bytes)
    {
        char* at = base_ + kSize - Bytes.size();
        std::memcpy(at, Bytes.data(), Bytes.size());
        return {at, Bytes.size()};
    }
    static constexpr size_t kSize = 1024 * 1024;

private:
    char* base_;
};

TEST(StackTraceDebugInfo, TruncatedInformationIsNotReadPastItsEnd)
{
    const std::string vosk = testsupport::ReadAll(testsupport::BinaryDir() + "\\tests\\TraceChain.vosk");
    const std::string text = testsupport::ReadAll(testsupport::BinaryDir() + "\\debuginfo\\TraceChain.map");
    ASSERT_LT(text.size(), EdgeBytes::kSize);
    EdgeBytes edge;
    TMapFile whole;
    ASSERT_TRUE(whole.LoadContainer(edge.Place(vosk)));
    TMapFile wholeText;
    ASSERT_TRUE(ParseMapText(wholeText, edge.Place(text)));
    EXPECT_EQ(wholeText.Publics().size(), whole.Publics().size());
    EXPECT_EQ(wholeText.Lines().size(), whole.Lines().size());
    std::set<uint32_t> routines;
    for (const TMfPublic& p : wholeText.Publics())
        routines.insert(p.Address);

    for (size_t n = 0; n < vosk.size(); ++n) {
        TMapFile map;
        EXPECT_FALSE(map.LoadContainer(edge.Place(std::string_view(vosk).substr(0, n)))) << n;
    }
    // A cut map text gives at most what the whole one has.
    for (size_t n = 0; n < text.size(); n += (n + 300 < text.size() ? 7 : 1)) {
        TMapFile map;
        ParseMapText(map, edge.Place(std::string_view(text).substr(0, n)));
        ASSERT_LE(map.Publics().size(), wholeText.Publics().size()) << n;
        ASSERT_LE(map.Lines().size(), wholeText.Lines().size()) << n;
        for (const TMfPublic& p : map.Publics())
            ASSERT_EQ(routines.count(p.Address), 1u) << n;
    }
}

}  // namespace
