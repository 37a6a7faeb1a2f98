// Encryption transforms of zip entry data. TAESCryptoTransform implements
// the AES scheme of extra field 0x9901 (AE-1/AE-2): PBKDF2-HMAC-SHA1 key
// derivation (1000 iterations) from the password and a salt, AES in counter
// mode, a 2-byte password verifier and a 10-byte HMAC-SHA1 authentication
// code over the ciphertext.
//
// Entry layout: salt (key length / 2 bytes), verifier (2 bytes), encrypted
// data, authentication code (10 bytes).
//
// Decrypting: Init(ctDecrypt), SetPassword, ReadHeader at the data start,
// CheckPassword; then DecryptBuffer chunk by chunk, ReadAuthCode after the
// data and IsDataInvalid. Encrypting: Init(ctEncrypt), SetPassword (a fresh
// random salt), GetHeader, EncryptBuffer chunk by chunk, GetAuthCode.
//
// The SHA-1 hash must be registered (unit start-up of ZAsha1) before use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Object.h"
#include "rtl/Streams.h"
#include "zip/ZAhmac.h"

namespace zip {

class TPBKDF2;
class TRijndaelCipher;

constexpr uint8_t ctEncrypt = 0;
constexpr uint8_t ctDecrypt = 1;

constexpr uint16_t AESExtraFieldId = 0x9901;
constexpr int32_t AESIterations = 1000;
constexpr int32_t AESVerifierLength = 2;
constexpr int32_t AESAuthCodeLength = 10;

// Abstract transform of one entry's data.
class TZACryptoTransform : public rtl::TObject {
public:
    virtual void SetPassword(const std::string& Password) = 0;
    virtual bool CheckPassword(const std::string& Password) = 0;
    virtual std::vector<uint8_t> GetKey() const = 0;
    virtual std::string GetPassword() const = 0;
    // Stores the mode (ctEncrypt or ctDecrypt).
    virtual void Init(uint8_t Mode) { mode_ = Mode; }
    virtual void Reset() = 0;
    // Both answer Count.
    virtual int32_t DecryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest, int32_t DestOffset,
                                  int32_t Count) = 0;
    virtual int32_t EncryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest, int32_t DestOffset,
                                  int32_t Count) = 0;
    // The bytes that precede the encrypted data.
    virtual std::vector<uint8_t> GetHeader() = 0;
    // Seeks Offset from the stream's current position and reads the header.
    virtual void ReadHeader(rtl::TStream& Stream, int64_t Offset) = 0;
    virtual int32_t GetHeaderSize() const = 0;
    // The bytes that follow the encrypted data.
    virtual std::vector<uint8_t> GetAuthCode() = 0;
    virtual void ReadAuthCode(rtl::TStream& Stream, int64_t Offset) = 0;
    virtual int32_t GetTrailerSize() const = 0;
    // True when the data was damaged or altered. ItemCrc is the CRC-32 the
    // entry records, Crc the CRC-32 of the decoded data.
    virtual bool IsDataInvalid(uint32_t ItemCrc, uint32_t Crc) = 0;
    // The extra field that describes the encryption: Header holds its id in
    // the low and its data size in the high 16 bits.
    virtual void GetExtraField(uint32_t& Header, std::vector<uint8_t>& Data) = 0;

    uint8_t Mode() const noexcept { return mode_; }

private:
    uint8_t mode_ = ctEncrypt;
};

class TAESCryptoTransform : public TZACryptoTransform {
public:
    // KeyBits 128, 192 or 256; Method is the real compression method recorded
    // in the extra field; AEVersion 1 or 2.
    TAESCryptoTransform(int KeyBits, uint16_t Method, uint16_t AEVersion);
    ~TAESCryptoTransform() override;

    void SetPassword(const std::string& Password) override;
    bool CheckPassword(const std::string& Password) override;
    std::vector<uint8_t> GetKey() const override { return key_; }
    std::string GetPassword() const override { return password_; }
    void Reset() override;
    int32_t DecryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest, int32_t DestOffset,
                          int32_t Count) override;
    int32_t EncryptBuffer(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest, int32_t DestOffset,
                          int32_t Count) override;
    std::vector<uint8_t> GetHeader() override;
    void ReadHeader(rtl::TStream& Stream, int64_t Offset) override;
    int32_t GetHeaderSize() const override { return keyLength_ / 2 + AESVerifierLength; }
    std::vector<uint8_t> GetAuthCode() override;
    void ReadAuthCode(rtl::TStream& Stream, int64_t Offset) override;
    int32_t GetTrailerSize() const override { return AESAuthCodeLength; }
    bool IsDataInvalid(uint32_t ItemCrc, uint32_t Crc) override;
    void GetExtraField(uint32_t& Header, std::vector<uint8_t>& Data) override;

    uint16_t KeyLength() const noexcept { return keyLength_; }
    uint16_t AEVersion() const noexcept { return aeVersion_; }
    std::vector<uint8_t> Salt() const { return salt_; }
    std::vector<uint8_t> Verifier() const { return verifier_; }

private:
    void DeriveKeys();
    // The finished MAC (the first 10 bytes), computed once.
    const std::vector<uint8_t>& FinishedMac();

    std::unique_ptr<TPBKDF2> kdf_;
    THMAC_Context hmac_{};
    const THashDesc* hashDesc_ = nullptr;
    std::unique_ptr<TRijndaelCipher> cipher_;
    uint16_t keyLength_;
    std::vector<uint8_t> authKey_;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> verifier_;
    std::vector<uint8_t> salt_;
    std::vector<uint8_t> authCode_;  // the code read from the archive
    std::string password_;
    uint16_t aeVersion_;
    uint16_t method_;
    int32_t authCodeLength_ = AESAuthCodeLength;
    bool saltRead_ = false;
    std::vector<uint8_t> mac_;  // the finished MAC, empty until finished
};

// Unit start-up: lets the archiver decode AES entries through this transform.
void InitializeZACryptoTransform();
void FinalizeZACryptoTransform();

}  // namespace zip
