// The instruction text of the decoder against the platform's disassembler
// (i686-w64-mingw32-objdump -M intel) on the same bytes at the same
// addresses: a mix assembled at test time, code of system DLLs of the Wine
// prefix, and GCC's code in this program. The two differ only where the
// report's text is its own: "$" for "0x", lower case, ", " between operands.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/ToolListings.h"
#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskZip.h"
#include "crashreport/support/voskTools.h"

using namespace crashreport;
using namespace tooltest;

namespace {

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Compares the decoder's text with objdump's listing of the same memory;
// answers the number of instructions compared.
size_t Compare(const std::vector<Listed>& Listing, std::vector<std::string>& Mismatches)
{
    size_t compared = 0;
    for (size_t i = 0; i < Listing.size(); ++i) {
        const Listed& l = Listing[i];
        // Lines objdump could not decode or listed as raw data have no text to match, so they are
        // skipped and not counted as compared.
        if (l.Text.find("(bad)") != std::string::npos || l.Text.rfind(".byte", 0) == 0)
            continue;
        TInstructionInfo info;
        TInstructionText text;
        // Decodes the live bytes at the listed address; the return value is the address just past
        // the instruction, which is checked against objdump's next entry below.
        const uint32_t next = DecodeInstruction(l.Address, info, nullptr, true, &text);
        // objdump joins a wait with the no-wait form after it ("fstcw").
        if (text.Mnemonic == "fwait" && NormalInstruction(l.Text) != "fwait")
            continue;
        // Both texts go through the same NormalInstruction, so only what it leaves different
        // counts as a mismatch.
        const std::string ours = NormalInstruction(text.Mnemonic + " " + text.Operands);
        const std::string theirs = NormalInstruction(l.Text);
        // The decoder's length is right when its next address equals objdump's next listed
        // address, e.g. a 3-byte instruction at 0x401000 must answer 0x401003; the last entry has
        // no successor, so its length is taken as right.
        const bool lengthOk = i + 1 >= Listing.size() || next == Listing[i + 1].Address;
        // Every instruction that reaches this point is counted, whether or not it matches.
        ++compared;
        // A wrong text, a wrong length and an instruction the decoder marks invalid are each
        // reported.
        if (ours != theirs || !lengthOk || !info.Valid) {
            char at[16];
            // The address is printed as eight lower-case hex digits, e.g. 0x4010a3 gives
            // "004010a3".
            std::snprintf(at, sizeof at, "%08x", l.Address);
            Mismatches.push_back(std::string(at) + ": ours \"" + ours + "\" objdump \"" + theirs + "\"" +
                                 (lengthOk ? "" : " (length)"));
        }
    }
    return compared;
}

std::string Report(const std::vector<std::string>& Mismatches)
{
    std::string r;
    // Only the first 40 mismatches are shown, so a fault common to many instructions does not
    // flood the output.
    for (size_t i = 0; i < Mismatches.size() && i < 40; ++i)
        r += Mismatches[i] + "\n";
    return r;
}

// A mix of what compilers and system libraries emit, assembled and placed at
// an address of our own; objdump lists the object as if it lay there.
TEST(DisassemblyText, AssembledMixAgreesWithObjdump)
{
    // Each entry is one source line for GNU as in Intel syntax; the forward branches at the end
    // all target the local label "1".
    const char* const mix[] = {
        "push ebp",
        "mov ebp,esp",
        "sub esp,0x40",
        "sub esp,0x400",
        "mov eax,[ebp+8]",
        "mov [ebp-0x100],eax",
        "lea edx,[eax+ecx*4+0x10]",
        "lea esi,[esi+eiz*1+0x0]",
        "mov dword ptr [esp],5",
        "mov word ptr [eax],5",
        "mov byte ptr [ebx*2+0x1234],1",
        "add al,7",
        "add ax,0x1234",
        "add eax,0x12345678",
        "add esp,-16",
        "cmp dword ptr [ebx+8],0x100",
        "xor eax,eax",
        "test cl,0x80",
        "test dword ptr [esi],0x10000",
        "imul eax,ecx,12",
        "imul eax,ecx,1200",
        "imul eax,[ebp-4]",
        "shl edx,3",
        "shr edx,cl",
        "rol eax,1",
        "sar dword ptr [eax],1",
        "not ecx",
        "neg dword ptr [eax]",
        "mul ecx",
        "idiv dword ptr [ebp-8]",
        "inc byte ptr [eax]",
        "dec ecx",
        "movzx eax,byte ptr [ecx]",
        "movzx eax,ax",
        "movsx eax,word ptr [ebp-2]",
        "cmove eax,ecx",
        "cmovg edx,[esi]",
        "sete al",
        "setne byte ptr [eax]",
        "bt eax,3",
        "bts [eax],ecx",
        "bsr eax,ecx",
        "tzcnt eax,ecx",
        "popcnt eax,[ebx]",
        "bswap eax",
        "cpuid",
        "rdtsc",
        "endbr32",
        "lock cmpxchg [edx],ecx",
        "lock xadd [ecx],eax",
        "cmpxchg8b qword ptr [esi]",
        "xchg ecx,eax",
        "xchg [ecx],al",
        "rep movsb",
        "rep movsd",
        "repne scasb",
        "repe cmpsb",
        "rep stosd",
        "lodsd",
        "cld",
        "std",
        "pushfd",
        "popfd",
        "pushad",
        "popad",
        "cwde",
        "cdq",
        "cbw",
        "sahf",
        "lahf",
        "xlatb",
        "leave",
        "ret 8",
        "ret",
        "retf",
        "int 3",
        "int 0x2e",
        "into",
        "enter 8,0",
        "hlt",
        "nop",
        "pause",
        "xchg ax,ax",
        "ud2",
        "fld qword ptr [ebp+8]",
        "fstp dword ptr [esp]",
        "fld tbyte ptr [eax]",
        "fild qword ptr [eax]",
        "fistp dword ptr [esp+4]",
        "fisttp word ptr [eax]",
        "fxch st(3)",
        "faddp st(1),st",
        "fsubrp st(1),st",
        "fdiv st,st(2)",
        "fdivr st(1),st",
        "fmul dword ptr [eax]",
        "fcomip st,st(1)",
        "fucomi st,st(2)",
        "fcmovbe st,st(2)",
        "fnstsw ax",
        "fnstcw word ptr [esp+4]",
        "fldcw word ptr [esp]",
        "fld1",
        "fldz",
        "fsin",
        "fchs",
        "fabs",
        "fsqrt",
        "frndint",
        "fucompp",
        "fcompp",
        "fninit",
        "fnclex",
        "ffree st(1)",
        "mov eax,fs:[0]",
        "push dword ptr fs:[0]",
        "mov fs:[0x18],eax",
        "mov eax,dword ptr fs:[eax]",
        "mov eax,es",
        "mov word ptr [eax],ds",
        "mov ss,ax",
        "push fs",
        "pop gs",
        "push es",
        "movd mm0,eax",
        "movq mm1,mm2",
        "paddd mm0,[eax]",
        "pslld mm0,2",
        "emms",
        "movaps xmm1,xmm0",
        "movups xmm2,[eax+0x10]",
        "movapd xmm3,[esp]",
        "pshufd xmm1,xmm0,0x1b",
        "cvtsi2sd xmm0,eax",
        "cvtsi2ss xmm1,dword ptr [ebx]",
        "cvttsd2si eax,xmm0",
        "cvtss2sd xmm0,xmm1",
        "addsd xmm0,xmm1",
        "mulss xmm2,dword ptr [eax]",
        "sqrtsd xmm0,xmm0",
        "movsd xmm0,qword ptr [esp+8]",
        "movss dword ptr [eax],xmm1",
        "ucomisd xmm0,xmm1",
        "comiss xmm0,dword ptr [eax]",
        "xorps xmm0,xmm0",
        "andpd xmm0,[eax]",
        "pxor xmm1,xmm1",
        "pand xmm0,xmm1",
        "movdqa xmm0,[eax]",
        "movdqu [eax],xmm1",
        "movq xmm0,qword ptr [eax]",
        "movq qword ptr [eax],xmm0",
        "movd xmm0,eax",
        "movd eax,xmm1",
        "punpcklbw xmm0,xmm1",
        "psrldq xmm0,4",
        "psrlw xmm1,2",
        "pcmpeqb xmm0,[esi]",
        "pmovmskb eax,xmm1",
        "movmskpd eax,xmm0",
        "cmpltsd xmm0,xmm1",
        "cmpeqps xmm2,xmm3",
        "shufps xmm0,xmm1,0x44",
        "unpcklps xmm0,xmm1",
        "movhlps xmm0,xmm1",
        "movlps xmm0,qword ptr [eax]",
        "cvtdq2pd xmm0,xmm1",
        "prefetcht0 [eax]",
        "prefetchnta [ecx]",
        "sfence",
        "lfence",
        "mfence",
        "ldmxcsr [esp]",
        "stmxcsr dword ptr [esp+4]",
        "fxsave [eax]",
        "nop dword ptr [eax+0x0]",
        "nop word ptr [eax+eax*1+0x0]",
        "mov eax,ds:[0x12345678]",
        "mov ds:[0x12345678],al",
        "mov eax,dword ptr ds:0x12345678",
        "in al,0x60",
        "out 0x80,al",
        "in eax,dx",
        "call eax",
        "call dword ptr ds:0x12345678",
        "call dword ptr [ebp+8]",
        "jmp dword ptr [eax*4+0x40]",
        "jmp ecx",
        "call fword ptr [eax]",
        "jmp fword ptr [ecx]",
        "bound eax,qword ptr [ecx]",
        "arpl word ptr [ecx],ax",
        "les ecx,fword ptr [eax]",
        "lar cx,ax",
        "shld eax,ecx,4",
        "shrd eax,ecx,cl",
        "aam",
        "aad 5",
        "daa",
        "str eax",
        "sldt word ptr [eax]",
        "mov ax,word ptr [bx+si]",
        "mov eax,dword ptr [bp+0x10]",
        "push word ptr 0x1234",
        "push -1",
        "push 0x100",
        "jz 1f",
        "jnz 1f",
        "jmp 1f",
        "call 1f",
        "loop 1f",
        "jecxz 1f",
        "je 1f+0x100",
        "1: nop",
    };
    // With noprefix, registers are written without "%", as in the mix.
    std::string source = ".intel_syntax noprefix\n.text\n";
    for (const char* line : mix)
        source += std::string(line) + "\n";

    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "mix.s", source);
    const std::string u = testsupport::UnixPathOf(dir.Path());
    std::string out;
    // The host's cross assembler builds the object; its output is kept so a failure shows the
    // assembler's message.
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-as", {"-o", u + "/mix.o", u + "/mix.s"}, "", &out))
        << out;
    // Copies the raw bytes of .text, the same section objdump lists from mix.o, into a flat file.
    ASSERT_EQ(0, testsupport::RunHost("/usr/bin/i686-w64-mingw32-objcopy",
                                      {"-O", "binary", "-j", ".text", u + "/mix.o", u + "/text.bin"}, "", &out))
        << out;
    const std::string text = testsupport::ReadAll(dir / "text.bin");
    // Room after the code for the forward branches' targets.
    std::vector<char> code(text.size() + 0x200, '\x90');
    // The code keeps its offsets at the buffer's start, so a branch target at offset k lies at
    // code.data()+k, and "je 1f+0x100" lands inside the nop padding.
    std::memcpy(code.data(), text.data(), text.size());
    char vma[32];
    // Shifts objdump's addresses by the buffer's address, so each listed address is the live
    // address of the same bytes in code.
    std::snprintf(vma, sizeof vma, "--adjust-vma=0x%x", Addr(code.data()));
    const std::vector<Listed> listing = Objdump({vma, u + "/mix.o"});

