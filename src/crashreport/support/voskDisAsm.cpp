/*
 * Decodes 32-bit x86 instructions from live process memory and walks the reachable code of a
 * function. DecodeInstructionRecord reads the prefixes, the opcode (one-byte, 0F, three-byte or
 * VEX) and the ModRM, SIB and immediate bytes as the flag tables direct. It fills a
 * TInstructionInfo with the instruction's length and any branch target. DecodeInstruction can add
 * Intel-syntax text from TTextDecoder, which reads the bytes again and falls back to a "db" byte
 * list when it disagrees. Every read goes through ReadMemorySafe, so an unreadable page fails the
 * read instead of faulting. TWalker follows areas of straight code from an entry point, and
 * WalkFunction turns them into the function's extent and patchability.
 */
#include "crashreport/support/voskDisAsm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <cstring>
#include <vector>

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
// Both kModRM (0x20) and kGroup (0x08) lie inside this mask. A nonzero masked value therefore
// means a ModRM byte follows, and a masked value equal to kGroup picks out the opcodes whose form
// depends on the reg field.
constexpr uint16_t kModRMKind = 0x0038;
constexpr uint16_t kGroup = 0x0008;
constexpr uint16_t kImm8 = 0x0400;
constexpr uint16_t kImm16 = 0x0800;
constexpr uint16_t kImmOp = 0x0C00;
// kImmOp equals the mask itself, so a masked value of kImmOp is the operand-size case. kRelative
// and kRegOperand lie outside both the ModRM and the immediate masks.
constexpr uint16_t kImmMask = 0x0C00;
constexpr uint16_t kRelative = 0x1000;
// kInvalid sets every bit, so it must be compared for equality before any mask test. Masked, it
// would read as ModRM, group, immediate and relative all at once.
constexpr uint16_t kInvalid = 0xFFFF;
constexpr uint16_t kRegOperand = 0x0180;  // FF: a register or memory operand holding the target

using TFlagTable = std::array<uint16_t, 256>;

// Builds the one-byte map at compile time, and every entry not set below stays 0: no ModRM and no
// immediate. A0..A3, C8, 9A and EA keep 0 here; DecodeInstructionRecord gives them their
// trailing-byte sizes itself.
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
    // The short conditional jumps 70..7F carry a one-byte displacement, flagged relative so the
    // decoder reads it signed and computes a target.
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
    // C2 and CA (ret and retf with a stack adjustment) always carry a 2-byte immediate, whatever
    // the operand size.
    t[0xC2] = t[0xCA] = kImm16;
    // LES and LDS. DecodeInstructionRecord checks VexFollows before it reads this entry, so this
    // entry is used only when a memory operand follows.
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
    // F6 and F7 depend on the reg field, because only TEST (reg 0 and 1) carries an immediate.
    t[0xF6] = t[0xF7] = kGroup;
    // FE takes a ModRM byte. Its invalid reg values (2..7) are rejected later in
    // DecodeInstructionRecord.
    t[0xFE] = kModRM;
    t[0xFF] = kModRM | kRegOperand;
    // Prefixes and the two-byte escape are consumed before the table is read.
    for (int op : {0x0F, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3})
        t[op] = kInvalid;
    return t;
}

// Starts with every two-byte opcode taking a ModRM byte and carves out the exceptions. The lists
// do not overlap, so the order of the loops does not change the result. 0F 38 and 0F 3A keep
// kModRM here, but the decoder handles them before it uses this flag.
constexpr TFlagTable MakeTwoByteTable()
{
    TFlagTable t{};
    for (int op = 0; op < 256; ++op)
        t[op] = kModRM;  // most of the map: r/m forms (SSE, MMX, CMOVcc, SETcc, ...)
    for (int op : {0x04, 0x0A, 0x0C, 0x0F, 0x24, 0x25, 0x26, 0x27, 0x36, 0x39,
                   0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x7A, 0x7B, 0xA6, 0xA7, 0xFF})
        t[op] = kInvalid;
    for (int op : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x30, 0x31, 0x32, 0x33,
                   0x34, 0x35, 0x37, 0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA})
        t[op] = kNone;
    // The near conditional jumps 0F 80..8F carry a displacement of the operand size, 4 bytes
    // unless a 66 prefix is present.
    for (int op = 0x80; op <= 0x8F; ++op)
        t[op] = kRelative | kImmOp;
    for (int op = 0xC8; op <= 0xCF; ++op)
        t[op] = kNone;  // BSWAP
    for (int op : {0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6})
        t[op] = kModRM | kImm8;
    return t;
}

// Both tables are evaluated at compile time, so they cost nothing at start-up and cannot be
// changed.
constexpr TFlagTable kOneByte = MakeOneByteTable();
constexpr TFlagTable kTwoByte = MakeTwoByteTable();

// Group opcodes whose form depends on the reg field: flag words for memory
// operands and for register operands, indexed by reg.
struct TGroupEntry {
    // The one-byte opcode this entry describes, matched by GroupFlags with a linear search.
    uint8_t Opcode;
    // Flag words for mod 0..2 (a memory operand), indexed by the reg field.
    uint16_t Memory[8];
    // Flag words for mod 3 (a register operand), indexed by the reg field.
    uint16_t Register[8];
};

constexpr uint16_t M = kModRM;
constexpr uint16_t X = kInvalid;
// Holds ten entries: F6, F7 and the eight x87 escapes. X marks a reg value with no valid form for
// that operand kind. In F6 and F7 only reg 0 and 1 (TEST) add an immediate.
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

// Worked example: F7 with ModRM C8 has mod 3 and reg 1, so it takes the Register row and yields
// M|kImmOp, and a 4-byte immediate follows at 32-bit operand size. An opcode missing from kGroups
// yields kInvalid.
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

// Looks the routine up once and keeps it in a function-local static. A failed lookup leaves the
// cache null, so the next call tries again.
TReadProcessMemory ReadRoutine()
{
    static TReadProcessMemory cached = nullptr;
    if (cached == nullptr) {
        static constexpr TScrambledText kModule("kernel32.dll");
        static constexpr TScrambledText kRoutine("ReadProcessMemory");
        // GetModuleHandleA only finds a module that is already loaded; it never loads one, so a
        // null module leaves the routine unresolved.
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
    // One 16-byte read covers any instruction. If that read fails, for example near the end of a
    // readable page, the bytes are read one at a time up to the first unreadable one. available_
    // then counts the readable bytes from the start.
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
        // An x86 instruction is at most 15 bytes long, so the 16th byte is never handed out even
        // when it was read.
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
    // The next byte without taking it.
    bool Peek(uint8_t& Value) const
    {
        if (pos_ >= available_ || pos_ >= 15)
            return false;
        Value = bytes_[pos_];
        return true;
    }
    // Advances only when all Count bytes lie within the readable bytes and the 15-byte limit. A
    // Count of 0 always succeeds.
    bool Skip(uint32_t Count)
    {
        if (pos_ + Count > available_ || pos_ + Count > 15)
            return false;
        pos_ += Count;
        return true;
    }
    // The address of the next unread byte. Once the decode is complete it is the next
    // instruction's address, which gives both the instruction's length and the base of relative
    // targets.
    uint32_t Address() const { return address_ + pos_; }

private:
    uint32_t address_;
    uint8_t bytes_[16] = {};
    // The number of readable bytes from address_, 16 when the first read succeeded. pos_ never
    // passes it.
    uint32_t available_ = 0;
    uint32_t pos_ = 0;
};

// Bundles a memcpy's arguments so that CallGuarded can run the copy through a plain function
// pointer with a void* context.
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

// The eleven legacy prefix bytes. TTextDecoder::Prefix and HasFsPrefix accept the same set.
bool IsPrefix(uint8_t b)
{
    switch (b) {
    case 0xF2:
    case 0xF3:
    case 0xF0:
    case 0x66:
    case 0x67:
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
        return true;
    default:
        return false;
    }
}

// In 32-bit code C4 and C5 are LES and LDS when a memory operand follows;
// with the register form of a ModRM byte (no valid LES/LDS) they begin a
// VEX prefix instead.
bool VexFollows(const TCodeReader& Reader)
{
    uint8_t next;
    // Peek does not consume the byte. When this answers false, the byte is still there to be read
    // as the ModRM byte of LES or LDS.
    return Reader.Peek(next) && (next >> 6) == 3;
}

// The flag word of a VEX-encoded opcode of map 1 (0F), 2 (0F 38) or 3
// (0F 3A): every one takes a ModRM byte except VZEROUPPER/VZEROALL (0F 77);
// map 3 and the shuffles, shifts by immediate, compares and inserts of map 1
// add a byte immediate.
uint16_t VexFlags(uint8_t Map, uint8_t Op)
{
    if (Map == 3)
        return kModRM | kImm8;
    if (Map == 2)
        return kModRM;
    if (Op == 0x77)
        return kNone;
    if ((Op >= 0x70 && Op <= 0x73) || Op == 0xC2 || Op == 0xC4 || Op == 0xC5 || Op == 0xC6)
        return kModRM | kImm8;
    return kModRM;
}

// The memory operand of a ModRM byte, as far as branch targets need it.
struct TMemOperand {
    bool IsRegister = false;        // mod 3: rm names a register
    bool DisplacementOnly = false;  // [disp32] without base or index
    bool PlainRegister = false;     // [register] without displacement or index
    int Reg = 0;                    // the register for IsRegister / PlainRegister
    // Set only for DisplacementOnly; every other form leaves it 0 even when a displacement was
    // read.
    uint32_t Displacement = 0;
};

// Consumes the SIB and displacement bytes after a ModRM byte, so the reader then stands at the
// immediate. It records only the forms a branch target can be computed from. In 16-bit addressing
// it consumes the bytes but sets neither DisplacementOnly nor PlainRegister, so such indirect
// branches stay unresolved.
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
        // With a SIB byte the base comes from its low bits, and index 4 means no index. So [esp],
        // encoded as ModRM 04 with SIB 24, still counts as a plain register.
        base = sib & 7;
        hasIndex = ((sib >> 3) & 7) != 4;
    }
    // mod 0 with base 5 has no base register but a 32-bit displacement. With a SIB index it is
    // [index*scale+disp32] and is not counted as displacement-only.
    if (mod == 0 && base == 5) {
        if (!Reader.Signed(4, disp))
            return false;
        Op.DisplacementOnly = !hasIndex;
        Op.Displacement = static_cast<uint32_t>(disp);
        return true;
    }
    // mod 1 and 2 add a displacement, so the operand is neither plain nor displacement-only. The
    // reader still moves past the displacement so the immediate is found.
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

// ---------------------------------------------------------------------------
// Instruction text: mnemonic and operands in Intel syntax (as the common
// disassemblers print it), numbers in lower-case hexadecimal with "$".
// Operand codes of the tables: E r/m, G reg field, M memory only, I
// immediate, sI sign-extended byte immediate, J relative target, O offset,
// X/Y string source/destination, S segment register, A far pointer; the size
// letter after it: b byte, w word, d dword, q qword, t ten bytes, p far
// pointer, x 128 bits, v the operand size, a a pair of the operand size.
// P/Q MMX register/r-m, N MMX register in r/m; V/W XMM register/r-m, U XMM
// register in r/m. Lower-case words stand for themselves.

struct TTextForm {
    const char* Mnemonic;  // "a|b": a with 16-bit, b with 32-bit operand size; "#n": group table n
    const char* Operands;
};

// Condition suffixes indexed by the low nibble of the Jcc, SETcc and CMOVcc opcodes: 0F 44 gives
// cmove, 0F 8C gives jl.
constexpr const char* kCond[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                   "s", "ns", "p", "np", "l", "ge", "le", "g"};

