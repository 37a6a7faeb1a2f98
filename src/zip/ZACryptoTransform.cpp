/*
 * Implements the AES transform of zip entries and plugs it into the archiver. One PBKDF2
 * derivation over the password and salt is cut into the AES key, the HMAC key and the verifier,
 * and DeriveKeys then restarts the counter-mode cipher and the HMAC. The HMAC always runs over
 * ciphertext, so encryption hashes after coding and decryption before it.
 * InitializeZACryptoTransform registers a factory that builds a decrypting entry cipher for each
 * AES entry.
 */
#include "zip/ZACryptoTransform.h"

#include <windows.h>

#include <cstring>

#include "zip/ZACipher.h"
#include "zip/ZAEntryCipher.h"
#include "zip/ZAKeyDeriv.h"
#include "zip/ZAPBKDF_2.h"

namespace zip {

namespace {

// Encrypting or decrypting before a password has set the keys up.
void CheckKeys(const std::unique_ptr<TRijndaelCipher>& cipher)
{
    // Keys exist only after SetPassword or ReadHeader has run DeriveKeys, which creates the
    // cipher.
    if (!cipher)
        throw ECipherException("AESCryptoTransform is not initialized call SetPassword() before.", errNotInitialized);
}

void Wipe(std::vector<uint8_t>& buffer)
{
    // SecureZeroMemory is not optimized away, so key bytes are overwritten before the vector is
    // emptied.
    SecureZeroMemory(buffer.data(), buffer.size());
    buffer.clear();
}

}  // namespace

// KeyBits / 8 gives the key length in bytes: 128 gives 16, 192 gives 24 and 256 gives 32.
TAESCryptoTransform::TAESCryptoTransform(int KeyBits, uint16_t Method, uint16_t AEVersion)
    : hashDesc_(FindHashByName("SHA1")),
      keyLength_(static_cast<uint16_t>(KeyBits / 8)),
      aeVersion_(AEVersion),
      method_(Method)
{
}

TAESCryptoTransform::~TAESCryptoTransform() { Reset(); }

void TAESCryptoTransform::DeriveKeys()
{
    // One derivation yields key, HMAC key and verifier in that order: for a 32-byte key, bytes
    // 0-31, 32-63 and 64-65 of 66.
    std::vector<uint8_t> derived = kdf_->GetKey(2u * keyLength_ + AESVerifierLength);
    key_.assign(derived.begin(), derived.begin() + keyLength_);
    authKey_.assign(derived.begin() + keyLength_, derived.begin() + 2 * keyLength_);
    // Once an entry's header has been read, its verifier is the one that
    // passwords are checked against; a new password must not replace it.
    if (!(Mode() == ctDecrypt && saltRead_ && verifier_.size() == AESVerifierLength))
        verifier_.assign(derived.end() - AESVerifierLength, derived.end());
    Wipe(derived);

    // Retried here when the constructor found no SHA1 registered.
    if (hashDesc_ == nullptr)
        hashDesc_ = FindHashByName("SHA1");
    HmacInit(hmac_, hashDesc_, authKey_.data(), keyLength_);
    // Clearing the cached MAC makes FinishedMac compute a fresh one under the new key.
    mac_.clear();
    // A new cipher restarts the counter, so keys must be set before the first data chunk.
    cipher_ = std::make_unique<TRijndaelCipher>(cmCTR);
    cipher_->Init(key_.data(), keyLength_, nullptr);
}

void TAESCryptoTransform::SetPassword(const std::string& Password)
{
    password_ = Password;
    // The salt is half the key length: 8, 12 or 16 bytes.
    const uint32_t saltLength = keyLength_ / 2u;
    // After ReadHeader the archive's salt is reused; otherwise TPBKDF2 chooses the salt, which
    // GetHeader later writes out.
    if (Mode() == ctDecrypt && saltRead_) {
        kdf_ = std::make_unique<TPBKDF2>(password_, AESIterations, saltLength, salt_.data());
    } else {
        kdf_ = std::make_unique<TPBKDF2>(password_, AESIterations, saltLength);
        salt_ = kdf_->Salt();
    }
    DeriveKeys();
}

bool TAESCryptoTransform::CheckPassword(const std::string& Password)
{
    // Re-derives the whole block with the stored salt and compares its last two bytes with the
    // verifier; a verifier of the wrong size never matches.
    std::vector<uint8_t> derived(2u * keyLength_ + AESVerifierLength);
    DeriveKey(Password.data(), static_cast<uint16_t>(Password.size()), salt_.data(),
              static_cast<uint16_t>(salt_.size()), AESIterations, derived.data(),
              static_cast<uint16_t>(derived.size()));
    const bool match = verifier_.size() == AESVerifierLength && derived[derived.size() - 2] == verifier_[0] &&
                       derived[derived.size() - 1] == verifier_[1];
    Wipe(derived);
    return match;
}

void TAESCryptoTransform::Reset()
{
    // Also run by the destructor, so the password and keys are overwritten before the object goes
    // away.
    SecureZeroMemory(password_.data(), password_.size());
    password_.clear();
    keyLength_ = 0;
    Wipe(authKey_);
    Wipe(key_);
    Wipe(verifier_);
    Wipe(salt_);
    Wipe(authCode_);
    mac_.clear();
    SecureZeroMemory(&hmac_, sizeof(hmac_));
    kdf_.reset();
    cipher_.reset();
    saltRead_ = false;
}

int32_t TAESCryptoTransform::DecryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest,
                                           int32_t DestOffset, int32_t Count)
{
    if (Count <= 0)
        return Count;
    CheckKeys(cipher_);
    // The MAC covers the ciphertext, so the source is hashed before decoding, which matters when
    // Source and Dest are the same buffer.
    HmacUpdate(hmac_, Source + SourceOffset, static_cast<uint32_t>(Count));
    cipher_->DecodeBuffer(Source + SourceOffset, Dest + DestOffset, Count);
    return Count;
}

