#include "crashreport/support/voskDisAsm.h"

#include <algorithm>
#include <array>
#include <set>
#include <cstring>

#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

TFunctionNameLookup FunctionNameLookup = nullptr;
TLineNumberLookup LineNumberLookup = nullptr;

void SetFunctionNameLookup(TFunctionNameLookup Lookup) { FunctionNameLookup = Lookup; }
void SetLineNumberLookup(TLineNumberLookup Lookup) { LineNumberLookup = Lookup; }

namespace {

// ---------------------------------------------------------------------------
// Opcode flag words. Bits 0x0038 hold the ModRM kind (0: none, 8: the meaning
// depends on the reg field and comes from the group table, any other value:
// a ModRM byte follows); 0x0C00 the immediate size class (0x0400: 1 byte,
// 0x0800: 2 bytes, 0x0C00: the operand size); 0x1000 a relative branch.
// 0xFFFF marks an invalid opcode or form.

constexpr uint16_t kNone = 0x0000;
constexpr uint16_t kModRM = 0x0020;
constexpr uint16_t kModRMKind = 0x0038;
constexpr uint16_t kGroup = 0x0008;
constexpr uint16_t kImm8 = 0x0400;
constexpr uint16_t kImm16 = 0x0800;
constexpr uint16_t kImmOp = 0x0C00;
constexpr uint16_t kImmMask = 0x0C00;
constexpr uint16_t kRelative = 0x1000;
constexpr uint16_t kInvalid = 0xFFFF;
constexpr uint16_t kRegOperand = 0x0180;  // FF: a register or memory operand holding the target

using TFlagTable = std::array<uint16_t, 256>;

constexpr TFlagTable MakeOneByteTable()
{
    TFlagTable t{};
    // Arithmetic rows 00..3F: r/m forms, AL/eAX immediates, the rest none.
    for (int row = 0; row < 0x40; row += 8) {
        t[row + 0] = t[row + 1] = t[row + 2] = t[row + 3] = kModRM;
        t[row + 4] = kImm8;
        t[row + 5] = kImmOp;
        t[row + 6] = t[row + 7] = kNone;
    }
    // 40..5F: INC/DEC/PUSH/POP register; 60, 61: PUSHA, POPA.
    t[0x62] = t[0x63] = kModRM;
    t[0x68] = kImmOp;
    t[0x69] = kModRM | kImmOp;
    t[0x6A] = kImm8;
    t[0x6B] = kModRM | kImm8;
    for (int op = 0x70; op <= 0x7F; ++op)
        t[op] = kRelative | kImm8;
    t[0x80] = t[0x82] = t[0x83] = kModRM | kImm8;
    t[0x81] = kModRM | kImmOp;
    for (int op = 0x84; op <= 0x8F; ++op)
        t[op] = kModRM;
    t[0xA8] = kImm8;
    t[0xA9] = kImmOp;
    for (int op = 0xB0; op <= 0xB7; ++op)
        t[op] = kImm8;
    for (int op = 0xB8; op <= 0xBF; ++op)
        t[op] = kImmOp;
    t[0xC0] = t[0xC1] = kModRM | kImm8;
    t[0xC2] = t[0xCA] = kImm16;
    t[0xC4] = t[0xC5] = kModRM;
    t[0xC6] = kModRM | kImm8;
    t[0xC7] = kModRM | kImmOp;
    t[0xCD] = kImm8;
    t[0xD0] = t[0xD1] = t[0xD2] = t[0xD3] = kModRM;
    t[0xD4] = t[0xD5] = kImm8;
    for (int op = 0xD8; op <= 0xDF; ++op)
        t[op] = kGroup;
    t[0xE0] = t[0xE1] = t[0xE2] = t[0xE3] = kRelative | kImm8;
    t[0xE4] = t[0xE5] = t[0xE6] = t[0xE7] = kImm8;
    t[0xE8] = t[0xE9] = kRelative | kImmOp;
    t[0xEB] = kRelative | kImm8;
    t[0xF6] = t[0xF7] = kGroup;
    t[0xFE] = kModRM;
    t[0xFF] = kModRM | kRegOperand;
    // Prefixes and the two-byte escape are consumed before the table is read.
    for (int op : {0x0F, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3})
        t[op] = kInvalid;
    return t;
}

constexpr TFlagTable MakeTwoByteTable()
{
    TFlagTable t{};
    for (int op = 0; op < 256; ++op)
        t[op] = kModRM;  // most of the map: r/m forms (SSE, MMX, CMOVcc, SETcc, ...)
    for (int op : {0x04, 0x0A, 0x0C, 0x0F, 0x24, 0x25, 0x26, 0x27, 0x36, 0x39, 0x3B, 0x3C, 0x3D, 0x3E,
             0x3F, 0x7A, 0x7B, 0xA6, 0xA7, 0xFF})
        t[op] = kInvalid;
    for (int op : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37,
             0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA})
        t[op] = kNone;
    for (int op = 0x80; op <= 0x8F; ++op)
        t[op] = kRelative | kImmOp;
    for (int op = 0xC8; op <= 0xCF; ++op)
        t[op] = kNone;  // BSWAP
    for (int op : {0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6})
        t[op] = kModRM | kImm8;
    return t;
}

