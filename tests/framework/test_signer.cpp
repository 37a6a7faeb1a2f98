// The signer check against real executables signed with osslsigncode at build
// time (tools/sampleapp/sign.py).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "common/TestSupport.h"
#include "framework/ulibCodeSignVerifyAPIMethods.h"

using namespace testsupport;

namespace {

std::string SampleFile(const std::string& relative) { return BinaryDir() + "\\tools\\sampleapp\\" + relative; }

const char kSigner[] = "Marquellon Corporation";

}  // namespace

TEST(VerifyFileSigner, CasesOfRealFiles)
{
    struct Case {
        const char* file;
        const char* signer;
        bool expected;
    } const cases[] = {
        {"signed\\SampleApp.exe", kSigner, true},
        {"signed\\SampleApp.exe", "marquellon corporation", false},  // expected name differs in case
        {"signed\\SampleApp.exe", "Marquellon", false},
        {"variants\\unsigned.exe", kSigner, false},
        {"variants\\lowercase.exe", kSigner, false},  // signer's own name differs in case
        {"variants\\lowercase.exe", "marquellon corporation", true},
        {"variants\\twocerts.exe", kSigner, false},
        {"variants\\tampered.exe", kSigner, false},  // changed after signing
        {"variants\\missing.exe", kSigner, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyFileSigner(SampleFile(c.file), c.signer), c.expected) << c.file << " / " << c.signer;
}

// Certificate entries with impossible lengths are refused, not read past.
TEST(VerifyFileSigner, MalformedCertificateLengthsFail)
{
    TempDir dir;
    const std::string signedBytes = ReadAll(SampleFile("signed\\SampleApp.exe"));
    const uint32_t pe = *reinterpret_cast<const uint32_t*>(signedBytes.data() + 0x3C);
    const uint32_t entry = pe + 4 + 20 + 96 + 4 * 8;
    const uint32_t offset = *reinterpret_cast<const uint32_t*>(signedBytes.data() + entry);
    for (uint32_t length : {0u, 4u, 7u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        std::string bytes = signedBytes;
        std::memcpy(bytes.data() + offset, &length, 4);
        WriteAll(dir / "bad.exe", bytes);
        EXPECT_FALSE(VerifyFileSigner(dir / "bad.exe", kSigner)) << length;
    }
}
