/*
 * Builds block-cipher modes (CBC, CTS, CFB, OFB, CTR, ECB and three MAC modes) on top of a
 * one-block Encode/Decode that subclasses supply, adds an AES cipher on libcrypto's routines, and
 * keeps a registry of cipher factories by name. TCipher keeps buffers sized by the context's
 * BufSize: the initial vector, the running feedback, a work buffer, the user key area, and the CTR
 * counter with its key-stream block. Init or InitKey must come before EncodeBuffer or
 * DecodeBuffer. These dispatch on mode_ and advance the feedback, so consecutive calls continue
 * one stream. Done resets the feedback to the vector, and Protect wipes the state and clears the
 * flag bit that Init sets.
 */
#include "zip/ZACipher.h"

#include <windows.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "zip/ZAsha1.h"

namespace zip {

// When true, Init raises errKeySize for a key longer than the context's KeySize; when false, it
// cuts the key to KeySize.
bool CipherStrictKeySize = false;

namespace {

// Class name without its leading "T" and without the prefix up to and
// including the first "_".
std::string CipherName(const char* className)
{
    // Example: "TRijndaelCipher" becomes "RijndaelCipher", and "TZA_Foo" becomes "ZA_Foo" and then
    // "Foo".
    std::string name = className;
    if (!name.empty() && name[0] == 'T')
        name.erase(0, 1);
    const size_t underscore = name.find('_');
    if (underscore != std::string::npos)
        name.erase(0, underscore + 1);
    return name;
}

// Stores that the optimizer must not drop: wiping overwrites key material.
void WipeFill(std::vector<uint8_t>& buffer, uint8_t value)
{
    // Writing through a volatile pointer makes every store observable, so the compiler keeps the
    // wipe even when the buffer is freed right after it.
    volatile uint8_t* p = buffer.data();
    for (size_t i = 0; i < buffer.size(); ++i)
        p[i] = value;
}

}  // namespace

// --- TCipher -----------------------------------------------------------------

TCipher::TCipher(const TCipherContext& context)
    : context_(context),
      buffer_(context.BufSize),
      vector_(context.BufSize, 0xFF),
      feedback_(context.BufSize, 0xFF),
      user_(context.UserSize),
      counter_(context.BufSize),
      keystream_(context.BufSize),
      keystreamUsed_(context.BufSize)
{
}

// Clears the key schedule in the user area and the two work buffers before the vectors release
// their memory.
TCipher::~TCipher()
{
    WipeFill(user_, 0);
    WipeFill(buffer_, 0);
    WipeFill(keystream_, 0);
}

// A negative size counts as an empty key. An oversized key either raises or is cut: a 40-byte key
// for a cipher with KeySize 32 uses its first 32 bytes.
void TCipher::Init(const void* key, int32_t size, const void* IVector)
{
    if (size < 0)
        size = 0;
    if (size > context_.KeySize) {
        if (CipherStrictKeySize)
            throw ECipherException("Length from Encryptionkey is invalid.\r\nKeysize for " + CipherName(ClassName()) +
                                       " must be to 0-" + std::to_string(context_.KeySize) + " bytes",
                                   errKeySize);
        size = context_.KeySize;
    }
    InitCipher(key, size);
    // Without an IV, the vector becomes the encryption of its current content, in place. That
    // content is the 0xFF fill from construction or from Protect.
    if (IVector != nullptr)
        std::memcpy(vector_.data(), IVector, vector_.size());
    else
        Encode(vector_.data(), vector_.data());
    // The modes chain through feedback_ and leave vector_ as it is, so Done can return to the
    // starting state.
    feedback_ = vector_;
    flags_ |= 1u;
}

void TCipher::InitKey(const std::string& key, const THashDesc* hash)
{
    if (hash == nullptr)
        hash = FindHashById(SHA1HashId);
    if (hash == nullptr)
        throw ECipherException("No hash available to derive the key of " + CipherName(ClassName()), errKeySize);
    THashDigest digest;
    HashBuffer(*hash, key.data(), static_cast<uint32_t>(key.size()), digest);
    // The digest is cut to the key size. SHA-1's 20 bytes under AES's KeySize of 32 give a 20-byte
    // key, which InitCipher pads and uses as a 192-bit key.
    Init(digest.Data, std::min<int32_t>(hash->HDigestLen, context_.KeySize), nullptr);
    // Clears the derived key from the stack once the cipher has its own schedule.
    std::memset(&digest, 0, sizeof(digest));
}

void TCipher::Done()
{
    // Moves the final feedback into buffer_ and restarts the chain from the vector, so the next
    // message begins as the first one did.
    if (feedback_ != vector_) {
        buffer_ = feedback_;
        feedback_ = vector_;
    }
}

void TCipher::Protect()
{
    // Wipes with alternating 0xAA and 0x55 patterns, then restores the construction values. With
    // keystreamUsed_ set to BufSize, CTR derives a fresh key-stream block on its next byte.
    flags_ &= ~3u;
    for (uint8_t value : {uint8_t{0xAA}, uint8_t{0x55}}) {
        WipeFill(vector_, value);
        WipeFill(feedback_, value);
        WipeFill(buffer_, value);
        WipeFill(user_, value);
    }
    WipeFill(vector_, 0xFF);
    WipeFill(feedback_, 0xFF);
    WipeFill(buffer_, 0);
    WipeFill(user_, 0);
    WipeFill(counter_, 0);
    WipeFill(keystream_, 0);
    keystreamUsed_ = context_.BufSize;
}

void TCipher::CheckInitialized() const
{
    if (!Initialized())
        throw ECipherException(CipherName(ClassName()) + " is not initialized call Init() or InitKey() before.",
                               errNotInitialized);
}

// A final part shorter than a block: xor with the encrypted feedback.
void TCipher::EncodeTail(const uint8_t* source, uint8_t* dest, int32_t size)
{
    // Uses E(feedback) as key stream for the short tail and leaves feedback_ unchanged. The same
    // call therefore undoes itself, which the tails in DecodeBuffer rely on.
    Encode(feedback_.data(), buffer_.data());
    XORBuffers(source, buffer_.data(), size, dest);
}

// A final part shorter than a block in the MAC modes: f := E(f) xor f, with
// the remaining bytes mixed in so that they take part in the MAC.
void TCipher::MacTail(const uint8_t* source, int32_t size)
{
    Encode(feedback_.data(), buffer_.data());
    XORBuffers(source, buffer_.data(), size, buffer_.data());
    XORBuffers(buffer_.data(), feedback_.data(), feedback_.size(), feedback_.data());
}

void TCipher::ShiftFeedback(uint8_t value)
{
    // Shifts the feedback left by one byte and appends the new byte, as the 8-bit CFB and OFB
    // modes need.
    std::memmove(feedback_.data(), feedback_.data() + 1, feedback_.size() - 1);
    feedback_.back() = value;
}

// Encrypts one block per Encode call; TRijndaelCipher overrides this to encrypt many blocks in one
// call.
void TCipher::EncodeBlocks(const uint8_t* source, uint8_t* dest, int32_t blocks)
{
    const int32_t bs = context_.BufSize;
    for (int32_t b = 0; b < blocks; ++b)
        Encode(source + b * bs, dest + b * bs);
}

// The counter is little-endian in its first min(8, BufSize) bytes and is incremented before use.
// keystreamUsed_ keeps the position in the current key-stream block across calls, and BufSize
// means the block is used up. Example with 16-byte blocks and 40 bytes at a boundary: two blocks
// go through the run path, then one new block covers 8 bytes. The next call starts with that
// block's remaining 8 bytes.
void TCipher::CodeCTR(const uint8_t* source, uint8_t* dest, int32_t size)
{
    const int32_t bs = context_.BufSize;
    const int32_t counterBytes = std::min<int32_t>(8, bs);
    auto nextCounter = [&] {
        for (int32_t k = 0; k < counterBytes; ++k)
            if (++counter_[k] != 0)
                break;
    };
    // Whole blocks at a block boundary take their key stream from a run of
    // counter blocks encrypted at once. Only a block's first counterBytes
    // bytes count; the rest of each counter block stays as it is.
    constexpr int32_t kRunBytes = 4096;
    alignas(16) uint8_t counters[kRunBytes];
    alignas(16) uint8_t keys[kRunBytes];
    // With 16-byte blocks, a run holds 256 counter blocks.
    const int32_t runBlocks = bs > 0 ? kRunBytes / bs : 0;
    // The bytes after counterBytes never change within a call, so blocks copied in an earlier run
    // stay valid and only new ones are copied.
    int32_t prepared = 0;  // counter blocks whose constant part is in place
    int32_t keysUsed = 0;
    for (int32_t i = 0; i < size;) {
        if (keystreamUsed_ == bs) {
            const int32_t blocks = std::min((size - i) / bs, runBlocks);
            if (blocks > 0) {
                for (; prepared < blocks; ++prepared)
                    std::memcpy(counters + prepared * bs, counter_.data(), bs);
                uint64_t value = 0;
                for (int32_t k = 0; k < counterBytes; ++k)
                    value |= static_cast<uint64_t>(counter_[k]) << (8 * k);
                if (counterBytes == 8) {
                    for (int32_t b = 0; b < blocks; ++b) {
                        ++value;
                        std::memcpy(counters + b * bs, &value, 8);  // little-endian, as the counter
                    }
                } else {
                    // Wraps the counter at counterBytes bytes, as nextCounter's carry does. For
                    // 4-byte blocks the mask is 0xFFFFFFFF.
                    const uint64_t mask = (uint64_t{1} << (8 * counterBytes)) - 1;
                    for (int32_t b = 0; b < blocks; ++b) {
                        value = (value + 1) & mask;
                        for (int32_t k = 0; k < counterBytes; ++k)
                            counters[b * bs + k] = static_cast<uint8_t>(value >> (8 * k));
                    }
                }
                // Saves the last counter used, so the byte-wise path and the next call continue
                // after it.
                std::memcpy(counter_.data(), counters + (blocks - 1) * bs, counterBytes);
                EncodeBlocks(counters, keys, blocks);
                XORBuffers(source + i, keys, static_cast<size_t>(blocks) * bs, dest + i);
                // Records how far keys was filled, so the wipe after the loop clears only the used
                // part.
                keysUsed = std::max(keysUsed, blocks * bs);
                i += blocks * bs;
                continue;
            }
            nextCounter();
            Encode(counter_.data(), keystream_.data());
            keystreamUsed_ = 0;
        }
        const int32_t n = std::min(bs - keystreamUsed_, size - i);
        XORBuffers(source + i, keystream_.data() + keystreamUsed_, n, dest + i);
        keystreamUsed_ += n;
        i += n;
    }
    if (keysUsed > 0)
        SecureZeroMemory(keys, keysUsed);
}

void TCipher::EncodeBuffer(const void* source, void* dest, int32_t dataSize)
{
    // Checks the cipher is initialized even when there is nothing to encode. A size of zero or
    // less then does nothing.
    CheckInitialized();
    if (dataSize <= 0)
        return;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(dest);
    // A mode outside these cases leaves dest untouched. The MAC modes write nothing to dest and
    // keep their result in the feedback.
    switch (mode_) {
    case cmCTS:
    case cmCBC:
        EncodeChained(s, d, dataSize, mode_ == cmCTS);
        break;
    case cmCFB:
    case cmOFB:
        EncodeFeedbackBytes(s, d, dataSize, mode_ == cmOFB);
        break;
    case cmCTR:
        CodeCTR(s, d, dataSize);
        break;
    case cmECB:
        EncodeECB(s, d, dataSize);
        break;
    case cmCTSMAC:
    case cmCBCMAC:
        EncodeChained(s, nullptr, dataSize, mode_ == cmCTSMAC);
        break;
    case cmCFBMAC:
        MacFeedbackBytes(s, dataSize);
        break;
    default:
        break;
    }
}

// The steps of EncodeBuffer, one per mode: whole blocks, then the tail of a
// size that is not a multiple of the block size.

void TCipher::EncodeChained(const uint8_t* s, uint8_t* d, int32_t size, bool cts)
{
    // Each block is chained to the feedback before it is encrypted; CTS
    // folds the encrypted block into the feedback, CBC replaces it. Without
    // a destination (the MAC modes) only the feedback is kept: the MAC.
    const int32_t bs = context_.BufSize;
    // Example with 16-byte blocks and 37 bytes: two blocks are chained, and the 5-byte tail goes
    // to EncodeTail, or to MacTail in the MAC modes.
    const int32_t full = size - size % bs;
    uint8_t* f = feedback_.data();
    uint8_t* work = buffer_.data();
    for (int32_t i = 0; i < full; i += bs) {
        // In the MAC modes the block is encrypted in place in the work buffer and never leaves it.
        uint8_t* out = d ? d + i : work;
        XORBuffers(s + i, f, bs, work);
        Encode(work, out);
        if (cts)
            XORBuffers(out, f, bs, f);
        else
            std::memcpy(f, out, bs);
    }
    if (size == full)
        return;
    if (d)
        EncodeTail(s + full, d + full, size - full);
    else
        MacTail(s + full, size - full);
}

void TCipher::EncodeECB(const uint8_t* s, uint8_t* d, int32_t size)
{
    const int32_t bs = context_.BufSize;
    const int32_t full = size - size % bs;
    for (int32_t i = 0; i < full; i += bs)
        Encode(s + i, d + i);
    if (size > full)
        EncodeTail(s + full, d + full, size - full);
}

void TCipher::EncodeFeedbackBytes(const uint8_t* s, uint8_t* d, int32_t size, bool outputFeedback)
{
    // CFB feeds the ciphertext byte back, OFB the key stream's byte.
    uint8_t* work = buffer_.data();
    // Costs one block encryption for each byte.
    for (int32_t i = 0; i < size; ++i) {
        Encode(feedback_.data(), work);
        d[i] = static_cast<uint8_t>(s[i] ^ work[0]);
        ShiftFeedback(outputFeedback ? work[0] : d[i]);
    }
}

void TCipher::MacFeedbackBytes(const uint8_t* s, int32_t size)
{
    uint8_t* work = buffer_.data();
    for (int32_t i = 0; i < size; ++i) {
        Encode(feedback_.data(), work);
        // Feeds the ciphertext byte back without storing it, so only the feedback carries the MAC.
        ShiftFeedback(static_cast<uint8_t>(s[i] ^ work[0]));
    }
}

void TCipher::DecodeBuffer(const void* source, void* dest, int32_t dataSize)
{
    CheckInitialized();
    if (dataSize <= 0)
        return;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(dest);
    const int32_t bs = context_.BufSize;
    uint8_t* f = feedback_.data();
    uint8_t* work = buffer_.data();
    const int32_t full = dataSize - dataSize % bs;
    const int32_t tail = dataSize - full;
    // Copies each ciphertext block before decoding it. When source and dest are the same, as
    // through CodeBuf, d + i overwrites the ciphertext that the feedback still needs.
    std::vector<uint8_t> cipherBlock(bs);

    switch (mode_) {
    case cmCTS:
        for (int32_t i = 0; i < full; i += bs) {
            std::memcpy(cipherBlock.data(), s + i, bs);
            Decode(cipherBlock.data(), work);
            XORBuffers(work, f, bs, d + i);
            XORBuffers(cipherBlock.data(), f, bs, f);
        }
        // The tail takes the same key stream as in encoding, so a short tail round-trips.
        if (tail > 0)
            EncodeTail(s + full, d + full, tail);
        break;
    case cmCBC:
        for (int32_t i = 0; i < full; i += bs) {
            std::memcpy(cipherBlock.data(), s + i, bs);
            Decode(cipherBlock.data(), work);
            XORBuffers(work, f, bs, d + i);
            std::memcpy(f, cipherBlock.data(), bs);
        }
        if (tail > 0)
            EncodeTail(s + full, d + full, tail);
        break;
    case cmCFB:
        for (int32_t i = 0; i < dataSize; ++i) {
            Encode(f, work);
            // Keeps the ciphertext byte before d[i] is written, so in-place decoding feeds back
            // the right value.
            const uint8_t c = s[i];
            d[i] = static_cast<uint8_t>(c ^ work[0]);
            ShiftFeedback(c);
        }
        break;
    case cmECB:
        for (int32_t i = 0; i < full; i += bs)
            Decode(s + i, d + i);
        if (tail > 0)
            EncodeTail(s + full, d + full, tail);
        break;
    case cmOFB:
    case cmCTR:
    case cmCTSMAC:
    case cmCBCMAC:
    case cmCFBMAC:
        // The same operation in both directions (the MAC modes compute the
        // MAC of the data they are given).
        EncodeBuffer(source, dest, dataSize);
        break;
    default:
        break;
    }
}

void TCipher::CodeBuf(void* buffer, int32_t size, TPAction action)
{
    switch (action) {
    case paEncode:
        EncodeBuffer(buffer, buffer, size);
        break;
    case paDecode:
        DecodeBuffer(buffer, buffer, size);
        break;
    case paWipe:
        // Replaces the feedback with random bytes, which breaks the chain for any later call.
        SecureRandomBuffer(feedback_.data(), feedback_.size());
        break;
    default:
        break;
    }
}

// --- TRijndaelCipher ---------------------------------------------------------

// libcrypto's AES routines for processors with AES instructions (its x86
// assembly, which its cipher layer picks on such processors) and the
// processor features it detects. Its public block calls run the portable
// routines only, and its cipher layer would bring the whole provider
// framework into the library for one block cipher.
extern "C" {
int aesni_set_encrypt_key(const unsigned char* userKey, int bits, AES_KEY* key);
int aesni_set_decrypt_key(const unsigned char* userKey, int bits, AES_KEY* key);
void aesni_encrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key);
void aesni_decrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key);
void aesni_ecb_encrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key, int enc);
void OPENSSL_cpuid_setup();
extern unsigned int OPENSSL_ia32cap_P[];
}

