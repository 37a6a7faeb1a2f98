// Code patches, import hooks and the unhandled-exception filter, on small
// routines written into executable memory at test time and on the test
// program's own import table (it carries the reporter's code itself).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crashreport/engine/voskExceptPatches.h"

using namespace crashreport;

namespace {

using TRoutine = int (*)();

// A page of executable memory holding routines that answer a number.
class CodePage {
public:
    CodePage()
        : base_(static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE)))
    {
        std::memset(base_, 0xCC, 4096);
    }
    ~CodePage()
    {
        UndoPatches();
        VirtualFree(base_, 0, MEM_RELEASE);
    }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // "mov eax, Value; ret" at Offset.
    uint8_t* Answer(size_t Offset, int Value)
    {
        uint8_t* at = base_ + Offset;
        at[0] = 0xB8;
        std::memcpy(at + 1, &Value, 4);
        at[5] = 0xC3;
        return at;
    }
    // An import stub: "jmp dword ptr [cell]", the cell right after it,
    // holding Target.
    uint8_t* Stub(size_t Offset, const void* Target)
    {
        uint8_t* at = base_ + Offset;
        const auto cell = reinterpret_cast<uint32_t>(at + 8);
        at[0] = 0xFF;
        at[1] = 0x25;
        std::memcpy(at + 2, &cell, 4);
        const auto target = reinterpret_cast<uint32_t>(Target);
        std::memcpy(at + 8, &target, 4);
        return at;
    }
    static uint32_t Cell(const uint8_t* Stub)
    {
        uint32_t value;
        std::memcpy(&value, Stub + 8, 4);
        return value;
    }

private:
    uint8_t* base_;
};

int Call(const void* Code) { return reinterpret_cast<TRoutine>(const_cast<void*>(Code))(); }

}  // namespace

TEST(CodePatches, JumpAndCallRedirectUntilUndone)
{
    CodePage page;
    uint8_t* one = page.Answer(0, 1);
    uint8_t* two = page.Answer(64, 2);
    uint8_t* three = page.Answer(128, 3);
    ASSERT_TRUE(PatchJump(one, two));
    EXPECT_EQ(one[0], 0xE9);
    EXPECT_EQ(Call(one), 2);
    // The call returns into the original "ret" behind the 5 bytes it took.
    ASSERT_TRUE(PatchCall(three, two));
    EXPECT_EQ(three[0], 0xE8);
    EXPECT_EQ(Call(three), 2);
    ASSERT_TRUE(PatchDword(two + 1, 7));
    EXPECT_EQ(Call(two), 7);
    EXPECT_EQ(PatchCount(), 3u);

    UndoPatches();
    EXPECT_EQ(PatchCount(), 0u);
    EXPECT_EQ(Call(one), 1);
    EXPECT_EQ(Call(two), 2);
    EXPECT_EQ(Call(three), 3);
}

TEST(CodePatches, JumpOverAnImportStubPatchesItsRoutine)
{
    CodePage page;
    uint8_t* routine = page.Answer(0, 1);
    uint8_t* other = page.Answer(64, 2);
    uint8_t* stub = page.Stub(128, routine);
    const std::vector<uint8_t> stubBefore(stub, stub + 12);
    ASSERT_TRUE(PatchJump(stub, other));
    EXPECT_EQ(std::vector<uint8_t>(stub, stub + 12), stubBefore);
    EXPECT_EQ(routine[0], 0xE9);
    EXPECT_EQ(Call(stub), 2);
    EXPECT_EQ(Call(routine), 2);
}

TEST(CodePatches, OnlyChangesAreMadeAndRecorded)
{
    CodePage page;
    uint8_t* routine = page.Answer(0, 1);
    const uint8_t bytes[] = {0xB8, 0x05, 0x00, 0x00, 0x00};
    EXPECT_TRUE(PatchCode(routine, bytes, sizeof bytes));
    EXPECT_FALSE(PatchCode(routine, bytes, sizeof bytes));  // already in place
    EXPECT_EQ(PatchCount(), 1u);

    // Memory that can't be read or made writable is refused.
    void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_FALSE(PatchCode(reserved, bytes, sizeof bytes));
    EXPECT_FALSE(PatchCode(nullptr, bytes, sizeof bytes));
    EXPECT_FALSE(PatchCode(routine, bytes, 0));
    EXPECT_EQ(PatchCount(), 1u);
    VirtualFree(reserved, 0, MEM_RELEASE);
    EXPECT_EQ(Call(routine), 5);
}

TEST(CodePatches, UndoLeavesOverwrittenCodeAlone)
{
    CodePage page;
    uint8_t* routine = page.Answer(0, 1);
    uint8_t* target = page.Answer(64, 2);
    ASSERT_TRUE(PatchJump(routine, target));
    page.Answer(0, 9);  // another component writes its own code there
    UndoPatches();
    EXPECT_EQ(Call(routine), 9);
}

