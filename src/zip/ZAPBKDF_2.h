// The key-derivation object: password, salt and iteration count for
// PBKDF2-HMAC-SHA1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zip {

class TPBKDF2 {
public:
    // A fresh salt of saltLength bytes from the system's secure random source.
    TPBKDF2(const std::string& password, uint32_t iterations, uint32_t saltLength);
    // A copy of the given salt (saltLength bytes).
    TPBKDF2(const std::string& password, uint32_t iterations, uint32_t saltLength, const void* salt);
    ~TPBKDF2();
    TPBKDF2(const TPBKDF2&) = delete;
    TPBKDF2& operator=(const TPBKDF2&) = delete;

    // length derived bytes.
    std::vector<uint8_t> GetKey(uint32_t length) const;
    // A copy of the salt.
    std::vector<uint8_t> Salt() const { return salt_; }
    uint32_t Iterations() const noexcept { return iterations_; }

private:
    uint32_t iterations_;
    std::vector<uint8_t> salt_;
    std::string password_;
};

}  // namespace zip