constexpr TFlagTable kOneByte = MakeOneByteTable();
constexpr TFlagTable kTwoByte = MakeTwoByteTable();

// Group opcodes whose form depends on the reg field: flag words for memory
// operands and for register operands, indexed by reg.
struct TGroupEntry {
    uint8_t Opcode;
    uint16_t Memory[8];
    uint16_t Register[8];
};

constexpr uint16_t M = kModRM;
constexpr uint16_t X = kInvalid;
constexpr TGroupEntry kGroups[10] = {
    {0xF6, {M | kImm8, M | kImm8, M, M, M, M, M, M}, {M | kImm8, M | kImm8, M, M, M, M, M, M}},
    {0xF7, {M | kImmOp, M | kImmOp, M, M, M, M, M, M}, {M | kImmOp, M | kImmOp, M, M, M, M, M, M}},
    {0xD8, {M, M, M, M, M, M, M, M}, {M, M, M, M, M, M, M, M}},
    {0xD9, {M, X, M, M, M, M, M, M}, {M, M, M, X, M, M, M, M}},
    {0xDA, {M, M, M, M, M, M, M, M}, {M, M, M, M, X, M, X, X}},
    {0xDB, {M, M, M, M, X, M, X, M}, {M, M, M, M, M, M, M, X}},
    {0xDC, {M, M, M, M, M, M, M, M}, {M, M, M, M, M, M, M, M}},
    {0xDD, {M, M, M, M, M, X, M, M}, {M, M, M, M, M, M, X, X}},
    {0xDE, {M, M, M, M, M, M, M, M}, {M, M, M, M, M, M, M, M}},
    {0xDF, {M, M, M, M, M, M, M, M}, {M, M, M, M, M, M, M, M}},
};

uint16_t GroupFlags(uint8_t Opcode, uint8_t ModRM)
{
    for (const TGroupEntry& g : kGroups)
        if (g.Opcode == Opcode) {
            const int reg = (ModRM >> 3) & 7;
            return (ModRM >> 6) == 3 ? g.Register[reg] : g.Memory[reg];
        }
    return kInvalid;
}

// ---------------------------------------------------------------------------
// Safe memory reads through the platform's process-memory read routine,
// resolved at run time (names kept scrambled).

using TReadProcessMemory = BOOL(WINAPI*)(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T*);

TReadProcessMemory ReadRoutine()
{
    static TReadProcessMemory cached = nullptr;
    if (cached == nullptr) {
        static constexpr TScrambledText kModule("kernel32.dll");
        static constexpr TScrambledText kRoutine("ReadProcessMemory");
        HMODULE module = GetModuleHandleA(kModule.Plain().c_str());
        if (module != nullptr)
            cached = reinterpret_cast<TReadProcessMemory>(
                reinterpret_cast<void*>(GetProcAddress(module, kRoutine.Plain().c_str())));
    }
    return cached;
}

// The bytes of one instruction, fetched without faulting: up to 16 bytes, or
// as many as are readable when the code ends at an unreadable page.
class TCodeReader {
public:
    explicit TCodeReader(uint32_t Address) : address_(Address)
    {
        if (ReadMemorySafe(Address, bytes_, sizeof bytes_)) {
            available_ = sizeof bytes_;
            return;
        }
        while (available_ < sizeof bytes_ && ReadMemorySafe(Address + available_, bytes_ + available_, 1))
            ++available_;
    }
    bool Byte(uint8_t& Value)
    {
        if (pos_ >= available_ || pos_ >= 15)
            return false;
        Value = bytes_[pos_++];
        return true;
    }
    // A little-endian value of Size bytes (1, 2 or 4), sign-extended.
    bool Signed(uint32_t Size, int32_t& Value)
    {
        uint32_t raw = 0;
        for (uint32_t i = 0; i < Size; ++i) {
            uint8_t b;
            if (!Byte(b))
                return false;
            raw |= static_cast<uint32_t>(b) << (8 * i);
        }
        if (Size == 1)
            Value = static_cast<int8_t>(raw);
        else if (Size == 2)
            Value = static_cast<int16_t>(raw);
        else
            Value = static_cast<int32_t>(raw);
        return true;
    }
    bool Skip(uint32_t Count)
    {
        if (pos_ + Count > available_ || pos_ + Count > 15)
            return false;
        pos_ += Count;
        return true;
    }
    uint32_t Address() const { return address_ + pos_; }

private:
    uint32_t address_;
    uint8_t bytes_[16] = {};
    uint32_t available_ = 0;
    uint32_t pos_ = 0;
};

struct TGuardedCopy {
    void* To;
    const void* From;
    uint32_t Count;
    static void Run(void* Self)
    {
        auto* c = static_cast<TGuardedCopy*>(Self);
        std::memcpy(c->To, c->From, c->Count);
    }
};

