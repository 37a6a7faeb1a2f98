// The function walker on small routines assembled into this test program:
// single returns, short branches near the entry, a switch through a jump
// table, calls into other modules, protected-block handlers, branches into
// the middle of an instruction, and addresses that hold no code.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "crashreport/support/voskDisAsm.h"

using namespace crashreport;

extern "C" {
// Entry points of the routines in the assembly block below; each C name maps to the
// underscore-prefixed label that 32-bit C name decoration gives it.
void walk_ret();
void walk_loop_near_entry();
void walk_short_jump_near_entry();
int walk_switch(int);
void walk_switch_end();
void walk_far_calls();
void walk_seh();
void walk_seh_handler();
void walk_seh_fs0();
void walk_seh_fs0_handler();
void walk_into_instruction();
void walk_call_register();
void walk_backward_loop();
}
// Bound to the GetTickCount import cell by its assembler name, so its value is the address the
// loader stored in the cell and its own address is the cell.
extern "C" void* _imp__GetTickCount_at_0 __asm__("__imp__GetTickCount@0");

__asm__(
    ".text\n"
    ".globl _walk_ret\n"
    "_walk_ret: ret\n"

    ".globl _walk_loop_near_entry\n"
    "_walk_loop_near_entry:\n"
    "  loop 1f\n"
    "  nop; nop; nop; nop; nop; nop; nop; nop\n"
    "1: ret\n"

    ".globl _walk_short_jump_near_entry\n"
    "_walk_short_jump_near_entry:\n"
    "  jz 1f\n"
    "  nop; nop; nop; nop; nop; nop; nop; nop\n"
    "1: ret\n"

    ".globl _walk_switch\n"
    "_walk_switch:\n"
    "  mov 4(%esp),%eax\n"
    "  cmp $5,%eax\n"
    "  ja 9f\n"
    "  jmp *.Lwalk_table(,%eax,4)\n"
    "0: mov $10,%eax; ret\n"
    "1: mov $11,%eax; ret\n"
    "2: mov $12,%eax; ret\n"
    "3: mov $13,%eax; ret\n"
    "4: mov $14,%eax; ret\n"
    "5: mov $15,%eax; ret\n"
    "9: xor %eax,%eax\n"
    ".globl _walk_switch_end\n"
    "_walk_switch_end: ret\n"
    ".section .rdata,\"dr\"\n"
    ".balign 4\n"
    ".Lwalk_table: .long 0b, 1b, 2b, 3b, 4b, 5b\n"
    ".text\n"

    ".globl _walk_far_calls\n"
    "_walk_far_calls:\n"
    "  call _GetTickCount@0\n"
    "  call *__imp__GetTickCount@0\n"
    "  call _walk_ret\n"
    "  ret\n"

    ".globl _walk_seh\n"
    "_walk_seh:\n"
    "  xor %eax,%eax\n"
    "  push %ebp\n"
    "  push $_walk_seh_handler\n"
    "  push %fs:(%eax)\n"
    "  mov %esp,%fs:(%eax)\n"
    "  pop %ecx\n"
    "  mov %ecx,%fs:(%eax)\n"
    "  add $8,%esp\n"
    "  ret\n"
    "  nop\n"
    ".globl _walk_seh_handler\n"
    "_walk_seh_handler: mov $1,%eax; ret\n"

    ".globl _walk_seh_fs0\n"
    "_walk_seh_fs0:\n"
    "  push $_walk_seh_fs0_handler\n"
    "  push %fs:0\n"
    "  add $8,%esp\n"
    "  ret\n"
    "  nop\n"
    ".globl _walk_seh_fs0_handler\n"
    "_walk_seh_fs0_handler: ret\n"

    ".globl _walk_into_instruction\n"
    "_walk_into_instruction:\n"
    "  mov $0x90c3,%eax\n"
    "  jz _walk_into_instruction+1\n"
    "  ret\n"

    ".globl _walk_call_register\n"
    "_walk_call_register:\n"
    "  call *%eax\n"
    "  ret\n"

    ".globl _walk_backward_loop\n"
    "_walk_backward_loop:\n"
    "  xor %eax,%eax\n"
    "1: inc %eax\n"
    "  cmp $10,%eax\n"
    "  jb 1b\n"
    "  ret\n");

