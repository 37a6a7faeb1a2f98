// Cipher framework: the Rijndael cipher on the AES known answers, the modes
// of operation (counter mode as the zip AES scheme uses it), key handling,
// errors, wiping, protection chains and the class registry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "test_hash_support.h"
#include "zip/ZACipher.h"
#include "zip/ZAsha1.h"

using namespace zip;
using crypttest::Hex;
using crypttest::Unhex;

namespace {

// Byte values wrap modulo 256 through the cast, e.g. Sequence(4, 250, 3) gives 250, 253, 0, 3.
std::vector<uint8_t> Sequence(size_t n, uint8_t start = 0, uint8_t step = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + i * step);
    return v;
}

// Takes the data by value, encodes it in place and returns the copy. The cipher's feedback
// advances, so a second call continues from where the first ended.
std::vector<uint8_t> Encode(TCipher& cipher, std::vector<uint8_t> data)
{
    cipher.EncodeBuffer(data.data(), data.data(), static_cast<int32_t>(data.size()));
    return data;
}

}  // namespace

TEST(Rijndael, Fips197KnownAnswersInEcbMode)
{
    const auto plain = Unhex("00112233445566778899aabbccddeeff");
    // Key sizes of 16, 24 and 32 bytes must give 10, 12 and 14 rounds. The key is always the bytes
    // 00, 01, 02 and so on.
    const struct {
        size_t keyBytes;
        int rounds;
        const char* cipherText;
    } cases[] = {
        {16, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, 14, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        // A fresh cipher per case. ECB uses no vector, so nullptr is passed.
        TRijndaelCipher cipher(cmECB);
        const auto key = Sequence(c.keyBytes);
        cipher.Init(key.data(), static_cast<int32_t>(key.size()), nullptr);
        EXPECT_EQ(cipher.Rounds(), c.rounds);
        const auto encoded = Encode(cipher, plain);
        EXPECT_EQ(Hex(encoded), c.cipherText);
        std::vector<uint8_t> decoded(16);
        cipher.DecodeBuffer(encoded.data(), decoded.data(), 16);
        EXPECT_EQ(decoded, plain);
    }
}

TEST(Rijndael, KeyLengthsSelectRoundsAndPadWithZeros)
{
    TRijndaelCipher cipher(cmECB);
    const auto key20 = Sequence(20);
    // A 20-byte key rounds up to the 24-byte size and so gets 12 rounds.
    cipher.Init(key20.data(), 20, nullptr);
    EXPECT_EQ(cipher.Rounds(), 12);
    // A 20-byte key acts as the 24-byte key with four zero bytes.
    EXPECT_EQ(Hex(Encode(cipher, Unhex("00112233445566778899aabbccddeeff"))), "66a6bef173a90d0cb72a2d01b8010509");

    const auto key8 = Sequence(8);
    // An 8-byte key rounds up to the 16-byte size, so 10 rounds.
    cipher.Init(key8.data(), 8, nullptr);
    EXPECT_EQ(cipher.Rounds(), 10);

    // Longer than 32 bytes: cut to 32 unless the strict flag is on.
    const auto key33 = Sequence(33);
    cipher.Init(key33.data(), 33, nullptr);
    EXPECT_EQ(cipher.Rounds(), 14);
    // The output equals the 32-byte FIPS answer above, which shows that the 33rd key byte is
    // dropped.
    EXPECT_EQ(Hex(Encode(cipher, Unhex("00112233445566778899aabbccddeeff"))), "8ea2b7ca516745bfeafc49904b496089");

    // The flag is global, so it is switched off again after the check to keep other tests
    // unaffected.
    CipherStrictKeySize = true;
    try {
        cipher.Init(key33.data(), 33, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
        // Error code 2 marks an invalid key length.
        EXPECT_EQ(e.ErrorCode(), 2);
        EXPECT_EQ(e.Message(),
                  "Length from Encryptionkey is invalid.\r\nKeysize for RijndaelCipher must be to 0-32 bytes");
    }
    CipherStrictKeySize = false;
}

TEST(Cipher, UninitializedOrWipedCipherRefusesToWork)
{
    TRijndaelCipher cipher(cmCBC);
    uint8_t data[16] = {};
    try {
        cipher.EncodeBuffer(data, data, 16);
        ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
        // Error code 3 marks use before Init or InitKey.
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_EQ(e.Message(), "RijndaelCipher is not initialized call Init() or InitKey() before.");
    }

    const auto key = Sequence(16);
    cipher.Init(key.data(), 16, nullptr);
    EXPECT_TRUE(cipher.Initialized());
    // Protect wipes the cipher. It reports uninitialized, its vector becomes sixteen 0xFF bytes
    // (32 hex 'f'), and decoding throws again.
    cipher.Protect();
    EXPECT_FALSE(cipher.Initialized());
    EXPECT_EQ(Hex(cipher.Vector(), 16), std::string(32, 'f'));
    EXPECT_THROW(cipher.DecodeBuffer(data, data, 16), ECipherException);
}

TEST(Cipher, InitWithoutVectorEncryptsTheAllOnesVector)
{
    TRijndaelCipher cipher(cmCBC);
    const auto key = Sequence(16);
    cipher.Init(key.data(), 16, nullptr);
    // With no vector given, both the vector and the feedback start as the same encrypted block.
    EXPECT_EQ(Hex(cipher.Vector(), 16), "3c441f32ce07822364d7a2990e50bb13");
    EXPECT_EQ(Hex(cipher.Feedback(), 16), "3c441f32ce07822364d7a2990e50bb13");
}

TEST(Cipher, CbcAndCfbKnownAnswersAndShortFinalBlock)
{
    const auto key = Sequence(16);
    const auto iv = Sequence(16, 16);
    const auto data = Sequence(40);

    TRijndaelCipher cbc(cmCBC);
    cbc.Init(key.data(), 16, iv.data());
    // 32 bytes are two full CBC blocks, so no short-tail handling is involved.
    EXPECT_EQ(Hex(Encode(cbc, std::vector<uint8_t>(data.begin(), data.begin() + 32))),
              "954f64f2e4e86e9eee82d20216684899a93b9ddb22e8ab104c61e728831d6d5a");

    // A 10-byte buffer: the feedback (here the vector) is encrypted and the
    // bytes are xor-ed with it.
    cbc.Init(key.data(), 16, iv.data());
    EXPECT_EQ(Hex(Encode(cbc, std::vector<uint8_t>(data.begin(), data.begin() + 10))), "07ffed77e5d005699807");

    TRijndaelCipher cfb(cmCFB);
    cfb.Init(key.data(), 16, iv.data());
    // 20 bytes in CFB are one full block plus a 4-byte tail.
    EXPECT_EQ(Hex(Encode(cfb, std::vector<uint8_t>(data.begin(), data.begin() + 20))),
              "0787fafc42c90234f45e0bce6836b16cb9968674");
}

TEST(Cipher, EveryModeDecodesWhatItEncoded)
{
    // A 24-byte key, so the 12-round schedule is covered here.
    const auto key = Sequence(24, 3, 5);
    const auto iv = Sequence(16, 100, 7);
    const auto plain = Sequence(37, 9, 11);  // two full blocks and a 5-byte tail
    for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB, cmCTR, cmECB}) {
        TRijndaelCipher encoder(mode);
        encoder.Init(key.data(), 24, iv.data());
        const auto encoded = Encode(encoder, plain);
        // Every mode, ECB included, must actually change the data.
        EXPECT_NE(encoded, plain) << "mode " << int(mode);

        // A separate decoder with the same key and vector must undo the encoder exactly, tail
        // included.
        TRijndaelCipher decoder(mode);
        decoder.Init(key.data(), 24, iv.data());
        std::vector<uint8_t> decoded(plain.size());
        decoder.DecodeBuffer(encoded.data(), decoded.data(), static_cast<int32_t>(encoded.size()));
        EXPECT_EQ(decoded, plain) << "mode " << int(mode);

        // Done puts the feedback back: the same input encodes the same way.
        // The counter is no feedback: it runs on, so no keystream repeats.
        encoder.Done();
        if (mode == cmCTR)
            EXPECT_NE(Encode(encoder, plain), encoded);
        else
            EXPECT_EQ(Encode(encoder, plain), encoded) << "mode " << int(mode);
    }

    // Mode values beyond the table leave the data alone.
    TRijndaelCipher none(static_cast<TCipherMode>(9));
    none.Init(key.data(), 24, iv.data());
    EXPECT_EQ(Encode(none, plain), plain);
}

