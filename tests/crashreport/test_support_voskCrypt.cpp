// The string cipher (Blowfish blocks from libcrypto in our block layouts and
// modes) and Base64.
#include <gtest/gtest.h>

#include "crashreport/support/voskCrypt.h"

using namespace crashreport;

namespace {

std::string Hex(std::string_view hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// Reverses the bytes of each 32-bit half of each block.
std::string SwapHalves(std::string s)
{
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
        std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
    return s;
}

}  // namespace

TEST(VoskCrypt, KnownAnswersInTheBigEndianCodebookLayout)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
    };
    for (const auto& c : cases) {
        const std::string key = Hex(c.key);
        // Two blocks plus a tail: each block alone, the tail untouched.
        std::string buf = Hex(c.plain) + Hex(c.plain) + "xyz";
        CryptBuffer(buf.data(), buf.size(), true, false, 0, key);
        EXPECT_EQ(buf, Hex(c.cipher) + Hex(c.cipher) + "xyz") << c.key;
        CryptBuffer(buf.data(), buf.size(), false, false, 0, key);
        EXPECT_EQ(buf, Hex(c.plain) + Hex(c.plain) + "xyz") << c.key;
        // The raw layout reads each half little-endian.
        std::string raw = SwapHalves(Hex(c.plain));
        EncryptString(raw, key);
        EXPECT_EQ(SwapHalves(raw), Hex(c.cipher)) << c.key;
    }
}

TEST(VoskCrypt, CounterModeKeyStream)
{
    const std::string key = "counter key";
    auto codebook = [&](std::string block) {
        CryptBuffer(block.data(), block.size(), true, false, 0, key);
        return block;
    };
    auto xorBlocks = [](std::string a, const std::string& b) {
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<char>(a[i] ^ b[i]);
        return a;
    };
    const std::string data = "sixteen bytes!!!tail";
    struct Case {
        uint64_t counter;
        const char* first;
        const char* second;
    } cases[] = {
        // Memory bytes E4 91 3C 5A 00 00 00 00 read big-endian, plus one per block.
        {kStoredPasswordCounter1, "E4913C5A00000001", "E4913C5A00000002"},
        {kStoredPasswordCounter2, "164F7D2B00000001", "164F7D2B00000002"},
        // The last memory byte is the least significant: it carries into the one before.
        {0xFF00000000000000ULL, "0000000000000100", "0000000000000101"},
    };
    for (const auto& c : cases) {
        std::string buf = data;
        CryptBuffer(buf.data(), buf.size(), true, false, c.counter, key);
        EXPECT_EQ(buf, xorBlocks(data.substr(0, 8), codebook(Hex(c.first))) +
                           xorBlocks(data.substr(8, 8), codebook(Hex(c.second))) + "tail");
        // Deciphering repeats the key stream, whatever the byte layout asked for.
        CryptBuffer(buf.data(), buf.size(), true, true, c.counter, key);
        EXPECT_EQ(buf, data);
    }
}

TEST(VoskCrypt, StringRoundTripsOfAwkwardLengths)
{
    const std::string text = "The quick brown fox jumps over the lazy dog, then rests a while.";
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 13u, 15u, 16u, 17u, 63u}) {
        const std::string plain = text.substr(0, len);
        std::string s = plain;
        EncryptString(s, "k");
        ASSERT_EQ(s.size(), len);
        const size_t whole = len / 8 * 8;
        EXPECT_EQ(s.substr(whole), plain.substr(whole)) << len;  // the tail stays as it was
        for (size_t b = 0; b < whole; b += 8)
            EXPECT_NE(s.substr(b, 8), plain.substr(b, 8)) << len;
        DecryptString(s, "k");
        EXPECT_EQ(s, plain) << len;
    }
    // A wrong key does not restore the text.
    std::string s = text;
    EncryptString(s, "right");
    DecryptString(s, "wrong");
    EXPECT_NE(s, text);
}

TEST(VoskCrypt, DecipherStringRemovesPaddingOnlyWhenWhole)
{
    struct Case {
        std::string plain;
        std::string result;
    } cases[] = {
        {"abcde\x03\x03\x03", "abcde"},
        {std::string("password") + std::string(8, '\x08'), "password"},
        {"abcdef\x02\x03", "abcdef\x02\x03"},
        {"abcdefg\x09", "abcdefg\x09"},
        {std::string("abcdefg\x00", 8), std::string("abcdefg\x00", 8)},
        {"ab", "ab"},  // shorter than a block: not enciphered, no padding
        {"a\x01", "a"},
    };
    for (uint64_t counter : {uint64_t{0}, kStoredPasswordCounter1}) {
        for (const auto& c : cases) {
            std::string s = c.plain;
            CryptBuffer(s.data(), s.size(), true, false, counter, "secret");
            DecipherString(s, "secret", counter);
            EXPECT_EQ(s, c.result) << counter << " " << c.plain;
        }
    }
    std::string empty;
    DecipherString(empty, "secret", 0);
    EXPECT_EQ(empty, "");
}

TEST(VoskCrypt, Base64)
{
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {std::string("\x00\xFF\xFE\x3F", 4), "AP/+Pw=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(Base64EncodeBuf("abc", 0), "");
    EXPECT_EQ(Base64EncodeBuf("abc", -1), "");

    struct Decode {
        const char* text;
        std::string bytes;
    } decodes[] = {
        {"YWJ", ""},  // length not a multiple of 4
        {"YWJjZA", ""},        {"YWJjZA==", "abcd"},
        {"YWJjZGU=", "abcde"}, {"YQ==YWJj", "a"},  // the first character outside the alphabet ends decoding
        {"YWJj Y==", "abc"},   {"YW*jYWJj", "a"},  // as a group ending in "=="
        {"Y*==YWJj", ""},
    };
    for (const auto& c : decodes)
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}
