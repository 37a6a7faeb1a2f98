#include "zip/ZApb_kdf.h"

#include <algorithm>
#include <cstring>

#include "zip/ZAhmac.h"

namespace zip {

int Pbkdf2(const THashDesc* descriptor, const void* password, uint16_t passwordLength, const void* salt,
           uint16_t saltLength, uint32_t iterations, void* key, uint16_t keyLength)
{
    if (descriptor == nullptr)
        return 1;
    const uint32_t digestLength = descriptor->HDigestLen;
    if (digestLength == 0)
        return 2;
    if (keyLength == 0)
        return 0;

    uint8_t* out = static_cast<uint8_t*>(key);
    const uint32_t blocks = (keyLength - 1u) / digestLength + 1u;
    THMAC_Context keyed;
    HmacInit(keyed, descriptor, password, passwordLength);
    for (uint32_t block = 1; block <= blocks; ++block) {
        const uint8_t index[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                                  static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
        THMAC_Context context = keyed;
        HmacUpdate(context, salt, saltLength);
        HmacUpdate(context, index, 4);
        THashDigest u;
        HmacFinal(context, u);
        THashDigest t = u;
        for (uint32_t i = 1; i < iterations; ++i) {
            context = keyed;
            HmacUpdate(context, u.Data, digestLength);
            HmacFinal(context, u);
            for (uint32_t j = 0; j < digestLength; ++j)
                t.Data[j] ^= u.Data[j];
        }
        const uint32_t offset = (block - 1) * digestLength;
        const uint32_t count = std::min<uint32_t>(digestLength, keyLength - offset);
        std::memcpy(out + offset, t.Data, count);
    }
    std::memset(&keyed, 0, sizeof(keyed));
    return 0;
}

}  // namespace zip