// Indexed by the opcode byte. A null entry is a prefix or escape, or an opcode this text leaves as
// bytes; D8..DF are null because DecodeX87 handles them first. A "#n" entry takes its mnemonic
// from kGroupText[n] by the reg field and keeps the operands given here unless the group entry has
// its own.
const TTextForm kOneByteText[256] = {
    {"add", "Eb,Gb"},     {"add", "Ev,Gv"},      {"add", "Gb,Eb"},      {"add", "Gv,Ev"},    {"add", "al,Ib"},
    {"add", "eAX,Iv"},    {"push", "es"},        {"pop", "es"},         {"or", "Eb,Gb"},     {"or", "Ev,Gv"},
    {"or", "Gb,Eb"},      {"or", "Gv,Ev"},       {"or", "al,Ib"},       {"or", "eAX,Iv"},    {"push", "cs"},
    {nullptr, nullptr},   {"adc", "Eb,Gb"},      {"adc", "Ev,Gv"},      {"adc", "Gb,Eb"},    {"adc", "Gv,Ev"},
    {"adc", "al,Ib"},     {"adc", "eAX,Iv"},     {"push", "ss"},        {"pop", "ss"},       {"sbb", "Eb,Gb"},
    {"sbb", "Ev,Gv"},     {"sbb", "Gb,Eb"},      {"sbb", "Gv,Ev"},      {"sbb", "al,Ib"},    {"sbb", "eAX,Iv"},
    {"push", "ds"},       {"pop", "ds"},         {"and", "Eb,Gb"},      {"and", "Ev,Gv"},    {"and", "Gb,Eb"},
    {"and", "Gv,Ev"},     {"and", "al,Ib"},      {"and", "eAX,Iv"},     {nullptr, nullptr},  {"daa", ""},
    {"sub", "Eb,Gb"},     {"sub", "Ev,Gv"},      {"sub", "Gb,Eb"},      {"sub", "Gv,Ev"},    {"sub", "al,Ib"},
    {"sub", "eAX,Iv"},    {nullptr, nullptr},    {"das", ""},           {"xor", "Eb,Gb"},    {"xor", "Ev,Gv"},
    {"xor", "Gb,Eb"},     {"xor", "Gv,Ev"},      {"xor", "al,Ib"},      {"xor", "eAX,Iv"},   {nullptr, nullptr},
    {"aaa", ""},          {"cmp", "Eb,Gb"},      {"cmp", "Ev,Gv"},      {"cmp", "Gb,Eb"},    {"cmp", "Gv,Ev"},
    {"cmp", "al,Ib"},     {"cmp", "eAX,Iv"},     {nullptr, nullptr},    {"aas", ""},         {"inc", "eAX"},
    {"inc", "eCX"},       {"inc", "eDX"},        {"inc", "eBX"},        {"inc", "eSP"},      {"inc", "eBP"},
    {"inc", "eSI"},       {"inc", "eDI"},        {"dec", "eAX"},        {"dec", "eCX"},      {"dec", "eDX"},
    {"dec", "eBX"},       {"dec", "eSP"},        {"dec", "eBP"},        {"dec", "eSI"},      {"dec", "eDI"},
    {"push", "eAX"},      {"push", "eCX"},       {"push", "eDX"},       {"push", "eBX"},     {"push", "eSP"},
    {"push", "eBP"},      {"push", "eSI"},       {"push", "eDI"},       {"pop", "eAX"},      {"pop", "eCX"},
    {"pop", "eDX"},       {"pop", "eBX"},        {"pop", "eSP"},        {"pop", "eBP"},      {"pop", "eSI"},
    {"pop", "eDI"},       {"pushaw|pusha", ""},  {"popaw|popa", ""},    {"bound", "Gv,Ma"},  {"arpl", "Ew,Gw"},
    {nullptr, nullptr},   {nullptr, nullptr},    {nullptr, nullptr},    {nullptr, nullptr},  {"pushw|push", "Iv"},
    {"imul", "Gv,Ev,Iv"}, {"pushw|push", "sIb"}, {"imul", "Gv,Ev,sIb"}, {"ins", "Yb,dx"},    {"ins", "Yv,dx"},
    {"outs", "dx,Xb"},    {"outs", "dx,Xv"},     {"jo", "Jb"},          {"jno", "Jb"},       {"jb", "Jb"},
    {"jae", "Jb"},        {"je", "Jb"},          {"jne", "Jb"},         {"jbe", "Jb"},       {"ja", "Jb"},
    {"js", "Jb"},         {"jns", "Jb"},         {"jp", "Jb"},          {"jnp", "Jb"},       {"jl", "Jb"},
    {"jge", "Jb"},        {"jle", "Jb"},         {"jg", "Jb"},          {"#0", "Eb,Ib"},     {"#0", "Ev,Iv"},
    {"#0", "Eb,Ib"},      {"#0", "Ev,sIb"},      {"test", "Eb,Gb"},     {"test", "Ev,Gv"},   {"xchg", "Eb,Gb"},
    {"xchg", "Ev,Gv"},    {"mov", "Eb,Gb"},      {"mov", "Ev,Gv"},      {"mov", "Gb,Eb"},    {"mov", "Gv,Ev"},
    {"mov", "Es,Sw"},     {"lea", "Gv,M"},       {"mov", "Sw,Es"},      {"pop", "Ev"},       {"nop", ""},
    {"xchg", "eCX,eAX"},  {"xchg", "eDX,eAX"},   {"xchg", "eBX,eAX"},   {"xchg", "eSP,eAX"}, {"xchg", "eBP,eAX"},
    {"xchg", "eSI,eAX"},  {"xchg", "eDI,eAX"},   {"cbw|cwde", ""},      {"cwd|cdq", ""},     {"call", "Ap"},
    {"fwait", ""},        {"pushfw|pushf", ""},  {"popfw|popf", ""},    {"sahf", ""},        {"lahf", ""},
    {"mov", "al,Ob"},     {"mov", "eAX,Ov"},     {"mov", "Ob,al"},      {"mov", "Ov,eAX"},   {"movs", "Yb,Xb"},
    {"movs", "Yv,Xv"},    {"cmps", "Xb,Yb"},     {"cmps", "Xv,Yv"},     {"test", "al,Ib"},   {"test", "eAX,Iv"},
    {"stos", "Yb,al"},    {"stos", "Yv,eAX"},    {"lods", "al,Xb"},     {"lods", "eAX,Xv"},  {"scas", "al,Yb"},
    {"scas", "eAX,Yv"},   {"mov", "al,Ib"},      {"mov", "cl,Ib"},      {"mov", "dl,Ib"},    {"mov", "bl,Ib"},
    {"mov", "ah,Ib"},     {"mov", "ch,Ib"},      {"mov", "dh,Ib"},      {"mov", "bh,Ib"},    {"mov", "eAX,Iv"},
    {"mov", "eCX,Iv"},    {"mov", "eDX,Iv"},     {"mov", "eBX,Iv"},     {"mov", "eSP,Iv"},   {"mov", "eBP,Iv"},
    {"mov", "eSI,Iv"},    {"mov", "eDI,Iv"},     {"#1", "Eb,Ib"},       {"#1", "Ev,Ib"},     {"ret", "Iw"},
    {"ret", ""},          {"les", "Gv,Mp"},      {"lds", "Gv,Mp"},      {"#2", "Eb,Ib"},     {"#3", "Ev,Iv"},
    {"enter", "Iw,Ib"},   {"leave", ""},         {"retf", "Iw"},        {"retf", ""},        {"int3", ""},
    {"int", "Ib"},        {"into", ""},          {"iretw|iret", ""},    {"#1", "Eb,1"},      {"#1", "Ev,1"},
    {"#1", "Eb,cl"},      {"#1", "Ev,cl"},       {"aam", "Ib"},         {"aad", "Ib"},       {nullptr, nullptr},
    {"xlat", "Z"},        {nullptr, nullptr},    {nullptr, nullptr},    {nullptr, nullptr},  {nullptr, nullptr},
    {nullptr, nullptr},   {nullptr, nullptr},    {nullptr, nullptr},    {nullptr, nullptr},  {"loopne", "Jb"},
    {"loope", "Jb"},      {"loop", "Jb"},        {"jecxz", "Jb"},       {"in", "al,Ib"},     {"in", "eAX,Ib"},
    {"out", "Ib,al"},     {"out", "Ib,eAX"},     {"call", "Jv"},        {"jmp", "Jv"},       {"jmp", "Ap"},
    {"jmp", "Jb"},        {"in", "al,dx"},       {"in", "eAX,dx"},      {"out", "dx,al"},    {"out", "dx,eAX"},
    {nullptr, nullptr},   {"int1", ""},          {nullptr, nullptr},    {nullptr, nullptr},  {"hlt", ""},
    {"cmc", ""},          {"#4", "Eb"},          {"#5", "Ev"},          {"clc", ""},         {"stc", ""},
    {"cli", ""},          {"sti", ""},           {"cld", ""},           {"std", ""},         {"#6", "Eb"},
    {"#7", ""},
};

// Groups selected by the reg field: 0 immediate arithmetic, 1 shifts,
// 2 and 3 mov immediate, 4 and 5 unary byte and word arithmetic, 6 inc/dec
// byte, 7 inc/dec/call/jmp/push.
const TTextForm kGroupText[8][8] = {
    {{"add", ""}, {"or", ""}, {"adc", ""}, {"sbb", ""}, {"and", ""}, {"sub", ""}, {"xor", ""}, {"cmp", ""}},
    {{"rol", ""}, {"ror", ""}, {"rcl", ""}, {"rcr", ""}, {"shl", ""}, {"shr", ""}, {"shl", ""}, {"sar", ""}},
    {{"mov", ""},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr}},
    {{"mov", ""},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr}},
    {{"test", "Eb,Ib"},
     {"test", "Eb,Ib"},
     {"not", ""},
     {"neg", ""},
     {"mul", ""},
     {"imul", ""},
     {"div", ""},
     {"idiv", ""}},
    {{"test", "Ev,Iv"},
     {"test", "Ev,Iv"},
     {"not", ""},
     {"neg", ""},
     {"mul", ""},
     {"imul", ""},
     {"div", ""},
     {"idiv", ""}},
    {{"inc", ""},
     {"dec", ""},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr},
     {nullptr, nullptr}},
    {{"inc", "Ev"},
     {"dec", "Ev"},
     {"call", "Ev"},
     {"call", "Ep"},
     {"jmp", "Ev"},
     {"jmp", "Ep"},
     {"push", "Ev"},
     {nullptr, nullptr}},
};