TEST(CodePatches, OverlappingPatchesComeOffNewestFirst)
{
    CodePage page;
    uint8_t* routine = page.Answer(0, 1);
    const std::vector<uint8_t> original(routine, routine + 6);
    ASSERT_TRUE(PatchJump(routine, page.Answer(64, 2)));
    // A later patch over the jump's displacement and the "ret".
    ASSERT_TRUE(PatchDword(routine + 2, 0xC3123456));
    UndoPatches();
    EXPECT_EQ(std::vector<uint8_t>(routine, routine + 6), original);
    EXPECT_EQ(Call(routine), 1);
}

namespace {
DWORD WINAPI FakeProcessorNumber() { return 4242; }
__attribute__((noinline)) DWORD ProcessorNumberThroughImport()
{
    __asm__ volatile("" ::: "memory");
    return GetCurrentProcessorNumber();
}
}  // namespace

TEST(ImportHooks, HookTheTablesAndTheStubOnceThenUnhook)
{
    CodePage page;
    auto* fake = reinterpret_cast<void*>(&FakeProcessorNumber);
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    void* real = reinterpret_cast<void*>(GetProcAddress(kernel32, "GetCurrentProcessorNumber"));
    ASSERT_NE(real, nullptr);
    uint8_t* stub = page.Stub(0, real);

    void* old = nullptr;
    EXPECT_TRUE(HookImport("kernel32.dll", "GetCurrentProcessorNumber", stub, fake, old));
    EXPECT_EQ(old, real);
    EXPECT_EQ(ProcessorNumberThroughImport(), 4242u);
    EXPECT_EQ(CodePage::Cell(stub), reinterpret_cast<uint32_t>(fake));
    // Once hooked, the same variable makes no second hook.
    void* again = old;
    EXPECT_FALSE(HookImport("kernel32.dll", "GetCurrentProcessorNumber", stub, fake, again));
    EXPECT_EQ(again, real);

    UnhookImport(stub, old, fake);
    EXPECT_NE(ProcessorNumberThroughImport(), 4242u);
    EXPECT_EQ(CodePage::Cell(stub), reinterpret_cast<uint32_t>(real));

    void* missing = nullptr;
    EXPECT_FALSE(HookImport("kernel32.dll", "NoSuchRoutineAnywhere", stub, fake, missing));
    EXPECT_EQ(missing, nullptr);
}

TEST(ImportHooks, UnhookLeavesAStubThatOthersTookOver)
{
    CodePage page;
    auto* fake = reinterpret_cast<void*>(&FakeProcessorNumber);
    void* real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetCurrentProcessorNumber"));
    uint8_t* stub = page.Stub(0, real);
    void* old = nullptr;
    ASSERT_TRUE(HookImport("kernel32.dll", "GetCurrentProcessorNumber", stub, fake, old));
    uint8_t* theirs = page.Answer(64, 3);
    const auto theirCell = reinterpret_cast<uint32_t>(theirs);
    std::memcpy(stub + 8, &theirCell, 4);
    UnhookImport(stub, old, fake);
    EXPECT_EQ(CodePage::Cell(stub), theirCell);
    EXPECT_NE(ProcessorNumberThroughImport(), 4242u);
}

namespace {
LONG WINAPI HostFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI EngineFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI LaterFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LPTOP_LEVEL_EXCEPTION_FILTER CurrentFilter()
{
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return current;
}
}  // namespace

TEST(ExceptionFilter, RestoredOnlyWhileStillOurs)
{
    const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(HostFilter);

    ASSERT_TRUE(InstallExceptionFilter(EngineFilter));
    EXPECT_FALSE(InstallExceptionFilter(LaterFilter));  // one kept filter at a time
    EXPECT_EQ(CurrentFilter(), &EngineFilter);
    EXPECT_EQ(PreviousExceptionFilter(), &HostFilter);
    RestoreExceptionFilter();
    EXPECT_EQ(CurrentFilter(), &HostFilter);
    EXPECT_EQ(PreviousExceptionFilter(), nullptr);

    // Someone installed a filter after ours: theirs stays.
    ASSERT_TRUE(InstallExceptionFilter(EngineFilter));
    SetUnhandledExceptionFilter(LaterFilter);
    RestoreExceptionFilter();
    EXPECT_EQ(CurrentFilter(), &LaterFilter);
    RestoreExceptionFilter();  // nothing kept any more
    EXPECT_EQ(CurrentFilter(), &LaterFilter);

    SetUnhandledExceptionFilter(before);
}