TEST(Cipher, MacModesKeepTheMacInTheFeedbackAndCoverEveryByte)
{
    const auto key = Sequence(16);
    const auto data = Sequence(37);
    // The MAC modes write nothing to dest, which is filled with 0xEE as a marker. The MAC is read
    // from the feedback instead.
    for (TCipherMode mode : {cmCTSMAC, cmCBCMAC, cmCFBMAC}) {
        TRijndaelCipher cipher(mode);
        cipher.Init(key.data(), 16, nullptr);
        std::vector<uint8_t> dest(data.size(), 0xEE);
        cipher.EncodeBuffer(data.data(), dest.data(), static_cast<int32_t>(data.size()));
        EXPECT_EQ(dest, std::vector<uint8_t>(data.size(), 0xEE)) << "no output in mode " << int(mode);
        const std::string mac = Hex(cipher.Feedback(), 16);

        // Done resets the feedback, so decoding the same plain bytes must reach the same MAC.
        cipher.Done();
        cipher.DecodeBuffer(data.data(), dest.data(), static_cast<int32_t>(data.size()));
        EXPECT_EQ(Hex(cipher.Feedback(), 16), mac) << "decoding computes the same MAC";

        auto changed = data;
        // Byte 36 lies in the 5-byte tail after two 16-byte blocks, so the tail must feed the MAC
        // too.
        changed.back() ^= 1;  // a byte of the short final part
        cipher.Done();
        cipher.EncodeBuffer(changed.data(), dest.data(), static_cast<int32_t>(changed.size()));
        EXPECT_NE(Hex(cipher.Feedback(), 16), mac) << "mode " << int(mode);
    }
}