namespace {

__attribute__((noinline)) int WalkHelper(int x)
{
    __asm__ volatile("");
    return x * 3;
}

// t depends on GetTickCount at run time, so neither the import call nor the helper call with x + t
// can be folded away.
__attribute__((noinline)) int WalkCompiled(int x)
{
    const int t = static_cast<int>(GetTickCount() & 1);
    const int r = WalkHelper(x + t);
    return r + 1;
}

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// Function pointers do not convert to const void*, so a template takes any function type.
template <typename F>
uint32_t Fn(F* f)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
}

}  // namespace

TEST(FunctionWalker, SingleReturn)
{
    TFunctionInfo info;
    WalkFunctionSimple(Fn(walk_ret), info);
    ASSERT_EQ(1, info.Valid);
    EXPECT_EQ(Fn(walk_ret), info.EntryPoint);
    EXPECT_EQ(Fn(walk_ret), info.CodeStart);
    EXPECT_EQ(1u, info.CodeSize);
    ASSERT_EQ(1u, info.CodeAreas.size());
    // With CodeSize 1 the only area starts and ends on the same byte, so End names an area's last
    // byte, not one past it.
    EXPECT_EQ(info.CodeAreas[0].Start, info.CodeAreas[0].End);
    EXPECT_EQ(0, info.Patchable);
    EXPECT_TRUE(info.FarCalls.empty());
    EXPECT_TRUE(info.PendingTargets.empty());
}

TEST(FunctionWalker, PatchableDependsOnShortBranchesNearTheEntry)
{
    TFunctionInfo info;
    // loop has no longer form: the entry cannot take a jump.
    WalkFunctionSimple(Fn(walk_loop_near_entry), info);
    ASSERT_EQ(1, info.Valid);
    // loop (2) + eight nops (1 each) + ret (1) = 11 bytes.
    EXPECT_EQ(11u, info.CodeSize);
    EXPECT_EQ(0, info.Patchable);
    // The same layout with a conditional jump, which can be widened.
    WalkFunctionSimple(Fn(walk_short_jump_near_entry), info);
    ASSERT_EQ(1, info.Valid);
    EXPECT_EQ(11u, info.CodeSize);
    EXPECT_EQ(1, info.Patchable);
    // A branch back into the first bytes splits the straight code.
    WalkFunctionSimple(Fn(walk_backward_loop), info);
    ASSERT_EQ(1, info.Valid);
    // xor (2) + inc (1) + cmp with an 8-bit immediate (3) + jb (2) + ret (1) = 9 bytes.
    EXPECT_EQ(9u, info.CodeSize);
    ASSERT_EQ(2u, info.CodeAreas.size());
    // The first area ends on the xor's last byte, entry + 1; the second starts at the loop label,
    // entry + 2, with the jb that reaches it recorded in BranchFrom.
    EXPECT_EQ(Fn(walk_backward_loop) + 1, info.CodeAreas[0].End);
    EXPECT_EQ(Fn(walk_backward_loop) + 2, info.CodeAreas[1].Start);
    EXPECT_NE(0u, info.CodeAreas[1].BranchFrom);
    EXPECT_EQ(0, info.Patchable);
}

