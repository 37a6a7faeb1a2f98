/*
 * Checks that an executable carries a single signature from an expected signer and that this
 * signature covers the file's own content. VerifyFileSigner reads the one certificate-table entry,
 * verifies its PKCS #7 message with CryptoAPI and compares the signer's display name. It then
 * hands the decoded content to ReadSignedDigest, which walks it with the small Der reader to get
 * the digest OID and value. HashAlgorithmOf maps that OID to a CryptoAPI algorithm.
 * ComputeImageDigest hashes the PE file, leaving out the checksum, the security directory entry
 * and the certificate table, for the final comparison. Handle traits let rtl::UniqueHandle release
 * the certificate context, provider and hash.
 */
#include "framework/ulibCodeSignVerifyAPIMethods.h"

#include <windows.h>
#include <imagehlp.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rtl/Handles.h"

namespace {

// Traits used by rtl::UniqueHandle: Invalid gives the empty value and Close releases a held
// certificate context.
struct CertContextTraits {
    using Handle = PCCERT_CONTEXT;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { CertFreeCertificateContext(h); }
};
using CertContext = rtl::UniqueHandle<CertContextTraits>;

// A zero handle means no provider or hash was acquired. Close releases the provider here, and
// destroys the hash in the traits below.
struct CryptProvTraits {
    using Handle = HCRYPTPROV;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle h) noexcept { CryptReleaseContext(h, 0); }
};
struct CryptHashTraits {
    using Handle = HCRYPTHASH;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle h) noexcept { CryptDestroyHash(h); }
};

// A minimal DER reader: enough to find the digest that an Authenticode
// SpcIndirectDataContent carries.
struct Der {
    // Cursor over the unread bytes. Next moves p forward and shrinks n past each element it reads.
    const uint8_t* p;
    size_t n;

    // Reads one element; answers false on malformed input.
    bool Next(uint8_t& tag, Der& content)
    {
        // At least a tag byte and one length byte are needed.
        if (n < 2)
            return false;
        tag = p[0];
        size_t length = p[1];
        size_t header = 2;
        // Long form: the low seven bits count the length bytes that follow. For example, 0x82 0x01
        // 0x00 gives two length bytes, length 256 and a header of 4. A count of 0 (indefinite
        // length) and counts above 4 are rejected.
        if (length & 0x80) {
            const size_t bytes = length & 0x7F;
            if (bytes == 0 || bytes > 4 || n < 2 + bytes)
                return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = (length << 8) | p[2 + i];
            header += bytes;
        }
        // Written as length > n - header rather than header + length > n, so a huge length cannot
        // wrap the sum; n >= header already holds at this point.
        if (length > n - header)
            return false;
        // content covers only the element's value bytes, while the outer cursor skips the whole
        // element.
        content = Der{p + header, length};
        p += header + length;
        n -= header + length;
        return true;
    }
};

// The OID of the digest algorithm and the digest that the signed content
// names. The content is SEQUENCE { SEQUENCE data, SEQUENCE DigestInfo }, where
// DigestInfo is SEQUENCE { SEQUENCE { OID, params }, OCTET STRING }.
bool ReadSignedDigest(const uint8_t* data, size_t size, std::vector<uint8_t>& oid, std::vector<uint8_t>& digest)
{
    Der outer{data, size};
    uint8_t tag = 0;
    Der content{};
    // Only the first element of data is read, and any trailing bytes are ignored.
    if (!outer.Next(tag, content))
        return false;
    // The inner cursor reads the first element inside the octet string's bytes, and that element
    // must then pass the SEQUENCE check below.
    if (tag == 0x04) {  // wrapped in an OCTET STRING
        Der inner = content;
        if (!inner.Next(tag, content))
            return false;
    }
    // Tag 0x30 is SEQUENCE.
    if (tag != 0x30)
        return false;
    Der attribute{}, digestInfo{};
    // The first inner SEQUENCE is checked for its tag and then skipped.
    if (!content.Next(tag, attribute) || tag != 0x30)
        return false;
    if (!content.Next(tag, digestInfo) || tag != 0x30)
        return false;
    Der algorithm{}, value{};
    // Inside DigestInfo, the first element of the algorithm SEQUENCE must be an OID (tag 0x06).
    // Any algorithm parameters after it are not read.
    if (!digestInfo.Next(tag, algorithm) || tag != 0x30)
        return false;
    if (!digestInfo.Next(tag, value) || tag != 0x04)
        return false;
    Der oidValue{};
    if (!algorithm.Next(tag, oidValue) || tag != 0x06)
        return false;
    // Both vectors copy the bytes out of data.
    oid.assign(oidValue.p, oidValue.p + oidValue.n);
    digest.assign(value.p, value.p + value.n);
    return true;
}

