#include "zip/ZAKeyDeriv.h"

#include "zip/ZApb_kdf.h"
#include "zip/ZAsha1.h"

namespace zip {

bool KeyDerivStrict = true;

int DeriveKey(const void* password, uint16_t passwordLength, const void* salt, uint16_t saltLength, uint32_t iterations,
              void* key, uint16_t keyLength)
{
    const int result =
        Pbkdf2(FindHashById(SHA1HashId), password, passwordLength, salt, saltLength, iterations, key, keyLength);
    if (result != 0 && KeyDerivStrict)
        throw EKeyDerivError("Key derivation failed: SHA1 hash is not available (code " + std::to_string(result) + ")",
                             result);
    return result;
}

}  // namespace zip