    std::vector<std::string> mismatches;
    const size_t compared = Compare(listing, mismatches);
    // Allows up to five fewer compared instructions than source lines, for the lines Compare
    // skips.
    EXPECT_GE(compared, std::size(mix) - 5);
    EXPECT_TRUE(mismatches.empty()) << Report(mismatches);
}

// Routines of system DLLs as Wine's prefix holds them, and GCC's code in
// this test program: a few hundred instructions read in order from routine
// starts.
TEST(DisassemblyText, SystemAndCompilerCodeAgreesWithObjdump)
{
    // A routine to list: Count is the most instructions decoded from its start.
    struct Sample {
        const char* Module;   // nullptr: this program
        const char* Routine;  // an export, or for this program any name
        const void* Own;      // this program's routine
        int Count;
    };
    const Sample samples[] = {
        {"ntdll.dll", "RtlAllocateHeap", nullptr, 150},
        {"ntdll.dll", "RtlUnwind", nullptr, 80},
        {"kernel32.dll", "CreateFileA", nullptr, 60},
        {"kernelbase.dll", "WaitForSingleObjectEx", nullptr, 60},
        {"msvcrt.dll", "memmove", nullptr, 150},
        {"msvcrt.dll", "sqrt", nullptr, 80},
        {"msvcrt.dll", "_ftol", nullptr, 40},
        {"user32.dll", "DispatchMessageA", nullptr, 60},
        {nullptr, "TraceStackFull", reinterpret_cast<const void*>(&TraceStackFull), 150},
        {nullptr, "WalkFunction", reinterpret_cast<const void*>(&WalkFunction), 150},
        {nullptr, "UpdateCrc32", reinterpret_cast<const void*>(&UpdateCrc32), 60},
    };
    // GetModuleHandleA only finds modules already loaded, so user32.dll is loaded first.
    LoadLibraryA("user32.dll");

    size_t compared = 0;
    std::vector<std::string> mismatches;
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.Routine);
        // A null module name answers this program's own module.
        HMODULE m = GetModuleHandleA(s.Module);
        ASSERT_NE(m, nullptr);
        char path[MAX_PATH];
        ASSERT_GT(GetModuleFileNameA(m, path, MAX_PATH), 0u);
        // objdump reads the file: compare only an image loaded where it was linked.
        const std::string file = testsupport::ReadAll(path);
        IMAGE_DOS_HEADER dos;
        // The file's DOS header gives e_lfanew, the offset of the NT headers, whose ImageBase is
        // where the image was linked to load.
        std::memcpy(&dos, file.data(), sizeof dos);
        IMAGE_NT_HEADERS32 fileNt;
        std::memcpy(&fileNt, file.data() + dos.e_lfanew, sizeof fileNt);
        // objdump lists addresses relative to the linked base; a relocated image would have
        // different live addresses, so the sample fails here instead.
        ASSERT_EQ(fileNt.OptionalHeader.ImageBase, Addr(m)) << "not loaded at its linked base";
        const uint32_t start =
            s.Own != nullptr ? Addr(s.Own) : Addr(reinterpret_cast<void*>(GetProcAddress(m, s.Routine)));
        ASSERT_NE(start, 0u);
        uint32_t end = start;
        // Walks forward at most Count instructions, stopping early at an invalid decode or one
        // that does not advance; end is then the first byte not decoded, e.g. an invalid 40th
        // instruction leaves end just past the 39th.
        for (int i = 0; i < s.Count; ++i) {
            TInstructionInfo info;
            const uint32_t next = DecodeInstructionNoRead(end, true, info);
            if (!info.Valid || next <= end)
                break;
            end = next;
        }
        char from[32], to[32];
        std::snprintf(from, sizeof from, "--start-address=0x%x", start);
        std::snprintf(to, sizeof to, "--stop-address=0x%x", end);
        // objdump lists only the decoded range, so both sides cover the same instructions.
        const std::vector<Listed> listing = Objdump({from, to, testsupport::UnixPathOf(path)});
        compared += Compare(listing, mismatches);
    }
    // The total over all samples must reach 800 compared instructions, so early stops cannot pass
    // the test with little compared.
    EXPECT_GE(compared, 800u);
    EXPECT_TRUE(mismatches.empty()) << Report(mismatches);
}

