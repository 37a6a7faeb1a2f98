#include "zip/ZAUtils.h"

#include <cpuid.h>
#include <smmintrin.h>
#include <windows.h>
#include <wmmintrin.h>

#include <cstring>

#include "zip/ZAUSysUtils.h"

namespace zip {

namespace {

// Eight tables for the slice-by-8 step; table 0 is the classic byte table.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const CrcTables& Tables()
{
    static const CrcTables tables;
    return tables;
}

inline uint32_t CrcStep(uint32_t crc, uint8_t b) { return Tables().t[0][(crc ^ b) & 0xFF] ^ (crc >> 8); }

// Whether the processor multiplies without carries (PCLMULQDQ) and has
// SSE4.1; asked once.
bool HasCarrylessMultiply()
{
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (c & bit_SSE4_1);
    }();
    return has;
}

// The CRC-32 of length bytes (at least 64, a multiple of 16) by folding:
// four 128-bit lanes are multiplied forward by x^512 and x^576 modulo the
// polynomial (carry-less) and added to the next 64 bytes, then folded into
// one lane, reduced to 64 bits and to 32 by Barrett reduction. The constants
// are those powers of x modulo the reflected polynomial 0x1DB710641, and
// its Barrett quotient.
#define ZA_CLMUL __attribute__((target("sse4.1,pclmul"), always_inline))

ZA_CLMUL inline __m128i Load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// The lane's two 64-bit halves carried forward over the distance whose
// powers of x are the halves of k (modulo the polynomial), plus next.
ZA_CLMUL inline __m128i Fold(__m128i lane, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x11), _mm_clmulepi64_si128(lane, k, 0x00)), next);
}

__attribute__((target("sse4.1,pclmul"))) uint32_t Crc32Folded(uint32_t crc, const uint8_t* p, size_t length)
{
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    p += 64;
    length -= 64;
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    for (; length >= 64; p += 64, length -= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
    }
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    for (; length >= 16; p += 16, length -= 16)
        x1 = Fold(x1, k3k4, Load(p));
    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
    // Barrett reduction to 32 bits.
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

}  // namespace

TZACompressionLevel LevelFromMode(int mode)
{
    if (mode <= 0)
        return TZACompressionLevel::clNone;
    if (mode <= 3)
        return TZACompressionLevel::clFastest;
    if (mode <= 6)
        return TZACompressionLevel::clNormal;
    return TZACompressionLevel::clMax;
}

int ModeFromLevel(TZACompressionLevel level)
{
    switch (level) {
    case TZACompressionLevel::clFastest:
        return 1;
    case TZACompressionLevel::clNormal:
        return 6;
    case TZACompressionLevel::clMax:
        return 9;
    default:
        return 0;
    }
}

uint32_t BufferSizeForMode(int mode)
{
    if (mode >= 1 && mode <= 3)
        return 524288;
    if (mode >= 7 && mode <= 9)
        return 1572864;
    return 1048576;
}

void ZlibHeaderForMode(int mode, uint8_t header[2])
{
    header[0] = 0x78;
    switch (mode) {
    case 0:
    case 7:
    case 8:
    case 9:
        header[1] = 0xDA;
        break;
    case 1:
    case 2:
        header[1] = 0x01;
        break;
    case 3:
    case 4:
        header[1] = 0x5E;
        break;
    case 5:
    case 6:
        header[1] = 0x9C;
        break;
    default:
        header[0] = header[1] = 0;
    }
}

uint32_t UpdateCrc32(uint32_t crc, const void* buffer, int64_t length)
{
    if (!buffer || length < 1)
        return crc;
    const auto& t = Tables().t;
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (length >= 64 && HasCarrylessMultiply()) {
        const int64_t blocks = length & ~static_cast<int64_t>(15);
        crc = Crc32Folded(crc, p, static_cast<size_t>(blocks));
        p += blocks;
        length -= blocks;
    }
    while (length >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = CrcStep(crc, *p++);
    return crc;
}

void FillBuffer(void* buffer, uint8_t value, size_t count) { std::memset(buffer, value, count); }

void InitKeys(TZAPkzipKeys& keys, const std::string& password)
{
    keys.Key0 = 0x12345678;
    keys.Key1 = 0x23456789;
    keys.Key2 = 0x34567890;
    for (char c : password)
        UpdateKeys(keys, static_cast<uint8_t>(c));
}

void UpdateKeys(TZAPkzipKeys& keys, uint8_t plain)
{
    keys.Key0 = CrcStep(keys.Key0, plain);
    keys.Key1 = (keys.Key1 + (keys.Key0 & 0xFF)) * 134775813u + 1;
    keys.Key2 = CrcStep(keys.Key2, static_cast<uint8_t>(keys.Key1 >> 24));
}

uint8_t StreamByte(const TZAPkzipKeys& keys)
{
    const uint32_t t = (keys.Key2 | 2) & 0xFFFF;
    return static_cast<uint8_t>(((t * (t ^ 1)) >> 8) & 0xFF);
}

void EncryptBuffer(uint8_t* buffer, size_t count, TZAPkzipKeys& keys)
{
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = buffer[i];
        buffer[i] = plain ^ StreamByte(keys);
        UpdateKeys(keys, plain);
    }
}