// Forms of the 0F map that depend on the mandatory prefix (none, 66, F3, F2).
struct TSseForm {
    uint8_t Op;
    // Indexed like TwoByteText's Prefix argument: 0 no prefix, 1 for 66, 2 for F3, 3 for F2.
    TTextForm Forms[4];
};
// A missing form. TwoByteText fails on it, so the caller shows the instruction as bytes.
constexpr TTextForm N{nullptr, nullptr};  // no form
// TwoByteText searches this list before any other rule, so a listed opcode never reaches the later
// checks. For example, 0F BC gives bsf with no prefix and tzcnt with F3.
const TSseForm kSseText[] = {
    {0x10, {{"movups", "Vx,Wx"}, {"movupd", "Vx,Wx"}, {"movss", "Vx,Wd"}, {"movsd", "Vx,Wq"}}},
    {0x11, {{"movups", "Wx,Vx"}, {"movupd", "Wx,Vx"}, {"movss", "Wd,Vx"}, {"movsd", "Wq,Vx"}}},
    {0x12, {{"movlps", "Vx,Wq"}, {"movlpd", "Vx,Mq"}, {"movsldup", "Vx,Wx"}, {"movddup", "Vx,Wq"}}},
    {0x13, {{"movlps", "Mq,Vx"}, {"movlpd", "Mq,Vx"}, N, N}},
    {0x14, {{"unpcklps", "Vx,Wx"}, {"unpcklpd", "Vx,Wx"}, N, N}},
    {0x15, {{"unpckhps", "Vx,Wx"}, {"unpckhpd", "Vx,Wx"}, N, N}},
    {0x16, {{"movhps", "Vx,Wq"}, {"movhpd", "Vx,Mq"}, {"movshdup", "Vx,Wx"}, N}},
    {0x17, {{"movhps", "Mq,Vx"}, {"movhpd", "Mq,Vx"}, N, N}},
    {0x28, {{"movaps", "Vx,Wx"}, {"movapd", "Vx,Wx"}, N, N}},
    {0x29, {{"movaps", "Wx,Vx"}, {"movapd", "Wx,Vx"}, N, N}},
    {0x2A, {{"cvtpi2ps", "Vx,Qq"}, {"cvtpi2pd", "Vx,Qq"}, {"cvtsi2ss", "Vx,Ed"}, {"cvtsi2sd", "Vx,Ed"}}},
    {0x2B, {{"movntps", "Mx,Vx"}, {"movntpd", "Mx,Vx"}, N, N}},
    {0x2C, {{"cvttps2pi", "Pq,Wq"}, {"cvttpd2pi", "Pq,Wx"}, {"cvttss2si", "Gd,Wd"}, {"cvttsd2si", "Gd,Wq"}}},
    {0x2D, {{"cvtps2pi", "Pq,Wq"}, {"cvtpd2pi", "Pq,Wx"}, {"cvtss2si", "Gd,Wd"}, {"cvtsd2si", "Gd,Wq"}}},
    {0x2E, {{"ucomiss", "Vx,Wd"}, {"ucomisd", "Vx,Wq"}, N, N}},
    {0x2F, {{"comiss", "Vx,Wd"}, {"comisd", "Vx,Wq"}, N, N}},
    {0x50, {{"movmskps", "Gd,Ux"}, {"movmskpd", "Gd,Ux"}, N, N}},
    {0x51, {{"sqrtps", "Vx,Wx"}, {"sqrtpd", "Vx,Wx"}, {"sqrtss", "Vx,Wd"}, {"sqrtsd", "Vx,Wq"}}},
    {0x52, {{"rsqrtps", "Vx,Wx"}, N, {"rsqrtss", "Vx,Wd"}, N}},
    {0x53, {{"rcpps", "Vx,Wx"}, N, {"rcpss", "Vx,Wd"}, N}},
    {0x54, {{"andps", "Vx,Wx"}, {"andpd", "Vx,Wx"}, N, N}},
    {0x55, {{"andnps", "Vx,Wx"}, {"andnpd", "Vx,Wx"}, N, N}},
    {0x56, {{"orps", "Vx,Wx"}, {"orpd", "Vx,Wx"}, N, N}},
    {0x57, {{"xorps", "Vx,Wx"}, {"xorpd", "Vx,Wx"}, N, N}},
    {0x58, {{"addps", "Vx,Wx"}, {"addpd", "Vx,Wx"}, {"addss", "Vx,Wd"}, {"addsd", "Vx,Wq"}}},
    {0x59, {{"mulps", "Vx,Wx"}, {"mulpd", "Vx,Wx"}, {"mulss", "Vx,Wd"}, {"mulsd", "Vx,Wq"}}},
    {0x5A, {{"cvtps2pd", "Vx,Wq"}, {"cvtpd2ps", "Vx,Wx"}, {"cvtss2sd", "Vx,Wd"}, {"cvtsd2ss", "Vx,Wq"}}},
    {0x5B, {{"cvtdq2ps", "Vx,Wx"}, {"cvtps2dq", "Vx,Wx"}, {"cvttps2dq", "Vx,Wx"}, N}},
    {0x5C, {{"subps", "Vx,Wx"}, {"subpd", "Vx,Wx"}, {"subss", "Vx,Wd"}, {"subsd", "Vx,Wq"}}},
    {0x5D, {{"minps", "Vx,Wx"}, {"minpd", "Vx,Wx"}, {"minss", "Vx,Wd"}, {"minsd", "Vx,Wq"}}},
    {0x5E, {{"divps", "Vx,Wx"}, {"divpd", "Vx,Wx"}, {"divss", "Vx,Wd"}, {"divsd", "Vx,Wq"}}},
    {0x5F, {{"maxps", "Vx,Wx"}, {"maxpd", "Vx,Wx"}, {"maxss", "Vx,Wd"}, {"maxsd", "Vx,Wq"}}},
    {0x6F, {{"movq", "Pq,Qq"}, {"movdqa", "Vx,Wx"}, {"movdqu", "Vx,Wx"}, N}},
    {0x70, {{"pshufw", "Pq,Qq,Ib"}, {"pshufd", "Vx,Wx,Ib"}, {"pshufhw", "Vx,Wx,Ib"}, {"pshuflw", "Vx,Wx,Ib"}}},
    {0x7E, {{"movd", "Ed,Pq"}, {"movd", "Ed,Vx"}, {"movq", "Vx,Wq"}, N}},
    {0x7F, {{"movq", "Qq,Pq"}, {"movdqa", "Wx,Vx"}, {"movdqu", "Wx,Vx"}, N}},
    {0xB8, {N, N, {"popcnt", "Gv,Ev"}, N}},
    {0xBC, {{"bsf", "Gv,Ev"}, {"bsf", "Gv,Ev"}, {"tzcnt", "Gv,Ev"}, {"bsf", "Gv,Ev"}}},
    {0xBD, {{"bsr", "Gv,Ev"}, {"bsr", "Gv,Ev"}, {"lzcnt", "Gv,Ev"}, {"bsr", "Gv,Ev"}}},
    {0xC6, {{"shufps", "Vx,Wx,Ib"}, {"shufpd", "Vx,Wx,Ib"}, N, N}},
    {0xD6, {N, {"movq", "Wq,Vx"}, {"movq2dq", "Vx,Nq"}, {"movdq2q", "Pq,Ux"}}},
    {0xE6, {N, {"cvttpd2dq", "Vx,Wx"}, {"cvtdq2pd", "Vx,Wq"}, {"cvtpd2dq", "Vx,Wx"}}},
    {0xE7, {{"movntq", "Mq,Pq"}, {"movntdq", "Mx,Vx"}, N, N}},
    {0xF7, {{"maskmovq", "Pq,Nq"}, {"maskmovdqu", "Vx,Ux"}, N, N}},
};

// MMX operations whose 66 form works on XMM registers: 0F 60..6E, 74..76,
// C4, C5, D1..FE (names by opcode).
const char* MmxName(uint8_t Op)
{
    // Indexed by Op - 0x60 for 60..6E. 6C and 6D (punpcklqdq, punpckhqdq) exist only in the 66
    // form, which TwoByteText enforces.
    static const char* const k60[] = {"punpcklbw", "punpcklwd", "punpckldq",  "packsswb",   "pcmpgtb",
                                      "pcmpgtw",   "pcmpgtd",   "packuswb",   "punpckhbw",  "punpckhwd",
                                      "punpckhdq", "packssdw",  "punpcklqdq", "punpckhqdq", "movd"};
    // Indexed by Op - 0xD0 for D0..FF, 48 entries: D1 gives psrlw and FE gives paddd. A null slot
    // is an opcode with no MMX name here.
    static const char* const kD0[] = {
        nullptr,   "psrlw",  "psrld",   "psrlq",   "paddq",  "pmullw", nullptr,   "pmovmskb", "psubusb", "psubusw",
        "pminub",  "pand",   "paddusb", "paddusw", "pmaxub", "pandn",  "pavgb",   "psraw",    "psrad",   "pavgw",
        "pmulhuw", "pmulhw", nullptr,   nullptr,   "psubsb", "psubsw", "pminsw",  "por",      "paddsb",  "paddsw",
        "pmaxsw",  "pxor",   nullptr,   "psllw",   "pslld",  "psllq",  "pmuludq", "pmaddwd",  "psadbw",  nullptr,
        "psubb",   "psubw",  "psubd",   "psubq",   "paddb",  "paddw",  "paddd",   nullptr};
    if (Op >= 0x60 && Op <= 0x6E)
        return k60[Op - 0x60];
    if (Op == 0x74)
        return "pcmpeqb";
    if (Op == 0x75)
        return "pcmpeqw";
    if (Op == 0x76)
        return "pcmpeqd";
    if (Op >= 0xD0)
        return kD0[Op - 0xD0];
    return nullptr;
}

// Memory forms of D8..DF, indexed by row (opcode - D8) and reg field. The size letter picks the
// keyword: DD /0 is fld with a qword operand, and DB /5 is fld with a tbyte operand.
const TTextForm kX87Memory[8][8] = {
    {{"fadd", "Md"},
     {"fmul", "Md"},
     {"fcom", "Md"},
     {"fcomp", "Md"},
     {"fsub", "Md"},
     {"fsubr", "Md"},
     {"fdiv", "Md"},
     {"fdivr", "Md"}},
    {{"fld", "Md"},
     N,
     {"fst", "Md"},
     {"fstp", "Md"},
     {"fldenv", "M"},
     {"fldcw", "Mw"},
     {"fnstenv", "M"},
     {"fnstcw", "Mw"}},
    {{"fiadd", "Md"},
     {"fimul", "Md"},
     {"ficom", "Md"},
     {"ficomp", "Md"},
     {"fisub", "Md"},
     {"fisubr", "Md"},
     {"fidiv", "Md"},
     {"fidivr", "Md"}},
    {{"fild", "Md"}, {"fisttp", "Md"}, {"fist", "Md"}, {"fistp", "Md"}, N, {"fld", "Mt"}, N, {"fstp", "Mt"}},
    {{"fadd", "Mq"},
     {"fmul", "Mq"},
     {"fcom", "Mq"},
     {"fcomp", "Mq"},
     {"fsub", "Mq"},
     {"fsubr", "Mq"},
     {"fdiv", "Mq"},
     {"fdivr", "Mq"}},
    {{"fld", "Mq"},
     {"fisttp", "Mq"},
     {"fst", "Mq"},
     {"fstp", "Mq"},
     {"frstor", "M"},
     N,
     {"fnsave", "M"},
     {"fnstsw", "Mw"}},
    {{"fiadd", "Mw"},
     {"fimul", "Mw"},
     {"ficom", "Mw"},
     {"ficomp", "Mw"},
     {"fisub", "Mw"},
     {"fisubr", "Mw"},
     {"fidiv", "Mw"},
     {"fidivr", "Mw"}},
    {{"fild", "Mw"},
     {"fisttp", "Mw"},
     {"fist", "Mw"},
     {"fistp", "Mw"},
     {"fbld", "Mt"},
     {"fild", "Mq"},
     {"fbstp", "Mt"},
     {"fistp", "Mq"}},
};

// Register forms of D8..DF by reg field: operands "st,sti", "sti,st", "sti"
// or "" (then the rm field picks a name from the list of 8 after "/").
const TTextForm kX87Register[8][8] = {
    {{"fadd", "st,sti"},
     {"fmul", "st,sti"},
     {"fcom", "sti"},
     {"fcomp", "sti"},
     {"fsub", "st,sti"},
     {"fsubr", "st,sti"},
     {"fdiv", "st,sti"},
     {"fdivr", "st,sti"}},
    {{"fld", "sti"},
     {"fxch", "sti"},
     {"/fnop///////", ""},
     {"fstp1", "sti"},
     {"/fchs/fabs///ftst/fxam//", ""},
     {"/fld1/fldl2t/fldl2e/fldpi/fldlg2/fldln2/fldz/", ""},
     {"/f2xm1/fyl2x/fptan/fpatan/fxtract/fprem1/fdecstp/fincstp", ""},
     {"/fprem/fyl2xp1/fsqrt/fsincos/frndint/fscale/fsin/fcos", ""}},
    {{"fcmovb", "st,sti"},
     {"fcmove", "st,sti"},
     {"fcmovbe", "st,sti"},
     {"fcmovu", "st,sti"},
     N,
     {"//fucompp//////", ""},
     N,
     N},
    {{"fcmovnb", "st,sti"},
     {"fcmovne", "st,sti"},
     {"fcmovnbe", "st,sti"},
     {"fcmovnu", "st,sti"},
     {"///fnclex/fninit////", ""},
     {"fucomi", "st,sti"},
     {"fcomi", "st,sti"},
     N},
    {{"fadd", "sti,st"},
     {"fmul", "sti,st"},
     {"fcom2", "sti"},
     {"fcomp3", "sti"},
     {"fsubr", "sti,st"},
     {"fsub", "sti,st"},
     {"fdivr", "sti,st"},
     {"fdiv", "sti,st"}},
    {{"ffree", "sti"}, {"fxch4", "sti"}, {"fst", "sti"}, {"fstp", "sti"}, {"fucom", "sti"}, {"fucomp", "sti"}, N, N},
    {{"faddp", "sti,st"},
     {"fmulp", "sti,st"},
     {"fcomp5", "sti"},
     {"//fcompp//////", ""},
     {"fsubrp", "sti,st"},
     {"fsubp", "sti,st"},
     {"fdivrp", "sti,st"},
     {"fdivp", "sti,st"}},
    {{"ffreep", "sti"},
     {"fxch7", "sti"},
     {"fstp8", "sti"},
     {"fstp9", "sti"},
     {"/fnstsw///////", "ax"},
     {"fucomip", "st,sti"},
     {"fcomip", "st,sti"},
     N},
};