// Compares the OID's content bytes, without tag or length, with the four tables. An unknown OID
// answers 0, which the caller treats as failure.
ALG_ID HashAlgorithmOf(const std::vector<uint8_t>& oid)
{
    static const uint8_t sha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    static const uint8_t sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    static const uint8_t sha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
    static const uint8_t sha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
    // A match needs the same length as well as the same bytes, so a longer OID that starts with a
    // table's bytes does not match.
    auto is = [&oid](const uint8_t* value, size_t size) {
        return oid.size() == size && std::memcmp(oid.data(), value, size) == 0;
    };
    if (is(sha1, sizeof sha1))
        return CALG_SHA1;
    if (is(sha256, sizeof sha256))
        return CALG_SHA_256;
    if (is(sha384, sizeof sha384))
        return CALG_SHA_384;
    if (is(sha512, sizeof sha512))
        return CALG_SHA_512;
    return 0;
}

// Seeks to an absolute offset and reads exactly size bytes; a short read counts as failure.
bool ReadAt(HANDLE file, uint32_t offset, void* buffer, DWORD size)
{
    if (SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return false;
    DWORD got = 0;
    return ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

// The file's Authenticode digest: the image up to its certificate table,
// without the checksum field and the certificate table's directory entry.
bool ComputeImageDigest(HANDLE file, ALG_ID algorithm, std::vector<uint8_t>& digest)
{
    LARGE_INTEGER fileSize{};
    // Files over 0x7FFFFFFF bytes are refused, so every offset fits both uint32_t and the signed
    // LONG that SetFilePointer takes.
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart > 0x7FFFFFFF)
        return false;
    const uint32_t size = static_cast<uint32_t>(fileSize.QuadPart);

    IMAGE_DOS_HEADER dos{};
    // e_lfanew is the file offset of the NT headers and must be positive.
    if (!ReadAt(file, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0)
        return false;
    const uint32_t ntOffset = static_cast<uint32_t>(dos.e_lfanew);
    DWORD signature = 0;
    WORD magic = 0;
    if (!ReadAt(file, ntOffset, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE)
        return false;
    // The optional header follows the 4-byte signature and the file header. Its first WORD is the
    // magic that chooses the 32-bit or the 64-bit layout.
    const uint32_t optionalOffset = ntOffset + 4 + sizeof(IMAGE_FILE_HEADER);
    if (!ReadAt(file, optionalOffset, &magic, sizeof magic))
        return false;
    uint32_t directoryOffset = 0;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        directoryOffset = optionalOffset + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        directoryOffset = optionalOffset + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
    else
        return false;
    // CheckSum has the same offset in both optional-header layouts, so the 32-bit struct serves
    // for both.
    const uint32_t checksumOffset = optionalOffset + offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
    // Each data directory entry is 8 bytes, which is why the hashed ranges below skip 8 bytes at
    // this offset.
    const uint32_t securityEntryOffset =
        directoryOffset + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
    IMAGE_DATA_DIRECTORY security{};
    if (!ReadAt(file, securityEntryOffset, &security, sizeof security))
        return false;
    // For this directory VirtualAddress is a file offset. The table must lie inside the file and
    // start after its own directory entry, which keeps the three ranges below in order.
    if (security.VirtualAddress == 0 || security.VirtualAddress > size ||
        security.Size > size - security.VirtualAddress || security.VirtualAddress < securityEntryOffset + 8)
        return false;
    // Hashing stops where the certificate table starts, so neither the table nor any bytes after
    // it are hashed.
    const uint32_t end = security.VirtualAddress;

    rtl::UniqueHandle<CryptProvTraits> provider;
    // CRYPT_VERIFYCONTEXT gives a provider with no key container, which is enough for hashing.
    // PROV_RSA_AES is the provider type that offers the SHA-2 algorithms.
    if (!CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return false;
    rtl::UniqueHandle<CryptHashTraits> hash;
    if (!CryptCreateHash(provider.get(), algorithm, 0, 0, hash.put()))
        return false;

    // For example, with checksumOffset 216 and securityEntryOffset 280, the hashed bytes are
    // 0–215, 220–279 and 288 up to end.
    const struct {
        uint32_t from, to;
    } ranges[] = {{0, checksumOffset}, {checksumOffset + 4, securityEntryOffset}, {securityEntryOffset + 8, end}};
    std::vector<uint8_t> buffer(64 * 1024);
    for (const auto& range : ranges) {
        // A range whose start is past its end comes from inconsistent headers, and to - from would
        // wrap, so it is rejected.
        if (range.from > range.to)
            return false;
        if (SetFilePointer(file, static_cast<LONG>(range.from), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return false;
        uint32_t left = range.to - range.from;
        while (left > 0) {
            // The data is read in 64 KiB chunks, and the last chunk is whatever remains.
            const DWORD chunk = left < buffer.size() ? left : static_cast<DWORD>(buffer.size());
            DWORD got = 0;
            if (!ReadFile(file, buffer.data(), chunk, &got, nullptr) || got != chunk)
                return false;
            if (!CryptHashData(hash.get(), buffer.data(), chunk, 0))
                return false;
            left -= chunk;
        }
    }
    // The hash size is asked for first, so digest gets exactly the algorithm's output length, e.g.
    // 32 bytes for SHA-256.
    DWORD hashSize = 0, sizeSize = sizeof hashSize;
    if (!CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeSize, 0))
        return false;
    digest.resize(hashSize);
    return CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &hashSize, 0) && hashSize == digest.size();
}

}  // namespace

bool VerifyFileSigner(const std::string& p_FileName, const std::string& p_ExpectedSigner)
{
    try {
        // Opened read-only, and other processes may still read the file.
        rtl::FileHandle file(CreateFileA(p_FileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr));
        if (!file)
            return false;

        DWORD count = 0;
        // Counts every certificate-table entry; a file with none or with more than one is refused.
        if (!ImageEnumerateCertificates(file.get(), CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1)
            return false;

        WIN_CERTIFICATE header{};
        if (!ImageGetCertificateHeader(file.get(), 0, &header))
            return false;
        // An entry shorter than its own header is malformed.
        if (header.dwLength < 8)
            return false;
        // The header gives only the entry's length. The buffer adds a few bytes to it, and the
        // next check rejects a dwLength so large that the sum wraps around DWORD.
        DWORD bufferSize = header.dwLength + 9;
        if (bufferSize < header.dwLength)
            return false;
        std::vector<uint8_t> buffer(bufferSize);
        auto* certificate = reinterpret_cast<WIN_CERTIFICATE*>(buffer.data());
        DWORD required = bufferSize;
        if (!ImageGetCertificateData(file.get(), 0, certificate, &required))
            return false;
        // The stored length must fit what was read, and cover the header.
        if (certificate->dwLength < 8 || certificate->dwLength > bufferSize)
            return false;
        // The PKCS #7 message starts after WIN_CERTIFICATE's 8-byte header (length, revision and
        // type).
        const BYTE* message = buffer.data() + 8;
        const DWORD messageSize = certificate->dwLength - 8;

        CRYPT_VERIFY_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgAndCertEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
        DWORD decodedSize = 0;
        CertContext signer;
        // The first call, with no output buffer, only reports the decoded size. The second call
        // verifies again, fills decoded and returns the signer's certificate context.
        if (!CryptVerifyMessageSignature(&para, 0, message, messageSize, nullptr, &decodedSize, nullptr))
            return false;
        // The buffer has at least one byte, so data() points to storage even when the content is
        // empty.
        std::vector<uint8_t> decoded(decodedSize ? decodedSize : 1);
        if (!CryptVerifyMessageSignature(&para, 0, message, messageSize, decoded.data(), &decodedSize, signer.put()))
            return false;
        decoded.resize(decodedSize);
        if (!signer)
            return false;

        char name[512] = {};
        // The returned count includes the terminating zero, so 1 or less means the name is empty.
        if (CertGetNameStringA(signer.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name) <= 1)
            return false;
        // An exact, case-sensitive comparison of the bytes.
        if (p_ExpectedSigner != name)
            return false;

        // The signature must belong to this very file.
        std::vector<uint8_t> oid, signedDigest, fileDigest;
        if (!ReadSignedDigest(decoded.data(), decoded.size(), oid, signedDigest))
            return false;
        // Algorithm 0 means the lookup does not know the OID.
        const ALG_ID algorithm = HashAlgorithmOf(oid);
        if (algorithm == 0 || !ComputeImageDigest(file.get(), algorithm, fileDigest))
            return false;
        // Both the sizes and the bytes must be equal.
        return fileDigest == signedDigest;
    } catch (...) {
        // Any exception, such as an allocation failure, counts as a failed check.
        return false;
    }
}