int32_t TAESCryptoTransform::EncryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest,
                                           int32_t DestOffset, int32_t Count)
{
    if (Count <= 0)
        return Count;
    CheckKeys(cipher_);
    cipher_->EncodeBuffer(Source + SourceOffset, Dest + DestOffset, Count);
    // Hashing the output keeps the MAC over ciphertext, as in DecryptBuffer.
    HmacUpdate(hmac_, Dest + DestOffset, static_cast<uint32_t>(Count));
    return Count;
}

std::vector<uint8_t> TAESCryptoTransform::GetHeader()
{
    // Salt then verifier, GetHeaderSize bytes: 18 for a 32-byte key.
    std::vector<uint8_t> header(salt_);
    header.insert(header.end(), verifier_.begin(), verifier_.end());
    return header;
}

void TAESCryptoTransform::ReadHeader(rtl::TStream& Stream, int64_t Offset)
{
    // Keys can only be derived once the salt is read, so this reuses the password set earlier; the
    // verifier follows the salt in the stream.
    Stream.Seek(Offset, rtl::TSeekOrigin::soCurrent);
    const uint32_t saltLength = keyLength_ / 2u;
    salt_.assign(saltLength, 0);
    Stream.ReadBuffer(salt_.data(), static_cast<int32_t>(saltLength));
    saltRead_ = true;
    kdf_ = std::make_unique<TPBKDF2>(password_, AESIterations, saltLength, salt_.data());
    DeriveKeys();
    // The archive's verifier replaces the derived one.
    verifier_.assign(AESVerifierLength, 0);
    Stream.ReadBuffer(verifier_.data(), AESVerifierLength);
}

const std::vector<uint8_t>& TAESCryptoTransform::FinishedMac()
{
    // HmacFinal runs once; later calls return the cached first 10 bytes, so the MAC must not be
    // fetched before the last chunk is coded.
    if (mac_.empty()) {
        THashDigest digest{};
        HmacFinal(hmac_, digest);
        mac_.assign(digest.Data, digest.Data + authCodeLength_);
    }
    return mac_;
}

