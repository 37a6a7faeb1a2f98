// PBKDF2 with HMAC over a registered hash.
#pragma once

#include <cstdint>

#include "zip/ZAHash.h"

namespace zip {

// Derives keyLength bytes into key. Result 0 on success, 1 when the
// descriptor is missing, 2 when its digest size is 0.
int Pbkdf2(const THashDesc* descriptor, const void* password, uint16_t passwordLength, const void* salt,
           uint16_t saltLength, uint32_t iterations, void* key, uint16_t keyLength);

}  // namespace zip