// The form of a two-byte opcode (0F xx) under its mandatory prefix (0 none,
// 1 66, 2 F3, 3 F2); false for one this text does not cover. Group 8: the
// comparison predicate follows as an immediate byte.
bool TwoByteText(uint8_t Op, int Prefix, uint8_t ModRM, std::string& Mnemonic, std::string& Operands, int& Group)
{
    // Group starts at -1, and only the 0F C2 compare sets 8. That value makes Decode read the
    // predicate byte.
    Group = -1;
    const int reg = (ModRM >> 3) & 7;
    const bool mem = (ModRM >> 6) != 3;
    // set always returns true, so each "return set(...)" fills both strings and reports success at
    // once.
    auto set = [&](const std::string& M, const char* Ops) {
        Mnemonic = M;
        Operands = Ops;
        return true;
    };
    for (const TSseForm& s : kSseText)
        if (s.Op == Op) {
            const TTextForm& f = s.Forms[Prefix];
            if (f.Mnemonic == nullptr)
                return false;
            // Register forms of the half-register moves.
            if (!mem && Op == 0x12 && Prefix == 0)
                return set("movhlps", "Vx,Ux");
            if (!mem && Op == 0x16 && Prefix == 0)
                return set("movlhps", "Vx,Ux");
            return set(f.Mnemonic, f.Operands);
        }
    // The condition ranges index kCond by the low nibble: 0F 4F gives cmovg, 0F 85 gives jne and
    // 0F 94 gives sete.
    if (Op >= 0x40 && Op <= 0x4F)
        return set(std::string("cmov") + kCond[Op - 0x40], "Gv,Ev");
    if (Op >= 0x80 && Op <= 0x8F)
        return set(std::string("j") + kCond[Op - 0x80], "Jv");
    if (Op >= 0x90 && Op <= 0x9F)
        return set(std::string("set") + kCond[Op - 0x90], "Eb");
    if (Op >= 0xC8 && Op <= 0xCF) {
        static const char* const kRegs[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        return set("bswap", kRegs[Op - 0xC8]);
    }
    // MMX names apply only with no prefix (MMX registers) or with 66 (XMM registers). With F3 or
    // F2 the opcode falls through and fails at the prefix check further down.
    if (const char* name = MmxName(Op); name != nullptr && Prefix <= 1) {
        if (Op == 0x6E)
            return set(name, Prefix == 1 ? "Vx,Ed" : "Pq,Ed");
        if (Op == 0xD7)
            return set(name, Prefix == 1 ? "Gd,Ux" : "Gd,Nq");
        // Without a prefix, 6C and 6D have no form.
        if ((Op == 0x6C || Op == 0x6D) && Prefix == 0)
            return false;
        return set(name, Prefix == 1 ? "Vx,Wx" : "Pq,Qq");
    }
    // In the register form of 0F 71..73 the reg field selects the shift: 66 0F 73 /7 is pslldq on
    // an XMM register with a byte count. Reg 3 and 7, the whole-register byte shifts, require 66.
    if (Op >= 0x71 && Op <= 0x73 && !mem && Prefix <= 1) {
        static const char* const kShift[3][8] = {
            {nullptr, nullptr, "psrlw", nullptr, "psraw", nullptr, "psllw", nullptr},
            {nullptr, nullptr, "psrld", nullptr, "psrad", nullptr, "pslld", nullptr},
            {nullptr, nullptr, "psrlq", "psrldq", nullptr, nullptr, "psllq", "pslldq"}};
        const char* name = kShift[Op - 0x71][reg];
        if (name == nullptr || ((reg == 3 || reg == 7) && Prefix == 0))
            return false;
        return set(name, Prefix == 1 ? "Ux,Ib" : "Nq,Ib");
    }
    // The suffix follows the prefix. F2 0F C2 gives "sd", and after ComparePredicate reads an
    // immediate of 1 the mnemonic is cmpltsd.
    if (Op == 0xC2 && Prefix <= 3) {
        static const char* const kSuffix[] = {"ps", "pd", "ss", "sd"};
        static const char* const kOps[] = {"Vx,Wx", "Vx,Wx", "Vx,Wd", "Vx,Wq"};
        Group = 8;  // the predicate comes from the immediate
        return set(kSuffix[Prefix], kOps[Prefix]);
    }
    // Every form below takes no mandatory prefix. For opcodes outside the SSE ranges, TwoByteForm
    // has already reset the prefix to 0, so a 66 there stays an ordinary operand-size prefix.
    if (Prefix != 0 && Prefix != 1)
        return false;
    switch (Op) {
    case 0x00: {
        static const char* const k[] = {"sldt", "str", "lldt", "ltr", "verr", "verw", nullptr, nullptr};
        return k[reg] ? set(k[reg], reg < 2 ? "Es" : "Ew") : false;
    }
    case 0x01: {
        static const char* const k[] = {"sgdtd", "sidtd", "lgdtd", "lidtd", "smsw", nullptr, "lmsw", "invlpg"};
        if (!mem || k[reg] == nullptr)
            return false;
        return set(k[reg], reg < 4 ? "M" : (reg == 7 ? "Mb" : "Ew"));
    }
    case 0x02:
        return set("lar", "Gv,Ew");
    case 0x03:
        return set("lsl", "Gv,Ew");
    case 0x05:
        return set("syscall", "");
    case 0x06:
        return set("clts", "");
    case 0x08:
        return set("invd", "");
    case 0x09:
        return set("wbinvd", "");
    case 0x0B:
        return set("ud2", "");
    case 0x0D:
        return mem ? set(reg == 1 ? "prefetchw" : "prefetch", "Mb") : false;
    case 0x18: {
        static const char* const k[] = {"prefetchnta", "prefetcht0", "prefetcht1", "prefetcht2"};
        // 0F 18 with a register operand, or with reg 4..7, decodes as a hinting nop with an Ev
        // operand.
        return mem && reg < 4 ? set(k[reg], "Mb") : set("nop", "Ev");
    }
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
        return set("nop", "Ev");
    case 0x20:
        return set("mov", "Rd,Cd");
    case 0x21:
        return set("mov", "Rd,Dd");
    case 0x22:
        return set("mov", "Cd,Rd");
    case 0x23:
        return set("mov", "Dd,Rd");
    case 0x30:
        return set("wrmsr", "");
    case 0x31:
        return set("rdtsc", "");
    case 0x32:
        return set("rdmsr", "");
    case 0x33:
        return set("rdpmc", "");
    case 0x34:
        return set("sysenter", "");
    case 0x35:
        return set("sysexit", "");
    case 0x77:
        return set("emms", "");
    case 0xA0:
        return set("push", "fs");
    case 0xA1:
        return set("pop", "fs");
    case 0xA2:
        return set("cpuid", "");
    case 0xA3:
        return set("bt", "Ev,Gv");
    case 0xA4:
        return set("shld", "Ev,Gv,Ib");
    case 0xA5:
        return set("shld", "Ev,Gv,cl");
    case 0xA8:
        return set("push", "gs");
    case 0xA9:
        return set("pop", "gs");
    case 0xAA:
        return set("rsm", "");
    case 0xAB:
        return set("bts", "Ev,Gv");
    case 0xAC:
        return set("shrd", "Ev,Gv,Ib");
    case 0xAD:
        return set("shrd", "Ev,Gv,cl");
    case 0xAE: {
        static const char* const kMem[] = {"fxsave", "fxrstor", "ldmxcsr",  "stmxcsr",
                                           "xsave",  "xrstor",  "xsaveopt", "clflush"};
        static const char* const kReg[] = {nullptr, nullptr, nullptr, nullptr, nullptr, "lfence", "mfence", "sfence"};
        // Memory forms of 0F AE are named by reg. The only register forms are the fences at reg
        // 5..7; any other register form fails.
        if (mem)
            return set(kMem[reg], reg == 2 || reg == 3 ? "Md" : (reg == 7 ? "Mb" : "M"));
        return kReg[reg] ? set(kReg[reg], "") : false;
    }
    case 0xAF:
        return set("imul", "Gv,Ev");
    case 0xB0:
        return set("cmpxchg", "Eb,Gb");
    case 0xB1:
        return set("cmpxchg", "Ev,Gv");
    case 0xB2:
        return set("lss", "Gv,Mp");
    case 0xB3:
        return set("btr", "Ev,Gv");
    case 0xB4:
        return set("lfs", "Gv,Mp");
    case 0xB5:
        return set("lgs", "Gv,Mp");
    case 0xB6:
        return set("movzx", "Gv,Eb");
    case 0xB7:
        return set("movzx", "Gv,Ew");
    case 0xBA: {
        static const char* const k[] = {nullptr, nullptr, nullptr, nullptr, "bt", "bts", "btr", "btc"};
        return k[reg] ? set(k[reg], "Ev,Ib") : false;
    }
    case 0xBB:
        return set("btc", "Ev,Gv");
    case 0xBE:
        return set("movsx", "Gv,Eb");
    case 0xBF:
        return set("movsx", "Gv,Ew");
    case 0xC0:
        return set("xadd", "Eb,Gb");
    case 0xC1:
        return set("xadd", "Ev,Gv");
    case 0xC3:
        return mem && Prefix == 0 ? set("movnti", "Md,Gd") : false;
    case 0xC4:
        return set("pinsrw", Prefix == 1 ? "Vx,Ed,Ib" : "Pq,Ed,Ib");
    case 0xC5:
        return mem ? false : set("pextrw", Prefix == 1 ? "Gd,Ux,Ib" : "Gd,Nq,Ib");
    case 0xC7:
        if (mem && reg == 1)
            return set("cmpxchg8b", "Mq");
        if (!mem && reg == 6)
            return set("rdrand", "Ev");
        if (!mem && reg == 7)
            return set("rdseed", "Ev");
        return false;
    default:
        return false;
    }
}

// A second decoder, independent of the record decoder, that turns one instruction into text. It
// keeps its own prefix state and reads its own copy of the bytes. Decode works in a fixed order:
// prefixes, opcode form, operand text, then prefix words. The order matters because formatting the
// operands records which prefixes were consumed (usedOpsize_, usedSegment_, usedAddr16_), and
// PrefixWords prints only the rest.
class TTextDecoder {
public:
    explicit TTextDecoder(uint32_t Address) : at_(Address), reader_(Address) {}

    // The text of the instruction; false when it is not one this decoder
    // knows (the caller then shows its bytes).
    bool Decode(TInstructionText& Out, uint32_t& Length)
    {
        uint8_t b;
        if (!ReadPrefixes(b))
            return false;
        const bool twoByte = b == 0x0F;
        int group = -1;
        std::string mnemonic, operands;
        if (twoByte) {
            if (!TwoByteForm(mnemonic, operands, group))
                return false;
        } else {
            op_ = b;
            // The x87 escapes bypass kOneByteText, whose D8..DF entries are null, and produce
            // their text entirely in DecodeX87.
            if (op_ >= 0xD8 && op_ <= 0xDF)
                return DecodeX87(Out, Length);
            if (!OneByteForm(mnemonic, operands))
                return false;
        }
        // A name of the form "a|b" depends on the operand size: "cbw|cwde" gives cbw with a 66
        // prefix and cwde without. Choosing the name counts as using the 66 prefix.
        if (const size_t bar = mnemonic.find('|'); bar != std::string::npos) {
            usedOpsize_ = true;
            mnemonic = Opsize() == 2 ? mnemonic.substr(0, bar) : mnemonic.substr(bar + 1);
        }

        std::vector<std::string> ops;
        if (!Operands(operands, ops))
            return false;
        // The predicate immediate comes after the ModRM and displacement bytes in the encoding. It
        // is therefore read only after the operands have consumed those bytes.
        if (group == 8 && !ComparePredicate(mnemonic))
            return false;
        PrefixedForms(twoByte, mnemonic, ops);
        Out.Mnemonic = PrefixWords(twoByte) + mnemonic;
        Out.Operands.clear();
        for (size_t i = 0; i < ops.size(); ++i)
            Out.Operands += (i == 0 ? "" : ", ") + ops[i];
        // The reader measures the length, which DecodeInstruction compares with the record
        // decoder's length before it trusts this text.
        Length = reader_.Address() - at_;
        return true;
    }

private:
    // The prefixes, and in B the first byte after them.
    bool ReadPrefixes(uint8_t& B)
    {
        // Prefix updates the decoder state for each prefix byte, and the loop stops at the first
        // byte that is not a prefix. A run of prefixes past the reader's 15-byte limit fails here.
        if (!reader_.Byte(B))
            return false;
        while (Prefix(B))
            if (!reader_.Byte(B))
                return false;
        return true;
    }

    // The form of a two-byte opcode (after 0F): its mnemonic, operand
    // kinds and group.
    bool TwoByteForm(std::string& Mnemonic, std::string& Operands, int& Group)
    {
        uint8_t b;
        // The three-byte maps 0F 38 and 0F 3A have no text forms here, so they are shown as bytes.
        if (!reader_.Byte(b) || b == 0x38 || b == 0x3A)
            return false;
        op_ = b;
        // A mandatory prefix selects the form: 66, F3 or F2.
        int prefix = rep_ == 3 ? 2 : rep_ == 2 ? 3 : opsize16_ > 0 ? 1 : 0;
        // Only these opcodes treat 66, F3 and F2 as part of the opcode. For every other opcode the
        // prefix is forced to 0, so those bytes stay ordinary prefixes and are printed or used as
        // operand size.
        const bool sseMap = (op_ >= 0x10 && op_ <= 0x17) || (op_ >= 0x28 && op_ <= 0x2F) ||
                            (op_ >= 0x50 && op_ <= 0x7F) || op_ == 0xB8 || op_ == 0xBC || op_ == 0xBD || op_ >= 0xC2;
        if (!sseMap)
            prefix = 0;
        if (!ReadModRM(NeedsModRMTwoByte(op_)) || !TwoByteText(op_, prefix, modrm_, Mnemonic, Operands, Group))
            return false;
        // Consuming the mandatory prefix keeps PrefixWords from printing it again as data16, rep
        // or repnz. With two 66 bytes, one is still printed.
        if (sseMap && prefix != 0) {
            // The prefix was the opcode's, not a prefix of its own.
            if (prefix == 1)
                --opsize16_;
            else
                rep_ = 0;
        }
        return true;
    }

    // The form of a one-byte opcode (op_), a group's member by its ModRM.
    bool OneByteForm(std::string& Mnemonic, std::string& Operands)
    {
        const TTextForm& f = kOneByteText[op_];
        if (f.Mnemonic == nullptr)
            return false;
        // The ModRM byte has to be read before the group lookup, because its reg field picks the
        // member.
        if (!ReadModRM(NeedsModRMOneByte(op_)))
            return false;
        Mnemonic = f.Mnemonic;
        Operands = f.Operands;
        if (Mnemonic[0] == '#') {
            // Mnemonic[1] - '0' is the group number. Opcode 83 ("#0") with reg 5 gives sub, with
            // the operands Ev,sIb taken from kOneByteText.
            const TTextForm& g = kGroupText[Mnemonic[1] - '0'][(modrm_ >> 3) & 7];
            if (g.Mnemonic == nullptr)
                return false;
            Mnemonic = g.Mnemonic;
            // A group member with its own operands replaces the opcode's. F6 /0 (test) needs an
            // immediate that not and neg lack.
            if (*g.Operands != 0)
                Operands = g.Operands;
        }
        return true;
    }

    // cmpps and friends: the predicate (the immediate) is part of the
    // mnemonic.
    bool ComparePredicate(std::string& Mnemonic)
    {
        static const char* const kPred[] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"};
        uint8_t imm;
        // A predicate above 7 has no name here, so such a compare is shown as bytes.
        if (!reader_.Byte(imm) || imm > 7)
            return false;
        Mnemonic = std::string("cmp") + kPred[imm] + Mnemonic;
        return true;
    }

    // Instructions that a prefix turns into others; the prefix is theirs.
    void PrefixedForms(bool TwoByte, std::string& Mnemonic, std::vector<std::string>& Ops)
    {
        // F3 90 is pause and 66 90 is xchg ax, ax. Each consumes its prefix so that PrefixWords
        // does not print it a second time.
        if (!TwoByte && op_ == 0x90 && rep_ == 3) {
            Mnemonic = "pause";
            rep_ = 0;
        } else if (!TwoByte && op_ == 0x90 && opsize16_ > 0) {
            Mnemonic = "xchg";
            Ops = {"ax", "ax"};
            --opsize16_;
        }
        // F3 0F 1E FB and FA: the branch-target markers of indirect-branch
        // tracking (hint no-ops to processors without it).
        if (TwoByte && op_ == 0x1E && rep_ == 3 && (modrm_ == 0xFB || modrm_ == 0xFA)) {
            Mnemonic = modrm_ == 0xFB ? "endbr32" : "endbr64";
            Ops.clear();
            rep_ = 0;
        }
        // 67 E3 tests cx instead of ecx, and the 67 prefix is consumed.
        if (!TwoByte && op_ == 0xE3 && addr16_ > 0) {
            Mnemonic = "jcxz";
            --addr16_;
        }
    }

    // Prefixes that the operands did not use, as words in front of the
    // mnemonic.
    std::string PrefixWords(bool TwoByte) const
    {
        // The string instructions movs, cmps, stos, lods and scas, plus ins and outs. On these, F3
        // reads as rep or repz.
        const bool stringOp =
            !TwoByte && ((op_ >= 0xA4 && op_ <= 0xA7) || (op_ >= 0xAA && op_ <= 0xAF) || (op_ >= 0x6C && op_ <= 0x6F));
        std::string text;
        if (lock_)
            text += "lock ";
        if (rep_ != 0) {
            const bool compares = stringOp && (op_ == 0xA6 || op_ == 0xA7 || op_ == 0xAE || op_ == 0xAF);
            const bool branch = !TwoByte && (op_ == 0xC3 || op_ == 0xC2 || op_ == 0xE8 || op_ == 0xE9 ||
                                             (op_ == 0xFF && ((modrm_ >> 3) & 7) >= 2 && ((modrm_ >> 3) & 7) <= 5));
            // F2 on a near call, jump or ret is the bnd hint, and repnz on anything else. F3 is
            // rep on a non-comparing string instruction and repz otherwise.
            if (rep_ == 2)
                text += branch ? "bnd " : "repnz ";
            else
                text += stringOp && !compares ? "rep " : "repz ";
        }
        // Each 66 that no operand or opcode used adds "data16". For example, 66 66 01 C8 prints
        // "data16 add ax, cx": Ev used one 66, and the other is printed.
        for (int i = 0; i < opsize16_ - (UsesOpsize() ? 1 : 0); ++i)
            text = "data16 " + text;
        for (int i = 0; i < addr16_ - (usedAddr16_ ? 1 : 0); ++i)
            text = "addr16 " + text;
        // Each word is prepended, so the final order is segment, addr16, data16, lock, rep.
        if (!segment_.empty() && !usedSegment_)
            text = segment_ + " " + text;
        return text;
    }

    // 66 and 67 are counted so that repeats can be shown. A later segment, F2 or F3 byte replaces
    // an earlier one of its kind.
    bool Prefix(uint8_t B)
    {
        switch (B) {
        case 0x66:
            ++opsize16_;
            return true;
        case 0x67:
            ++addr16_;
            return true;
        case 0xF0:
            lock_ = true;
            return true;
        case 0xF2:
            rep_ = 2;
            return true;
        case 0xF3:
            rep_ = 3;
            return true;
        case 0x26:
            segment_ = "es";
            return true;
        case 0x2E:
            segment_ = "cs";
            return true;
        case 0x36:
            segment_ = "ss";
            return true;
        case 0x3E:
            segment_ = "ds";
            return true;
        case 0x64:
            segment_ = "fs";
            return true;
        case 0x65:
            segment_ = "gs";
            return true;
        default:
            return false;
        }
    }

    // Any number of 66 prefixes gives a 16-bit operand size.
    int Opsize() const { return opsize16_ > 0 ? 2 : 4; }
    // Whether the instruction's size depends on the operand size (so that a
    // 66 prefix is its own, not a "data16" of its own).
    bool UsesOpsize() const { return usedOpsize_; }

    // Any nonzero ModRM kind, including kGroup, means a ModRM byte follows. This uses the record
    // decoder's tables, so both decoders agree on where the ModRM byte is.
    static bool NeedsModRMOneByte(uint8_t Op) { return (kOneByte[Op] & kModRMKind) != 0; }
    static bool NeedsModRMTwoByte(uint8_t Op) { return (kTwoByte[Op] & kModRMKind) != 0; }

    // hasModRM_ lets Operand tell a real register form from an opcode that has no ModRM byte,
    // where modrm_ stays 0.
    bool ReadModRM(bool Needed)
    {
        hasModRM_ = Needed;
        return !Needed || reader_.Byte(modrm_);
    }

    // Lower-case digits with no leading zeros but at least one digit: 0 gives $0 and 0x1F gives
    // $1f.
    static std::string Hex(uint32_t V)
    {
        static const char* const kDigits = "0123456789abcdef";
        std::string s;
        do {
            s.insert(s.begin(), kDigits[V & 15]);
            V >>= 4;
        } while (V != 0);
        return "$" + s;
    }

    // Widening to 64 bits before negating keeps INT32_MIN representable, so it prints as
    // -$80000000.
    static std::string Signed(int32_t V)
    {
        return V < 0 ? "-" + Hex(static_cast<uint32_t>(-static_cast<int64_t>(V))) : "+" + Hex(static_cast<uint32_t>(V));
    }

    static const char* RegName(int Size, int Index)
    {
        static const char* const k8[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
        static const char* const k16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        static const char* const k32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        return Size == 1 ? k8[Index] : Size == 2 ? k16[Index] : k32[Index];
    }

    static std::string VectorRegister(char Kind, int Index)
    {
        // P, N and Q name MMX registers and every other kind names an XMM register: ('W', 3) gives
        // xmm3.
        return (Kind == 'P' || Kind == 'N' || Kind == 'Q' ? "mm" : "xmm") + std::to_string(Index);
    }

    // Letters without a keyword, and 0, give an empty string, as for lea's bare M operand.
    static const char* SizeName(char Size)
    {
        switch (Size) {
        case 'b':
            return "byte ptr ";
        case 'w':
            return "word ptr ";
        case 'd':
            return "dword ptr ";
        case 'q':
            return "qword ptr ";
        case 't':
            return "tbyte ptr ";
        case 'p':
            return "fword ptr ";
        case 'x':
            return "xmmword ptr ";
        default:
            return "";
        }
    }

    // The memory operand of the ModRM byte with its size keyword.
    bool Memory(char Size, std::string& Out)
    {
        const int mod = modrm_ >> 6;
        const int rm = modrm_ & 7;
        std::string inner;
        bool displacementOnly = false;
        int32_t disp = 0;
        if (addr16_ > 0) {
            usedAddr16_ = true;
            static const char* const kPairs[] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
            // [disp16] is shown as an absolute address with a segment, through displacementOnly.
            if (mod == 0 && rm == 6) {
                uint32_t raw;
                if (!Unsigned(2, raw))
                    return false;
                disp = static_cast<int32_t>(raw);
                displacementOnly = true;
            } else {
                inner = kPairs[rm];
                if (mod == 1 && !reader_.Signed(1, disp))
                    return false;
                if (mod == 2 && !reader_.Signed(2, disp))
                    return false;
                if (mod != 0)
                    inner += Signed(disp);
            }
        } else {
            int base = rm;
            int index = -1, scale = 0;
            bool sib = false;
            if (rm == 4) {
                uint8_t s;
                if (!reader_.Byte(s))
                    return false;
                sib = true;
                base = s & 7;
                index = (s >> 3) & 7;
                scale = s >> 6;
            }
            // mod 0 with base 5 carries a disp32 and no base. Without a SIB byte this is an
            // absolute address, so ModRM 15 prints as ds:$ followed by the displacement.
            const bool noBase = mod == 0 && base == 5;
            if (noBase || mod == 2) {
                if (!reader_.Signed(4, disp))
                    return false;
            } else if (mod == 1 && !reader_.Signed(1, disp)) {
                return false;
            }
            if (noBase && !sib) {
                displacementOnly = true;
            } else {
                if (!noBase)
                    inner = RegName(4, base);
                // An index of 4 is no index; it is shown (as eiz) when the
                // encoding did not need it.
                if (sib && (index != 4 || base != 4 || scale != 0)) {
                    if (!inner.empty())
                        inner += "+";
                    inner += index == 4 ? "eiz" : RegName(4, index);
                    inner += "*" + std::to_string(1 << scale);
                }
                if (noBase)
                    inner += Signed(disp);
                else if (mod != 0)
                    inner += Signed(disp);
            }
        }
        Out = SizeName(Size);
        if (displacementOnly) {
            // An absolute address always shows a segment: ds when no override was given.
            Out += (segment_.empty() ? std::string("ds") : segment_) + ":" + Hex(static_cast<uint32_t>(disp));
        } else {
            if (!segment_.empty())
                Out += segment_ + ":";
            Out += "[" + inner + "]";
        }
        // Marks the segment as used even when there was no override, so PrefixWords never prints
        // it as a separate word.
        usedSegment_ = true;
        return true;
    }

    // Reads through Signed and masks the result back to Size bytes, so byte FF gives 0xFF, not
    // 0xFFFFFFFF.
    bool Unsigned(uint32_t Size, uint32_t& Value)
    {
        int32_t v;
        if (!reader_.Signed(Size, v))
            return false;
        Value = Size == 1 ? static_cast<uint8_t>(v) : Size == 2 ? static_cast<uint16_t>(v) : static_cast<uint32_t>(v);
        return true;
    }

    // One operand by its code.
    bool Operand(const std::string& Code, std::string& Out)
    {
        const int reg = (modrm_ >> 3) & 7;
        const int rm = modrm_ & 7;
        const bool regForm = hasModRM_ && (modrm_ >> 6) == 3;
        // For 'v' the size is 2 or 4 by the 66 prefix, and the prefix counts as used. 'b' is 1 and
        // 'w' is 2; any other letter counts as 4.
        auto sizeOf = [&](char S) -> int {
            if (S == 'v') {
                usedOpsize_ = true;
                return Opsize();
            }
            return S == 'b' ? 1 : S == 'w' ? 2 : 4;
        };
        // 'a' (bound's pair) is twice the operand size: 'd' at 16-bit and 'q' at 32-bit.
        auto memSize = [&](char S) -> char {
            if (S == 'v') {
                usedOpsize_ = true;
                return Opsize() == 2 ? 'w' : 'd';
            }
            if (S == 'a') {
                usedOpsize_ = true;
                return Opsize() == 2 ? 'd' : 'q';
            }
            return S;
        };
        const char kind = Code[0];
        const char size = Code.size() > 1 ? Code[1] : 0;
        // The sign-extended byte is shown at the operand size. Byte F0 prints as $fff0 with a 66
        // prefix and as $fffffff0 without.
        if (Code == "sIb") {
            int32_t v;
            if (!reader_.Signed(1, v))
                return false;
            usedOpsize_ = true;
            Out = Hex(Opsize() == 2 ? static_cast<uint16_t>(v) : static_cast<uint32_t>(v));
            return true;
        }
        if (Code == "1") {
            Out = "1";
            return true;
        }
        if (Code == "st") {
            Out = "st";
            return true;
        }
        if (Code == "sti") {
            Out = "st(" + std::to_string(rm) + ")";
            return true;
        }
        if (Code == "Z") {  // xlat
            Out =
                "byte ptr " + (segment_.empty() ? std::string("ds") : segment_) + ":[" + (addr16_ ? "bx" : "ebx") + "]";
            usedSegment_ = true;
            usedAddr16_ = addr16_ > 0;
            return true;
        }
        // Codes "eAX" to "eDI" follow the operand size: eAX is eax, or ax with a 66 prefix.
        if (Code.size() == 3 && Code[0] == 'e' && Code[1] >= 'A' && Code[1] <= 'Z') {
            static const char* const kNames[] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"};
            for (int i = 0; i < 8; ++i)
                if (Code.compare(1, 2, kNames[i]) == 0) {
                    usedOpsize_ = true;
                    Out = RegName(Opsize(), i);
                    return true;
                }
            return false;
        }
        // Any other code that starts in lower case (al, cl, dx, es and so on) is copied as it
        // stands.
        if (std::islower(static_cast<unsigned char>(kind))) {  // a register named as it is
            Out = Code;
            return true;
        }
        switch (kind) {
        case 'E':
            // In a move to or from a segment register, a register operand takes the operand size
            // and a memory operand is always a word.
            if (size == 's') {  // mov to or from a segment register
                if (regForm) {
                    usedOpsize_ = true;
                    Out = RegName(Opsize(), rm);
                    return true;
                }
                return Memory('w', Out);
            }
            if (regForm) {
                Out = RegName(sizeOf(size), rm);
                return true;
            }
            return Memory(memSize(size), Out);
        // Memory-only operands fail on a register form, so lea or bound with mod 3 is shown as
        // bytes.
        case 'M':
            if (regForm)
                return false;
            return Memory(size == 0 ? 0 : memSize(size), Out);
        case 'R':
            if (!regForm)
                return false;
            Out = RegName(4, rm);
            return true;
        case 'G':
            Out = RegName(sizeOf(size), reg);
            return true;
        case 'S': {
            static const char* const kSeg[] = {"es", "cs", "ss", "ds", "fs", "gs", nullptr, nullptr};
            if (kSeg[reg] == nullptr)
                return false;
            Out = kSeg[reg];
            return true;
        }
        case 'C':
            Out = "cr" + std::to_string(reg);
            return true;
        case 'D':
            Out = "db" + std::to_string(reg);
            return true;
        case 'I': {
            uint32_t v;
            if (!Unsigned(static_cast<uint32_t>(sizeOf(size)), v))
                return false;
            Out = Hex(v);
            return true;
        }
        // The target is relative to the end of the displacement. EB 10 at $401000 reads its byte
        // and stands at $401002, so the target is $401012.
        case 'J': {
            int32_t d;
            if (!reader_.Signed(static_cast<uint32_t>(sizeOf(size)), d))
                return false;
            uint32_t target = reader_.Address() + static_cast<uint32_t>(d);
            if (Opsize() == 2)
                target &= 0xFFFF;
            Out = Hex(target);
            return true;
        }
        // A far pointer is encoded offset first and selector after it, but printed as
        // selector:offset.
        case 'A': {
            uint32_t offset, selector;
            usedOpsize_ = true;
            if (!Unsigned(static_cast<uint32_t>(Opsize()), offset) || !Unsigned(2, selector))
                return false;
            Out = Hex(selector) + ":" + Hex(offset);
            return true;
        }
        // The offset's width follows the address size (67 prefix), not the operand size.
        case 'O': {
            uint32_t offset;
            if (addr16_ > 0)
                usedAddr16_ = true;
            if (!Unsigned(addr16_ > 0 ? 2 : 4, offset))
                return false;
            Out = (segment_.empty() ? std::string("ds") : segment_) + ":" + Hex(offset);
            usedSegment_ = true;
            if (size == 'v')
                usedOpsize_ = true;
            return true;
        }
        // The destination of a string operation is always es and cannot be overridden. The source
        // is ds unless a segment prefix names another.
        case 'X':
        case 'Y': {
            const char* index = kind == 'X' ? (addr16_ ? "si" : "esi") : (addr16_ ? "di" : "edi");
            usedAddr16_ = usedAddr16_ || addr16_ > 0;
            std::string seg = "es";
            if (kind == 'X') {
                seg = segment_.empty() ? "ds" : segment_;
                usedSegment_ = true;
            }
            Out = std::string(SizeName(memSize(size))) + seg + ":[" + index + "]";
            return true;
        }
        case 'P':  // MMX (P, N, Q) and XMM (V, U, W) registers
        case 'V':
            Out = VectorRegister(kind, reg);
            return true;
        case 'N':
        case 'U':
            if (!regForm)
                return false;
            Out = VectorRegister(kind, rm);
            return true;
        case 'Q':
        case 'W':
            if (regForm) {
                Out = VectorRegister(kind, rm);
                return true;
            }
            return Memory(size, Out);
        default:
            return false;
        }
    }

    // Splits the comma-separated codes and stops at the first operand that fails. An empty string
    // gives no operands.
    bool Operands(const std::string& codes, std::vector<std::string>& Out)
    {
        size_t pos = 0;
        while (pos < codes.size()) {
            size_t comma = codes.find(',', pos);
            if (comma == std::string::npos)
                comma = codes.size();
            std::string text;
            if (!Operand(codes.substr(pos, comma - pos), text))
                return false;
            Out.push_back(text);
            pos = comma + 1;
        }
        return true;
    }

    // The x87 escapes always take a ModRM byte. Memory forms come from kX87Memory and register
    // forms from kX87Register, both by row (opcode - D8) and reg field. A segment override is the
    // only prefix printed as a word.
    bool DecodeX87(TInstructionText& Out, uint32_t& Length)
    {
        if (!ReadModRM(true))
            return false;
        const int row = op_ - 0xD8;
        const int reg = (modrm_ >> 3) & 7;
        const int rm = modrm_ & 7;
        std::vector<std::string> ops;
        std::string mnemonic;
        if ((modrm_ >> 6) != 3) {
            const TTextForm& f = kX87Memory[row][reg];
            if (f.Mnemonic == nullptr)
                return false;
            mnemonic = f.Mnemonic;
            if (!Operands(f.Operands, ops))
                return false;
        } else {
            const TTextForm& f = kX87Register[row][reg];
            if (f.Mnemonic == nullptr)
                return false;
            mnemonic = f.Mnemonic;
            if (mnemonic[0] == '/') {
                // "/name0/name1/.../name7": the rm field picks the name.
                size_t at = 0;
                // Moves past rm + 1 slashes. For "/fld1/fldl2t/.../fldz/", rm 0 gives fld1 and rm
                // 6 gives fldz. An empty slot, two slashes in a row, means no instruction.
                for (int i = 0; i <= rm; ++i)
                    at = mnemonic.find('/', at) + 1;
                const size_t end = mnemonic.find('/', at);
                mnemonic = mnemonic.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (mnemonic.empty())
                    return false;
            }
            if (!Operands(f.Operands, ops))
                return false;
        }
        std::string text;
        if (!segment_.empty() && !usedSegment_)
            text = segment_ + " ";
        Out.Mnemonic = text + mnemonic;
        Out.Operands.clear();
        for (size_t i = 0; i < ops.size(); ++i)
            Out.Operands += (i == 0 ? "" : ", ") + ops[i];
        Length = reader_.Address() - at_;
        return true;
    }

    // The instruction's first address; reader_.Address() minus this is the length.
    uint32_t at_;
    TCodeReader reader_;
    uint8_t op_ = 0;
    uint8_t modrm_ = 0;
    bool hasModRM_ = false;
    // Counts of 66 and 67 prefixes. The opcode or its operands may consume one of each.
    int opsize16_ = 0, addr16_ = 0;
    bool lock_ = false;
    // 0 for none, 2 after F2, 3 after F3. Opcodes that treat it as their own reset it to 0.
    int rep_ = 0;
    std::string segment_;
    // Set by operand formatting; PrefixWords prints only the prefixes these do not cover.
    bool usedSegment_ = false, usedOpsize_ = false, usedAddr16_ = false;
};

// The bytes of an instruction the text decoder does not know.
void BytesText(uint32_t Code, uint32_t Length, TInstructionText& Out)
{
    // Reads each byte on its own, so an unreadable byte prints as $00 because b starts at 0. Bytes
    // 0F 0B print as "db $0f, $0b".
    Out.Mnemonic = "db";
    Out.Operands.clear();
    for (uint32_t i = 0; i < Length; ++i) {
        uint8_t b = 0;
        ReadMemorySafe(Code + i, &b, 1);
        static const char* const kDigits = "0123456789abcdef";
        Out.Operands += std::string(i == 0 ? "" : ", ") + "$" + kDigits[b >> 4] + kDigits[b & 15];
    }
}

// The record of one instruction (DecodeInstruction without the text).
uint32_t DecodeInstructionRecord(uint32_t Code, TInstructionInfo& Info, const uint32_t* Registers, bool NoRead);

}  // namespace

bool ReadMemorySafe(uint32_t Address, void* Buffer, uint32_t Count, HANDLE Process)
{
    // A Count of 0 succeeds without touching memory. Address 0, a null buffer, or a range that
    // wraps past the end of the 32-bit space fails.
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
    const bool own =
        Process == nullptr || Process == GetCurrentProcess() || GetProcessId(Process) == GetCurrentProcessId();
    if (own) {
        if (!IsReadable(reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)), Count))
            return false;
        TGuardedCopy copy{Buffer, reinterpret_cast<const void*>(static_cast<uintptr_t>(Address)), Count};
        uint32_t fault = 0;
        // The fault code is discarded; only whether the copy completed matters.
        return CallGuarded(&TGuardedCopy::Run, &copy, fault);
    }
    TReadProcessMemory read = ReadRoutine();
    if (read == nullptr)
        return false;
    SIZE_T done = 0;
    // A partial read counts as a failure: every one of the Count bytes must have been copied.
    const BOOL ok = read(Process != nullptr ? Process : GetCurrentProcess(),
                         reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(Address)), Buffer, Count, &done);
    return ok && done == Count;
}

