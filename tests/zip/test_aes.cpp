// AES entry transform: in-memory round trips, entries of archives made by
// 7z decrypted (stored and deflated, 128/192/256-bit keys, wrong password,
// altered data, AE-1), and an archive encrypted by the transform accepted
// by 7z.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "common/TestSupport.h"
#include "rtl/Streams.h"
#include "test_hash_support.h"
#include "zip/ZACipher.h"
#include "zip/ZACryptoTransform.h"
#include "zip/ZAKeyDeriv.h"
#include "zip/ZAhmac.h"
#include "zip/ZAsha1.h"

using namespace zip;
using testsupport::ReadAll;
using testsupport::RunHost;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// Path of the 7z program that RunHost runs to make, test and extract archives.
const char* const SevenZip = "/usr/bin/7z";

// Deterministic bytes from a linear congruential generator; each byte is bits 23 to 30 of the new
// state, so equal seeds give equal data.
std::string PseudoRandom(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// Appends numbered lines until the text holds at least 60000 bytes; the repetition lets deflate
// shrink it.
std::string TextFile()
{
    std::string s;
    for (int i = 0; s.size() < 60000; ++i)
        s += "Line " + std::to_string(i) + " of a text that deflates well.\r\n";
    return s;
}

uint16_t Get16(const std::string& b, size_t at)
{
    // Little-endian: bytes 0x34 then 0x12 at the offset give 0x1234.
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16; }

void Put16(std::string& b, uint16_t v)
{
    // Appends v low byte first, the order ZIP headers use.
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// One entry as its local header describes it.
struct LocalEntry {
    std::string name;
    size_t headerOffset = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    size_t dataOffset = 0;
    // Stays 0 when the header has no AES extra field.
    uint16_t aeVersion = 0;
    int keyBits = 0;
    uint16_t method = 0;  // the real method from the AES field
};

// Walks local headers from offset 0 while each starts with the local header signature, stopping at
// the first other record such as the central directory; each next header is found by skipping the
// compressed size given in the local header.
std::vector<LocalEntry> ReadLocalEntries(const std::string& zip)
{
    std::vector<LocalEntry> entries;
    size_t at = 0;
    while (at + 30 <= zip.size() && Get32(zip, at) == 0x04034B50) {
        LocalEntry e;
        e.headerOffset = at;
        // Fixed local header offsets: CRC at 14, compressed size at 18, size at 22, name length at
        // 26, extra length at 28; the name starts at 30.
        e.crc = Get32(zip, at + 14);
        e.compressedSize = Get32(zip, at + 18);
        e.size = Get32(zip, at + 22);
        const uint16_t nameLength = Get16(zip, at + 26);
        const uint16_t extraLength = Get16(zip, at + 28);
        e.name = zip.substr(at + 30, nameLength);
        // Walks extra-field records made of id, size and data; a record is read only while its
        // 4-byte head fits inside the extra field.
        for (size_t x = at + 30 + nameLength; x + 4 <= at + 30 + nameLength + extraLength;) {
            const uint16_t id = Get16(zip, x), size = Get16(zip, x + 2);
            // The AES record has 7 data bytes: version at +4, the two vendor bytes, strength at +8
            // and the real method at +9.
            if (id == 0x9901 && size == 7) {
                e.aeVersion = Get16(zip, x + 4);
                // Strength 1, 2 or 3 maps to 128, 192 or 256 bits, e.g. 3 gives 64 + 192 = 256.
                e.keyBits = 64 + 64 * static_cast<uint8_t>(zip[x + 8]);
                e.method = Get16(zip, x + 9);
            }
            x += 4 + size;
        }
        e.dataOffset = at + 30 + nameLength + extraLength;
        entries.push_back(e);
        at = e.dataOffset + e.compressedSize;
    }
    return entries;
}

std::string InflateRaw(const std::string& data)
{
    z_stream z{};
    // Window bits of -15 select raw deflate with no zlib header, the form ZIP entry data takes.
    if (inflateInit2(&z, -15) != Z_OK)
        throw std::runtime_error("inflateInit2");
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Inflates through a 64 KiB buffer until inflate stops returning Z_OK; only Z_STREAM_END
    // counts as success, so truncated or garbage input throws.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("inflate failed");
    return out;
}

struct DecryptResult {
    bool passwordAccepted = false;
    // Starts as invalid; DecryptEntry always overwrites it with the transform's verdict.
    bool dataInvalid = true;
    std::string plain;
};

// Decrypts one entry the way the archiver does: header, password check,
// data chunk by chunk (chunks of an odd size), authentication code.
DecryptResult DecryptEntry(const std::string& zip, const LocalEntry& e, const std::string& password,
                           uint16_t aeVersion = 2)
{
    rtl::TMemoryStream stream;
    stream.WriteBuffer(zip.data(), static_cast<int32_t>(zip.size()));
    // The stream is positioned at the salt, the first byte of the encrypted entry data.
    stream.SetPosition(static_cast<int64_t>(e.dataOffset));

    TAESCryptoTransform transform(e.keyBits, e.method, aeVersion);
    // Init, then SetPassword, then ReadHeader, which takes the entry's salt and verifier before
    // CheckPassword compares against them.
    transform.Init(ctDecrypt);
    transform.SetPassword(password);
    transform.ReadHeader(stream, 0);
    DecryptResult result;
    result.passwordAccepted = transform.CheckPassword(password);

    // Ciphertext length excludes header and code: a 128-bit entry of 1000 bytes has 10 header
    // bytes and 10 code bytes, leaving 980.
    const size_t dataLength = e.compressedSize - transform.GetHeaderSize() - transform.GetTrailerSize();
    // 4099 bytes is not a multiple of the 16-byte AES block, so chunk edges fall inside a block.
    std::vector<uint8_t> chunk(4099);
    std::string data;
    for (size_t done = 0; done < dataLength;) {
        const int32_t n = static_cast<int32_t>(std::min(chunk.size(), dataLength - done));
        stream.ReadBuffer(chunk.data(), n);
        // Decrypts in place and expects every byte of the chunk to be consumed.
        EXPECT_EQ(transform.DecryptBuffer(chunk.data(), 0, chunk.data(), 0, n), n);
        data.append(reinterpret_cast<const char*>(chunk.data()), n);
        done += n;
    }
    // The stream now stands just after the ciphertext, where the 10-byte authentication code
    // begins.
    transform.ReadAuthCode(stream, 0);
    try {
        // Method 8 is deflate; inflating data decrypted with a wrong key throws, and plain is then
        // left empty.
        result.plain = e.method == 8 ? InflateRaw(data) : data;
    } catch (const std::exception&) {
        result.plain.clear();
    }
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(result.plain.data()), static_cast<uInt>(result.plain.size())));
    // The verdict uses both CRCs and the code read by ReadAuthCode; in the AE-2 cases here a
    // recorded CRC of 0 does not by itself make the data invalid.
    result.dataInvalid = transform.IsDataInvalid(e.crc, crc);
    return result;
}

