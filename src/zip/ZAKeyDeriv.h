// Key derivation with PBKDF2-HMAC-SHA1 (the hash registered as id 3).
#pragma once

#include <cstdint>

#include "rtl/Exceptions.h"

namespace zip {

// Raised by DeriveKey in strict mode when the derivation fails (the hash is
// not registered); carries the derivation's result code.
class EKeyDerivError : public rtl::Exception {
public:
    EKeyDerivError(std::string message, int code) : rtl::Exception(std::move(message)), code_(code) {}
    int Code() const noexcept { return code_; }
    const char* ClassName() const noexcept override { return "EKeyDerivError"; }

private:
    int code_;
};

// On from the start: a failed derivation raises EKeyDerivError. Off: the
// result code is returned.
extern bool KeyDerivStrict;

int DeriveKey(const void* password, uint16_t passwordLength, const void* salt, uint16_t saltLength, uint32_t iterations,
              void* key, uint16_t keyLength);

}  // namespace zip
