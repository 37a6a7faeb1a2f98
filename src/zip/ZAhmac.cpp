#include "zip/ZAhmac.h"

#include <cstring>

namespace zip {

void HmacInit(THMAC_Context& context, const THashDesc* descriptor, const void* key, uint32_t keyLength)
{
    std::memset(&context, 0, sizeof(context));
    if (descriptor == nullptr)
        return;
    context.PHashDesc = descriptor;
    const uint32_t blockLength = descriptor->HBlockLen;
    if (keyLength <= blockLength) {
        if (keyLength > 0)
            std::memcpy(context.HashBlock, key, keyLength);
    } else {
        THashDigest digest;
        HashBuffer(*descriptor, key, keyLength, digest);
        std::memcpy(context.HashBlock, digest.Data, descriptor->HDigestLen);
    }
    for (uint32_t i = 0; i < blockLength; ++i)
        context.HashBlock[i] ^= 0x36;
    descriptor->HInit(context.HashCtx);
    descriptor->HUpdate(context.HashCtx, context.HashBlock, blockLength);
}

void HmacUpdate(THMAC_Context& context, const void* data, uint32_t length)
{
    if (context.PHashDesc != nullptr)
        context.PHashDesc->HUpdate(context.HashCtx, data, length);
}

void HmacFinal(THMAC_Context& context, THashDigest& mac)
{
    const THashDesc* descriptor = context.PHashDesc;
    if (descriptor == nullptr)
        return;
    descriptor->HFinal(context.HashCtx, mac);
    const uint32_t blockLength = descriptor->HBlockLen;
    // 0x36 xor 0x6A = 0x5C: the inner pad becomes the outer pad.
    for (uint32_t i = 0; i < blockLength; ++i)
        context.HashBlock[i] ^= 0x6A;
    descriptor->HInit(context.HashCtx);
    descriptor->HUpdate(context.HashCtx, context.HashBlock, blockLength);
    descriptor->HUpdate(context.HashCtx, mac.Data, descriptor->HDigestLen);
    descriptor->HFinal(context.HashCtx, mac);
}

}  // namespace zip
