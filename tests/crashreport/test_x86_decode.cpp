// The instruction decoder on code placed in memory the test owns: a table of
// hand-assembled instructions, instruction lengths checked against the
// assembler, indirect branches through cells and registers, and code that
// runs into an unreadable page.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/support/voskDisAsm.h"

using namespace crashreport;

namespace {

// The decoder takes 32-bit addresses; the test program is 32-bit, so the cast loses nothing.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Two pages: the first read/write, the second reserved only.
class TEdgePages {
public:
    // Reserves two pages and commits only the first; if the reservation fails base_ stays null,
    // which each test checks through Page() before use.
    TEdgePages()
    {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
        if (base_ != nullptr)
            VirtualAlloc(base_, kPage, MEM_COMMIT, PAGE_READWRITE);
    }
    ~TEdgePages()
    {
        // MEM_RELEASE with size 0 frees the whole two-page reservation, the committed part
        // included.
        if (base_ != nullptr)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    uint8_t* Page() const { return base_; }
    // Reading here faults, so decoding near this address is expected to report invalid instead.
    uint8_t* Edge() const { return base_ + kPage; }  // first byte of the reserved page
    // Places Bytes so that they end exactly at the reserved page; answers their address.
    uint32_t PlaceAtEdge(const std::vector<uint8_t>& Bytes) const
    {
        // Bytes must fit in the committed page; an empty vector copies nothing and answers Edge
        // itself.
        uint8_t* at = Edge() - Bytes.size();
        std::memcpy(at, Bytes.data(), Bytes.size());
        return Addr(at);
    }
    // Used both for the reservation and the commit, so Edge is exactly where the commit ends.
    static constexpr size_t kPage = 4096;

private:
    uint8_t* base_ = nullptr;
};

// One row per instruction; the fields after Bytes are compared with the TInstructionInfo fields of
// the same names, and for rows with Valid 0 only Valid and This are checked.
struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    uint8_t Valid;
    uint32_t Length;
    uint16_t Opcode;
    uint8_t IsCall, IsJump, IsRelative;
    uint32_t TargetSize;
    // 1 for the relative jumps and calls, 0 for loop and jecxz, which have no longer form.
    uint8_t Widenable;
    int32_t TargetFromNext;  // for relative branches: target - next
};

}  // namespace