bool IsPrefix(uint8_t b)
{
    switch (b) {
    case 0xF2: case 0xF3: case 0xF0: case 0x66: case 0x67:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        return true;
    default:
        return false;
    }
}

// The memory operand of a ModRM byte, as far as branch targets need it.
struct TMemOperand {
    bool IsRegister = false;     // mod 3: rm names a register
    bool DisplacementOnly = false;  // [disp32] without base or index
    bool PlainRegister = false;  // [register] without displacement or index
    int Reg = 0;                 // the register for IsRegister / PlainRegister
    uint32_t Displacement = 0;
};

bool DecodeModRM(TCodeReader& Reader, uint8_t ModRM, bool Address16, TMemOperand& Op)
{
    const int mod = ModRM >> 6;
    const int rm = ModRM & 7;
    if (mod == 3) {
        Op.IsRegister = true;
        Op.Reg = rm;
        return true;
    }
    int32_t disp = 0;
    if (Address16) {
        if (mod == 0 && rm == 6)
            return Reader.Signed(2, disp);
        if (mod == 1)
            return Reader.Signed(1, disp);
        if (mod == 2)
            return Reader.Signed(2, disp);
        return true;
    }
    int base = rm;
    bool hasIndex = false;
    if (rm == 4) {
        uint8_t sib;
        if (!Reader.Byte(sib))
            return false;
        base = sib & 7;
        hasIndex = ((sib >> 3) & 7) != 4;
    }
    if (mod == 0 && base == 5) {
        if (!Reader.Signed(4, disp))
            return false;
        Op.DisplacementOnly = !hasIndex;
        Op.Displacement = static_cast<uint32_t>(disp);
        return true;
    }
    if (mod == 1)
        return Reader.Signed(1, disp);
    if (mod == 2)
        return Reader.Signed(4, disp);
    if (!hasIndex) {
        Op.PlainRegister = true;
        Op.Reg = base;
    }
    return true;
}

}  // namespace

bool ReadMemorySafe(uint32_t Address, void* Buffer, uint32_t Count, HANDLE Process)
{
    if (Count == 0)
        return true;
    if (Address == 0 || Buffer == nullptr || Address + Count < Address)
        return false;
    // The own process's pages are checked first (no guard page is touched,
    // and some platforms' read service copies from reserved or no-access
    // pages of the calling process), then copied under a fault guard: a page
    // freed by another thread meanwhile fails the copy, not the process. The
    // read service is a round trip to the system, far too slow for walking
    // code instruction by instruction.
    const bool own = Process == nullptr || Process == GetCurrentProcess() ||
        GetProcessId(Process) == GetCurrentProcessId();
    if (own) {
        if (!IsReadable(reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)), Count))
            return false;
        TGuardedCopy copy{Buffer, reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)), Count};
        uint32_t fault = 0;
        return CallGuarded(&TGuardedCopy::Run, &copy, fault);
    }
    TReadProcessMemory read = ReadRoutine();
    if (read == nullptr)
        return false;
    SIZE_T done = 0;
    const BOOL ok = read(Process != nullptr ? Process : GetCurrentProcess(),
        reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(Address)), Buffer, Count, &done);
    return ok && done == Count;
}

