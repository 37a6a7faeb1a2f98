// The crash reporter's string cipher and Base64.
//
// Blowfish (the block function and key schedule come from libcrypto) over
// whole 8-byte blocks of a buffer; the last Len mod 8 bytes are left as they
// are. A block's two 32-bit halves are read either as they lie in memory
// ("raw", little-endian) or big-endian, the byte layout of the standard
// codebook mode. With a counter other than 0 the buffer is XORed with a key
// stream instead (counter mode). The key schedule is computed afresh for
// every call and lives on the caller's stack, so all routines are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crashreport {

// The initial counters of the engine's two stored-password passes.
constexpr uint64_t kStoredPasswordCounter1 = 0x000000005A3C91E4ULL;
constexpr uint64_t kStoredPasswordCounter2 = 0x000000002B7D4F16ULL;

// The core. Counter: its eight bytes in memory order form one big-endian
// number, incremented before each block. An empty key is taken as one zero byte.
void CryptBuffer(void* Buf, size_t Len, bool Encrypt, bool Raw, uint64_t Counter, std::string_view Key);

// Codebook encryption with little-endian halves, in place, and its inverse.
void EncryptString(std::string& S, std::string_view Key);
void DecryptString(std::string& S, std::string_view Key);
// Deciphers a stored value: counter mode when Counter is not 0, else codebook
// decryption with big-endian halves; then removes a padding of N bytes of
// value N (1..8) when there is one.
void DecipherString(std::string& S, std::string_view Key, uint64_t Counter);

// Base64, standard alphabet with "=" padding, no line breaks.
std::string Base64EncodeBuf(const void* Buf, int Len);
std::string Base64Encode(std::string_view S);
// Empty for an empty text or a length that is not a multiple of 4; decoding
// ends at the first character outside the alphabet.
std::string Base64Decode(std::string_view S);

}  // namespace crashreport