TEST(X86Decode, TableOfInstructions)
{
    // In the first row a relative call with displacement 0 lands on the next instruction and is
    // reported with IsCall 0 and no target; rows with Valid 0 list zeros after Bytes.
    const std::vector<TCase> cases = {
        {"call to next is no call", {0xE8, 0, 0, 0, 0}, 1, 5, 0xE8, 0, 0, 0, 0, 0, 0},
        {"call rel32", {0xE8, 0x10, 0, 0, 0}, 1, 5, 0xE8, 1, 0, 1, 4, 1, 0x10},
        {"call rel32 backwards", {0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, 1, 5, 0xE8, 1, 0, 1, 4, 1, -0x10},
        {"jmp rel32", {0xE9, 0x00, 0x01, 0, 0}, 1, 5, 0xE9, 0, 1, 1, 4, 1, 0x100},
        {"jmp rel8", {0xEB, 0xFE}, 1, 2, 0xEB, 0, 1, 1, 1, 1, -2},
        {"jo rel8", {0x70, 0x05}, 1, 2, 0x70, 0, 1, 1, 1, 1, 5},
        {"loop", {0xE2, 0xFB}, 1, 2, 0xE2, 0, 1, 1, 1, 0, -5},
        {"jecxz", {0xE3, 0x02}, 1, 2, 0xE3, 0, 1, 1, 1, 0, 2},
        {"je rel32", {0x0F, 0x84, 0x20, 0, 0, 0}, 1, 6, 0x0F84, 0, 1, 1, 4, 1, 0x20},
        {"jo rel32", {0x0F, 0x80, 0x20, 0, 0, 0}, 1, 6, 0x0F80, 0, 1, 1, 4, 1, 0x20},
        {"ret", {0xC3}, 1, 1, 0xC3, 0, 0, 0, 0, 0, 0},
        {"ret 4", {0xC2, 0x04, 0x00}, 1, 3, 0xC2, 0, 0, 0, 0, 0, 0},
        {"push imm32", {0x68, 1, 2, 3, 4}, 1, 5, 0x68, 0, 0, 0, 0, 0, 0},
        {"push imm8", {0x6A, 1}, 1, 2, 0x6A, 0, 0, 0, 0, 0, 0},
        {"mov ax, imm16", {0x66, 0xB8, 0x34, 0x12}, 1, 4, 0xB8, 0, 0, 0, 0, 0, 0},
        {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 1, 5, 0xB8, 0, 0, 0, 0, 0, 0},
        {"mov eax, [disp32]", {0xA1, 1, 2, 3, 4}, 1, 5, 0xA1, 0, 0, 0, 0, 0, 0},
        {"mov ax, [disp16] (67)", {0x67, 0xA1, 1, 2}, 1, 4, 0xA1, 0, 0, 0, 0, 0, 0},
        {"enter", {0xC8, 0x10, 0x00, 0x00}, 1, 4, 0xC8, 0, 0, 0, 0, 0, 0},
        {"far call", {0x9A, 1, 2, 3, 4, 5, 6}, 1, 7, 0x9A, 1, 0, 0, 0, 0, 0},
        {"far jmp", {0xEA, 1, 2, 3, 4, 5, 6}, 1, 7, 0xEA, 0, 1, 0, 0, 0, 0},
        {"mov [esp+8], eax (SIB, disp8)", {0x89, 0x44, 0x24, 0x08}, 1, 4, 0x89, 0, 0, 0, 0, 0, 0},
        {"mov eax, [ebp-4]", {0x8B, 0x45, 0xFC}, 1, 3, 0x8B, 0, 0, 0, 0, 0, 0},
        {"lea eax, [ecx*4+disp32]", {0x8D, 0x04, 0x8D, 1, 2, 3, 4}, 1, 7, 0x8D, 0, 0, 0, 0, 0, 0},
        {"mov dword [eax+disp32], imm32", {0xC7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 10, 0xC7, 0, 0, 0, 0, 0, 0},
        {"cmp eax, imm8", {0x83, 0xF8, 0x05}, 1, 3, 0x83, 0, 0, 0, 0, 0, 0},
        {"test byte [eax], imm8 (group)", {0xF6, 0x00, 0x01}, 1, 3, 0xF6, 0, 0, 0, 0, 0, 0},
        {"not eax (group, no imm)", {0xF7, 0xD0}, 1, 2, 0xF7, 0, 0, 0, 0, 0, 0},
        {"test eax, imm32 (group)", {0xF7, 0xC0, 1, 2, 3, 4}, 1, 6, 0xF7, 0, 0, 0, 0, 0, 0},
        {"fld qword [ebp-8]", {0xDD, 0x45, 0xF8}, 1, 3, 0xDD, 0, 0, 0, 0, 0, 0},
        {"mov eax, fs:[0]", {0x64, 0xA1, 0, 0, 0, 0}, 1, 6, 0xA1, 0, 0, 0, 0, 0, 0},
        {"push dword fs:[0]", {0x64, 0xFF, 0x35, 0, 0, 0, 0}, 1, 7, 0xFF, 0, 0, 0, 0, 0, 0},
        {"rep movsd", {0xF3, 0xA5}, 1, 2, 0xA5, 0, 0, 0, 0, 0, 0},
        {"16-bit addressing [bx+si+disp16]", {0x67, 0x8B, 0x80, 1, 2}, 1, 5, 0x8B, 0, 0, 0, 0, 0, 0},
        {"imul eax, ecx, imm32", {0x69, 0xC1, 1, 2, 3, 4}, 1, 6, 0x69, 0, 0, 0, 0, 0, 0},
        {"movzx eax, byte [ecx]", {0x0F, 0xB6, 0x01}, 1, 3, 0x0FB6, 0, 0, 0, 0, 0, 0},
        {"shld eax, ecx, imm8", {0x0F, 0xA4, 0xC8, 0x04}, 1, 4, 0x0FA4, 0, 0, 0, 0, 0, 0},
        {"call eax without registers", {0xFF, 0xD0}, 1, 2, 0xFF, 1, 0, 0, 0, 0, 0},
        {"jmp [eax] without registers", {0xFF, 0x20}, 1, 2, 0xFF, 0, 1, 0, 0, 0, 0},
        {"inc dword [eax] is no branch", {0xFF, 0x00}, 1, 2, 0xFF, 0, 0, 0, 0, 0, 0},
        {"FF /7 is invalid", {0xFF, 0x38}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"0F 0B ud2 decodes", {0x0F, 0x0B}, 1, 2, 0x0F0B, 0, 0, 0, 0, 0, 0},
        {"0F FF is invalid", {0x0F, 0xFF, 0x00}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"fld memory D9 /1 is invalid", {0xD9, 0x08}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"pop dword [eax] (8F /0)", {0x8F, 0x00}, 1, 2, 0x8F, 0, 0, 0, 0, 0, 0},
        {"8F /1 is invalid", {0x8F, 0x08}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"8F /7 register form is invalid", {0x8F, 0xF8}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"endbr32", {0xF3, 0x0F, 0x1E, 0xFB}, 1, 4, 0x0F1E, 0, 0, 0, 0, 0, 0},
        {"vzeroupper (C5 VEX, no ModRM)", {0xC5, 0xF8, 0x77}, 1, 3, 0x0F77, 0, 0, 0, 0, 0, 0},
        {"vaddps ymm0, ymm1, [eax+0x10] (C5 VEX)", {0xC5, 0xF4, 0x58, 0x40, 0x10}, 1, 5, 0x0F58, 0, 0, 0, 0, 0, 0},
        {"vpshufd xmm0, xmm1, imm8 (C5 VEX)", {0xC5, 0xF9, 0x70, 0xC1, 0x1B}, 1, 5, 0x0F70, 0, 0, 0, 0, 0, 0},
        {"vpshufb (C4 VEX, map 0F 38)", {0xC4, 0xE2, 0x71, 0x00, 0xC2}, 1, 5, 0x0F38, 0, 0, 0, 0, 0, 0},
        {"vpextrd eax, xmm0, 1 (C4 VEX, map 0F 3A)",
         {0xC4, 0xE3, 0x79, 0x16, 0xC0, 0x01},
         1,
         6,
         0x0F3A,
         0,
         0,
         0,
         0,
         0,
         0},
        {"C4 VEX of an unknown map is invalid", {0xC4, 0xE4, 0x79, 0x16, 0xC0}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"lds with a memory operand stays lds", {0xC5, 0x08}, 1, 2, 0xC5, 0, 0, 0, 0, 0, 0},
        {"les with a memory operand stays les", {0xC4, 0x48, 0x04}, 1, 3, 0xC4, 0, 0, 0, 0, 0, 0},
    };
    // Code placed well inside a page, followed by padding.
    std::vector<uint8_t> buffer(64, 0x90);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Refilled each round so bytes from a longer earlier case cannot trail a shorter one.
        std::fill(buffer.begin(), buffer.end(), 0x90);
        // Offset 8 leaves padding before the instruction as well; a case must fit in the 56 bytes
        // after it.
        std::memcpy(buffer.data() + 8, c.Bytes.data(), c.Bytes.size());
        const uint32_t at = Addr(buffer.data() + 8);
        TInstructionInfo info;
        // A non-zero fill makes any field the decoder leaves unwritten fail the zero checks below
        // instead of passing by chance.
        std::memset(&info, 0xCC, sizeof info);
        const uint32_t next = DecodeInstructionInfo(at, info);
        EXPECT_EQ(c.Valid, info.Valid);
        // This is filled in even for invalid records.
        EXPECT_EQ(at, info.This);
        if (!c.Valid)
            continue;
        // The return value is the address after the instruction and matches info.Next.
        EXPECT_EQ(at + c.Length, next);
        EXPECT_EQ(next, info.Next);
        EXPECT_EQ(c.Opcode, info.Opcode);
        EXPECT_EQ(c.IsCall, info.IsCall);
        EXPECT_EQ(c.IsJump, info.IsJump);
        EXPECT_EQ(c.IsRelative, info.IsRelative);
        EXPECT_EQ(c.TargetSize, info.TargetSize);
        EXPECT_EQ(c.Widenable, info.Widenable);
        if (c.IsRelative) {
            // For "jmp rel8" TargetFromNext is -2: next = at + 2, so the target is at + 2 - 2 =
            // at, a jump to itself; the unsigned cast wraps the negative offset.
            EXPECT_EQ(next + static_cast<uint32_t>(c.TargetFromNext), info.Target);
            // The operand fills the last TargetSize bytes: for "call rel32" next is at + 5 and
            // PtrToOperand is at + 1.
            EXPECT_EQ(next - c.TargetSize, info.PtrToOperand);
        } else {
            // Non-relative rows, such as the far forms and the register calls without registers,
            // carry no target and no operand pointer.
            EXPECT_EQ(0u, info.Target);
            EXPECT_EQ(0u, info.PtrToOperand);
        }
    }
}

TEST(X86Decode, NilAddressGivesInvalidRecord)
{
    TInstructionInfo info;
    std::memset(&info, 0xCC, sizeof info);
    // Address 0 gives 0 back, and Next and Target are cleared despite the fill.
    EXPECT_EQ(0u, DecodeInstructionInfo(0, info));
    EXPECT_EQ(0, info.Valid);
    EXPECT_EQ(0u, info.Next);
    EXPECT_EQ(0u, info.Target);
}

TEST(X86Decode, IndirectCallThroughCell)
{
    TEdgePages pages;
    ASSERT_NE(nullptr, pages.Page());
    uint32_t cell = 0x12345678;
    const uint32_t cellAddr = Addr(&cell);
    // The two opcode bytes of a call through an absolute cell; the next four bytes receive the
    // cell's address.
    std::vector<uint8_t> code = {0xFF, 0x15};
    code.resize(6);
    std::memcpy(code.data() + 2, &cellAddr, 4);
    // Placed at offset 16, so the cell address lies at Page() + 18, where later steps overwrite it
    // in place.
    std::memcpy(pages.Page() + 16, code.data(), code.size());
    const uint32_t at = Addr(pages.Page() + 16);

    TInstructionInfo info;
    EXPECT_EQ(at + 6, DecodeInstructionInfo(at, info));
    EXPECT_EQ(1, info.Valid);
    EXPECT_EQ(1, info.IsCall);
    EXPECT_EQ(0, info.IsRelative);
    EXPECT_EQ(cellAddr, info.PtrToTargetCell);
    EXPECT_EQ(4u, info.TargetSize);
    // Target is the value read from the cell, not the cell's address.
    EXPECT_EQ(0x12345678u, info.Target);

    // NoRead keeps the target unread but the record valid.
    DecodeInstructionNoRead(at, true, info);
    EXPECT_EQ(1, info.Valid);
    EXPECT_EQ(cellAddr, info.PtrToTargetCell);
    EXPECT_EQ(0u, info.Target);

    // A cell in the reserved page: the record is invalid.
    const uint32_t badCell = Addr(pages.Edge() + 8);
    std::memcpy(pages.Page() + 18, &badCell, 4);
    DecodeInstructionInfo(at, info);
    EXPECT_EQ(0, info.Valid);

    // jmp [disp32] reads the same way.
    pages.Page()[17] = 0x25;
    // Restores the good cell address, since Page() + 18 still holds badCell.
    std::memcpy(pages.Page() + 18, &cellAddr, 4);
    DecodeInstructionInfo(at, info);
    EXPECT_EQ(1, info.Valid);
    EXPECT_EQ(1, info.IsJump);
    EXPECT_EQ(0x12345678u, info.Target);
}

TEST(X86Decode, BranchesThroughKnownRegisters)
{
    uint32_t cell = 0x00401000;
    // Indexed in x86 register order, 0 eax, 1 ecx, 7 edi; ecx holds the address of cell, so [ecx]
    // reads 0x00401000.
    uint32_t regs[8] = {0x11111111, Addr(&cell), 0, 0, 0, 0, 0, 0x77777777};
    struct TRegCase {
        std::vector<uint8_t> Bytes;
        uint8_t IsCall;
        uint32_t Target;
        uint32_t PtrToOperand;
        uint32_t PtrToCell;
    };
    // Register forms report the regs slot as PtrToOperand and no cell; memory through a register
    // reports the cell address; with a displacement the target stays 0.
    const std::vector<TRegCase> cases = {
        {{0xFF, 0xD0}, 1, 0x11111111, Addr(&regs[0]), 0},  // call eax
        {{0xFF, 0xE7}, 0, 0x77777777, Addr(&regs[7]), 0},  // jmp edi
        {{0xFF, 0x11}, 1, 0x00401000, 0, Addr(&cell)},     // call [ecx]
        {{0xFF, 0x21}, 0, 0x00401000, 0, Addr(&cell)},     // jmp [ecx]
        {{0xFF, 0x51, 0x04}, 1, 0, 0, 0},                  // call [ecx+4]: not followed
    };
    uint8_t code[16];
    for (const TRegCase& c : cases) {
        std::memset(code, 0x90, sizeof code);
        std::memcpy(code, c.Bytes.data(), c.Bytes.size());
        TInstructionInfo info;
        // Unlike DecodeInstructionInfo, this takes the register values used to resolve register
        // targets.
        const uint32_t next = DecodeInstruction(Addr(code), info, regs);
        EXPECT_EQ(1, info.Valid);
        EXPECT_EQ(Addr(code) + c.Bytes.size(), next);
        EXPECT_EQ(c.IsCall, info.IsCall);
        // Each case is exactly one of call or jump.
        EXPECT_EQ(!c.IsCall, info.IsJump);
        EXPECT_EQ(c.Target, info.Target);
        EXPECT_EQ(c.PtrToOperand, info.PtrToOperand);
        EXPECT_EQ(c.PtrToCell, info.PtrToTargetCell);
    }
}

TEST(X86Decode, CodeAtTheEndOfAReadablePage)
{
    TEdgePages pages;
    ASSERT_NE(nullptr, pages.Page());
    TInstructionInfo info;
    // A complete instruction ending at the last readable byte decodes.
    uint32_t at = pages.PlaceAtEdge({0xC3});
    // A one-byte ret on the last readable byte decodes, and Next is Edge, the first reserved byte.
    EXPECT_EQ(at + 1, DecodeInstructionInfo(at, info));
    EXPECT_EQ(1, info.Valid);
    // A 5-byte relative call ending exactly at the edge decodes as well.
    at = pages.PlaceAtEdge({0xE8, 1, 2, 3, 4});
    DecodeInstructionInfo(at, info);
    EXPECT_EQ(1, info.Valid);
    // Instructions cut by the page end: invalid, no fault.
    for (const std::vector<uint8_t>& cut : std::vector<std::vector<uint8_t>>{
             {0xE8, 1, 2}, {0x0F}, {0x66}, {0x8B}, {0x8B, 0x44}, {0xFF, 0x15, 0, 0}, {0xC7, 0x00, 1, 2}}) {
        at = pages.PlaceAtEdge(cut);
        DecodeInstructionInfo(at, info);
        EXPECT_EQ(0, info.Valid) << "length " << cut.size();
    }
    // Code in the reserved page itself.
    DecodeInstructionInfo(Addr(pages.Edge()), info);
    EXPECT_EQ(0, info.Valid);
}

TEST(X86Decode, ReadMemorySafeAndRegions)
{
    TEdgePages pages;
    ASSERT_NE(nullptr, pages.Page());
    std::memcpy(pages.Edge() - 4, "abcd", 4);
    char buf[8] = {};
    // Four bytes end exactly at Edge and succeed; a fifth would lie in the reserved page, so the
    // 5-byte read fails as a whole.
    EXPECT_TRUE(ReadMemorySafe(Addr(pages.Edge() - 4), buf, 4));
    EXPECT_EQ(0, std::memcmp(buf, "abcd", 4));
    EXPECT_FALSE(ReadMemorySafe(Addr(pages.Edge() - 4), buf, 5));
    EXPECT_FALSE(ReadMemorySafe(Addr(pages.Edge()), buf, 1));
    // Address 0 fails, while a zero-length read at a readable address succeeds.
    EXPECT_FALSE(ReadMemorySafe(0, buf, 1));
    EXPECT_TRUE(ReadMemorySafe(Addr(buf), buf, 0));

    // A list of ranges with a Readable flag; find scans it in order, Start inclusive and End
    // exclusive.
    TDATryRead regions = GetReadableRegions();
    auto find = [&](uint32_t a) -> const TDATryReadEntry* {
        for (const TDATryReadEntry& r : regions)
            if (a >= r.Start && a < r.End)
                return &r;
        return nullptr;
    };
    const TDATryReadEntry* readable = find(Addr(pages.Page()));
    const TDATryReadEntry* reserved = find(Addr(pages.Edge()));
    ASSERT_NE(nullptr, readable);
    ASSERT_NE(nullptr, reserved);
    EXPECT_EQ(1, readable->Readable);
    EXPECT_EQ(0, reserved->Readable);
    // The committed page and the reserved page fall in neighbouring entries, the readable one
    // ending where the other starts.
    EXPECT_EQ(readable->End, reserved->Start);
    // A static constant of this program lies in a listed region too.
    EXPECT_NE(nullptr, find(Addr(&TEdgePages::kPage)));
    // Entries are contiguous and alternate in readability, because neighbours with the same flag
    // are merged.
    for (size_t i = 1; i < regions.size(); ++i) {
        EXPECT_EQ(regions[i - 1].End, regions[i].Start);
        EXPECT_NE(regions[i - 1].Readable, regions[i].Readable);  // neighbours merged
    }
    // Freeing empties the vector it is given.
    FreeReadableRegions(regions);
    EXPECT_TRUE(regions.empty());

    EXPECT_EQ(0u, GetWin9xIdXorKey());  // NT-family system
    EXPECT_FALSE(IsTibIdLayout());
}

// Lengths of a varied instruction mix as the assembler lays them out: every
// instruction is labelled and the label distances are stored beside the code.
TEST(X86Decode, LengthsAgreeWithTheAssembler)
{
    // One instruction per entry in AT&T syntax, spanning prefixes, ModRM and SIB forms, immediates
    // of each width, the two- and three-byte opcode maps, x87 and VEX forms.
    const std::vector<std::string> lines = {
        "push %ebp",
        "mov %esp,%ebp",
        "sub $0x40,%esp",
        "sub $0x400,%esp",
        "mov 8(%ebp),%eax",
        "mov %eax,-0x100(%ebp)",
        "lea 0x10(%eax,%ecx,4),%edx",
        "movl $5,(%esp)",
        "movw $5,(%eax)",
        "movb $1,0x1234(,%ebx,2)",
        "add $7,%al",
        "add $0x1234,%ax",
        "add $0x12345678,%eax",
        "cmpl $0x100,0x8(%ebx)",
        "xor %eax,%eax",
        "test $0x80,%cl",
        "testl $0x10000,(%esi)",
        "imul $12,%ecx,%eax",
        "imul $1200,%ecx,%eax",
        "shl $3,%edx",
        "shr %cl,%edx",
        "rol %eax",
        "movzbl (%ecx),%eax",
        "movswl -2(%ebp),%eax",
        "cmove %ecx,%eax",
        "sete %al",
        "bt $3,%eax",
        "bswap %eax",
        "cpuid",
        "rdtsc",
        "lock cmpxchg %ecx,(%edx)",
        "xchg %eax,%ecx",
        "rep movsb",
        "repne scasb",
        "cld",
        "pushf",
        "popa",
        "fldl 8(%ebp)",
        "fstps (%esp)",
        "fildq (%eax)",
        "fxch %st(3)",
        "faddp %st,%st(1)",
        "fnstsw %ax",
        "fld1",
        "fsin",
        "mov %fs:0,%eax",
        "push %fs:0",
        "mov %eax,%fs:0x18",
        "pop %fs",
        "int $3",
        "int $0x2e",
        "enter $8,$0",
        "leave",
        "ret $8",
        "lret",
        "iret",
        "movd %eax,%mm0",
        "movq %mm1,%mm2",
        "movaps %xmm0,%xmm1",
        "movups 0x10(%eax),%xmm2",
        "pshufd $0x1b,%xmm0,%xmm1",
        "pshufb %xmm1,%xmm0",
        "pextrd $1,%xmm0,%eax",
        "cvtsi2sd %eax,%xmm0",
        "addsd %xmm1,%xmm0",
        "prefetcht0 (%eax)",
        "nopl 0x0(%eax,%eax,1)",
        "nopw 0x0(%eax,%eax,1)",
        "movl 0x12345678,%eax",
        "mov %al,0x12345678",
        "in $0x60,%al",
        "out %al,$0x80",
        "call *%eax",
        "call *0x12345678",
        "call *8(%ebp)",
        "jmp *0x40(,%eax,4)",
        "jmp *%ecx",
        "lcall *(%eax)",
        "ljmp *(%ecx)",
        "lcall $0x1b,$0x12345678",
        "ljmp $0x1b,$0x12345678",
        "ud2",
        "hlt",
        "nop",
        "pause",
        "cwtl",
        "cltd",
        "sahf",
        "aam",
        "aad $5",
        "xlat",
        "bound %eax,(%ecx)",
        "arpl %ax,(%ecx)",
        "les (%eax),%ecx",
        "lds (%eax),%ecx",
        "sidt (%eax)",
        "sgdt (%eax)",
        "lar %ax,%cx",
        "shld $4,%ecx,%eax",
        "shrd %cl,%ecx,%eax",
        "cmpxchg8b (%esi)",
        "xadd %eax,(%ecx)",
        "endbr32",
        "vzeroupper",
        "vzeroall",
        "vaddps %ymm2,%ymm1,%ymm0",
        "vmovdqu 0x10(%eax),%ymm1",
        "vmovups %xmm0,0x12345678",
        "vpsrld $3,%xmm1,%xmm0",
        "vcmpps $1,%xmm2,%xmm1,%xmm0",
        "vpshufb %xmm2,%xmm1,%xmm0",
        "vpbroadcastd (%eax),%ymm0",
        "vpextrd $1,%xmm0,%eax",
        "vperm2f128 $0x20,%ymm2,%ymm1,%ymm0",
        "andn %ecx,%edx,%eax",
        "shlx %ecx,(%eax),%edx",
        "addr16 mov (%bx,%si),%ax",
        "data16 push $0x1234",
        "addr16 mov 0x1234,%ax",
    };
    // Each line gets label iN, a final label follows the last, and .data stores label differences:
    // with 3 lines, labels i0 to i3 and the longs i1 - i0, i2 - i1, i3 - i2, one length per
    // instruction.
    std::string source = ".text\n";
    for (size_t i = 0; i < lines.size(); ++i)
        source += "i" + std::to_string(i) + ": " + lines[i] + "\n";
    source += "i" + std::to_string(lines.size()) + ":\n.data\n";
    for (size_t i = 0; i < lines.size(); ++i)
        source += ".long i" + std::to_string(i + 1) + " - i" + std::to_string(i) + "\n";

    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "mix.s", source);
    // The assembler and objcopy run on the host, so paths are passed in Unix form.
    const std::string u = testsupport::UnixPathOf(dir.Path());
    std::string out;
    // RunHost answers the exit code; the collected output is printed when it is not 0.
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-as", {"-o", u + "/mix.o", u + "/mix.s"}, "", &out))
        << out;
    // The raw .text bytes are the code to decode; the raw .data bytes hold the lengths, four
    // little-endian bytes each.
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-objcopy",
                                      {"-O", "binary", "-j", ".text", u + "/mix.o", u + "/text.bin"}, "", &out))
        << out;
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-objcopy",
                                      {"-O", "binary", "-j", ".data", u + "/mix.o", u + "/data.bin"}, "", &out))
        << out;
    const std::string text = testsupport::ReadAll(dir / "text.bin");
    const std::string data = testsupport::ReadAll(dir / "data.bin");
    // Four bytes per line must be present before the loop reads them by index.
    ASSERT_GE(data.size(), lines.size() * 4);

    // The code is decoded where it sits in the string's buffer; it is never run.
    uint32_t at = Addr(text.data());
    for (size_t i = 0; i < lines.size(); ++i) {
        uint32_t length;
        std::memcpy(&length, data.data() + 4 * i, 4);
        TInstructionInfo info;
        // NoRead leaves cells unread, so absolute operands in the mix such as 0x12345678 are never
        // dereferenced.
        const uint32_t next = DecodeInstructionNoRead(at, true, info);
        ASSERT_EQ(1, info.Valid) << lines[i];
        // Each decode starts where the previous one ended, so one wrong length would shift every
        // later line; ASSERT stops at the first mismatch and names its line.
        ASSERT_EQ(at + length, next) << lines[i];
        at = next;
    }
}