TEST(CounterMode, LittleEndianCounterFromOneInAnyChunking)
{
    const auto key = Sequence(32);
    const auto data = Sequence(40);
    const std::string expected = "c7b41b876e14471bdea50dc00ff50fa75ee5aa98ffc05f44db66e0ed72e7d464a0e2235dabac8d16";
    // Chunks of 1 to 17 bytes split the data inside and across 16-byte blocks. The same output
    // each time shows that the keystream position carries over between calls.
    for (size_t chunk : {size_t{40}, size_t{1}, size_t{5}, size_t{7}, size_t{15}, size_t{17}}) {
        TRijndaelCipher cipher(cmCTR);
        cipher.Init(key.data(), 32, nullptr);
        std::vector<uint8_t> out(data.size());
        for (size_t i = 0; i < data.size(); i += chunk) {
            // The last chunk is cut to what remains, e.g. with chunk 17 the calls are 17, 17 and 6
            // bytes.
            const int32_t n = static_cast<int32_t>(std::min(chunk, data.size() - i));
            cipher.EncodeBuffer(data.data() + i, out.data() + i, n);
        }
        EXPECT_EQ(Hex(out), expected) << "chunk " << chunk;
    }
}

TEST(CounterMode, CounterCarriesIntoTheNextByte)
{
    // 4200 bytes need 263 counter blocks: the counter passes 255 -> 256.
    const auto key = Sequence(32);
    // 4200 / 16 is 262.5, so 263 blocks. Counting from 1, the low counter byte wraps after 255 and
    // must carry into the next byte.
    const auto data = Sequence(4200, 0, 13);
    TRijndaelCipher cipher(cmCTR);
    cipher.Init(key.data(), 32, nullptr);
    const auto out = Encode(cipher, data);
    THashDigest digest;
    // The SHA-1 of the whole output and its last block are checked, covering the blocks after the
    // carry.
    HashBuffer(SHA1Descriptor(), out.data(), static_cast<uint32_t>(out.size()), digest);
    EXPECT_EQ(Hex(digest.Data, 20), "29a79e6060153d8285b0644e2ce834d9b17c8d97");
    EXPECT_EQ(Hex(out.data() + out.size() - 16, 16), "bc05378ead5e9438fc619fa8e4fa71b8");
}