uint32_t DecodeInstruction(uint32_t Code, TInstructionInfo& Info, const uint32_t* Registers, bool NoRead,
    bool Details)
{
    (void)Details;
    std::memset(&Info, 0, sizeof Info);
    Info.This = Code;
    if (Code == 0)
        return 0;

    TCodeReader reader(Code);
    uint32_t operandSize = 4;
    bool address16 = false;
    uint8_t b;
    if (!reader.Byte(b))
        return 0;
    while (IsPrefix(b)) {
        if (b == 0x66)
            operandSize = 2;
        else if (b == 0x67)
            address16 = true;
        if (!reader.Byte(b))
            return 0;
    }

    uint16_t flags;
    uint16_t opcode = b;
    if (b == 0x0F) {
        if (!reader.Byte(b))
            return 0;
        opcode = static_cast<uint16_t>(0x0F00 + b);
        flags = kTwoByte[b];
        // Three-byte maps 0F 38 xx (r/m) and 0F 3A xx (r/m and a byte immediate).
        if (b == 0x38 || b == 0x3A) {
            uint8_t third;
            if (!reader.Byte(third))
                return 0;
            flags = b == 0x38 ? kModRM : static_cast<uint16_t>(kModRM | kImm8);
        }
    } else {
        flags = kOneByte[b];
    }
    if (flags == kInvalid)
        return 0;
    Info.Opcode = opcode;

    TMemOperand mem;
    if ((flags & kModRMKind) != 0) {
        uint8_t modrm;
        if (!reader.Byte(modrm))
            return 0;
        Info.ModRM = modrm;
        if ((flags & kModRMKind) == kGroup) {
            flags = GroupFlags(static_cast<uint8_t>(opcode), modrm);
            if (flags == kInvalid)
                return 0;
        }
        const int reg = (modrm >> 3) & 7;
        if ((opcode == 0xFE && reg > 1) || (opcode == 0xFF && reg == 7))
            return 0;
        if (!DecodeModRM(reader, modrm, address16, mem))
            return 0;
    }

    // Immediate (or displacement) size.
    uint32_t immSize = 0;
    switch (flags & kImmMask) {
    case kImm8: immSize = 1; break;
    case kImm16: immSize = 2; break;
    case kImmOp: immSize = operandSize; break;
    default: break;
    }
    if (opcode >= 0xA0 && opcode <= 0xA3)
        immSize = address16 ? 2 : 4;
    else if (opcode == 0xC8)
        immSize = 3;
    else if (opcode == 0x9A || opcode == 0xEA)
        immSize = operandSize + 2;

    const uint32_t immAddress = reader.Address();
    int32_t displacement = 0;
    if ((flags & kRelative) != 0) {
        if (!reader.Signed(immSize, displacement))
            return 0;
    } else if (!reader.Skip(immSize)) {
        return 0;
    }
    const uint32_t next = reader.Address();

    Info.Valid = 1;
    if ((flags & kRelative) != 0) {
        Info.IsRelative = 1;
        Info.PtrToOperand = immAddress;
        Info.TargetSize = immSize;
        Info.Target = next + static_cast<uint32_t>(displacement);
        if (immSize == 2)  // a 16-bit operand size cuts the instruction pointer to 16 bits
            Info.Target &= 0xFFFF;
        Info.Widenable = !(opcode >= 0xE0 && opcode <= 0xE3);
        if (opcode == 0xE8)
            Info.IsCall = 1;
        else
            Info.IsJump = 1;
    } else if (opcode == 0xFF && ((Info.ModRM >> 3) & 7) >= 2 && ((Info.ModRM >> 3) & 7) <= 5) {
        const int reg = (Info.ModRM >> 3) & 7;
        if (reg <= 3)
            Info.IsCall = 1;
        else
            Info.IsJump = 1;
        // Far forms (/3, /5) hold a 6-byte pointer: their target is left unknown.
        const bool nearForm = reg == 2 || reg == 4;
        bool readCell = false;
        if (nearForm && mem.DisplacementOnly && !address16) {
            Info.PtrToTargetCell = mem.Displacement;
            Info.TargetSize = 4;
            readCell = true;
        } else if (nearForm && Registers != nullptr && mem.PlainRegister && !address16) {
            Info.PtrToTargetCell = Registers[mem.Reg];
            Info.TargetSize = 4;
            readCell = true;
        } else if (nearForm && Registers != nullptr && mem.IsRegister) {
            Info.PtrToOperand = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Registers[mem.Reg]));
            Info.TargetSize = 4;
            Info.Target = Registers[mem.Reg];
        }
        if (readCell && !NoRead) {
            uint32_t target = 0;
            if (!ReadMemorySafe(Info.PtrToTargetCell, &target, 4)) {
                Info.Valid = 0;
                Info.Next = next;
                return next;
            }
            Info.Target = target;
        }
    } else if (opcode == 0x9A) {
        Info.IsCall = 1;
    } else if (opcode == 0xEA) {
        Info.IsJump = 1;
    }

    Info.Next = next;
    if ((Info.IsCall || Info.IsJump) && Info.Target == next && Info.TargetSize != 0) {
        // A call to the very next instruction only obtains the current address.
        Info.IsCall = Info.IsJump = 0;
        Info.IsRelative = 0;
        Info.Target = Info.PtrToOperand = Info.PtrToTargetCell = Info.TargetSize = 0;
        Info.Widenable = 0;
    }
    return next;
}

uint32_t DecodeInstructionInfo(uint32_t Code, TInstructionInfo& Info)
{
    return DecodeInstruction(Code, Info, nullptr, false, false);
}

uint32_t DecodeInstructionNoRead(uint32_t Code, bool NoRead, TInstructionInfo& Info)
{
    return DecodeInstruction(Code, Info, nullptr, NoRead, false);
}

// ---------------------------------------------------------------------------

TDATryRead GetReadableRegions()
{
    TDATryRead regions;
    regions.reserve(64);
    uint32_t at = 0;
    while (at < 0x80000000u) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), &mbi, sizeof mbi) == 0)
            break;
        const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress));
        uint64_t end64 = static_cast<uint64_t>(base) + mbi.RegionSize;
        if (end64 > 0x80000000u)
            end64 = 0x80000000u;
        const uint32_t end = static_cast<uint32_t>(end64);
        if (end <= at)
            break;
        const DWORD protect = mbi.Protect & 0xFF;
        const bool readable = mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD) == 0 &&
            (protect == PAGE_READONLY || protect == PAGE_READWRITE || protect == PAGE_EXECUTE ||
                protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE);
        if (!regions.empty() && regions.back().Readable == readable && regions.back().End == at)
            regions.back().End = end;
        else
            regions.push_back({at, end, static_cast<uint8_t>(readable)});
        at = end;
    }
    return regions;
}

void FreeReadableRegions(TDATryRead& Regions)
{
    TDATryRead().swap(Regions);
}

// ---------------------------------------------------------------------------

