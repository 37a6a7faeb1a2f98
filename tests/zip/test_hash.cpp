// Hash registry, SHA-1, HMAC-SHA1 and PBKDF2 against published vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "test_hash_support.h"
#include "zip/ZACipher.h"
#include "zip/ZACryptUtil.h"
#include "zip/ZAHash.h"
#include "zip/ZAKeyDeriv.h"
#include "zip/ZAPBKDF_2.h"
#include "zip/ZApb_kdf.h"
#include "zip/ZAhmac.h"
#include "zip/ZAsha1.h"

using namespace zip;
using crypttest::Bytes;
using crypttest::Hex;
using crypttest::Unhex;

namespace {

// The units' start-up, as the library runs it at load.
class CryptUnitsEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        InitializeZAHash();
        InitializeZAsha1();
        InitializeZACryptUtil();
        InitializeZACipher();
    }
};
testing::Environment* const g_cryptUnits = testing::AddGlobalTestEnvironment(new CryptUnitsEnvironment);

std::string Sha1Hex(const std::vector<uint8_t>& data, size_t chunk)
{
    const THashDesc* sha1 = FindHashById(SHA1HashId);
    THashContext context;
    sha1->HInit(context);
    for (size_t i = 0; i < data.size(); i += chunk)
        sha1->HUpdate(context, data.data() + i, static_cast<uint32_t>(std::min(chunk, data.size() - i)));
    THashDigest digest;
    sha1->HFinal(context, digest);
    return Hex(digest.Data, 20);
}

std::string HmacHex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
{
    THMAC_Context context;
    HmacInit(context, FindHashById(SHA1HashId), key.data(), static_cast<uint32_t>(key.size()));
    HmacUpdate(context, data.data(), static_cast<uint32_t>(data.size()));
    THashDigest mac;
    HmacFinal(context, mac);
    return Hex(mac.Data, 20);
}

}  // namespace

TEST(HashRegistry, Sha1IsRegisteredAsId3WithItsDescriptor)
{
    const THashDesc* sha1 = FindHashById(3);
    ASSERT_NE(sha1, nullptr);
    EXPECT_EQ(sha1->HDSize, 80);
    EXPECT_EQ(sizeof(THashDesc), 80u);
    EXPECT_EQ(sha1->HBlockLen, 64);
    EXPECT_EQ(sha1->HDigestLen, 20);
    EXPECT_EQ(HashName(*sha1), "SHA1");
    EXPECT_EQ(sha1->HLenOID, 6u);
    EXPECT_EQ(FindHashByName("sha1"), sha1);
    EXPECT_EQ(FindHashByName("Sha1"), sha1);
    EXPECT_EQ(FindHashByName("SHA256"), nullptr);
    EXPECT_EQ(FindHashById(0x103), sha1);  // only the low byte counts
    EXPECT_EQ(FindHashById(9), nullptr);
    EXPECT_EQ(FindHashById(4), nullptr);
}

TEST(HashRegistry, InvalidDescriptorsLeaveTheSlotEmpty)
{
    THashDesc wrongId = SHA1Descriptor();
    wrongId.HAlgNum = 6;
    RegisterHash(5, &wrongId);
    EXPECT_EQ(FindHashById(5), nullptr);

    THashDesc badSignature = SHA1Descriptor();
    badSignature.HAlgNum = 5;
    badSignature.HSig = 0x1234;
    RegisterHash(5, &badSignature);
    EXPECT_EQ(FindHashById(5), nullptr);

    THashDesc badVersion = SHA1Descriptor();
    badVersion.HAlgNum = 5;
    badVersion.HDVersion = 0x00010002;
    RegisterHash(5, &badVersion);
    EXPECT_EQ(FindHashById(5), nullptr);

    RegisterHash(5, nullptr);
    EXPECT_EQ(FindHashById(5), nullptr);
}