TEST(Protection, ChainsRunInOrderAndRefuseCycles)
{
    const auto key1 = Sequence(16, 1);
    const auto key2 = Sequence(16, 2);
    auto inner = std::make_shared<TRijndaelCipher>(cmCBC);
    auto outer = std::make_shared<TRijndaelCipher>(cmCBC);
    inner->Init(key2.data(), 16, nullptr);
    outer->Init(key1.data(), 16, nullptr);
    // outer now chains inner, so CodeBuffer on outer runs both ciphers.
    outer->SetProtection(inner);

    const auto plain = Sequence(32, 50);
    auto buffer = plain;
    outer->CodeBuffer(buffer.data(), 32, paEncode);

    // Encoding: the outer cipher first, then the chained one.
    TRijndaelCipher a(cmCBC), b(cmCBC);
    // Fresh ciphers with the same keys give the reference for running key1 first and then key2.
    a.Init(key1.data(), 16, nullptr);
    b.Init(key2.data(), 16, nullptr);
    EXPECT_EQ(buffer, Encode(b, Encode(a, plain)));

    // Both feedbacks are reset before decoding, which runs the chain back to the plain text.
    outer->Done();
    inner->Done();
    outer->CodeBuffer(buffer.data(), 32, paDecode);
    EXPECT_EQ(buffer, plain);

    // An action outside a cipher's set passes through it untouched.
    inner->SetActions(ActionBit(paDecode));
    outer->SetActions(ActionBit(paDecode));
    outer->CodeBuffer(buffer.data(), 32, paEncode);
    EXPECT_EQ(buffer, plain);

    try {
        // inner chaining outer would close the loop outer to inner to outer, so it is refused, as
        // is a cipher chaining itself.
        inner->SetProtection(outer);
        ADD_FAILURE() << "no exception";
    } catch (const EProtection& e) {
        EXPECT_EQ(e.Message(), "Circular Protection detected, Protection Object is invalid.");
    }
    EXPECT_THROW(outer->SetProtection(outer), EProtection);
}

TEST(CipherRegistry, RijndaelIsRegisteredUnderItsClassName)
{
    TCipherClass create = CipherByName("TRijndaelCipher");
    ASSERT_NE(create, nullptr);
    auto cipher = create();
    EXPECT_STREQ(cipher->ClassName(), "TRijndaelCipher");
    // A 16-byte block and a 32-byte maximum key.
    EXPECT_EQ(cipher->BufSize(), 16);
    EXPECT_EQ(cipher->KeySize(), 32);
    EXPECT_EQ(CipherByName("TNoSuchCipher"), nullptr);

    // Registering the class again replaces its entry.
    RegisterCipher("TAES", create);
    EXPECT_EQ(CipherByName("TRijndaelCipher"), nullptr);
    EXPECT_EQ(CipherByName("TAES"), create);
    RegisterCipher("TRijndaelCipher", create);
    EXPECT_EQ(CipherByName("TRijndaelCipher"), create);
}

TEST(Cipher, InitKeyUsesTheHashOfTheText)
{
    TRijndaelCipher fromText(cmCBC), fromDigest(cmCBC);
    // InitKey hashes the text with SHA-1 and uses the 20-byte digest as the key, which gives 12
    // rounds.
    fromText.InitKey("pass phrase", nullptr);
    THashDigest digest;
    HashBuffer(SHA1Descriptor(), "pass phrase", 11, digest);
    fromDigest.Init(digest.Data, 20, nullptr);
    EXPECT_EQ(fromText.Rounds(), 12);
    const auto data = Sequence(48);
    EXPECT_EQ(Encode(fromText, data), Encode(fromDigest, data));
}

TEST(BufferHelpers, XorWithOddTailsAndCompare)
{
    // Sizes from 0 to 9 cover empty input and odd tails shorter than a word.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{9}}) {
        const auto a = Sequence(size, 1, 3);
        const auto b = Sequence(size, 200, 7);
        std::vector<uint8_t> x(size);
        XORBuffers(a.data(), b.data(), size, x.data());
        for (size_t i = 0; i < size; ++i)
            EXPECT_EQ(x[i], a[i] ^ b[i]) << size << " " << i;
    }
    const uint8_t p[] = {1, 2, 3}, q[] = {1, 2, 9};
    EXPECT_EQ(CompareBuffer(p, p, 3), 0);
    // CompareBuffer answers the difference of the first unequal bytes: 3 - 9 = -6.
    EXPECT_EQ(CompareBuffer(p, q, 3), -6);
    EXPECT_EQ(CompareBuffer(q, p, 3), 6);
    // SwapInteger reverses all four bytes, and SwapWords exchanges the two 16-bit halves.
    EXPECT_EQ(SwapInteger(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapWords(0x11223344u), 0x33441122u);
    // Rotating left by one moves the top bit to bit 0: 0x80000001 becomes 0x00000003.
    EXPECT_EQ(ROL(0x80000001u, 1), 0x00000003u);
}