// Always fills the record. Text is produced only when Details is given and the record is valid
// with a nonzero length. The text decoder's length has to match the record's, so the text never
// covers other bytes than the record does.
uint32_t DecodeInstruction(uint32_t Code, TInstructionInfo& Info, const uint32_t* Registers, bool NoRead,
                           TInstructionText* Details)
{
    const uint32_t next = DecodeInstructionRecord(Code, Info, Registers, NoRead);
    if (Details != nullptr) {
        Details->Mnemonic.clear();
        Details->Operands.clear();
        const uint32_t length = Info.Next - Info.This;
        if (Info.Valid && Info.Next > Info.This) {
            // The text decoder reads the instruction anew; an instruction it
            // does not know, or one whose length it sees differently, shows
            // as its bytes.
            uint32_t textLength = 0;
            // Any exception while building the text also falls back to the byte list, so a text
            // failure never loses the record.
            try {
                TTextDecoder text(Code);
                if (!text.Decode(*Details, textLength) || textLength != length)
                    BytesText(Code, length, *Details);
            } catch (...) {
                BytesText(Code, length, *Details);
            }
        }
    }
    return next;
}

namespace {

// Behind every public decode call: prefixes, opcode and its map, ModRM with SIB and displacement,
// then the immediate, sized by the flag word. Returns the next instruction's address. Unreadable,
// invalid or over-long bytes give 0 with Info zeroed apart from This. An unreadable target cell is
// the exception: it returns Next with Valid 0.
uint32_t DecodeInstructionRecord(uint32_t Code, TInstructionInfo& Info, const uint32_t* Registers, bool NoRead)
{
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
    // Only 66 and 67 change sizes; every other prefix is skipped. Repeated 66 bytes still give
    // size 2.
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
    if ((b == 0xC4 || b == 0xC5) && VexFollows(reader)) {
        // A VEX-encoded instruction: its prefix bytes name the opcode map
        // (0F, 0F 38 or 0F 3A) that the opcode byte after them belongs to.
        uint8_t map = 1;
        uint8_t vex;
        if (!reader.Byte(vex))
            return 0;
        if (b == 0xC4) {
            // Three-byte VEX (C4) puts the map in the low five bits of its first payload byte and
            // has a second payload byte. Two-byte VEX (C5) always uses map 1.
            map = vex & 0x1F;
            if (!reader.Byte(vex))
                return 0;
        }
        if (map < 1 || map > 3 || !reader.Byte(b))
            return 0;
        // Map 1 records 0F plus the opcode byte. Maps 2 and 3 record only the map (0F38 or 0F3A)
        // and not the opcode byte.
        opcode = static_cast<uint16_t>(map == 1 ? 0x0F00 + b : map == 2 ? 0x0F38 : 0x0F3A);
        flags = VexFlags(map, b);
    } else if (b == 0x0F) {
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
    // An invalid one- or two-byte opcode ends the decode with 0 before any more bytes are read.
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
            // For group opcodes the real flags come from the ModRM byte. F6 with reg 0 gains a
            // byte immediate, and an x87 form marked X fails.
            flags = GroupFlags(static_cast<uint8_t>(opcode), modrm);
            if (flags == kInvalid)
                return 0;
        }
        const int reg = (modrm >> 3) & 7;
        // FE has only inc and dec (reg 0 and 1), and FF /7 and 8F with reg 1..7 have no
        // instruction. They are rejected like invalid opcodes.
        if ((opcode == 0xFE && reg > 1) || (opcode == 0xFF && reg == 7) || (opcode == 0x8F && reg != 0))
            return 0;
        if (!DecodeModRM(reader, modrm, address16, mem))
            return 0;
    }