// The encrypted form of data: header, ciphertext (encrypted in chunks of
// odd sizes) and authentication code.
std::string EncryptData(TAESCryptoTransform& transform, const std::string& password, const std::string& data)
{
    // SetPassword after Init(ctEncrypt) sets the salt and keys that GetHeader then returns.
    transform.Init(ctEncrypt);
    transform.SetPassword(password);
    const std::vector<uint8_t> header = transform.GetHeader();
    std::string out(header.begin(), header.end());
    std::vector<uint8_t> buffer(data.begin(), data.end());
    // Encrypts in place in 777-byte pieces, an odd size, so the keystream has to carry across
    // block edges between calls; the last piece may be shorter.
    for (size_t done = 0; done < buffer.size();) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(777, buffer.size() - done));
        transform.EncryptBuffer(buffer.data(), static_cast<int32_t>(done), buffer.data(), static_cast<int32_t>(done),
                                n);
        done += n;
    }
    out.append(buffer.begin(), buffer.end());
    // Requested only after all data is encrypted, since the code covers the whole ciphertext.
    const std::vector<uint8_t> code = transform.GetAuthCode();
    out.append(code.begin(), code.end());
    return out;
}

// The fields that the local header and the central entry share, from the
// flags to the extra field length: encrypted, method 99, 1980-01-01, no
// CRC-32 (AE-2).
void PutEntryFields(std::string& zip, size_t compressedSize, size_t size, size_t nameLength, size_t extraLength)
{
    // Bit 0 of the flags marks the entry encrypted; 99 is the method that sends readers to the AES
    // extra field.
    Put16(zip, 1);
    Put16(zip, 99);
    Put16(zip, 0);
    Put16(zip, 0x21);
    Put32(zip, 0);
    Put32(zip, static_cast<uint32_t>(compressedSize));
    Put32(zip, static_cast<uint32_t>(size));
    Put16(zip, static_cast<uint16_t>(nameLength));
    Put16(zip, static_cast<uint16_t>(extraLength));
}

