#include "crashreport/support/voskDisAsm.h"

#include <array>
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
    TReadProcessMemory read = ReadRoutine();
    if (read == nullptr)
        return false;
    // The own process's pages are checked first: some platforms' read service
    // copies from reserved or no-access pages of the calling process.
    const bool own = Process == nullptr || Process == GetCurrentProcess() ||
        GetProcessId(Process) == GetCurrentProcessId();
    if (own && !IsReadable(reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)), Count))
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