namespace {

struct TRijndaelKeys {
    AES_KEY Encrypt;
    AES_KEY Decrypt;
};

// Whether the processor has the AES instructions, as libcrypto sees it (the
// OPENSSL_ia32cap setting can hide them).
bool AesInstructions()
{
    static const bool present = [] {
        OPENSSL_cpuid_setup();
        // Tests bit 25 of the second capability word. The lambda runs once per process, and each
        // cipher keeps the result from its constructor.
        return (OPENSSL_ia32cap_P[1] & (1u << (57 - 32))) != 0;
    }();
    return present;
}

}  // namespace

// Sizes the user area for both AES key schedules, which InitCipher, Encode and Decode read through
// User().
TCipherContext TRijndaelCipher::Context() { return {32, 16, static_cast<int32_t>(sizeof(TRijndaelKeys))}; }

TRijndaelCipher::TRijndaelCipher(TCipherMode mode) : TCipher(Context()), instructions_(AesInstructions())
{
    SetMode(mode);
}

void TRijndaelCipher::InitCipher(const void* key, int32_t size)
{
    uint8_t buffer[32] = {};
    if (size > 0)
        std::memcpy(buffer, key, std::min<int32_t>(size, 32));
    // The key length picks the rounds and key size: up to 16 bytes gives 10 rounds and 128 bits,
    // up to 24 gives 12 rounds and 192 bits, and anything longer gives 14 rounds and 256 bits.
    // Shorter keys are padded with zeros.
    rounds_ = size <= 16 ? 10 : size <= 24 ? 12 : 14;
    const int bits = rounds_ == 10 ? 128 : rounds_ == 12 ? 192 : 256;
    TRijndaelKeys* keys = reinterpret_cast<TRijndaelKeys*>(User());
    if (instructions_) {
        aesni_set_encrypt_key(buffer, bits, &keys->Encrypt);
        // Both schedules are built at Init, because the chained modes need Decode and the feedback
        // modes need Encode.
        aesni_set_decrypt_key(buffer, bits, &keys->Decrypt);
    } else {
        AES_set_encrypt_key(buffer, bits, &keys->Encrypt);
        AES_set_decrypt_key(buffer, bits, &keys->Decrypt);
    }
    // Clears the stack copy of the raw key.
    SecureZeroMemory(buffer, sizeof(buffer));
}