void EncryptHeader(TZAPkzipKeys& keys, const std::string& password, uint8_t header[12])
{
    InitKeys(keys, password);
    EncryptBuffer(header, 12, keys);
}

void DecryptBuffer(uint8_t* buffer, size_t count, TZAPkzipKeys& keys)
{
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = buffer[i] ^ StreamByte(keys);
        buffer[i] = plain;
        UpdateKeys(keys, plain);
    }
}

bool IsFloppyDrive(const std::wstring& path)
{
    const std::wstring drive = WideUpperCase(WideExtractFileDrive(WideExpandFileName(path)));
    return drive == L"A:" || drive == L"B:";
}

bool IsRemovableDrive(const std::wstring& path)
{
    if (IsFloppyDrive(path))
        return true;
    const std::wstring drive = WideExtractFileDrive(WideExpandFileName(path));
    if (drive.empty())
        return false;
    return ::GetDriveTypeW(WideIncludeTrailingBackslash(drive).c_str()) == DRIVE_REMOVABLE;
}

bool RemoveEmptyDirectoryTree(const std::wstring& path)
{
    TWideSearchRec rec;
    const uint32_t attr = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;
    if (WideFindFirst(path + L"*", attr, rec) == 0) {
        do {
            if ((rec.Attr & FILE_ATTRIBUTE_DIRECTORY) && rec.Name != L"." && rec.Name != L"..") {
                if (!RemoveEmptyDirectoryTree(path + rec.Name + L"\\")) {
                    WideFindClose(rec);
                    return false;
                }
            }
        } while (WideFindNext(rec) == 0);
        WideFindClose(rec);
    }
    const std::wstring dir = WideExcludeTrailingBackslash(path);
    return ::RemoveDirectoryW(dir.c_str()) || !WideDirectoryExists(dir);
}

std::wstring StoredName(const std::wstring& fileName, const std::wstring& baseDir, TZAStorePathMode mode,
                        const std::wstring& defaultDir)
{
    auto absolute = [&](const std::wstring& name, const std::wstring& folder) {
        if (name.find(L':') != std::wstring::npos || name.rfind(L"\\\\", 0) == 0)
            return name;
        if (!name.empty() && name[0] == L'\\')
            return WideExpandFileName(name);
        return WideExpandFileName(WideIncludeTrailingBackslash(folder) + name);
    };
    const std::wstring folder = baseDir.empty() ? defaultDir : baseDir;
    std::wstring name = absolute(fileName, folder);
    const std::wstring base = WideIncludeTrailingBackslash(absolute(folder, defaultDir));

    if (!name.empty() && (name.back() == L'\\' || name.back() == L'/'))
        name.pop_back();
    if (!name.empty() && name.back() == L'.')
        name.pop_back();

    switch (mode) {
    case TZAStorePathMode::spNoPath:
        name = WideExtractFileName(name);
        break;
    case TZAStorePathMode::spRelativePath: {
        std::wstring relative = WideExtractRelativePath(base, name);
        if (relative.find(L"..\\") == std::wstring::npos && relative.find(L"../") == std::wstring::npos)
            name = relative;
        break;
    }
    case TZAStorePathMode::spFullPath:
    case TZAStorePathMode::spFullPathWithDrive:
        break;
    }
    if (mode != TZAStorePathMode::spFullPathWithDrive) {
        size_t colon = name.find(L':');
        if (colon != std::wstring::npos) {
            name.erase(0, colon + 1);
        } else if (name.size() > 2 && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/')) {
            size_t server = name.find_first_of(L"\\/", 2);
            size_t share = server == std::wstring::npos ? std::wstring::npos : name.find_first_of(L"\\/", server + 1);
            if (share != std::wstring::npos)
                name.erase(0, share + 1);
        }
        if (!name.empty() && (name[0] == L'\\' || name[0] == L'/'))
            name.erase(0, 1);
    }
    for (wchar_t& c : name)
        if (c == L'\\')
            c = L'/';
    return name;
}

}  // namespace zip