    // Immediate (or displacement) size.
    uint32_t immSize = 0;
    switch (flags & kImmMask) {
    case kImm8:
        immSize = 1;
        break;
    case kImm16:
        immSize = 2;
        break;
    case kImmOp:
        immSize = operandSize;
        break;
    default:
        break;
    }
    // Overrides for bytes the table cannot express. A0..A3 carry an offset of the address size,
    // and C8 a word and a byte (3 bytes). 9A and EA carry an offset of the operand size plus a
    // 2-byte selector, 6 bytes at 32-bit.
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
    // Target is Next plus the displacement. For E8 with displacement 0x100 at $401000, Next is
    // $401005 and Target is $401105.
    if ((flags & kRelative) != 0) {
        Info.IsRelative = 1;
        Info.PtrToOperand = immAddress;
        Info.TargetSize = immSize;
        Info.Target = next + static_cast<uint32_t>(displacement);
        if (immSize == 2)  // a 16-bit operand size cuts the instruction pointer to 16 bits
            Info.Target &= 0xFFFF;
        // E0..E3 (the loops and jecxz) have no longer-displacement form, so they are marked as not
        // widenable.
        Info.Widenable = !(opcode >= 0xE0 && opcode <= 0xE3);
        // Every relative branch other than E8 counts as a jump, conditional ones included.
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
        // A bare [disp32] operand names the cell holding the target, so it needs no register
        // values.
        if (nearForm && mem.DisplacementOnly && !address16) {
            Info.PtrToTargetCell = mem.Displacement;
            Info.TargetSize = 4;
            readCell = true;
        } else if (nearForm && Registers != nullptr && mem.PlainRegister && !address16) {
            Info.PtrToTargetCell = Registers[mem.Reg];
            Info.TargetSize = 4;
            readCell = true;
        } else if (nearForm && Registers != nullptr && mem.IsRegister) {
            // For a register operand, PtrToOperand points into the caller's register array and
            // Target is the register's value. No memory is read.
            Info.PtrToOperand = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Registers[mem.Reg]));
            Info.TargetSize = 4;
            Info.Target = Registers[mem.Reg];
        }
        // With NoRead the cell's address is reported but Target stays 0, for callers that must not
        // touch memory.
        if (readCell && !NoRead) {
            uint32_t target = 0;
            // An unreadable cell keeps the length (Next) but marks the record invalid, so callers
            // can still step over the instruction.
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
    // For example, E8 00 00 00 00 at $401000 has Target $401005, which equals Next. It only pushes
    // its own address, so it is turned into a plain instruction. A target left at 0 with
    // TargetSize 0 never matches.
    if ((Info.IsCall || Info.IsJump) && Info.Target == next && Info.TargetSize != 0) {
        // A call to the very next instruction only obtains the current address.
        Info.IsCall = Info.IsJump = 0;
        Info.IsRelative = 0;
        Info.Target = Info.PtrToOperand = Info.PtrToTargetCell = Info.TargetSize = 0;
        Info.Widenable = 0;
    }
    return next;
}

}  // namespace