namespace {

struct TXorKey {
    uint32_t Key = 0;
    bool TibLayout = false;
};

TXorKey ComputeXorKey()
{
    TXorKey result;
    // NT-family systems hand out plain ids: no key applies.
    if ((GetVersion() & 0x80000000u) == 0)
        return result;
    uint32_t tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));  // the block's own linear address
    const uint32_t tid = GetCurrentThreadId();
    const uint32_t pid = GetCurrentProcessId();
    uint32_t value = 0;
    uint32_t stored = 0;
    if (ReadMemorySafe(tib + 24, &value, 4)) {
        const uint32_t key = (value - 16) ^ tid;
        if (ReadMemorySafe((tid ^ key) + 8, &stored, 4) && stored == (pid ^ key)) {
            result.Key = key;
            result.TibLayout = true;
            return result;
        }
    }
    if (ReadMemorySafe(tib + 48, &value, 4)) {
        const uint32_t key = value ^ pid;
        if (ReadMemorySafe((tid ^ key) + 56, &stored, 4) && stored == (pid ^ key))
            result.Key = key;
    }
    return result;
}

const TXorKey& XorKey()
{
    static const TXorKey key = ComputeXorKey();
    return key;
}

}  // namespace

uint32_t GetWin9xIdXorKey() { return XorKey().Key; }
bool IsTibIdLayout() { return XorKey().TibLayout; }

}  // namespace crashreport

// ---------------------------------------------------------------------------
// Function walker.

namespace crashreport {

namespace {

constexpr uint32_t kMaxInstructions = 100000;
constexpr size_t kMaxAreas = 10000;
constexpr size_t kMaxTableEntries = 1024;

// Register values the walker can vouch for: set by the caller at the entry,
// by "xor r,r" / "sub r,r" and "mov r,imm32"; forgotten at any instruction
// that might change them.
struct TKnownRegisters {
    uint8_t Mask = 0;
    uint32_t Values[8] = {};
};

class TWalker {
public:
    TWalker(TFunctionInfo& Info, const TRuntimeHandlers& Handlers) : info_(Info), handlers_(Handlers) {}

    bool Run(uint32_t Address, const uint32_t* Registers)
    {
        TCodeArea first{};
        first.Start = Address;
        if (Registers != nullptr)
            std::memcpy(first.Registers, Registers, sizeof first.Registers);
        info_.CodeAreas.push_back(first);
        entryRegistersKnown_ = Registers != nullptr;
        for (;;) {
            size_t open = info_.CodeAreas.size();
            for (size_t i = 0; i < info_.CodeAreas.size(); ++i)
                if (info_.CodeAreas[i].End == 0) {
                    open = i;
                    break;
                }
            if (open == info_.CodeAreas.size())
                return true;
            if (!WalkArea(open))
                return false;
        }
    }

    uint32_t FailAddress() const { return failAddress_; }

private:
    bool Fail(uint32_t Address)
    {
        failAddress_ = Address;
        return false;
    }

    // The area holding Address (walked part only), or -1.
    int AreaContaining(uint32_t Address) const
    {
        for (size_t i = 0; i < info_.CodeAreas.size(); ++i) {
            const TCodeArea& a = info_.CodeAreas[i];
            if (a.End != 0 && Address >= a.Start && Address <= a.End)
                return static_cast<int>(i);
        }
        return -1;
    }

    int AreaStartingAt(uint32_t Address, size_t Except) const
    {
        for (size_t i = 0; i < info_.CodeAreas.size(); ++i)
            if (i != Except && info_.CodeAreas[i].Start == Address)
                return static_cast<int>(i);
        return -1;
    }

    bool InRange(uint32_t Address) const
    {
        return Address >= info_.Further.RangeStart && Address < info_.Further.RangeEnd;
    }

    // Opens an area at Target (reached from From), splitting a walked area that
    // holds it at an instruction boundary.
    bool OpenArea(uint32_t Target, uint32_t From, uint8_t Flag)
    {
        if (Target == 0)
            return Fail(From);
        const int existing = AreaStartingAt(Target, SIZE_MAX);
        if (existing >= 0) {
            TCodeArea& a = info_.CodeAreas[existing];
            if (a.BranchFrom == 0 && From != 0)
                a.BranchFrom = From;
            if (Flag)
                a.Flags[0] = 1;
            return true;
        }
        if (info_.CodeAreas.size() >= kMaxAreas)
            return Fail(Target);
        const int holder = AreaContaining(Target);
        TCodeArea area{};
        area.Start = Target;
        area.BranchFrom = From;
        area.Flags[0] = Flag;
        if (holder >= 0) {
            if (boundaries_.count(Target) == 0)
                return Fail(Target);  // the target lies inside an instruction
            TCodeArea& h = info_.CodeAreas[holder];
            area.End = h.End;
            area.Flags[1] = 1;
            h.End = Target - 1;
            info_.CodeAreas.push_back(area);
            if (static_cast<size_t>(holder) == current_)
                current_ = info_.CodeAreas.size() - 1;
            return true;
        }
        info_.CodeAreas.push_back(area);
        return true;
    }