// What the text covers in no other way: a nil address gives an invalid
// record without text, bytes the text does not know show as "db".
TEST(DisassemblyText, UnknownAndInvalid)
{
    TInstructionInfo info;
    // The text starts non-empty so the checks below show the decoder clears it.
    TInstructionText text{"x", "y"};
    // Address 0 gives a return of 0 and an empty mnemonic and operands.
    EXPECT_EQ(DecodeInstruction(0, info, nullptr, false, &text), 0u);
    EXPECT_EQ(text.Mnemonic, "");
    EXPECT_EQ(text.Operands, "");

    // pshufb (0F 38 00) has a known length but no text here.
    const uint8_t pshufb[] = {0x66, 0x0F, 0x38, 0x00, 0xC1, 0xC3};
    const uint32_t next = DecodeInstruction(Addr(pshufb), info, nullptr, false, &text);
    // The instruction is five bytes (66 0F 38 00 C1), so the decoder stops before C3.
    EXPECT_EQ(next, Addr(pshufb) + 5);
    EXPECT_EQ(text.Mnemonic, "db");
    // Unknown instructions are shown as "db" with each byte as "$" and two lower-case hex digits.
    EXPECT_EQ(text.Operands, "$66, $0f, $38, $00, $c1");
}

}  // namespace
