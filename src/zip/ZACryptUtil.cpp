/*
 * Supplies the low-level helpers of the cipher framework: word rotation and byte swapping, byte
 * comparison, an xor that does 16 bytes at a time through SSE2 when the processor has it, and a
 * random fill from RtlGenRandom. TProtection::CodeBuffer walks a chain of shared protections and
 * applies each step's CodeBuf, in reverse order when decoding. The string formats are stateless
 * singletons. RegisterStringFormats puts them into a global list that FormatById searches by id,
 * and StrToFormat and FormatToStr validate and convert through that list. FormatById answers
 * nullptr until formats are registered, and FinalizeZACryptUtil frees the list.
 */
#include "zip/ZACryptUtil.h"

#include <windows.h>
#include <emmintrin.h>
#include <ntsecapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rtl/Base64.h"

namespace zip {

// --- Buffer helpers ----------------------------------------------------------

uint32_t ROL(uint32_t value, int shift)
{
    // Masking keeps the shift in 0..31, and the zero case is split off because shifting a 32-bit
    // value right by 32 is undefined in C++. Example: ROL(0x80000001, 33) acts as a shift of 1 and
    // gives 0x00000003.
    shift &= 31;
    return shift == 0 ? value : (value << shift) | (value >> (32 - shift));
}

uint32_t SwapInteger(uint32_t value)
{
    // Each byte moves to the mirrored position: 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

void SwapIntegerBuffer(const uint32_t* source, uint32_t* dest, size_t count)
{
    // source and dest may be the same array, since each element is read before its own slot is
    // written.
    for (size_t i = 0; i < count; ++i)
        dest[i] = SwapInteger(source[i]);
}

// Example: 0x11223344 becomes 0x33441122.
uint32_t SwapWords(uint32_t value) { return (value << 16) | (value >> 16); }

int CompareBuffer(const void* a, const void* b, size_t size)
{
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    // Bytes are compared as unsigned, so 0x80 sorts above 0x7F; the result is the difference of
    // the first unequal pair, not just its sign.
    for (size_t i = 0; i < size; ++i)
        if (pa[i] != pb[i])
            return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
    return 0;
}

namespace {

// Sixteen bytes at a time in SSE2 registers: the key stream of counter-mode
// AES is xor-ed with every byte of an entry's data.
__attribute__((target("sse2"))) size_t XorSse2(const uint8_t* a, const uint8_t* b, size_t size, uint8_t* dest)
{
    size_t i = 0;
    // Unaligned loads and stores, so no buffer needs 16-byte alignment; the answer is the count of
    // bytes done, a multiple of 16, and the caller finishes the rest.
    for (; i + 16 <= size; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm_xor_si128(x, y));
    }
    return i;
}

// Queried once during static initialization; this processor feature flag reports SSE2.
const bool g_sse2 = IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != FALSE;

}  // namespace

void XORBuffers(const void* a, const void* b, size_t size, void* dest)
{
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    uint8_t* pd = static_cast<uint8_t*>(dest);
    // Three stages: 16-byte blocks when SSE2 is present, then 4-byte words, then single bytes.
    // Example: 37 bytes with SSE2 give two blocks (32 bytes), one word (to 36) and one byte.
    size_t i = g_sse2 ? XorSse2(pa, pb, size, pd) : 0;
    for (; i + 4 <= size; i += 4) {
        uint32_t x, y;
        // memcpy reads the words with no alignment or aliasing assumption; dest may equal a or b
        // because each word is read before it is written.
        std::memcpy(&x, pa + i, 4);
        std::memcpy(&y, pb + i, 4);
        x ^= y;
        std::memcpy(pd + i, &x, 4);
    }
    for (; i < size; ++i)
        pd[i] = static_cast<uint8_t>(pa[i] ^ pb[i]);
}

void SecureRandomBuffer(void* buffer, size_t size)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // RtlGenRandom takes a ULONG length, so requests go in chunks of 0x10000 bytes: 150000
        // bytes become 65536, 65536 and 18928. A size of 0 does nothing.
        const ULONG chunk = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
        // On failure, the bytes already filled stay in the buffer when EOSError is raised.
        if (!RtlGenRandom(p, chunk))
            throw rtl::EOSError("The system's random number source failed", ERROR_GEN_FAILURE);
        p += chunk;
        size -= chunk;
    }
}

namespace {
// One process-wide handler, shared by every sender, held as a plain function pointer with no
// locking.
TProgressHandler g_progress = nullptr;
}

void SetProgressHandler(TProgressHandler handler) { g_progress = handler; }

void DoProgress(const void* sender, int64_t current, int64_t maximal)
{
    // Does nothing while no handler is set, so callers can report progress unconditionally.
    if (g_progress != nullptr)
        g_progress(sender, current, maximal);
}