    void AddFarCall(const TInstructionInfo& I, uint32_t Target)
    {
        for (const TFarCall& f : info_.FarCalls)
            if (f.Address == I.This)
                return;
        info_.FarCalls.push_back(
            {I.IsCall, I.This, I.Next, Target, I.IsRelative, I.PtrToOperand, I.PtrToTargetCell});
    }

    void AddPending(const TInstructionInfo& I)
    {
        for (const TPendingTarget& p : info_.PendingTargets)
            if (p.Address == I.This)
                return;
        info_.PendingTargets.push_back({I.IsCall, I.This, I.Next});
    }

    void RemovePending(uint32_t Address)
    {
        auto& list = info_.PendingTargets;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].Address == Address) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }

    // A target that is itself a jump to an exported routine, while the jump
    // is no export, stands for that routine (an import thunk).
    static uint32_t ThroughThunk(uint32_t Target)
    {
        TInstructionInfo j;
        DecodeInstructionInfo(Target, j);
        if (!j.Valid || !j.IsJump || j.Target == 0)
            return Target;
        if (j.Opcode != 0xE9 && j.Opcode != 0xEB && j.Opcode != 0xFF)
            return Target;
        HMODULE destModule = nullptr;
        HMODULE jumpModule = nullptr;
        std::string file;
        const void* dest = reinterpret_cast<const void*>(static_cast<uintptr_t>(j.Target));
        const void* jump = reinterpret_cast<const void*>(static_cast<uintptr_t>(Target));
        if (!FindModuleOfAddress(dest, destModule, file) || GetExportName(destModule, dest, false).empty())
            return Target;
        if (FindModuleOfAddress(jump, jumpModule, file) && !GetExportName(jumpModule, jump, false).empty())
            return Target;
        return j.Target;
    }

    // Applies the branch rule; answers false when the walk failed. Ends is set
    // when the area cannot run on after the instruction.
    bool Branch(const TInstructionInfo& I, bool& Ends)
    {
        const bool known = I.Target != 0 && (I.IsRelative || I.PtrToTargetCell != 0 || I.PtrToOperand != 0);
        if (!known) {
            AddPending(I);
            return true;
        }
        RemovePending(I.This);
        const uint32_t t = I.Target;
        if (t == handlers_.HandleAnyException || t == handlers_.HandleOnException ||
            t == handlers_.HandleAutoException) {
            // The handler code that follows belongs to the routine.
            return t == 0 || OpenArea(I.Next, I.This, 1);
        }
        if (t == handlers_.HandleFinally && t != 0) {
            // A table of code addresses follows the branch.
            for (size_t n = 0; n < kMaxTableEntries; ++n) {
                uint32_t entry = 0;
                if (!ReadMemorySafe(I.Next + 4 * static_cast<uint32_t>(n), &entry, 4) || !InRange(entry))
                    break;
                if (!OpenArea(entry, I.This, 1))
                    return false;
            }
            Ends = true;
            return true;
        }
        if (t != 0 && (t == handlers_.Halt || std::find(std::begin(handlers_.NoReturn), std::end(handlers_.NoReturn), t) !=
                                                  std::end(handlers_.NoReturn))) {
            AddFarCall(I, t);
            Ends = true;
            return true;
        }
        if (I.TargetSize == 4 && (I.IsCall || !InRange(t))) {
            AddFarCall(I, ThroughThunk(t));
            return true;
        }
        return OpenArea(t, I.This, 0);
    }