// The parameter is the AES key size in bits.
class AesArchives : public testing::TestWithParam<int> {};

}  // namespace

TEST(AesTransform, SizesAndExtraFieldByKeyStrength)
{
    // Header size is the salt plus 2 verifier bytes, the salt being bits/16 bytes: 128 gives 8 + 2
    // = 10, 256 gives 16 + 2 = 18.
    const struct {
        int bits;
        int32_t header;
        uint8_t strength;
    } cases[] = {{128, 10, 1}, {192, 14, 2}, {256, 18, 3}};
    for (const auto& c : cases) {
        TAESCryptoTransform transform(c.bits, 8, 2);
        EXPECT_EQ(transform.GetHeaderSize(), c.header);
        EXPECT_EQ(transform.GetTrailerSize(), 10);
        uint32_t header = 0;
        std::vector<uint8_t> data;
        transform.GetExtraField(header, data);
        // The id 0x9901 sits in the low half and the data size 7 in the high half.
        EXPECT_EQ(header, 0x00079901u);
        // Version 2 in two bytes, the vendor bytes, the strength code, and method 8 in two bytes.
        EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 'A', 'E', c.strength, 8, 0}));

        transform.Init(ctEncrypt);
        transform.SetPassword("pw");
        EXPECT_EQ(transform.GetHeader().size(), static_cast<size_t>(c.header));
        // The AES key is bits/8 bytes: 16, 24 or 32.
        EXPECT_EQ(transform.GetKey().size(), static_cast<size_t>(c.bits / 8));
    }
}

TEST(AesTransform, EncryptedDataDecryptsAndAltersAreDetected)
{
    const std::string plain = PseudoRandom(10000, 7);
    for (int bits : {128, 192, 256}) {
        TAESCryptoTransform encryptor(bits, 0, 2);
        const std::string entry = EncryptData(encryptor, "secret", plain);
        // Method 0 adds no compression, so the entry is exactly header, plain data and a 10-byte
        // code.
        ASSERT_EQ(entry.size(), plain.size() + encryptor.GetHeaderSize() + 10);

        // Only size and key bits are set: the entry string begins with the salt at offset 0, and
        // method 0 keeps the data from being inflated.
        LocalEntry e;
        e.compressedSize = static_cast<uint32_t>(entry.size());
        e.keyBits = bits;
        DecryptResult ok = DecryptEntry(entry, e, "secret");
        EXPECT_TRUE(ok.passwordAccepted);
        EXPECT_FALSE(ok.dataInvalid);
        EXPECT_EQ(ok.plain, plain);

        std::string altered = entry;
        // One bit flipped in the ciphertext leaves the header and verifier intact, so only the
        // authentication code can catch it.
        altered[encryptor.GetHeaderSize() + 5000] ^= 0x01;
        DecryptResult bad = DecryptEntry(altered, e, "secret");
        EXPECT_TRUE(bad.passwordAccepted);
        EXPECT_TRUE(bad.dataInvalid);

        // A wrong password is refused by the verifier, or, when the two
        // verifier bytes happen to match, by the authentication code.
        DecryptResult wrong = DecryptEntry(entry, e, "Secret");
        EXPECT_TRUE(!wrong.passwordAccepted || wrong.dataInvalid);
        EXPECT_NE(wrong.plain, plain);
    }
}