TEST(Sha1, DigestsAtBlockBoundariesInAnyChunking)
{
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},    {3, "29c4bb974bf7a401e2e225f0f9d7ab5e498cc742"},
        {55, "04bb34aef4880b625e6b1564a014abd25fc02bfe"},   {56, "83b9fcb6d3e3b20f376ab989a1b6353bcc6c0f44"},
        {63, "ab15090e8dbe512f3733350f9623ab11f9b5165b"},   {64, "54305ee7e4c7bc5a96afc6d1994fc52d9bcb665f"},
        {65, "5985422a25357371ebd2a7f6ecd7eebed43db42c"},   {119, "6839d6c27f22ed884ac43ae6bd3bfcee9e04b938"},
        {1000, "f50d11c8ae2b20fe2598e99a6a2cb859e302615c"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < c.length; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{5000}})
            EXPECT_EQ(Sha1Hex(data, chunk), c.digest) << "length " << c.length << " chunk " << chunk;
    }
    THashDigest digest;
    HashBuffer(SHA1Descriptor(), "abc", 3, digest);
    EXPECT_EQ(Hex(digest.Data, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hmac, Rfc2202Sha1Vectors)
{
    const struct {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HmacHex(c.key, c.data), c.mac);
}

TEST(Hmac, KeyOfBlockSizeIsUsedAsItIsOneByteMoreIsHashed)
{
    auto key = [](size_t n) {
        std::vector<uint8_t> k(n);
        for (size_t i = 0; i < n; ++i)
            k[i] = static_cast<uint8_t>(i * 3);
        return k;
    };
    EXPECT_EQ(HmacHex(key(64), Bytes("data")), "f6de8d05ee815f2c9b0ac59933481cdb89e37463");
    EXPECT_EQ(HmacHex(key(65), Bytes("data")), "e99fdafe9806db26869eb5b2a7074107629bfc14");
}

TEST(Pbkdf2, Rfc6070Vectors)
{
    const struct {
        std::string password;
        std::string salt;
        uint32_t iterations;
        const char* key;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        // 45 bytes: the last of three blocks contributes its leading 5 bytes.
        {"password", "salt", 2,
         "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957cae93136266537a8d7bf4b76c51094cc1ae010b19923ddc439"},
    };
    for (const auto& c : cases) {
        const size_t length = std::strlen(c.key) / 2;
        std::vector<uint8_t> key(length);
        ASSERT_EQ(
            Pbkdf2(FindHashById(SHA1HashId), c.password.data(), static_cast<uint16_t>(c.password.size()), c.salt.data(),
                   static_cast<uint16_t>(c.salt.size()), c.iterations, key.data(), static_cast<uint16_t>(length)),
            0);
        EXPECT_EQ(Hex(key), c.key);

        TPBKDF2 kdf(c.password, c.iterations, static_cast<uint32_t>(c.salt.size()), c.salt.data());
        EXPECT_EQ(Hex(kdf.GetKey(static_cast<uint32_t>(length))), c.key);
    }
}

TEST(Pbkdf2, ResultCodesAndStrictFailure)
{
    uint8_t key[20];
    EXPECT_EQ(Pbkdf2(nullptr, "p", 1, "s", 1, 1, key, 20), 1);
    THashDesc noDigest = SHA1Descriptor();
    noDigest.HDigestLen = 0;
    EXPECT_EQ(Pbkdf2(&noDigest, "p", 1, "s", 1, 1, key, 20), 2);

    // Without SHA-1 in the registry, the derivation fails with an exception
    // rather than ending the process.
    FinalizeZAHash();
    EXPECT_THROW(DeriveKey("p", 1, "s", 1, 1, key, 20), EKeyDerivError);
    KeyDerivStrict = false;
    EXPECT_EQ(DeriveKey("p", 1, "s", 1, 1, key, 20), 1);
    KeyDerivStrict = true;
    InitializeZAsha1();
    EXPECT_EQ(DeriveKey("p", 1, "s", 1, 1, key, 20), 0);
}

TEST(Pbkdf2, FreshSaltsComeFromASecureSourceOverAllByteValues)
{
    // Objects made in the same instant must not share a salt, and the salt
    // bytes cover the full range (0xFF included).
    TPBKDF2 a("pw", 1000, 16);
    TPBKDF2 b("pw", 1000, 16);
    EXPECT_NE(a.Salt(), b.Salt());
    EXPECT_EQ(a.Salt().size(), 16u);

    bool seen[256] = {};
    for (int i = 0; i < 200; ++i)
        for (uint8_t v : TPBKDF2("pw", 1, 64).Salt())
            seen[v] = true;
    int distinct = 0;
    for (bool s : seen)
        distinct += s ? 1 : 0;
    EXPECT_TRUE(seen[255]);
    EXPECT_EQ(distinct, 256);
}

TEST(ZlibChecks, NegativeResultsRaise)
{
    EXPECT_EQ(CCheck(1), 1);
    EXPECT_EQ(DCheck(0), 0);
    EXPECT_THROW(CCheck(-3), ECompressionError);
    try {
        DCheck(-2);
        FAIL();
    } catch (const EZlibError& e) {
        EXPECT_STREQ(e.ClassName(), "EDecompressionError");
        EXPECT_EQ(e.Message(), "error");
    }
}
