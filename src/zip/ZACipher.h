// Block ciphers: the abstract TCipher with its buffers, key handling and
// modes of operation, the Rijndael (AES) cipher over libcrypto's block
// routines and key schedule (those for the processor's AES instructions where
// it has them), and the registry of cipher classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zip/ZACryptUtil.h"
#include "zip/ZAHash.h"

namespace zip {

// Modes of operation (byte values).
enum TCipherMode : uint8_t {
    cmCTS = 0,     // c := E(b xor f); f := c xor f
    cmCBC = 1,     // c := E(b xor f); f := c
    cmCFB = 2,     // 8-bit cipher feedback
    cmOFB = 3,     // 8-bit output feedback
    cmCTR = 4,     // counter, little-endian counter starting at 1
    cmECB = 5,     // c := E(b)
    cmCTSMAC = 6,  // MAC in the feedback; no output
    cmCBCMAC = 7,  // MAC in the feedback; no output
    cmCFBMAC = 8,  // MAC in the feedback; no output
};

class ECipherException : public rtl::Exception {
public:
    ECipherException(std::string message, int errorCode) : rtl::Exception(std::move(message)), errorCode_(errorCode) {}
    int ErrorCode() const noexcept { return errorCode_; }
    const char* ClassName() const noexcept override { return "ECipherException"; }

private:
    int errorCode_;
};

constexpr int errKeySize = 2;
constexpr int errNotInitialized = 3;

// When on, a key longer than the cipher's maximum raises errKeySize; when
// off (the start value) the key is cut to the maximum.
extern bool CipherStrictKeySize;

// Sizes a cipher class works with, in bytes.
struct TCipherContext {
    int32_t KeySize;   // maximum key size
    int32_t BufSize;   // block size
    int32_t UserSize;  // key schedule
};

class TCipher : public TProtection {
public:
    ~TCipher() override;

    // Sets up the key (cut or rejected when longer than the maximum) and the
    // initial vector; without a vector, the current vector is encrypted.
    void Init(const void* key, int32_t size, const void* IVector);
    // Derives the key from text with the hash (SHA-1 when none is given).
    void InitKey(const std::string& key, const THashDesc* hash);
    // Puts the feedback back to the initial vector.
    void Done();
    // Wipes the key schedule and state; the cipher must be initialized again.
    void Protect();

    void EncodeBuffer(const void* source, void* dest, int32_t dataSize);
    void DecodeBuffer(const void* source, void* dest, int32_t dataSize);

    TCipherMode Mode() const noexcept { return mode_; }
    void SetMode(TCipherMode mode) noexcept { mode_ = mode; }
    bool Initialized() const noexcept { return (flags_ & 1u) != 0; }
    int32_t BufSize() const noexcept { return context_.BufSize; }
    int32_t KeySize() const noexcept { return context_.KeySize; }
    const uint8_t* Vector() const noexcept { return vector_.data(); }
    const uint8_t* Feedback() const noexcept { return feedback_.data(); }

    virtual const char* ClassName() const noexcept { return "TCipher"; }
    static TCipherContext Context() { return {0, 0, 0}; }

protected:
    explicit TCipher(const TCipherContext& context);

    // One block of BufSize bytes; source and dest may be the same.
    virtual void Encode(const void* source, void* dest) = 0;
    virtual void Decode(const void* source, void* dest) = 0;
    // A run of whole blocks (blocks * BufSize bytes) through Encode; a cipher
    // that codes several blocks faster at once overrides it.
    virtual void EncodeBlocks(const uint8_t* source, uint8_t* dest, int32_t blocks);
    // Key set-up into the user data.
    virtual void InitCipher(const void* key, int32_t size) = 0;
    uint8_t* User() noexcept { return user_.data(); }

    void CodeBuf(void* buffer, int32_t size, TPAction action) override;

private:
    void CheckInitialized() const;
    void EncodeTail(const uint8_t* source, uint8_t* dest, int32_t size);
    void MacTail(const uint8_t* source, int32_t size);
    void ShiftFeedback(uint8_t value);
    void CodeCTR(const uint8_t* source, uint8_t* dest, int32_t size);
    // The modes of EncodeBuffer; EncodeChained without dest is a MAC mode.
    void EncodeChained(const uint8_t* source, uint8_t* dest, int32_t size, bool cts);
    void EncodeECB(const uint8_t* source, uint8_t* dest, int32_t size);
    void EncodeFeedbackBytes(const uint8_t* source, uint8_t* dest, int32_t size, bool outputFeedback);
    void MacFeedbackBytes(const uint8_t* source, int32_t size);

    uint32_t flags_ = 0;
    TCipherMode mode_ = cmCTS;
    TCipherContext context_;
    std::vector<uint8_t> buffer_;  // work buffer
    std::vector<uint8_t> vector_;  // initial vector
    std::vector<uint8_t> feedback_;
    std::vector<uint8_t> user_;     // key schedule
    std::vector<uint8_t> counter_;  // counter block
    std::vector<uint8_t> keystream_;
    int32_t keystreamUsed_ = 0;
};

// AES: keys up to 16 bytes give 10 rounds, up to 24 bytes 12, longer 14;
// shorter keys are padded with zero bytes.
class TRijndaelCipher : public TCipher {
public:
    explicit TRijndaelCipher(TCipherMode mode = cmCTS);
    const char* ClassName() const noexcept override { return "TRijndaelCipher"; }
    static TCipherContext Context();
    int Rounds() const noexcept { return rounds_; }

protected:
    void Encode(const void* source, void* dest) override;
    void Decode(const void* source, void* dest) override;
    void EncodeBlocks(const uint8_t* source, uint8_t* dest, int32_t blocks) override;
    void InitCipher(const void* key, int32_t size) override;

private:
    int rounds_ = 0;
    bool instructions_;  // the processor's AES instructions, else portable code
};

// Cipher classes by name.
using TCipherClass = std::shared_ptr<TCipher> (*)();
// Registering a class again replaces its entry.
void RegisterCipher(const std::string& name, TCipherClass cipherClass);
TCipherClass CipherByName(const std::string& name);

void InitializeZACipher();
void FinalizeZACipher();

}  // namespace zip