TEST(AesTransform, CollidingVerifierPassesThePasswordCheckButNotTheCode)
{
    // An entry assembled by hand from the scheme's parts: PBKDF2 gives the
    // AES key, then the MAC key, then the verifier; AES-CTR; HMAC-SHA1 over
    // the ciphertext. For this salt "guess285154" derives the same verifier
    // bytes as "secret".
    const std::vector<uint8_t> salt = {0, 1, 2, 3, 4, 5, 6, 7};
    // For 128-bit keys the 34 derived bytes are the 16-byte AES key, the 16-byte MAC key and the 2
    // verifier bytes.
    uint8_t derived[34];
    // Password length 6, 8 salt bytes and 1000 iterations.
    DeriveKey("secret", 6, salt.data(), 8, 1000, derived, 34);
    // Pins the verifier bytes, which the colliding password below depends on.
    EXPECT_EQ(crypttest::Hex(derived + 32, 2), "d77e");
    const std::string plain = PseudoRandom(3000, 5);
    std::vector<uint8_t> data(plain.begin(), plain.end());
    TRijndaelCipher cipher(cmCTR);
    cipher.Init(derived, 16, nullptr);
    cipher.EncodeBuffer(data.data(), data.data(), static_cast<int32_t>(data.size()));
    THMAC_Context hmac;
    // The MAC is keyed with the second 16 derived bytes and runs over the ciphertext, not the
    // plain data.
    HmacInit(hmac, &SHA1Descriptor(), derived + 16, 16);
    HmacUpdate(hmac, data.data(), static_cast<uint32_t>(data.size()));
    THashDigest mac;
    HmacFinal(hmac, mac);
    // Entry layout: salt, verifier, ciphertext, then the first 10 bytes of the HMAC-SHA1 digest.
    std::string entry(salt.begin(), salt.end());
    entry.append(reinterpret_cast<const char*>(derived + 32), 2);
    entry.append(data.begin(), data.end());
    entry.append(reinterpret_cast<const char*>(mac.Data), 10);

    LocalEntry e;
    e.compressedSize = static_cast<uint32_t>(entry.size());
    e.keyBits = 128;
    DecryptResult right = DecryptEntry(entry, e, "secret");
    EXPECT_TRUE(right.passwordAccepted);
    EXPECT_FALSE(right.dataInvalid);
    EXPECT_EQ(right.plain, plain);

    DecryptResult colliding = DecryptEntry(entry, e, "guess285154");
    // Matching verifier bytes get past CheckPassword; the keys differ, so the code check fails.
    EXPECT_TRUE(colliding.passwordAccepted);
    EXPECT_TRUE(colliding.dataInvalid);
    EXPECT_NE(colliding.plain, plain);
}

TEST(AesTransform, EveryEncryptionGetsItsOwnSalt)
{
    const std::string plain(64, 'x');
    TAESCryptoTransform a(256, 0, 2), b(256, 0, 2);
    const std::string ea = EncryptData(a, "same", plain);
    const std::string eb = EncryptData(b, "same", plain);
    // Two fresh transforms given one password must still choose different salts.
    EXPECT_NE(a.Salt(), b.Salt());
    // Offset 18 is the 256-bit header size, so this compares the first 64 ciphertext bytes.
    EXPECT_NE(ea.substr(18, 64), eb.substr(18, 64));  // no shared keystream
}

TEST(AesTransform, NewPasswordIsCheckedAgainstTheEntrysVerifierWithTheSameSalt)
{
    const std::string plain = "short entry data";
    TAESCryptoTransform encryptor(128, 0, 2);
    const std::string entry = EncryptData(encryptor, "right", plain);

    rtl::TMemoryStream stream;
    stream.WriteBuffer(entry.data(), static_cast<int32_t>(entry.size()));
    // The entry starts with its salt, so the header is read from position 0.
    stream.SetPosition(0);
    TAESCryptoTransform transform(128, 0, 2);
    transform.Init(ctDecrypt);
    transform.SetPassword("first guess");
    // ReadHeader after SetPassword replaces the salt and verifier with the entry's own.
    transform.ReadHeader(stream, 0);
    const auto salt = transform.Salt();
    const auto verifier = transform.Verifier();
    EXPECT_EQ(verifier, encryptor.Verifier());

    // The next attempt: the keys are derived again from the entry's salt, and
    // the entry's verifier stays the reference.
    transform.SetPassword("second guess");
    EXPECT_EQ(transform.Salt(), salt);
    EXPECT_EQ(transform.Verifier(), verifier);
    transform.SetPassword("right");
    EXPECT_TRUE(transform.CheckPassword("right"));
    // The same salt and password give the encryptor's key.
    EXPECT_EQ(transform.GetKey(), encryptor.GetKey());

    TAESCryptoTransform noKeys(128, 0, 2);
    uint8_t byte = 0;
    // A transform that was never initialized or given a password has no keys, and DecryptBuffer
    // throws.
    EXPECT_THROW(noKeys.DecryptBuffer(&byte, 0, &byte, 0, 1), ECipherException);

    // The ciphertext lies between the 10-byte 128-bit header and the 10-byte code.
    std::vector<uint8_t> data(entry.begin() + 10, entry.end() - 10);
    transform.DecryptBuffer(data.data(), 0, data.data(), 0, static_cast<int32_t>(data.size()));
    EXPECT_EQ(std::string(data.begin(), data.end()), plain);
    stream.SetPosition(static_cast<int64_t>(entry.size()) - 10);
    transform.ReadAuthCode(stream, 0);
    // Both CRC arguments are 0; the result rests on the code just read.
    EXPECT_FALSE(transform.IsDataInvalid(0, 0));
}