uint32_t DecodeInstructionInfo(uint32_t Code, TInstructionInfo& Info)
{
    return DecodeInstructionRecord(Code, Info, nullptr, false);
}

// With NoRead true, an indirect branch through a memory cell reports the cell but no target.
uint32_t DecodeInstructionNoRead(uint32_t Code, bool NoRead, TInstructionInfo& Info)
{
    return DecodeInstructionRecord(Code, Info, nullptr, NoRead);
}

// ---------------------------------------------------------------------------

TDATryRead GetReadableRegions()
{
    // Scans the lower 2 GB region by region with VirtualQuery. Neighbours with the same
    // readability are merged, so consecutive entries always differ and the list runs contiguously
    // from 0.
    TDATryRead regions;
    regions.reserve(64);
    uint32_t at = 0;
    while (at < 0x80000000u) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), &mbi, sizeof mbi) == 0)
            break;
        const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress));
        uint64_t end64 = static_cast<uint64_t>(base) + mbi.RegionSize;
        // Regions reaching past 2 GB are clipped, which also stops the scan at that boundary.
        if (end64 > 0x80000000u)
            end64 = 0x80000000u;
        const uint32_t end = static_cast<uint32_t>(end64);
        // A region that does not move the scan forward ends it, so the loop cannot spin on a bad
        // answer.
        if (end <= at)
            break;
        // The low byte holds the base protection. PAGE_GUARD and the cache modifiers lie above it
        // and are tested separately.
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

// Swapping with an empty vector releases the storage, which clear() would keep.
void FreeReadableRegions(TDATryRead& Regions) { TDATryRead().swap(Regions); }

// ---------------------------------------------------------------------------

namespace {

struct TXorKey {
    uint32_t Key = 0;
    bool TibLayout = false;
};

// Tries two ways of finding a key. A candidate is accepted only if it turns the thread id into an
// address whose stored word equals the process id XORed with the same key. TibLayout records that
// the first way succeeded. On NT-family systems, or when neither candidate passes, Key stays 0.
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
        // The check guards against a wrong candidate: the key must turn the thread id into an
        // address whose stored word equals pid ^ key.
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
    // Computed on first use and cached. A function-local static is initialised only once, even
    // when callers race.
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

// Caps on the walk: total instructions decoded, number of areas, and entries read from a finally
// table. Going over either of the first two fails the walk; the third only stops the table.
constexpr uint32_t kMaxInstructions = 100000;
constexpr size_t kMaxAreas = 10000;
constexpr size_t kMaxTableEntries = 1024;

// Register values the walker can vouch for: set by the caller at the entry,
// by "xor r,r" / "sub r,r" and "mov r,imm32"; forgotten at any instruction
// that might change them.
struct TKnownRegisters {
    // Bit r set means Values[r] holds register r's value, with registers numbered eax = 0 to edi =
    // 7 as in the ModRM byte.
    uint8_t Mask = 0;
    uint32_t Values[8] = {};
};

// Discovers a function's code as a list of areas, each a run of straight code from Start to End
// inclusive, where End 0 marks an area not yet walked. Walking an area can open new areas at
// branch targets and split areas already walked. It also records calls that leave the function
// (FarCalls) and branches whose targets are unknown (PendingTargets). boundaries_ keeps every
// decoded instruction start, so splits land only on instruction boundaries.
class TWalker {
public:
    TWalker(TFunctionInfo& Info, const TRuntimeHandlers& Handlers) : info_(Info), handlers_(Handlers) {}

    // The first area is the entry point. When Registers is given, its values are stored in that
    // area and all eight count as known at the start. Each pass rescans the whole list for an open
    // area, so areas opened anywhere are picked up. The first failure ends the run with false.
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
    // Records the address and returns false, so callers can write "return Fail(x)".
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

    // Except is an index to ignore; SIZE_MAX ignores none.
    int AreaStartingAt(uint32_t Address, size_t Except) const
    {
        for (size_t i = 0; i < info_.CodeAreas.size(); ++i)
            if (i != Except && info_.CodeAreas[i].Start == Address)
                return static_cast<int>(i);
        return -1;
    }

