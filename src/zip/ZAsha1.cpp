#include "zip/ZAsha1.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace zip {

namespace {

// Layout of THashContext for SHA-1.
struct TSHA1Context {
    uint32_t Hash[5];
    uint32_t MLen[2];  // message length in bits: low, high
    uint8_t Buffer[64];
    uint32_t Index;  // bytes waiting in Buffer
};
static_assert(sizeof(TSHA1Context) <= sizeof(THashContext));

TSHA1Context& Ctx(THashContext& context) { return *reinterpret_cast<TSHA1Context*>(context.Data); }

// Runs whole 64-byte blocks through libcrypto's compression function (the
// processor's SHA instructions where there are any); a state with no bytes
// waiting and a whole number of blocks leaves nothing in its buffer.
void Compress(TSHA1Context& c, const uint8_t* blocks, uint32_t count)
{
    SHA_CTX state{};
    state.h0 = c.Hash[0];
    state.h1 = c.Hash[1];
    state.h2 = c.Hash[2];
    state.h3 = c.Hash[3];
    state.h4 = c.Hash[4];
    SHA1_Update(&state, blocks, static_cast<size_t>(count) * 64);
    c.Hash[0] = state.h0;
    c.Hash[1] = state.h1;
    c.Hash[2] = state.h2;
    c.Hash[3] = state.h3;
    c.Hash[4] = state.h4;
    OPENSSL_cleanse(&state, sizeof(state));
}

const uint32_t SHA1_OID[6] = {1, 3, 14, 3, 2, 26};

const THashDesc g_sha1Desc = {
    HashSignature,        sizeof(THashDesc), HashVersion, 64, 20, SHA1Init, SHA1Final, SHA1Update, SHA1HashId, 4,
    {'S', 'H', 'A', '1'}, SHA1_OID,          6,           {},
};

}  // namespace

const THashDesc& SHA1Descriptor() { return g_sha1Desc; }

void SHA1Init(THashContext& context)
{
    std::memset(&context, 0, sizeof(context));
    TSHA1Context& c = Ctx(context);
    c.Hash[0] = 0x67452301;
    c.Hash[1] = 0xEFCDAB89;
    c.Hash[2] = 0x98BADCFE;
    c.Hash[3] = 0x10325476;
    c.Hash[4] = 0xC3D2E1F0;
}

void SHA1Update(THashContext& context, const void* data, uint32_t length)
{
    TSHA1Context& c = Ctx(context);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t bitsLow = length << 3;
    c.MLen[0] += bitsLow;
    c.MLen[1] += (length >> 29) + (c.MLen[0] < bitsLow ? 1 : 0);
    if (c.Index > 0) {
        const uint32_t take = std::min<uint32_t>(64 - c.Index, length);
        std::memcpy(c.Buffer + c.Index, p, take);
        c.Index += take;
        p += take;
        length -= take;
        if (c.Index < 64)
            return;
        Compress(c, c.Buffer, 1);
        c.Index = 0;
    }
    if (length >= 64) {
        const uint32_t blocks = length / 64;
        Compress(c, p, blocks);
        p += blocks * 64;
        length -= blocks * 64;
    }
    std::memcpy(c.Buffer, p, length);
    c.Index = length;
}

void SHA1Final(THashContext& context, THashDigest& digest)
{
    TSHA1Context& c = Ctx(context);
    c.Buffer[c.Index++] = 0x80;
    if (c.Index > 56) {
        std::memset(c.Buffer + c.Index, 0, 64 - c.Index);
        Compress(c, c.Buffer, 1);
        c.Index = 0;
    }
    std::memset(c.Buffer + c.Index, 0, 56 - c.Index);
    for (int i = 0; i < 4; ++i) {
        c.Buffer[56 + i] = static_cast<uint8_t>(c.MLen[1] >> (24 - 8 * i));
        c.Buffer[60 + i] = static_cast<uint8_t>(c.MLen[0] >> (24 - 8 * i));
    }
    Compress(c, c.Buffer, 1);
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            digest.Data[4 * i + b] = static_cast<uint8_t>(c.Hash[i] >> (24 - 8 * b));
    std::memset(&context, 0, sizeof(context));
}

void InitializeZAsha1() { RegisterHash(SHA1HashId, &g_sha1Desc); }

void FinalizeZAsha1() {}

}  // namespace zip