    static void ForgetRegisters(TKnownRegisters& R, const TInstructionInfo& I)
    {
        const uint16_t op = I.Opcode;
        const int reg = (I.ModRM >> 3) & 7;
        const int rm = I.ModRM & 7;
        const bool regForm = (I.ModRM >> 6) == 3;
        if ((op == 0x31 || op == 0x33 || op == 0x29 || op == 0x2B) && regForm && reg == rm) {
            R.Mask |= static_cast<uint8_t>(1u << reg);
            R.Values[reg] = 0;
            return;
        }
        // Instructions that leave the general registers alone.
        const bool keeps = (op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x90 ||
            ((op == 0x38 || op == 0x39 || op == 0x3A || op == 0x3B || op == 0x84 || op == 0x85)) ||
            ((op == 0x88 || op == 0x89) && !regForm) || (op >= 0x70 && op <= 0x7F) ||
            (op >= 0x0F80 && op <= 0x0F8F) || (op == 0xFF && reg == 6) ||
            (op == 0x83 && reg == 7) || (op == 0x81 && reg == 7) || (op == 0x80 && reg == 7);
        if (!keeps) {
            R.Mask = 0;
            return;
        }
        const bool pushes = (op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || (op == 0xFF && reg == 6);
        if (pushes)
            R.Mask &= static_cast<uint8_t>(~(1u << 4));  // ESP moved
    }

    bool WalkArea(size_t Index)
    {
        current_ = Index;
        uint32_t cur = info_.CodeAreas[Index].Start;
        TKnownRegisters regs;
        if (Index == 0 && entryRegistersKnown_) {
            regs.Mask = 0xFF;
            std::memcpy(regs.Values, info_.CodeAreas[0].Registers, sizeof regs.Values);
        }
        bool firstInstruction = true;
        TInstructionInfo prev1{};  // the instruction before, and the one before that
        TInstructionInfo prev2{};
        for (;;) {
            if (!firstInstruction) {
                // Running into another area's start ends this one.
                if (AreaStartingAt(cur, current_) >= 0)
                    return true;
            }
            if (++info_.Further.Instructions > kMaxInstructions)
                return Fail(cur);
            uint32_t values[8];
            for (int r = 0; r < 8; ++r)
                values[r] = (regs.Mask & (1u << r)) ? regs.Values[r] : 0;
            TInstructionInfo I;
            DecodeInstruction(cur, I, regs.Mask == 0xFF ? values : nullptr, false, false);
            if (!I.Valid) {
                if (firstInstruction)
                    return Fail(cur);
                return true;  // undecodable: the area ends before it
            }
            // An instruction may not overlap the start of another area.
            for (size_t i = 0; i < info_.CodeAreas.size(); ++i)
                if (i != current_ && info_.CodeAreas[i].Start > cur && info_.CodeAreas[i].Start < I.Next)
                    return Fail(cur);
            boundaries_.insert(cur);
            info_.CodeAreas[current_].End = I.Next - 1;
            firstInstruction = false;

            // Registers known per instruction: an indirect branch through a
            // register needs only that register.
            if (regs.Mask != 0xFF && I.Opcode == 0xFF && (I.IsCall || I.IsJump) &&
                I.Target == 0) {
                TInstructionInfo again;
                DecodeInstruction(cur, again, values, false, false);
                const int rm = I.ModRM & 7;
                if (again.Valid && (regs.Mask & (1u << rm)) && (I.ModRM & 0xC7) == (0xC0 | rm))
                    I = again;
                else if (again.Valid && (regs.Mask & (1u << rm)) && (I.ModRM >> 6) == 0 && rm != 4 && rm != 5)
                    I = again;
            }

            bool ends = false;
            const uint16_t op = I.Opcode;
            if (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF)
                ends = true;

            // Protected-block frame: push handler; push dword fs:[0].
            if (op == 0x68) {
                ReadMemorySafe(cur + 1, &info_.Further.HandlerPush, 4);
            } else if (prev1.Opcode == 0x68 && op == 0xFF && ((I.ModRM >> 3) & 7) == 6 && HasFsPrefix(cur)) {
                bool cellZero = false;
                if (I.ModRM == 0x35) {
                    uint32_t disp = 1;
                    cellZero = ReadMemorySafe(I.Next - 4, &disp, 4) && disp == 0;
                } else if ((I.ModRM >> 6) == 0 && (I.ModRM & 7) != 4 && (I.ModRM & 7) != 5) {
                    const int r = I.ModRM & 7;
                    cellZero = (regs.Mask & (1u << r)) && regs.Values[r] == 0;
                }
                if (cellZero && info_.Further.HandlerPush != 0 &&
                    !OpenArea(info_.Further.HandlerPush, cur, 1))
                    return false;
            }

            // Jump table: cmp r,imm8; ja/jae; jmp [table + r*4].
            if (op == 0xFF && I.ModRM == 0x24 && prev2.Opcode == 0x83 && (prev2.ModRM & 0xF8) == 0xF8) {
                uint8_t sib = 0;
                const uint32_t sibAt = I.Next - 5;
                const int reg = prev2.ModRM & 7;
                const uint16_t cond = prev1.Opcode;
                const uint8_t prevImm = PrevImmOf(prev2);
                uint32_t count = 0;
                if (cond == 0x77 || cond == 0x7F || cond == 0x0F87 || cond == 0x0F8F)
                    count = static_cast<uint32_t>(prevImm) + 1;
                else if (cond == 0x73 || cond == 0x7D || cond == 0x0F83 || cond == 0x0F8D)
                    count = prevImm;
                if (count != 0 && ReadMemorySafe(sibAt, &sib, 1) && sib == (0x85 | (reg << 3))) {
                    uint32_t table = 0;
                    if (!ReadMemorySafe(I.Next - 4, &table, 4))
                        return Fail(cur);
                    RemovePending(cur);
                    for (uint32_t n = 0; n < count; ++n) {
                        uint32_t entry = 0;
                        if (!ReadMemorySafe(table + 4 * n, &entry, 4) || !InRange(entry))
                            return Fail(cur);
                        if (!OpenArea(entry, cur, 1))
                            return false;
                    }
                    return true;
                }
            }

            if (I.IsCall || I.IsJump) {
                if (!Branch(I, ends))
                    return false;
                if (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && I.IsJump))
                    ends = true;
            }
            if (ends)
                return true;

            ForgetRegisters(regs, I);
            if (op >= 0xB8 && op <= 0xBF && I.Next - cur == 5) {
                const int r = op - 0xB8;
                if (ReadMemorySafe(cur + 1, &regs.Values[r], 4))
                    regs.Mask |= static_cast<uint8_t>(1u << r);
            }
            prev2 = prev1;
            prev1 = I;
            cur = I.Next;
        }
    }

    static uint8_t PrevImmOf(const TInstructionInfo& I)
    {
        uint8_t imm = 0;
        ReadMemorySafe(I.Next - 1, &imm, 1);
        return imm;
    }

    static bool HasFsPrefix(uint32_t Address)
    {
        uint8_t bytes[4] = {};
        for (int i = 0; i < 4 && ReadMemorySafe(Address + i, &bytes[i], 1); ++i) {
            if (bytes[i] == 0x64)
                return true;
            if (!(bytes[i] == 0x66 || bytes[i] == 0x67 || bytes[i] == 0xF0 || bytes[i] == 0xF2 ||
                    bytes[i] == 0xF3 || bytes[i] == 0x26 || bytes[i] == 0x2E || bytes[i] == 0x36 ||
                    bytes[i] == 0x3E || bytes[i] == 0x65))
                return false;
        }
        return false;
    }

    TFunctionInfo& info_;
    const TRuntimeHandlers& handlers_;
    std::set<uint32_t> boundaries_;
    size_t current_ = 0;
    bool entryRegistersKnown_ = false;
    uint32_t failAddress_ = 0;
};

// The range branches are followed in: the image's sections, else the memory
// region of the address.
void CodeRange(uint32_t Address, const MEMORY_BASIC_INFORMATION& Mbi, uint32_t& Start, uint32_t& End)
{
    Start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Mbi.BaseAddress));
    End = Start + static_cast<uint32_t>(Mbi.RegionSize);
    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(Mbi.AllocationBase);
    if (nt == nullptr || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return;
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Mbi.AllocationBase));
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        const uint32_t size = std::max(section[i].Misc.VirtualSize, section[i].SizeOfRawData);
        lo = std::min<uint32_t>(lo, base + section[i].VirtualAddress);
        hi = std::max<uint32_t>(hi, base + section[i].VirtualAddress + size);
    }
    if (lo < hi && Address >= lo && Address < hi) {
        Start = lo;
        End = hi;
    }
}

}  // namespace