void TRijndaelCipher::Encode(const void* source, void* dest)
{
    const auto* in = static_cast<const unsigned char*>(source);
    auto* out = static_cast<unsigned char*>(dest);
    const AES_KEY* key = &reinterpret_cast<TRijndaelKeys*>(User())->Encrypt;
    if (instructions_)
        aesni_encrypt(in, out, key);
    else
        AES_encrypt(in, out, key);
}

void TRijndaelCipher::Decode(const void* source, void* dest)
{
    const auto* in = static_cast<const unsigned char*>(source);
    auto* out = static_cast<unsigned char*>(dest);
    const AES_KEY* key = &reinterpret_cast<TRijndaelKeys*>(User())->Decrypt;
    if (instructions_)
        aesni_decrypt(in, out, key);
    else
        AES_decrypt(in, out, key);
}

void TRijndaelCipher::EncodeBlocks(const uint8_t* source, uint8_t* dest, int32_t blocks)
{
    // The instructions' routine works on several blocks at once.
    if (instructions_)
        aesni_ecb_encrypt(source, dest, static_cast<size_t>(blocks) * 16,
                          &reinterpret_cast<TRijndaelKeys*>(User())->Encrypt, 1);
    else
        TCipher::EncodeBlocks(source, dest, blocks);
}