    // The half-open range that CodeRange set, in which jump and table targets are followed.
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
            // If the split area is the one being walked, the walk carries on in its tail, so later
            // End updates go to the new area.
            if (static_cast<size_t>(holder) == current_)
                current_ = info_.CodeAreas.size() - 1;
            return true;
        }
        info_.CodeAreas.push_back(area);
        return true;
    }

    // One record per branch address; a repeat visit adds nothing.
    void AddFarCall(const TInstructionInfo& I, uint32_t Target)
    {
        for (const TFarCall& f : info_.FarCalls)
            if (f.Address == I.This)
                return;
        info_.FarCalls.push_back({I.IsCall, I.This, I.Next, Target, I.IsRelative, I.PtrToOperand, I.PtrToTargetCell});
    }

    void AddPending(const TInstructionInfo& I)
    {
        for (const TPendingTarget& p : info_.PendingTargets)
            if (p.Address == I.This)
                return;
        info_.PendingTargets.push_back({I.IsCall, I.This, I.Next});
    }

    // Drops an earlier pending entry once the branch's target is known, for example on a later
    // visit with more registers known.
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
        // A target counts as known only when it has a source: a relative displacement, a memory
        // cell, or a register. Anything else is kept pending until a later visit resolves it.
        const bool known = I.Target != 0 && (I.IsRelative || I.PtrToTargetCell != 0 || I.PtrToOperand != 0);
        if (!known) {
            AddPending(I);
            return true;
        }
        RemovePending(I.This);
        const uint32_t t = I.Target;
        // The code after a call to one of these handlers continues the routine, so an area opens
        // at Next, flagged.
        if (t == handlers_.HandleAnyException || t == handlers_.HandleOnException ||
            t == handlers_.HandleAutoException) {
            // The handler code that follows belongs to the routine.
            return t == 0 || OpenArea(I.Next, I.This, 1);
        }
        // Reads entries until the first unreadable or out-of-range word, or the cap, and opens a
        // flagged area for each. The area then ends, because the table follows the call and not
        // more code.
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
        // A call to Halt or to a NoReturn routine ends the area but is still listed as a far call.
        if (t != 0 && (t == handlers_.Halt || std::find(std::begin(handlers_.NoReturn), std::end(handlers_.NoReturn),
                                                        t) != std::end(handlers_.NoReturn))) {
            AddFarCall(I, t);
            Ends = true;
            return true;
        }
        // A full-size call is always listed as a far call and not followed, even inside the range.
        // A full-size jump is listed only when it leaves the range. Short branches and in-range
        // jumps open areas.
        if (I.TargetSize == 4 && (I.IsCall || !InRange(t))) {
            AddFarCall(I, ThroughThunk(t));
            return true;
        }
        return OpenArea(t, I.This, 0);
    }

    // Conservative. xor or sub of a register with itself sets that register to 0. A short list of
    // instructions that write no general register keeps what is known, and a push forgets only
    // esp. Anything else forgets every register. For example, 33 C0 (xor eax, eax) sets bit 0 with
    // Values[0] = 0.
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
                           (op >= 0x0F80 && op <= 0x0F8F) || (op == 0xFF && reg == 6) || (op == 0x83 && reg == 7) ||
                           (op == 0x81 && reg == 7) || (op == 0x80 && reg == 7);
        if (!keeps) {
            R.Mask = 0;
            return;
        }
        const bool pushes = (op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || (op == 0xFF && reg == 6);
        if (pushes)
            R.Mask &= static_cast<uint8_t>(~(1u << 4));  // ESP moved
    }

    // Where the walk of one area stands.
    struct TAreaWalk {
        uint32_t At = 0;
        TKnownRegisters Regs;
        // True until the first instruction is taken. An undecodable first instruction fails the
        // walk, while a later one only ends the area.
        bool First = true;
        // FollowInstruction matches these against the patterns of the handler frame and the jump
        // table.
        TInstructionInfo Prev1{};  // the instruction before, and the one before that
        TInstructionInfo Prev2{};
    };
    // What one instruction's step tells the walk of its area.
    enum class TWalkStep { Next, AreaEnds, Failed };

    TWalkStep Failed(uint32_t Address)
    {
        Fail(Address);
        return TWalkStep::Failed;
    }

    // A take, follow and step loop over one area. Only area 0 starts with the caller's registers;
    // every other area starts with none known.
    bool WalkArea(size_t Index)
    {
        current_ = Index;
        TAreaWalk walk;
        walk.At = info_.CodeAreas[Index].Start;
        if (Index == 0 && entryRegistersKnown_) {
            walk.Regs.Mask = 0xFF;
            std::memcpy(walk.Regs.Values, info_.CodeAreas[0].Registers, sizeof walk.Regs.Values);
        }
        for (;;) {
            TInstructionInfo I;
            TWalkStep step = TakeInstruction(walk, I);
            if (step == TWalkStep::Next)
                step = FollowInstruction(walk, I);
            if (step != TWalkStep::Next)
                return step == TWalkStep::AreaEnds;
            StepOver(walk, I);
        }
    }

    // Decodes the instruction where the walk stands, with the registers
    // known there, and adds it to the area.
    TWalkStep TakeInstruction(TAreaWalk& W, TInstructionInfo& I)
    {
        // An area ends when the walk reaches another area's start, so no code is walked twice.
        const uint32_t cur = W.At;
        // Running into another area's start ends this one.
        if (!W.First && AreaStartingAt(cur, current_) >= 0)
            return TWalkStep::AreaEnds;
        // The counter runs across the whole walk, not per area, so repeated splitting cannot run
        // past the cap.
        if (++info_.Further.Instructions > kMaxInstructions)
            return Failed(cur);
        uint32_t values[8];
        // Unknown registers are passed as 0, but the array reaches the decoder only when all eight
        // are known. Otherwise ResolveRegisterBranch retries register branches alone.
        for (int r = 0; r < 8; ++r)
            values[r] = (W.Regs.Mask & (1u << r)) ? W.Regs.Values[r] : 0;
        DecodeInstruction(cur, I, W.Regs.Mask == 0xFF ? values : nullptr);
        if (!I.Valid)  // undecodable: the area ends before it
            return W.First ? Failed(cur) : TWalkStep::AreaEnds;
        // An instruction may not overlap the start of another area.
        for (size_t i = 0; i < info_.CodeAreas.size(); ++i)
            if (i != current_ && info_.CodeAreas[i].Start > cur && info_.CodeAreas[i].Start < I.Next)
                return Failed(cur);
        // Recorded so that OpenArea can check a later split target is an instruction start.
        boundaries_.insert(cur);
        // End grows with each instruction, so a walked area always ends at the last byte of its
        // last instruction.
        info_.CodeAreas[current_].End = I.Next - 1;
        W.First = false;
        if (W.Regs.Mask != 0xFF && I.Opcode == 0xFF && (I.IsCall || I.IsJump) && I.Target == 0)
            ResolveRegisterBranch(cur, W.Regs, values, I);
        return TWalkStep::Next;
    }

    // Registers known per instruction: an indirect branch through a
    // register needs only that register.
    static void ResolveRegisterBranch(uint32_t At, const TKnownRegisters& Regs, const uint32_t* Values,
                                      TInstructionInfo& I)
    {
        TInstructionInfo again;
        DecodeInstruction(At, again, Values);
        const int rm = I.ModRM & 7;
        if (again.Valid && (Regs.Mask & (1u << rm)) && (I.ModRM & 0xC7) == (0xC0 | rm))
            I = again;
        else if (again.Valid && (Regs.Mask & (1u << rm)) && (I.ModRM >> 6) == 0 && rm != 4 && rm != 5)
            I = again;
    }

    // What the instruction adds to the walk: a protected block's handler, a
    // jump table's entries, a branch's target; whether the area ends.
    TWalkStep FollowInstruction(TAreaWalk& W, const TInstructionInfo& I)
    {
        const uint16_t op = I.Opcode;
        // The near and far returns, with and without a stack adjustment, and iret end the area.
        bool ends = op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF;
        if (!NoteHandlerFrame(W, I))
            return TWalkStep::Failed;
        if (const TWalkStep table = JumpTable(W, I); table != TWalkStep::Next)
            return table;
        if (I.IsCall || I.IsJump) {
            if (!Branch(I, ends))
                return TWalkStep::Failed;
            // Unconditional jumps end the area once their target has been handled; conditional
            // ones fall through to the next instruction.
            if (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && I.IsJump))
                ends = true;
        }
        return ends ? TWalkStep::AreaEnds : TWalkStep::Next;
    }

    // Protected-block frame: push handler; push dword fs:[0]. The handler
    // opens an area once the frame's cell is known to be fs:[0]. False when
    // the walk failed.
    bool NoteHandlerFrame(const TAreaWalk& W, const TInstructionInfo& I)
    {
        const uint32_t cur = W.At;
        // Every push imm32 records its immediate as a possible handler. Only the next instruction
        // decides whether it was one.
        if (I.Opcode == 0x68) {
            ReadMemorySafe(cur + 1, &info_.Further.HandlerPush, 4);
            return true;
        }
        // Requires that the previous instruction was push imm32 and that this one is push with an
        // fs override.
        if (W.Prev1.Opcode != 0x68 || I.Opcode != 0xFF || ((I.ModRM >> 3) & 7) != 6 || !HasFsPrefix(cur))
            return true;
        bool cellZero = false;
        // ModRM 35 is [disp32], and the cell is fs:[0] when the displacement is 0. disp starts at
        // 1 so that a failed read does not pass.
        if (I.ModRM == 0x35) {
            uint32_t disp = 1;
            cellZero = ReadMemorySafe(I.Next - 4, &disp, 4) && disp == 0;
        } else if ((I.ModRM >> 6) == 0 && (I.ModRM & 7) != 4 && (I.ModRM & 7) != 5) {
            const int r = I.ModRM & 7;
            cellZero = (W.Regs.Mask & (1u << r)) && W.Regs.Values[r] == 0;
        }
        // Opens the handler's area only when all conditions hold. A failed OpenArea fails the
        // walk.
        return !(cellZero && info_.Further.HandlerPush != 0 && !OpenArea(info_.Further.HandlerPush, cur, 1));
    }

    // Jump table: cmp r,imm8; ja/jae; jmp [table + r*4]. Each entry opens an
    // area and the area ends; Next when the instruction is no such jump.
    TWalkStep JumpTable(const TAreaWalk& W, const TInstructionInfo& I)
    {
        const uint32_t cur = W.At;
        // The pattern: two instructions back, cmp r32, imm8 (83 /7, register form); then a
        // conditional branch; now FF 24, which is jmp through a SIB byte.
        if (I.Opcode != 0xFF || I.ModRM != 0x24 || W.Prev2.Opcode != 0x83 || (W.Prev2.ModRM & 0xF8) != 0xF8)
            return TWalkStep::Next;
        uint8_t sib = 0;
        // The instruction ends with the SIB byte and the 4-byte table address, so the SIB byte
        // sits 5 bytes before Next. Only SIB 85|reg<<3, that is [table + reg*4] with the compared
        // register, qualifies.
        const uint32_t sibAt = I.Next - 5;
        const int reg = W.Prev2.ModRM & 7;
        const uint16_t cond = W.Prev1.Opcode;
        const uint8_t prevImm = PrevImmOf(W.Prev2);
        uint32_t count = 0;
        // ja or jg leave values 0..imm, giving imm + 1 entries; jae or jge leave imm entries. For
        // example, cmp eax, 5 followed by ja gives 6 entries. Any other condition gives 0, so no
        // table.
        if (cond == 0x77 || cond == 0x7F || cond == 0x0F87 || cond == 0x0F8F)
            count = static_cast<uint32_t>(prevImm) + 1;
        else if (cond == 0x73 || cond == 0x7D || cond == 0x0F83 || cond == 0x0F8D)
            count = prevImm;
        if (count == 0 || !ReadMemorySafe(sibAt, &sib, 1) || sib != (0x85 | (reg << 3)))
            return TWalkStep::Next;
        uint32_t table = 0;
        if (!ReadMemorySafe(I.Next - 4, &table, 4))
            return Failed(cur);
        // The table resolves this jump, so it leaves no pending entry.
        RemovePending(cur);
        for (uint32_t n = 0; n < count; ++n) {
            uint32_t entry = 0;
            // Unlike the finally table, one unreadable or out-of-range entry fails the whole walk.
            if (!ReadMemorySafe(table + 4 * n, &entry, 4) || !InRange(entry))
                return Failed(cur);
            if (!OpenArea(entry, cur, 1))
                return TWalkStep::Failed;
        }
        return TWalkStep::AreaEnds;
    }

    // On to the next instruction: the registers it leaves known (a
    // "mov r, imm32" sets one).
    void StepOver(TAreaWalk& W, const TInstructionInfo& I)
    {
        const uint16_t op = I.Opcode;
        ForgetRegisters(W.Regs, I);
        // B8+r with a 4-byte immediate (5 bytes, no 66 prefix) sets register r. ForgetRegisters
        // has already cleared every other register, since mov is not in its keep list.
        if (op >= 0xB8 && op <= 0xBF && I.Next - W.At == 5) {
            const int r = op - 0xB8;
            if (ReadMemorySafe(W.At + 1, &W.Regs.Values[r], 4))
                W.Regs.Mask |= static_cast<uint8_t>(1u << r);
        }
        W.Prev2 = W.Prev1;
        W.Prev1 = I;
        W.At = I.Next;
    }

    // The last byte of the instruction, which is the immediate of cmp r, imm8. It is 0 when the
    // byte cannot be read.
    static uint8_t PrevImmOf(const TInstructionInfo& I)
    {
        uint8_t imm = 0;
        ReadMemorySafe(I.Next - 1, &imm, 1);
        return imm;
    }

    // Scans at most four leading bytes: true at 64, false at the first byte that is not a prefix.
    static bool HasFsPrefix(uint32_t Address)
    {
        uint8_t bytes[4] = {};
        for (int i = 0; i < 4 && ReadMemorySafe(Address + i, &bytes[i], 1); ++i) {
            if (bytes[i] == 0x64)
                return true;
            if (!(bytes[i] == 0x66 || bytes[i] == 0x67 || bytes[i] == 0xF0 || bytes[i] == 0xF2 || bytes[i] == 0xF3 ||
                  bytes[i] == 0x26 || bytes[i] == 0x2E || bytes[i] == 0x36 || bytes[i] == 0x3E || bytes[i] == 0x65))
                return false;
        }
        return false;
    }

    TFunctionInfo& info_;
    const TRuntimeHandlers& handlers_;
    // The start of every decoded instruction in every area, checked when a target would split an
    // area.
    std::set<uint32_t> boundaries_;
    // The index of the area being walked. OpenArea moves it when it splits that area.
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

// Resets Info, checks that the entry lies in committed memory, sets the follow range, runs the
// walker, then computes the extent and patchability. After a failed walk only EntryPoint, the
// error fields and the Further counters remain.
void WalkFunction(uint32_t Address, const uint32_t* Registers, const TRuntimeHandlers* Handlers, TFunctionInfo& Info)
{
    Info = TFunctionInfo();
    Info.EntryPoint = Address;
    MEMORY_BASIC_INFORMATION mbi{};
    if (Address == 0 || VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(Address)), &mbi, sizeof mbi) == 0 ||
        mbi.State != MEM_COMMIT) {
        Info.ErrorAddress = Address;
        Info.ErrorCode = ERROR_INVALID_PARAMETER;
        Info.ErrorText = ErrorText(ERROR_INVALID_PARAMETER);
        return;
    }
    CodeRange(Address, mbi, Info.Further.RangeStart, Info.Further.RangeEnd);

    // Used when Handlers is null, so TWalker always has a handler set to compare targets with.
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
    // The extent covers any gaps between areas: areas $1000..$100F and $1020..$102F give CodeSize
    // $30.
    Info.CodeSize = hi - lo + 1;
    Info.Valid = 1;

    // Patchable: more than 5 bytes of straight code from the entry, and no
    // short branch without a longer form among the first 6 bytes.
    uint32_t straight = 0;
    uint32_t expect = Address;
    // Adds up the adjoining areas from the entry. It stops at a gap, at an area flagged as a
    // handler, table entry or continuation, or at an area some branch other than one to the entry
    // jumps into.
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
    // Decodes without reading memory cells. Within the first 6 bytes, a short branch with no wider
    // form, such as jecxz, blocks patching.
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

// Walks with no known registers and no runtime handlers.
void WalkFunctionSimple(uint32_t Address, TFunctionInfo& Info) { WalkFunction(Address, nullptr, nullptr, Info); }

}  // namespace crashreport