TEST_P(AesArchives, EntriesMadeBy7zDecrypt)
{
    const int bits = GetParam();
    TempDir dir;
    const std::string random = PseudoRandom(70000, 1);
    const std::string text = TextFile();
    WriteAll(dir / "random.bin", random);
    WriteAll(dir / "text.txt", text);
    WriteAll(dir / "empty.txt", "");
    std::string output;
    // 7z writes a ZIP encrypted with AES of the parameter's strength and the password secret,
    // choosing the method per file; the test later requires at least one deflated entry.
    ASSERT_EQ(RunHost(SevenZip,
                      {"a", "-tzip", "-mem=AES" + std::to_string(bits), "-psecret", "a.zip", "random.bin", "text.txt",
                       "empty.txt"},
                      dir.Path(), &output),
              0)
        << output;
    const std::string zip = ReadAll(dir / "a.zip");
    const auto entries = ReadLocalEntries(zip);
    // Three entries, including the empty file.
    ASSERT_EQ(entries.size(), 3u);

    bool sawDeflate = false;
    for (const auto& e : entries) {
        ASSERT_EQ(e.keyBits, bits) << e.name;
        sawDeflate = sawDeflate || e.method == 8;
        // Expected content by entry name; empty.txt expects nothing.
        const std::string& expected = e.name == "random.bin" ? random : e.name == "text.txt" ? text : std::string();
        DecryptResult ok = DecryptEntry(zip, e, "secret");
        EXPECT_TRUE(ok.passwordAccepted) << e.name;
        EXPECT_FALSE(ok.dataInvalid) << e.name;
        EXPECT_EQ(ok.plain, expected) << e.name;

        DecryptResult wrong = DecryptEntry(zip, e, "wrong");
        EXPECT_TRUE(!wrong.passwordAccepted || wrong.dataInvalid) << e.name;

        // Only entries with data are altered; the empty file's entry is skipped.
        if (e.size > 0) {
            std::string altered = zip;
            // Skips bits/16 salt bytes and 2 verifier bytes; for 256 bits the flipped byte is at
            // dataOffset + 21.
            altered[e.dataOffset + bits / 16 + 2 + 3] ^= 0x40;  // a ciphertext byte
            EXPECT_TRUE(DecryptEntry(altered, e, "secret").dataInvalid) << e.name;
        }
    }
    EXPECT_TRUE(sawDeflate);
}

INSTANTIATE_TEST_SUITE_P(KeyBits, AesArchives, testing::Values(128, 192, 256));