// --- Protection chains -------------------------------------------------------

TProtection::TProtection(std::shared_ptr<TProtection> protection) : protection_(std::move(protection)) {}

void TProtection::SetProtection(std::shared_ptr<TProtection> protection)
{
    // Walks the new chain to its end before accepting it. Finding this object means the chain
    // would loop and CodeBuffer would recurse without end. A null chain passes at once and
    // detaches the successor.
    for (const TProtection* p = protection.get(); p != nullptr; p = p->protection_.get())
        if (p == this)
            throw EProtection("Circular Protection detected, Protection Object is invalid.");
    protection_ = std::move(protection);
}

void TProtection::CodeBuffer(void* buffer, int32_t size, TPAction action)
{
    // Decoding runs the chained protection first so the steps undo encoding in reverse: with A
    // chained to B, encoding applies A then B, decoding B then A. The chain is followed even when
    // this step's own action bit is off.
    if (action == paDecode) {
        if (protection_)
            protection_->CodeBuffer(buffer, size, action);
        if (HasAction(action))
            CodeBuf(buffer, size, action);
    } else {
        if (HasAction(action))
            CodeBuf(buffer, size, action);
        if (protection_)
            protection_->CodeBuffer(buffer, size, action);
    }
}

// The base step leaves the buffer unchanged.
void TProtection::CodeBuf(void*, int32_t, TPAction) {}

// --- String formats ----------------------------------------------------------

namespace {

// Every control character and the space count as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// ASCII letters only; every other byte passes through unchanged.
char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string TStringFormat::StrTo(const char* value, size_t length) const { return std::string(value, length); }

std::string TStringFormat::ToStr(const char* value, size_t length) const { return std::string(value, length); }

std::string TStringFormat::Name() const { return "copy Input to Output"; }

int TStringFormat::Format() const { return fmtCOPY; }

bool TStringFormat::IsValid(const char*, size_t, bool) const { return true; }

const char* TStringFormat::CharTable() const { return ""; }

const TStringFormat& TStringFormat::Instance()
{
    // Function-local static built on first call; its address is what the registry stores and
    // compares.
    static const TStringFormat instance;
    return instance;
}

// Hexadecimal.

namespace {

int HexIndex(const char* table, char c)
{
    const char up = UpCase(c);
    // Linear, case-insensitive search of the 16-character table, so both hex tables accept 'a' and
    // 'A'.
    for (int i = 0; i < 16; ++i)
        if (UpCase(table[i]) == up)
            return i;
    return -1;
}

}  // namespace

std::string TStringFormat_HEX::StrTo(const char* value, size_t length) const
{
    const char* table = CharTable();
    std::string result;
    result.reserve((length + 1) / 2);
    int high = -1;
    for (size_t i = 0; i < length; ++i) {
        const int nibble = HexIndex(table, value[i]);
        // Characters outside the table, blanks included, are skipped and nibbles pair up in order:
        // "4 1 4x2" yields 0x41 and 0x42, so "AB". An odd trailing nibble is dropped.
        if (nibble < 0)
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            result.push_back(static_cast<char>((high << 4) | nibble));
            high = -1;
        }
    }
    return result;
}

std::string TStringFormat_HEX::ToStr(const char* value, size_t length) const
{
    const char* table = CharTable();
    // Two characters per byte, high nibble first, from the format's table: 0xA5 gives "A5", or
    // "a5" for HEXL.
    std::string result(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(value[i]);
        result[2 * i] = table[b >> 4];
        result[2 * i + 1] = table[b & 15];
    }
    return result;
}

std::string TStringFormat_HEX::Name() const { return "Hexadecimal"; }

int TStringFormat_HEX::Format() const { return fmtHEX; }

bool TStringFormat_HEX::IsValid(const char* value, size_t length, bool toStr) const
{
    // Any binary data can be written as hex; text may hold only table characters and blanks.
    if (toStr)
        return true;
    const char* table = CharTable();
    for (size_t i = 0; i < length; ++i)
        if (!IsBlank(value[i]) && HexIndex(table, value[i]) < 0)
            return false;
    return true;
}

const char* TStringFormat_HEX::CharTable() const { return "0123456789ABCDEF"; }

const TStringFormat& TStringFormat_HEX::Instance()
{
    static const TStringFormat_HEX instance;
    return instance;
}

std::string TStringFormat_HEXL::Name() const { return "Hexadecimal lowercase"; }

int TStringFormat_HEXL::Format() const { return fmtHEXL; }

// HEX's conversions read CharTable, so this table is the only thing that changes the output; input
// is matched regardless of case.
const char* TStringFormat_HEXL::CharTable() const { return "0123456789abcdef"; }

