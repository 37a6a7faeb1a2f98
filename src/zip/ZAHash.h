// Registry of hash algorithms. Each algorithm is described by a fixed-size
// descriptor (block and digest sizes, its three routines, id, name and object
// identifier); the registry keeps one descriptor per algorithm id (0 to 8).
// Also holds the result checks of the compression wrapper around zlib.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/Exceptions.h"

namespace zip {

using rtl::Exception;

constexpr uint16_t HashSignature = 0x3D7A;
constexpr uint32_t HashVersion = 0x00010003;
constexpr int MaxHashId = 8;
constexpr int MaxHashBlockSize = 128;
constexpr int MaxHashDigestSize = 64;
constexpr int MaxHashNameLength = 19;

// Working state of one hash computation, large enough for every algorithm.
struct alignas(8) THashContext {
    uint8_t Data[256];
};

struct THashDigest {
    uint8_t Data[MaxHashDigestSize];
};

using THashInitProc = void (*)(THashContext& context);
using THashFinalProc = void (*)(THashContext& context, THashDigest& digest);
using THashUpdateProc = void (*)(THashContext& context, const void* data, uint32_t length);

// Hash descriptor. Field order and widths are fixed: on the 32-bit target the
// record takes 80 bytes, the value of its own size field.
struct THashDesc {
    uint16_t HSig;        // HashSignature
    uint16_t HDSize;      // sizeof(THashDesc)
    uint32_t HDVersion;   // HashVersion
    uint16_t HBlockLen;   // block size in bytes
    uint16_t HDigestLen;  // digest size in bytes
    THashInitProc HInit;
    THashFinalProc HFinal;
    THashUpdateProc HUpdate;
    uint8_t HAlgNum;   // algorithm id, 0 to MaxHashId
    uint8_t HNameLen;  // length of HName
    char HName[MaxHashNameLength];
    const uint32_t* HPtrOID;  // object identifier components
    uint32_t HLenOID;         // number of components
    uint8_t HReserved[24];
};
static_assert(sizeof(void*) != 4 || sizeof(THashDesc) == 80, "hash descriptor must take 80 bytes");

// Stores the descriptor in slot id when it is present and valid (its id byte
// equals id, signature, version and size are right); otherwise does nothing.
void RegisterHash(int id, const THashDesc* descriptor);
// The registered descriptor of id (its low byte), or nullptr.
const THashDesc* FindHashById(int id);
// The registered descriptor whose name equals name, ignoring letter case.
const THashDesc* FindHashByName(const std::string& name);
// The descriptor's name as text.
std::string HashName(const THashDesc& descriptor);
// Init, Update and Final in one call.
void HashBuffer(const THashDesc& descriptor, const void* data, uint32_t length, THashDigest& digest);

// Unit start-up and shut-down: shut-down empties the registry.
void InitializeZAHash();
void FinalizeZAHash();

// Result checks of the compression wrapper: a zlib result below 0 raises,
// other results pass through.
RTL_EXCEPTION_CLASS(EZlibError, Exception);
RTL_EXCEPTION_CLASS(ECompressionError, EZlibError);
RTL_EXCEPTION_CLASS(EDecompressionError, EZlibError);
int CCheck(int code);  // after a deflate call: ECompressionError "error"
int DCheck(int code);  // after an inflate call: EDecompressionError "error"

}  // namespace zip