// Both AE versions carry the authentication code after the data; version 1
// records the CRC-32 of the plain data as well.
std::vector<uint8_t> TAESCryptoTransform::GetAuthCode() { return FinishedMac(); }

void TAESCryptoTransform::ReadAuthCode(rtl::TStream& Stream, int64_t Offset)
{
    Stream.Seek(Offset, rtl::TSeekOrigin::soCurrent);
    authCode_.assign(authCodeLength_, 0);
    Stream.ReadBuffer(authCode_.data(), authCodeLength_);
}

bool TAESCryptoTransform::IsDataInvalid(uint32_t ItemCrc, uint32_t Crc)
{
    // A missing or short code counts as invalid, and AE version 2 never compares the CRCs.
    if (authCode_.size() != static_cast<size_t>(authCodeLength_) || FinishedMac() != authCode_)
        return true;
    return aeVersion_ == 1 && ItemCrc != Crc;
}

void TAESCryptoTransform::GetExtraField(uint32_t& Header, std::vector<uint8_t>& Data)
{
    // Strength code from the key length: 16 gives 1, 24 gives 2, anything else 3.
    const uint8_t strength = keyLength_ == 16 ? 1 : keyLength_ == 24 ? 2 : 3;
    Data = {static_cast<uint8_t>(aeVersion_), static_cast<uint8_t>(aeVersion_ >> 8), 'A', 'E', strength,
            static_cast<uint8_t>(method_),    static_cast<uint8_t>(method_ >> 8)};
    // Seven data bytes: version, the two letters, strength and method, with the 16-bit values
    // little-endian.
    Header = AESExtraFieldId | (uint32_t{7} << 16);
}

// --- Entry decoding ----------------------------------------------------------

namespace {

// The archiver's view of an AES entry: the transform set up for decryption
// with AE version 2, which checks the authentication code of every entry.
class TZAAESEntryCipher : public TZAEntryCipher {
public:
    TZAAESEntryCipher(int keyBits, const TZADirItem& item)
        : transform_(keyBits, item.RealMethod, 2), itemCrc_(item.CentralDir.Crc32)
    {
        transform_.Init(ctDecrypt);
    }

    uint32_t HeaderSize() const override { return static_cast<uint32_t>(transform_.GetHeaderSize()); }
    uint32_t TrailerSize() const override { return static_cast<uint32_t>(transform_.GetTrailerSize()); }

    bool CheckPassword(rtl::TStream& archive, const std::string& password, const TZADirItem&) override
    {
        // SetPassword comes first so that ReadHeader can derive keys with it; the archive must
        // stand at the entry's data start.
        transform_.SetPassword(password);
        transform_.ReadHeader(archive, 0);
        return transform_.CheckPassword(password);
    }

    void Decrypt(uint8_t* data, uint32_t count) override
    {
        // Decrypts in place, chunk by chunk, in stream order.
        transform_.DecryptBuffer(data, 0, data, 0, static_cast<int32_t>(count));
    }

    bool Verify(rtl::TStream& archive) override
    {
        transform_.ReadAuthCode(archive, 0);
        // Version 2 skips the CRC comparison, so the result rests only on the authentication code.
        return !transform_.IsDataInvalid(itemCrc_, itemCrc_);
    }

private:
    TAESCryptoTransform transform_;
    uint32_t itemCrc_;
};

std::unique_ptr<TZAEntryCipher> CreateAESEntryCipher(int keyBits, const TZADirItem& item)
{
    return std::make_unique<TZAAESEntryCipher>(keyBits, item);
}

}  // namespace

// Hooks this factory into the archiver; FinalizeZACryptoTransform removes it again.
void InitializeZACryptoTransform() { SetAESCipherFactory(CreateAESEntryCipher); }

void FinalizeZACryptoTransform() { SetAESCipherFactory(nullptr); }

}  // namespace zip
