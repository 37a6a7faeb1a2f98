// SHA-1 for the hash registry: the block compression function comes from
// libcrypto; buffering, padding and length encoding are ours. Start-up
// registers the descriptor as id 3.
#pragma once

#include "zip/ZAHash.h"

namespace zip {

constexpr int SHA1HashId = 3;

// The SHA-1 descriptor (registered by InitializeZAsha1).
const THashDesc& SHA1Descriptor();

void SHA1Init(THashContext& context);
void SHA1Update(THashContext& context, const void* data, uint32_t length);
void SHA1Final(THashContext& context, THashDigest& digest);

void InitializeZAsha1();
void FinalizeZAsha1();

}  // namespace zip
