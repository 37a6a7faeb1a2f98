// HMAC over any registered hash.
#pragma once

#include "zip/ZAHash.h"

namespace zip {

struct THMAC_Context {
    THashContext HashCtx;
    uint8_t HashBlock[MaxHashBlockSize];  // the key block, xor-ed with the pad
    const THashDesc* PHashDesc;
};

// Zeroes the context and starts the inner hash. A key longer than the block
// size is replaced by its digest.
void HmacInit(THMAC_Context& context, const THashDesc* descriptor, const void* key, uint32_t keyLength);
void HmacUpdate(THMAC_Context& context, const void* data, uint32_t length);
// Finishes the inner hash, runs the outer hash and writes the MAC.
void HmacFinal(THMAC_Context& context, THashDigest& mac);

}  // namespace zip
