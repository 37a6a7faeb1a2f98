// Reading machine code of the own process: one 32-bit x86 instruction at a
// time decoded into a record (length, branch kind and target), memory copied
// without faulting, and the readable regions of the address space. Nothing
// here writes code, and no routine raises: unreadable or unknown code gives an
// invalid record, a failed read gives false.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crashreport {

// One decoded instruction. The record is zero-filled before decoding.
struct TInstructionInfo {
    uint8_t Valid;             // 1 when the bytes form a known instruction
    uint16_t Opcode;           // the opcode byte, or 0x0F00 + the second byte
    uint8_t ModRM;             // the ModRM byte when the instruction has one
    uint8_t IsCall;            // E8, 9A, FF /2, FF /3
    uint8_t IsJump;            // relative branches other than E8, EA, FF /4, FF /5
    uint8_t IsRelative;        // the target is a displacement in the instruction
    uint32_t Target;           // the branch target when known
    uint32_t PtrToOperand;     // the displacement inside the instruction, or a register slot
    uint32_t PtrToTargetCell;  // the memory cell holding the target (indirect branches)
    uint32_t TargetSize;       // bytes of the displacement or cell (1, 2 or 4)
    uint8_t Widenable;         // a relative branch that has a longer form
    uint32_t This;             // the instruction's address
    uint32_t Next;             // the address of the following instruction
};

// Values of the eight general registers in encoding order:
// EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI.
using TRegisters = uint32_t[8];

// An instruction as the report's disassembly shows it, in Intel syntax with
// numbers in lower-case hexadecimal after "$": the mnemonic with the words
// of its prefixes ("rep stos", "lock cmpxchg") and the operands separated by
// ", " ("eax, dword ptr [ebp-$8]"; branch targets as absolute addresses).
// An instruction outside what the text covers shows as "db" and its bytes.
struct TInstructionText {
    std::string Mnemonic;
    std::string Operands;
};

// Decodes the instruction at Code into Info and answers the next
// instruction's address (nil for a nil Code). Registers (optional) resolve
// branches through a register or through [register]; NoRead keeps indirect
// targets unread. Details (optional) receives the instruction's text; it
// stays empty for an invalid record.
uint32_t DecodeInstruction(uint32_t Code, TInstructionInfo& Info, const uint32_t* Registers = nullptr,
                           bool NoRead = false, TInstructionText* Details = nullptr);
uint32_t DecodeInstructionInfo(uint32_t Code, TInstructionInfo& Info);
uint32_t DecodeInstructionNoRead(uint32_t Code, bool NoRead, TInstructionInfo& Info);

// Copies Count bytes at Address of a process (0: the own process) into
// Buffer; false when any byte cannot be read.
bool ReadMemorySafe(uint32_t Address, void* Buffer, uint32_t Count, HANDLE Process = nullptr);

// Regions of the user address space below 0x80000000, neighbours of equal
// readability merged.
struct TDATryReadEntry {
    uint32_t Start;
    uint32_t End;      // exclusive
    uint8_t Readable;  // committed with a readable protection
};
using TDATryRead = std::vector<TDATryReadEntry>;
TDATryRead GetReadableRegions();
void FreeReadableRegions(TDATryRead& Regions);

// The per-boot value that Windows 9x XORs into thread and process ids; 0 on
// NT-family systems. Computed once.
uint32_t GetWin9xIdXorKey();
// Whether the key was found through the thread-information-block layout.
bool IsTibIdLayout();

// ---------------------------------------------------------------------------
// Following one routine from its entry point.

// A stretch of straight code of the routine.
struct TCodeArea {
    uint32_t Start;
    uint32_t End;           // the last byte; 0 while not yet walked
    uint8_t Flags[2];       // [0]: opened from a jump table or handler address; [1]: split off another area
    uint32_t BranchFrom;    // the branch that led here (0: none)
    uint32_t Registers[8];  // register values known at its start
};

// A branch that leaves the routine: every call, and jumps out of its code range.
struct TFarCall {
    uint8_t IsCall;
    uint32_t Address;  // the instruction
    uint32_t Next;     // the address after it
    uint32_t Target;
    uint8_t IsRelative;
    uint32_t PtrToOperand;
    uint32_t PtrToTargetCell;
};

// A branch whose target is not known while walking.
struct TPendingTarget {
    uint8_t IsCall;
    uint32_t Address;
    uint32_t Next;
};

constexpr uint32_t kWalkErrorNotFollowable = 0x770001;

struct TFunctionInfo {
    uint8_t Valid = 0;
    uint32_t EntryPoint = 0;
    uint32_t CodeStart = 0;
    uint32_t CodeSize = 0;  // highest area end - code start + 1
    uint32_t ErrorAddress = 0;
    uint32_t ErrorCode = 0;  // 87: not committed memory; kWalkErrorNotFollowable
    std::string ErrorText;
    std::vector<TCodeArea> CodeAreas;
    std::vector<TFarCall> FarCalls;
    std::vector<TPendingTarget> PendingTargets;
    uint8_t Patchable = 0;  // the first bytes can take a 5-byte jump
    struct {
        uint32_t RangeStart;    // the code range branches are followed in
        uint32_t RangeEnd;      // exclusive
        uint32_t Instructions;  // instructions decoded
        uint32_t HandlerPush;   // the value of a push that may name a protected-block handler
        uint32_t Reserved;
    } Further = {};
};

// Addresses of the runtime routines that protected blocks and halting call;
// 0 where the runtime has none. A call to Halt or to one of NoReturn ends
// the code that runs on after it (the C++ runtime's throw and unwind-resume
// routines, for one).
struct TRuntimeHandlers {
    uint32_t HandleAnyException = 0;
    uint32_t HandleOnException = 0;
    uint32_t HandleAutoException = 0;
    uint32_t HandleFinally = 0;
    uint32_t Halt = 0;
    uint32_t NoReturn[4] = {};
};

void WalkFunction(uint32_t Address, const uint32_t* Registers, const TRuntimeHandlers* Handlers, TFunctionInfo& Info);
void WalkFunctionSimple(uint32_t Address, TFunctionInfo& Info);

// Debug-information lookups for an address, set by the debug-information
// unit's initialization (InitializevoskMapFile); nil until then.
// The name lookup: "Unit.Name" of a routine that starts exactly at Address,
// else empty. The line lookup: the line of Address; the answer in Line is
// kept while Address stays inside [LineStart, NextAddress).
using TFunctionNameLookup = std::string (*)(uint32_t Address);
using TLineNumberLookup = void (*)(uint32_t Address, int32_t& Line, uint32_t& LineStart, uint32_t& NextAddress);
extern TFunctionNameLookup FunctionNameLookup;
extern TLineNumberLookup LineNumberLookup;
void SetFunctionNameLookup(TFunctionNameLookup Lookup);
void SetLineNumberLookup(TLineNumberLookup Lookup);

}  // namespace crashreport
