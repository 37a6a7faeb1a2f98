#include <gtest/gtest.h>

#include <cstring>

#include "rtl/Base64.h"

using namespace rtl;

// The test vectors of RFC 4648, both ways, with and without padding.
TEST(Base64, StandardVectors)
{
    const struct {
        std::string bytes, padded, bare;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00\x80", 4), "+/8AgA==", "+/8AgA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.padded) << c.bytes;
        EXPECT_EQ(Base64Encode(c.bytes, {false}), c.bare) << c.bytes;
        for (const TBase64Tail tail : {TBase64Tail::Partial, TBase64Tail::Strict}) {
            std::string bytes = "old";
            EXPECT_TRUE(Base64Decode(c.padded, bytes, {TBase64Invalid::Skip, tail})) << c.padded;
            EXPECT_EQ(bytes, c.bytes) << c.padded;
            EXPECT_TRUE(Base64Decode(c.bare, bytes, {TBase64Invalid::Skip, tail})) << c.bare;
            EXPECT_EQ(bytes, c.bytes) << c.bare;
        }
    }
    for (int c = 0; c < 256; ++c) {
        const char* hit = c ? std::strchr(kBase64Alphabet, c) : nullptr;
        EXPECT_EQ(Base64Index(static_cast<char>(c)), hit ? hit - kBase64Alphabet : -1) << c;
    }
}

// Lines of fixed length with the given break between them, none after the last.
TEST(Base64, LineBreaks)
{
    const std::string bytes(60, '\xAA');  // 80 characters
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(Base64Encode(bytes, {true, 76, "\r\n"}), text.substr(0, 76) + "\r\n" + text.substr(76));
    EXPECT_EQ(Base64Encode(bytes, {true, 40, "|"}), text.substr(0, 40) + "|" + text.substr(40));
    EXPECT_EQ(Base64Encode(bytes, {true, 80, "|"}), text);
    EXPECT_EQ(Base64Encode(std::string(57, 'x'), {true, 76, "\r\n"}).size(), 76u);
}

// Characters outside the alphabet and short last groups, as each reading mode takes them.
TEST(Base64, InvalidInputAndTails)
{
    const TBase64DecodeOptions mime{TBase64Invalid::Skip, TBase64Tail::Partial};
    const TBase64DecodeOptions zeroed{TBase64Invalid::AsZero, TBase64Tail::Drop};
    const TBase64DecodeOptions strict{TBase64Invalid::Skip, TBase64Tail::Strict};
    const struct {
        const char* text;
        TBase64DecodeOptions options;
        bool ok;
        std::string bytes;
    } cases[] = {
        {" Zm9v\r\nYmE= ", mime, true, "fooba"},
        {"Zm=9v!", mime, true, "foo"},   // "=" and "!" passed over
        {"Zm9vY", mime, true, "foo"},    // a single last character gives nothing
        {"Zm9vYh", mime, true, "foob"},  // unused bits not 0: still read
        {"QQ==", zeroed, true, std::string("A\0\0", 3)},
        {"Q*Q=", zeroed, true, std::string("\x40\x04\x00", 3)},
        {"Zm9vYmE", zeroed, true, "foo"},  // the short group is dropped
        {"Zm9vY", strict, false, ""},
        {"Zm9vYh", strict, false, ""},
        {"Zm9vYmF", strict, false, ""},
        {"Zm9vYmE", strict, true, "fooba"},
    };
    for (const auto& c : cases) {
        std::string bytes = "old";
        EXPECT_EQ(Base64Decode(c.text, bytes, c.options), c.ok) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : "old") << c.text;
    }
}