const TStringFormat& TStringFormat_HEXL::Instance()
{
    static const TStringFormat_HEXL instance;
    return instance;
}

// Base64 (RFC 2045, no line breaks); reading passes over every character
// outside the alphabet.

std::string TStringFormat_MIME64::StrTo(const char* value, size_t length) const
{
    std::string result;
    rtl::Base64Decode(std::string_view(value, length), result);
    return result;
}

std::string TStringFormat_MIME64::ToStr(const char* value, size_t length) const
{
    return rtl::Base64Encode(value, length);
}

std::string TStringFormat_MIME64::Name() const { return "MIME Base 64"; }

int TStringFormat_MIME64::Format() const { return fmtMIME64; }

bool TStringFormat_MIME64::IsValid(const char* value, size_t length, bool toStr) const
{
    if (toStr)
        return true;
    for (size_t i = 0; i < length; ++i)
        if (rtl::Base64Index(value[i]) < 0 && value[i] != '=' && !IsBlank(value[i]))
            return false;
    return true;
}

const char* TStringFormat_MIME64::CharTable() const { return rtl::kBase64Alphabet; }

const TStringFormat& TStringFormat_MIME64::Instance()
{
    static const TStringFormat_MIME64 instance;
    return instance;
}

// UU and XX coding.

namespace {

// Bytes per encoded line; the length character of a full line is table[45].
constexpr size_t UULineBytes = 45;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

int TStringFormat_UU::CharIndex(char c) const
{
    // The blank stands for 0 as the back-quote does.
    if (c == ' ')
        return 0;
    const char* table = CharTable();
    const char* hit = std::strchr(table, c);
    // strchr also matches the terminating zero, so c == '\0' has to be ruled out explicitly.
    return (c != '\0' && hit != nullptr) ? static_cast<int>(hit - table) : -1;
}

std::string TStringFormat_UU::StrTo(const char* value, size_t length) const
{
    std::string result;
    size_t i = 0;
    // Each line is decoded on its own: its first character gives the byte count, and the rest are
    // packed into 24-bit groups of four 6-bit indices. Characters without an index are skipped,
    // and an incomplete final group adds nothing.
    while (i < length) {
        if (IsLineBreak(value[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < length && !IsLineBreak(value[end]))
            ++end;
        const int count = CharIndex(value[i]);
        std::string line;
        uint32_t bits = 0;
        int have = 0;
        for (size_t k = i + 1; k < end; ++k) {
            const int index = CharIndex(value[k]);
            if (index < 0)
                continue;
            bits = (bits << 6) | static_cast<uint32_t>(index);
            if (++have == 4) {
                line.push_back(static_cast<char>(bits >> 16));
                line.push_back(static_cast<char>(bits >> 8));
                line.push_back(static_cast<char>(bits));
                bits = 0;
                have = 0;
            }
        }
        // The line is cut to its count, which drops padding bytes; a count of 0 or an unreadable
        // length character adds nothing. Example: the length character for 2 followed by four '!'
        // decodes 0x04 0x10 0x41 and keeps 0x04 0x10.
        if (count > 0)
            result.append(line, 0, std::min(line.size(), static_cast<size_t>(count)));
        i = end;
    }
    return result;
}

std::string TStringFormat_UU::ToStr(const char* value, size_t length) const
{
    const char* table = CharTable();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(value);
    std::string result;
    // Only a capacity estimate; the string still grows if it falls short.
    result.reserve(length / 3 * 4 + (length / UULineBytes + 1) * 3 + 4);
    // Input is split into lines of 45 bytes, separated by CR LF with none after the last: 100
    // bytes give lines of 45, 45 and 10 bytes.
    for (size_t start = 0; start < length; start += UULineBytes) {
        const size_t count = std::min(UULineBytes, length - start);
        if (start > 0)
            result.append("\r\n");
        result.push_back(table[count]);
        for (size_t k = 0; k < count; k += 3) {
            uint32_t v = 0;
            // A group short of three bytes is padded with zeros, so each line holds a multiple of
            // four data characters: 10 bytes give 16.
            for (size_t b = 0; b < 3; ++b)
                v = (v << 8) | (k + b < count ? p[start + k + b] : 0u);
            result.push_back(table[(v >> 18) & 63]);
            result.push_back(table[(v >> 12) & 63]);
            result.push_back(table[(v >> 6) & 63]);
            result.push_back(table[v & 63]);
        }
    }
    return result;
}

std::string TStringFormat_UU::Name() const { return "UU Coding"; }

int TStringFormat_UU::Format() const { return fmtUU; }

bool TStringFormat_UU::IsValid(const char* value, size_t length, bool toStr) const
{
    if (toStr)
        return true;
    // Line breaks may appear anywhere; every other character needs an index, which for UU includes
    // the blank.
    for (size_t i = 0; i < length; ++i)
        if (!IsLineBreak(value[i]) && CharIndex(value[i]) < 0)
            return false;
    return true;
}

const char* TStringFormat_UU::CharTable() const
{
    return "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
}

const TStringFormat& TStringFormat_UU::Instance()
{
    static const TStringFormat_UU instance;
    return instance;
}

int TStringFormat_XX::CharIndex(char c) const
{
    // Unlike UU there is no blank alias, and the blank is not in this table, so it is invalid
    // text. UU's conversions are reused through CharTable and this override.
    const char* table = CharTable();
    const char* hit = std::strchr(table, c);
    return (c != '\0' && hit != nullptr) ? static_cast<int>(hit - table) : -1;
}

std::string TStringFormat_XX::Name() const { return "XX Coding"; }

int TStringFormat_XX::Format() const { return fmtXX; }

const char* TStringFormat_XX::CharTable() const
{
    return "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}

const TStringFormat& TStringFormat_XX::Instance()
{
    static const TStringFormat_XX instance;
    return instance;
}

// Registry.

int StringFormatDefault = fmtMIME64;

namespace {

// Allocated on first registration and freed by FinalizeZACryptUtil; a plain pointer with no
// locking.
std::vector<const TStringFormat*>* g_formats = nullptr;

const TStringFormat& ExistingFormat(int format)
{
    const TStringFormat* found = FormatById(format);
    if (found == nullptr) {
        // The message names the id as passed, even when it was fmtDEFAULT.
        throw EStringFormat("String Format \"" + std::to_string(format) + "\" not exists.");
    }
    return *found;
}

size_t InputLength(const char* data, int32_t length)
{
    if (data == nullptr)
        return 0;
    // Null data counts as empty, and a negative length means strlen: a length of -1 with "abc"
    // gives 3.
    return length < 0 ? std::strlen(data) : static_cast<size_t>(length);
}

}  // namespace

void RegisterStringFormat(const TStringFormat& format)
{
    if (g_formats == nullptr)
        g_formats = new std::vector<const TStringFormat*>();
    // Registration is idempotent by address. Two different objects with the same id both stay, and
    // FormatById finds the earlier one.
    for (const TStringFormat* registered : *g_formats)
        if (registered == &format)
            return;
    g_formats->push_back(&format);
}

void RegisterStringFormats()
{
    RegisterStringFormat(TStringFormat::Instance());
    RegisterStringFormat(TStringFormat_HEX::Instance());
    RegisterStringFormat(TStringFormat_HEXL::Instance());
    RegisterStringFormat(TStringFormat_MIME64::Instance());
    RegisterStringFormat(TStringFormat_UU::Instance());
    RegisterStringFormat(TStringFormat_XX::Instance());
}

const TStringFormat* FormatById(int id)
{
    // fmtDEFAULT maps to StringFormatDefault, which starts as fmtMIME64; the first registered
    // format with a matching id wins.
    if (id == fmtDEFAULT)
        id = StringFormatDefault;
    if (g_formats == nullptr)
        return nullptr;
    for (const TStringFormat* format : *g_formats)
        if (format->Format() == id)
            return format;
    return nullptr;
}

std::string StrToFormat(const char* data, int32_t length, int format)
{
    const size_t size = InputLength(data, length);
    // Empty input answers an empty string before any lookup, so an unknown format raises no error
    // for it.
    if (size == 0)
        return std::string();
    const TStringFormat& fmt = ExistingFormat(format);
    // Every format shown here accepts any binary input when toStr is true.
    if (!fmt.IsValid(data, size, true))
        throw EStringFormat("Input can not be convert to " + fmt.Name() + " Format.");
    return fmt.ToStr(data, size);
}

std::string FormatToStr(const char* data, int32_t length, int format)
{
    const size_t size = InputLength(data, length);
    if (size == 0)
        return std::string();
    const TStringFormat& fmt = ExistingFormat(format);
    // Text is validated in full before StrTo runs, so a stray character raises EStringFormat
    // instead of being skipped by the decoder.
    if (!fmt.IsValid(data, size, false))
        throw EStringFormat("Input is not an valid " + fmt.Name() + " Format.");
    return fmt.StrTo(data, size);
}

void InitializeZACryptUtil() { RegisterStringFormats(); }

void FinalizeZACryptUtil()
{
    // The format instances are statics and are not deleted; afterwards FormatById answers nullptr
    // until formats are registered again.
    delete g_formats;
    g_formats = nullptr;
}

}  // namespace zip