// --- Registry ----------------------------------------------------------------

namespace {

// Created on the first registration. While it is null, CipherByName finds nothing.
std::vector<std::pair<std::string, TCipherClass>>* g_ciphers = nullptr;

std::shared_ptr<TCipher> CreateRijndael() { return std::make_shared<TRijndaelCipher>(); }

}  // namespace

void RegisterCipher(const std::string& name, TCipherClass cipherClass)
{
    if (cipherClass == nullptr)
        return;
    if (g_ciphers == nullptr)
        g_ciphers = new std::vector<std::pair<std::string, TCipherClass>>();
    // An entry with the same factory or exactly the same name is replaced in place. CipherByName
    // ignores case, so names that differ only in case get separate entries, and the first one wins
    // a lookup.
    for (auto& entry : *g_ciphers)
        if (entry.second == cipherClass || entry.first == name) {
            entry = {name, cipherClass};
            return;
        }
    g_ciphers->emplace_back(name, cipherClass);
}

TCipherClass CipherByName(const std::string& name)
{
    // The comparison ignores case in the ANSI code page.
    if (g_ciphers != nullptr)
        for (const auto& entry : *g_ciphers)
            if (lstrcmpiA(entry.first.c_str(), name.c_str()) == 0)
                return entry.second;
    return nullptr;
}

// Registers the AES factory under its class name, so CipherByName("trijndaelcipher") also finds
// it.
void InitializeZACipher() { RegisterCipher("TRijndaelCipher", CreateRijndael); }

void FinalizeZACipher()
{
    // Drops every registration. A later RegisterCipher starts a new, empty list.
    delete g_ciphers;
    g_ciphers = nullptr;
}

}  // namespace zip