TEST(AesTransform, VersionOneEntriesCarryTheCodeAndTheCrc)
{
    // An AE-1 entry differs from AE-2 in recording the CRC-32 of the plain
    // data; the authentication code follows the data in both versions.
    TempDir dir;
    // Random data is stored: every byte after the data would show.
    const std::string text = PseudoRandom(30000, 9);
    WriteAll(dir / "text.txt", text);
    std::string output;
    // 7z writes AE-2 here, as checked below, and stores the random data with method 0.
    ASSERT_EQ(RunHost(SevenZip, {"a", "-tzip", "-mem=AES256", "-psecret", "a.zip", "text.txt"}, dir.Path(), &output), 0)
        << output;
    std::string zip = ReadAll(dir / "a.zip");
    auto entries = ReadLocalEntries(zip);
    ASSERT_EQ(entries.size(), 1u);
    LocalEntry e = entries[0];
    ASSERT_EQ(e.aeVersion, 2);
    ASSERT_EQ(e.method, 0);
    // Only the parsed entry changes: the real CRC and AE-1 are handed to the decryptor, while the
    // archive bytes stay as 7z wrote them.
    e.crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    e.aeVersion = 1;

    DecryptResult ok = DecryptEntry(zip, e, "secret", 1);
    EXPECT_TRUE(ok.passwordAccepted);
    EXPECT_EQ(ok.plain, text);
    EXPECT_FALSE(ok.dataInvalid);

    LocalEntry wrongCrc = e;
    wrongCrc.crc ^= 1;
    // Under AE-1 a CRC that differs by one bit makes the data invalid even though the code still
    // matches.
    EXPECT_TRUE(DecryptEntry(zip, wrongCrc, "secret", 1).dataInvalid);
}

TEST(AesTransform, EntryEncryptedByTheTransformIsAcceptedBy7z)
{
    TempDir dir;
    // Random bytes followed by text, kept as method 0 inside the AES wrapper.
    const std::string plain = PseudoRandom(50000, 3) + TextFile();
    const std::string name = "data.bin";
    for (int bits : {128, 256}) {
        TAESCryptoTransform transform(bits, 0, 2);
        const std::string entry = EncryptData(transform, "pass word", plain);
        uint32_t extraHeader = 0;
        std::vector<uint8_t> extra;
        transform.GetExtraField(extraHeader, extra);
        std::string extraField;
        Put32(extraField, extraHeader);
        extraField.append(extra.begin(), extra.end());

        // Stored entry, method 99 with the real method in the AES field; AE-2
        // records no CRC-32.
        std::string zip;
        // Local header: signature, version needed, the shared fields, then the name, the extra
        // field and the encrypted entry.
        Put32(zip, 0x04034B50);
        Put16(zip, 51);
        PutEntryFields(zip, entry.size(), plain.size(), name.size(), extraField.size());
        zip += name + extraField + entry;
        // The central directory starts right after the single entry's data.
        const uint32_t directoryOffset = static_cast<uint32_t>(zip.size());
        Put32(zip, 0x02014B50);
        Put16(zip, 51);
        Put16(zip, 51);
        PutEntryFields(zip, entry.size(), plain.size(), name.size(), extraField.size());
        // Comment length, disk number, internal attributes, external attributes, and local header
        // offset 0, where the only entry starts.
        Put16(zip, 0);
        Put16(zip, 0);
        Put16(zip, 0);
        Put32(zip, 0);
        Put32(zip, 0);
        zip += name + extraField;
        const uint32_t directorySize = static_cast<uint32_t>(zip.size()) - directoryOffset;
        // End of central directory: disk numbers 0, one entry on this disk and in total, the
        // directory's size and offset, and no comment.
        Put32(zip, 0x06054B50);
        Put16(zip, 0);
        Put16(zip, 0);
        Put16(zip, 1);
        Put16(zip, 1);
        Put32(zip, directorySize);
        Put32(zip, directoryOffset);
        Put16(zip, 0);

        const std::string archive = "ours" + std::to_string(bits) + ".zip";
        const std::string outDir = "out" + std::to_string(bits);
        WriteAll(dir / archive, zip);
        std::string output;
        // 7z must test and extract the entry with the right password and recover the plain data.
        EXPECT_EQ(RunHost(SevenZip, {"t", "-ppass word", archive}, dir.Path(), &output), 0) << output;
        output.clear();
        ASSERT_EQ(RunHost(SevenZip, {"x", "-ppass word", "-o" + outDir, archive}, dir.Path(), &output), 0) << output;
        EXPECT_TRUE(ReadAll(dir / (outDir + "\\" + name)) == plain);
        output.clear();
        // A wrong password must make 7z exit nonzero.
        EXPECT_NE(RunHost(SevenZip, {"t", "-pwrong", archive}, dir.Path(), &output), 0) << output;
    }
}
