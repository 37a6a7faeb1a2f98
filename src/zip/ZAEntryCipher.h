// Decryption of one entry's data during decoding. The classic PKWARE cipher
// is built in; AES entries are decoded by a cipher that the AES transform
// unit supplies through SetAESCipherFactory. Without one, an AES entry fails
// with the archiver's error for an unsupported format (zeInvalidData).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Streams.h"
#include "zip/ZADirManager.h"

namespace zip {

class TZAEntryCipher {
public:
    virtual ~TZAEntryCipher() = default;
    // Bytes of the encryption header in front of the data and of the
    // trailer behind it (the authentication code of AES).
    virtual uint32_t HeaderSize() const = 0;
    virtual uint32_t TrailerSize() const = 0;
    // Reads the header from the archive's current position and answers
    // whether the password is right for it.
    virtual bool CheckPassword(rtl::TStream& archive, const std::string& password, const TZADirItem& item) = 0;
    virtual void Decrypt(uint8_t* data, uint32_t count) = 0;
    // Called after the data with the archive positioned on the trailer:
    // answers whether the authentication code matches (true without one).
    virtual bool Verify(rtl::TStream& archive) = 0;
};

// Creates the AES cipher for 128, 192 or 256 key bits.
using TZAAESCipherFactory = std::unique_ptr<TZAEntryCipher> (*)(int keyBits, const TZADirItem& item);
void SetAESCipherFactory(TZAAESCipherFactory factory);
TZAAESCipherFactory AESCipherFactory();

std::unique_ptr<TZAEntryCipher> CreateClassicCipher();

}  // namespace zip