void WalkFunction(uint32_t Address, const uint32_t* Registers, const TRuntimeHandlers* Handlers,
    TFunctionInfo& Info)
{
    Info = TFunctionInfo();
    Info.EntryPoint = Address;
    MEMORY_BASIC_INFORMATION mbi{};
    if (Address == 0 ||
        VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(Address)), &mbi, sizeof mbi) == 0 ||
        mbi.State != MEM_COMMIT) {
        Info.ErrorAddress = Address;
        Info.ErrorCode = ERROR_INVALID_PARAMETER;
        Info.ErrorText = ErrorText(ERROR_INVALID_PARAMETER);
        return;
    }
    CodeRange(Address, mbi, Info.Further.RangeStart, Info.Further.RangeEnd);

    const TRuntimeHandlers none;
    TWalker walker(Info, Handlers != nullptr ? *Handlers : none);
    if (!walker.Run(Address, Registers)) {
        const uint32_t at = walker.FailAddress();
        const auto further = Info.Further;
        Info = TFunctionInfo();
        Info.EntryPoint = Address;
        Info.ErrorAddress = at;
        Info.ErrorCode = kWalkErrorNotFollowable;
        Info.Further = further;
        return;
    }

    // Extent; areas ordered by address so that continuing ones chain.
    std::sort(Info.CodeAreas.begin(), Info.CodeAreas.end(),
        [](const TCodeArea& a, const TCodeArea& b) { return a.Start < b.Start; });
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    for (const TCodeArea& a : Info.CodeAreas) {
        lo = std::min(lo, a.Start);
        hi = std::max(hi, a.End);
    }
    Info.CodeStart = lo;
    Info.CodeSize = hi - lo + 1;
    Info.Valid = 1;

    // Patchable: more than 5 bytes of straight code from the entry, and no
    // short branch without a longer form among the first 6 bytes.
    uint32_t straight = 0;
    uint32_t expect = Address;
    for (const TCodeArea& a : Info.CodeAreas) {
        if (a.Start < expect)
            continue;
        // A branch to the entry itself lands on the start of a written jump.
        if (a.Start != expect || a.Flags[0] || a.Flags[1] || (a.BranchFrom != 0 && a.Start != Address))
            break;
        straight += a.End - a.Start + 1;
        expect = a.End + 1;
        if (straight > 5)
            break;
    }
    bool patchable = straight > 5;
    for (uint32_t at = Address; patchable && at < Address + 6;) {
        TInstructionInfo I;
        const uint32_t next = DecodeInstructionNoRead(at, true, I);
        if (!I.Valid)
            patchable = false;
        else if ((I.IsCall || I.IsJump) && I.TargetSize != 0 && I.TargetSize < 4 && !I.Widenable)
            patchable = false;
        at = next;
    }
    Info.Patchable = patchable;
}

void WalkFunctionSimple(uint32_t Address, TFunctionInfo& Info)
{
    WalkFunction(Address, nullptr, nullptr, Info);
}

}  // namespace crashreport