TEST(FunctionWalker, SwitchThroughJumpTable)
{
    // 3 picks table slot 3 and returns 13; 7 is above 5 and takes the default path, returning 0.
    ASSERT_EQ(13, walk_switch(3));
    ASSERT_EQ(0, walk_switch(7));
    TFunctionInfo info;
    WalkFunctionSimple(Fn(walk_switch), info);
    ASSERT_EQ(1, info.Valid) << std::hex << info.ErrorAddress;
    int tableAreas = 0;
    // Flags[0] is set on areas reached through the table, so the sum counts one per slot.
    for (const TCodeArea& a : info.CodeAreas)
        tableAreas += a.Flags[0];
    EXPECT_EQ(6, tableAreas);
    EXPECT_EQ(8u, info.CodeAreas.size());  // entry, six cases, default
    EXPECT_EQ(Fn(walk_switch), info.CodeStart);
    // walk_switch_end is the one-byte final ret, so the size runs through it and leaves out the
    // table.
    EXPECT_EQ(Fn(walk_switch_end) - Fn(walk_switch) + 1, info.CodeSize);
    EXPECT_TRUE(info.PendingTargets.empty());
}

TEST(FunctionWalker, CallsLeavingTheRoutine)
{
    TFunctionInfo info;
    WalkFunctionSimple(Fn(walk_far_calls), info);
    ASSERT_EQ(1, info.Valid);
    const uint32_t entry = Fn(walk_far_calls);
    const uint32_t imported = Addr(_imp__GetTickCount_at_0);
    ASSERT_EQ(3u, info.FarCalls.size());
    // A relative call to the import stub counts as a call of the export itself.
    EXPECT_EQ(1, info.FarCalls[0].IsCall);
    EXPECT_EQ(1, info.FarCalls[0].IsRelative);
    // The first call sits at the entry and is 5 bytes long, so Next is entry + 5 and its operand
    // starts at entry + 1.
    EXPECT_EQ(entry, info.FarCalls[0].Address);
    EXPECT_EQ(entry + 5, info.FarCalls[0].Next);
    EXPECT_EQ(entry + 1, info.FarCalls[0].PtrToOperand);
    EXPECT_EQ(imported, info.FarCalls[0].Target);
    // A call through the import cell.
    EXPECT_EQ(0, info.FarCalls[1].IsRelative);
    EXPECT_EQ(Addr(&_imp__GetTickCount_at_0), info.FarCalls[1].PtrToTargetCell);
    EXPECT_EQ(imported, info.FarCalls[1].Target);
    // A call within the program.
    EXPECT_EQ(Fn(walk_ret), info.FarCalls[2].Target);
    // call rel32 (5) + call through the cell (6) + call rel32 (5) + ret (1) = 17 bytes, so the
    // last byte is entry + 16.
    EXPECT_EQ(entry + 16, info.CodeStart + info.CodeSize - 1);
}

TEST(FunctionWalker, ProtectedBlockHandlersBelongToTheRoutine)
{
    for (auto [fn, handler] :
         {std::pair{Fn(walk_seh), Fn(walk_seh_handler)}, std::pair{Fn(walk_seh_fs0), Fn(walk_seh_fs0_handler)}}) {
        TFunctionInfo info;
        WalkFunctionSimple(fn, info);
        ASSERT_EQ(1, info.Valid);
        bool found = false;
        for (const TCodeArea& a : info.CodeAreas)
            found = found || a.Start == handler;
        EXPECT_TRUE(found);
        // The walk extends over the handler: walk_seh_handler is mov (5) + ret (1), ending at
        // handler + 5, while walk_seh_fs0_handler is a single ret at handler + 0.
        EXPECT_EQ(handler + (fn == Fn(walk_seh) ? 5 : 0), info.CodeStart + info.CodeSize - 1);
    }
}

