#include "zip/ZAPBKDF_2.h"

#include <windows.h>

#include <cstring>

#include "zip/ZACryptUtil.h"
#include "zip/ZAKeyDeriv.h"

namespace zip {

TPBKDF2::TPBKDF2(const std::string& password, uint32_t iterations, uint32_t saltLength)
    : iterations_(iterations), salt_(saltLength), password_(password)
{
    // Salts must never repeat: two entries encrypted with one password would
    // otherwise share their keystream.
    SecureRandomBuffer(salt_.data(), salt_.size());
}

TPBKDF2::TPBKDF2(const std::string& password, uint32_t iterations, uint32_t saltLength, const void* salt)
    : iterations_(iterations), salt_(saltLength), password_(password)
{
    if (saltLength > 0)
        std::memcpy(salt_.data(), salt, saltLength);
}

TPBKDF2::~TPBKDF2()
{
    SecureZeroMemory(salt_.data(), salt_.size());
    SecureZeroMemory(password_.data(), password_.size());
}

std::vector<uint8_t> TPBKDF2::GetKey(uint32_t length) const
{
    std::vector<uint8_t> key(length);
    DeriveKey(password_.data(), static_cast<uint16_t>(password_.size()), salt_.data(),
              static_cast<uint16_t>(salt_.size()), iterations_, key.data(), static_cast<uint16_t>(length));
    return key;
}

}  // namespace zip
