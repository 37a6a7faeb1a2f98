/*
 * Implements the crash reporter's Blowfish string cipher and two thin Base64 wrappers. CryptBuffer
 * builds a fresh key schedule on each call. For every whole 8-byte block it then either transforms
 * the block in place (counter 0) or XORs it with the encryption of a running counter, and it wipes
 * the schedule before returning. EncryptString and DecryptString take the in-place path with
 * little-endian halves. DecipherString takes big-endian halves or counter mode and then strips
 * byte padding. The Base64 functions reject empty or ill-sized input before calling the runtime
 * codec.
 */
#include "crashreport/support/voskCrypt.h"

// The low-level Blowfish calls are deprecated in OpenSSL 3 in favour of the
// EVP layer; the block function alone is what this unit needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include "rtl/Base64.h"

namespace crashreport {

namespace {

uint32_t LoadBE(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t LoadLE(const uint8_t* p)
{
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
void StoreBE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void StoreLE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// One block in place, halves read and written in the given byte order.
void CryptBlock(uint8_t* block, bool Encrypt, bool Raw, const BF_KEY& key)
{
    // With Raw each half is read little-endian, so bytes 01 02 03 04 give 0x04030201; without Raw
    // the same bytes give 0x01020304. The write-back below uses the same order, so the block keeps
    // its layout.
    BF_LONG data[2] = {Raw ? LoadLE(block) : LoadBE(block), Raw ? LoadLE(block + 4) : LoadBE(block + 4)};
    if (Encrypt)
        BF_encrypt(data, &key);
    else
        BF_decrypt(data, &key);
    if (Raw) {
        StoreLE(block, data[0]);
        StoreLE(block + 4, data[1]);
    } else {
        StoreBE(block, data[0]);
        StoreBE(block + 4, data[1]);
    }
}

}  // namespace

void CryptBuffer(void* Buf, size_t Len, bool Encrypt, bool Raw, uint64_t Counter, std::string_view Key)
{
    if (Buf == nullptr)
        return;
    static const unsigned char kZeroKey[1] = {0};
    BF_KEY key;
    if (Key.empty())
        BF_set_key(&key, 1, kZeroKey);
    else
        BF_set_key(&key, static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Key.data()));

    // The counter's memory bytes (low half first, little-endian) read as one
    // big-endian number.
    uint8_t counterBytes[8];
    StoreLE(counterBytes, static_cast<uint32_t>(Counter));
    StoreLE(counterBytes + 4, static_cast<uint32_t>(Counter >> 32));
    // Worked example: Counter 0x12345678 is stored as bytes 78 56 34 12 00 00 00 00, and reading
    // them big-endian gives 0x7856341200000000.
    uint64_t counter = (uint64_t{LoadBE(counterBytes)} << 32) | LoadBE(counterBytes + 4);

    auto* p = static_cast<uint8_t*>(Buf);
    for (size_t block = 0; block < Len / 8; ++block, p += 8) {
        // In counter mode the data never passes through Blowfish. Only the counter does, and XOR
        // undoes itself, so the same call both enciphers and deciphers as long as Encrypt and
        // Counter match.
        if (Counter == 0) {
            CryptBlock(p, Encrypt, Raw, key);
            continue;
        }
        // The counter is incremented before its first use, so the first block's key stream comes
        // from the starting value plus one.
        ++counter;
        uint8_t stream[8];
        StoreBE(stream, static_cast<uint32_t>(counter >> 32));
        StoreBE(stream + 4, static_cast<uint32_t>(counter));
        // The stream block always uses big-endian halves, whatever Raw says.
        CryptBlock(stream, Encrypt, false, key);
        for (int i = 0; i < 8; ++i)
            p[i] ^= stream[i];
    }
    // Clears the key schedule held on the stack so that no key material outlives the call.
    OPENSSL_cleanse(&key, sizeof key);
}

void EncryptString(std::string& S, std::string_view Key) { CryptBuffer(S.data(), S.size(), true, true, 0, Key); }

void DecryptString(std::string& S, std::string_view Key) { CryptBuffer(S.data(), S.size(), false, true, 0, Key); }

void DecipherString(std::string& S, std::string_view Key, uint64_t Counter)
{
    if (S.empty())
        return;
    // Counter mode passes Encrypt as true, which encrypts the counter into the key stream. With
    // Counter 0 the call is a codebook decryption with big-endian halves.
    CryptBuffer(S.data(), S.size(), Counter != 0, false, Counter, Key);
    const auto n = static_cast<uint8_t>(S.back());
    // The length test keeps the tail loop inside the string. A result ending 03 03 03 loses three
    // bytes; one ending 02 05 stays whole.
    if (n < 1 || n > 8 || n > S.size())
        return;
    for (size_t i = S.size() - n; i < S.size(); ++i)
        if (static_cast<uint8_t>(S[i]) != n)
            return;
    S.resize(S.size() - n);
}

std::string Base64EncodeBuf(const void* Buf, int Len)
{
    // A length below 1 covers both zero and negative lengths and gives an empty string.
    if (Buf == nullptr || Len < 1)
        return {};
    return rtl::Base64Encode(Buf, static_cast<size_t>(Len));
}

std::string Base64Encode(std::string_view S) { return Base64EncodeBuf(S.data(), static_cast<int>(S.size())); }

std::string Base64Decode(std::string_view S)
{
    // A length that is not a multiple of 4 rejects the whole text, so unpadded Base64 decodes to
    // an empty string.
    if (S.empty() || S.size() % 4 != 0)
        return {};
    std::string bytes;
    rtl::Base64Decode(S, bytes, {rtl::TBase64Invalid::Stop, rtl::TBase64Tail::Partial});
    return bytes;
}

}  // namespace crashreport