TEST(FunctionWalker, IndirectCallsThroughRegisters)
{
    TFunctionInfo info;
    WalkFunctionSimple(Fn(walk_call_register), info);
    ASSERT_EQ(1, info.Valid);
    // Without register values the target of call *%eax is unknown, so it is left pending, not
    // counted as a far call; Next is entry + 2, past the 2-byte call.
    ASSERT_EQ(1u, info.PendingTargets.size());
    EXPECT_EQ(1, info.PendingTargets[0].IsCall);
    EXPECT_EQ(Fn(walk_call_register) + 2, info.PendingTargets[0].Next);
    EXPECT_TRUE(info.FarCalls.empty());

    // regs[0] is eax in x86 register order; the rest stay zero.
    uint32_t regs[8] = {Fn(walk_ret)};
    WalkFunction(Fn(walk_call_register), regs, nullptr, info);
    ASSERT_EQ(1, info.Valid);
    EXPECT_TRUE(info.PendingTargets.empty());
    ASSERT_EQ(1u, info.FarCalls.size());
    EXPECT_EQ(Fn(walk_ret), info.FarCalls[0].Target);
}

TEST(FunctionWalker, Failures)
{
    TFunctionInfo info;
    // A branch into the middle of an instruction.
    WalkFunctionSimple(Fn(walk_into_instruction), info);
    EXPECT_EQ(0, info.Valid);
    EXPECT_EQ(kWalkErrorNotFollowable, info.ErrorCode);
    // The jz targets entry + 1, inside the 5-byte mov at the entry, and that byte is reported.
    EXPECT_EQ(Fn(walk_into_instruction) + 1, info.ErrorAddress);

    // Reserved and free memory.
    void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(nullptr, reserved);
    // The reserved page, the same range after release, and address 0 all give the same ErrorCode.
    WalkFunctionSimple(Addr(reserved), info);
    EXPECT_EQ(0, info.Valid);
    EXPECT_EQ(87u, info.ErrorCode);
    EXPECT_FALSE(info.ErrorText.empty());
    VirtualFree(reserved, 0, MEM_RELEASE);
    WalkFunctionSimple(Addr(reserved), info);
    EXPECT_EQ(87u, info.ErrorCode);
    WalkFunctionSimple(0, info);
    EXPECT_EQ(87u, info.ErrorCode);

    // Code that runs into an unreadable page.
    uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, pages);
    VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE);
    std::memset(pages, 0x90, 4096);
    pages[4095] = 0xE8;  // a call cut by the page end
    WalkFunctionSimple(Addr(pages + 4000), info);
    EXPECT_EQ(1, info.Valid);  // the area ends before the undecodable instruction
    // Starting at offset 4000 the walk runs through the padding and stops on byte 4094, just
    // before the cut call.
    EXPECT_EQ(Addr(pages + 4094), info.CodeStart + info.CodeSize - 1);
    WalkFunctionSimple(Addr(pages + 4095), info);
    EXPECT_EQ(0, info.Valid);
    EXPECT_EQ(kWalkErrorNotFollowable, info.ErrorCode);
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(FunctionWalker, CompiledRoutine)
{
    // (1 + t) * 3 + 1 with t 0 or 1 gives 4 or 7.
    ASSERT_GE(WalkCompiled(1), 4);
    TFunctionInfo info;
    WalkFunctionSimple(Fn(WalkCompiled), info);
    ASSERT_EQ(1, info.Valid) << std::hex << info.ErrorAddress;
    EXPECT_EQ(Fn(WalkCompiled), info.CodeStart);
    EXPECT_TRUE(info.PendingTargets.empty());
    bool helper = false;
    bool ticks = false;
    // Every far call here must be a call, and the helper and the GetTickCount import must each be
    // among them.
    for (const TFarCall& f : info.FarCalls) {
        EXPECT_EQ(1, f.IsCall);
        helper = helper || f.Target == Fn(WalkHelper);
        ticks = ticks || f.Target == Addr(_imp__GetTickCount_at_0);
    }
    EXPECT_TRUE(helper);
    EXPECT_TRUE(ticks);
    const uint8_t last = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.CodeStart + info.CodeSize - 1));
    EXPECT_EQ(0xC3, last);  // the routine ends with its return
}
