// Compression of the crash reporter: deflate/inflate round trips, damaged
// streams, compressed strings with their header, and bug-report zips checked
// by Info-ZIP and Python.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/support/voskZip.h"
#include "rtl/SysUtils.h"

using namespace crashreport;
using testsupport::ReadAll;
using testsupport::RunHost;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string Repetitive(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "Access violation at address $0040a1b2 in module 'app.exe'. Read of address $00000000.\r\n";
    s.resize(n);
    return s;
}

std::string Deflate(const std::string& data)
{
    // Room for output is the input size plus a tenth plus 12 bytes. For 1 MB that is
    // 1048576*11/10+12 = 1153445, and for empty input it is 12.
    std::string out(data.size() * 11 / 10 + 12, '\0');
    const int64_t n =
        Compress(data.data(), out.data(), static_cast<int32_t>(data.size()), static_cast<int32_t>(out.size()));
    // A zero or negative count from Compress becomes an empty string, which the callers treat as
    // failure.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// UpdateCrc32 takes and returns the uncomplemented register, so a caller starts at 0xFFFFFFFF,
// chains calls over pieces and complements once at the end.
uint32_t Crc(const std::string& s) { return ~UpdateCrc32(0xFFFFFFFFu, s.data(), static_cast<uint32_t>(s.size())); }

// Appends little-endian, low byte first: 0x01020304 becomes 04 03 02 01.
void PutU32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A compressed string: size, unused, CRC, then the raw deflate data.
std::string CompressedString(const std::string& data, uint32_t crc)
{
    // The header is 12 bytes: size at offsets 0-3, filler at 4-7, CRC at 8-11, with deflate data
    // from offset 12. The tests below patch bytes at exactly these offsets.
    std::string s;
    PutU32(s, static_cast<uint32_t>(data.size()));
    PutU32(s, 0xDEADBEEF);
    PutU32(s, crc);
    return s + Deflate(data);
}

std::wstring W(const std::string& s) { return rtl::StringToWide(s); }

}  // namespace

TEST(VoskZipCrc, CheckValueAndContinuation)
{
    // The standard CRC-32 check value of "123456789".
    EXPECT_EQ(Crc("123456789"), 0xCBF43926u);
    // A zero length leaves the register as it came in.
    EXPECT_EQ(UpdateCrc32(0x12345678u, "x", 0), 0x12345678u);
    // Continuing over a split buffer gives the CRC of the whole.
    const uint32_t part = UpdateCrc32(0xFFFFFFFFu, "1234", 4);
    EXPECT_EQ(~UpdateCrc32(part, "56789", 5), 0xCBF43926u);
}

TEST(VoskZipDeflate, RoundTrips)
{
    struct Case {
        const char* name;
        std::string data;
    };
    // Every case, empty input included, must produce a non-empty deflate stream, as checked below.
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"small text", "Bug report of app.exe, 2026-12-12 15:51:00"},
        {"1 MB random", RandomBytes(1 << 20, 7)},
        {"1 MB repetitive", Repetitive(1 << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packed = Deflate(c.data);
        ASSERT_FALSE(packed.empty());
        // The destination is exactly the original size, so Uncompress must fill it completely and
        // report that count.
        std::string back(c.data.size(), '\0');
        const int64_t n = Uncompress(packed.data(), back.data(), static_cast<int32_t>(packed.size()),
                                     static_cast<int32_t>(back.size()));
        EXPECT_EQ(n, static_cast<int64_t>(c.data.size()));
        EXPECT_TRUE(back == c.data);
    }
    // Level 2 still finds the repeats.
    EXPECT_LT(Deflate(Repetitive(1 << 20)).size(), 20000u);
}

TEST(VoskZipDeflate, FailuresAnswerZero)
{
    const std::string data = Repetitive(100000);
    const std::string packed = Deflate(data);
    ASSERT_FALSE(packed.empty());
    std::string out(data.size(), '\0');
    // Each call reuses one output buffer and states the room explicitly, so each failure case can
    // shrink it.
    const auto inflate = [&](const std::string& src, int32_t room) {
        return Uncompress(src.data(), out.data(), static_cast<int32_t>(src.size()), room);
    };

    std::string corrupt = packed;
    corrupt[0] = static_cast<char>(0xFF);  // block type 3 does not exist
    EXPECT_EQ(inflate(corrupt, static_cast<int32_t>(out.size())), 0);
    EXPECT_EQ(inflate(packed.substr(0, packed.size() / 2), static_cast<int32_t>(out.size())), 0) << "truncated";
    // A destination one byte short must fail as a whole, answering 0 rather than a partial count.
    EXPECT_EQ(inflate(packed, static_cast<int32_t>(out.size()) - 1), 0) << "destination one byte short";
    EXPECT_EQ(inflate(RandomBytes(5000, 3), static_cast<int32_t>(out.size())), 0) << "noise";
    // A negative source length is refused rather than read.
    EXPECT_EQ(Uncompress(packed.data(), out.data(), -1, 100), 0);

    // A destination too small for the deflate data.
    std::string small(10, '\0');
    const std::string noise = RandomBytes(1000, 4);
    // 1000 random bytes cannot deflate into 10, so Compress answers 0 instead of writing past the
    // buffer.
    EXPECT_EQ(Compress(noise.data(), small.data(), 1000, 10), 0);
    EXPECT_EQ(Compress(noise.data(), small.data(), -5, 10), 0);
}

TEST(VoskZipDeflate, UncompressString)
{
    // Mixes compressible text with random bytes, so the stream holds both kinds of data.
    const std::string data = Repetitive(70000) + RandomBytes(3000, 9);
    EXPECT_TRUE(UncompressString(CompressedString(data, Crc(data))) == data);
    EXPECT_EQ(UncompressString(CompressedString("abc", Crc("abc"))), "abc");

    EXPECT_EQ(UncompressString(""), "");
    // Twelve 'x' bytes form a header with a large size claim and no deflate data behind it.
    EXPECT_EQ(UncompressString(std::string(12, 'x')), "") << "header only";
    EXPECT_EQ(UncompressString(CompressedString(data, Crc(data) ^ 1)), "") << "CRC mismatch";
    std::string damaged = CompressedString(data, Crc(data));
    // Offset 12 is the first deflate byte, so 0xFF there gives the reserved block type.
    damaged[12] = static_cast<char>(0xFF);
    EXPECT_EQ(UncompressString(damaged), "");
    // A header claiming more than the data holds, or an absurd size.
    std::string longer = CompressedString(data, Crc(data));
    // Raising the low byte of the size claims one byte more than the data holds. For 73000
    // (0x11D28) the claim becomes 0x11D29, and the result is still the original data, so the
    // stored size acts as an upper bound.
    longer[0] = static_cast<char>(longer[0] + 1);
    EXPECT_EQ(UncompressString(longer), data) << "room to spare is fine";
    std::string huge = CompressedString(data, Crc(data));
    // The bytes F0 FF FF FF read as 0xFFFFFFF0, or -16 as a signed 32-bit value. UncompressString
    // must answer empty instead of failing on such a size.
    huge.replace(0, 4, "\xF0\xFF\xFF\xFF", 4);
    EXPECT_EQ(UncompressString(huge), "");
}

namespace {

// Checks an archive with Python's zipfile: every listed entry must exist with
// the given source file's bytes and modification time; prints one line per
// entry: name, local header offset, method, flags. Entry names are given
// in Python escape form, so that the command line stays ASCII.
const char* const kZipCheck = R"(import sys, os, time, zipfile
sys.stdout.reconfigure(encoding='utf-8')
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    print('bad entry', bad); sys.exit(1)
for i in z.infolist():
    print('%s|%d|%d|%d' % (i.filename, i.header_offset, i.compress_type, i.flag_bits))
for pair in sys.argv[2:]:
    name, src = pair.split('=', 1)
    name = name.encode('ascii').decode('unicode_escape')
    if z.read(name) != open(src, 'rb').read():
        print('content differs', name); sys.exit(1)
    stamp = time.mktime(z.getinfo(name).date_time + (0, 0, -1))
    if abs(stamp - os.path.getmtime(src)) > 2:
        print('time differs', name, z.getinfo(name).date_time); sys.exit(1)
print('ok')
)";

// Each test gets a fresh TempDir, and SetUp places the check script in it so PythonCheck can run
// it from that folder.
class BugReportZip : public ::testing::Test {
protected:
    void SetUp() override { WriteAll(dir / "check.py", kZipCheck); }

    // The script name goes first, followed by the archive and the name=source pairs. The process
    // exit code is returned through rc and standard output as the result.
    std::string PythonCheck(const std::vector<std::string>& args, int* rc)
    {
        std::vector<std::string> all{"check.py"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        *rc = RunHost("/usr/bin/python3", all, dir.Path(), &out);
        return out;
    }

    TempDir dir;
};

}  // namespace

TEST_F(BugReportZip, RealFilesAcceptedByUnzipAndPython)
{
    WriteAll(dir / "bugreport.txt", Repetitive(50000));
    WriteAll(dir / "screenshot.png", RandomBytes(300000, 11));
    WriteAll(dir / "empty.log", "");
    WriteAll(dir / "notes.txt", "notes");
    const std::wstring zipName = W(dir / "report.zip");
    // A file already stands at the archive's path, so ZipFiles must replace it, and unzip -t would
    // reject stale bytes left at its start.
    WriteAll(dir / "report.zip", "old contents, replaced");

    // Two names are given for four files, so they apply to the first two in order. screenshot.png
    // and notes.txt keep their own file names.
    ASSERT_TRUE(ZipFiles(
        zipName, {W(dir / "bugreport.txt"), W(dir / "empty.log"), W(dir / "screenshot.png"), W(dir / "notes.txt")},
        {L"report.txt", L"r\u00e9sum\u00e9.log"}));

    std::string out;
    EXPECT_EQ(RunHost("/usr/bin/unzip", {"-t", "report.zip"}, dir.Path(), &out), 0) << out;

    int rc = 0;
    out = PythonCheck({"report.zip", "report.txt=bugreport.txt", "r\\u00e9sum\\u00e9.log=empty.log",
                       "screenshot.png=screenshot.png", "notes.txt=notes.txt"},
                      &rc);
    EXPECT_EQ(rc, 0) << out;
    // Names in order; the given names win, a missing one falls back to the file
    // name; UTF-8 flag and deflate on every entry; the first entry at offset 0.
    EXPECT_NE(out.find("report.txt|0|8|2048\n"), std::string::npos) << out;
    EXPECT_NE(out.find("screenshot.png|"), std::string::npos) << out;
    // C3 A9 is the UTF-8 encoding of é, so the name was stored as UTF-8.
    EXPECT_NE(out.find("r\xC3\xA9sum\xC3\xA9.log|"), std::string::npos) << out;
    EXPECT_NE(out.find("notes.txt|"), std::string::npos) << out;

    // Extracted by Info-ZIP, byte for byte.
    ASSERT_EQ(RunHost("/usr/bin/unzip", {"-o", "-d", "out", "report.zip", "report.txt", "notes.txt"}, dir.Path(), &out),
              0)
        << out;
    EXPECT_TRUE(ReadAll(dir / "out\\report.txt") == ReadAll(dir / "bugreport.txt"));
    EXPECT_EQ(ReadAll(dir / "out\\notes.txt"), "notes");
}

TEST_F(BugReportZip, MissingFilesAreSkipped)
{
    WriteAll(dir / "bugreport.txt", "the report");
    // The missing file is skipped without failing the call, so bugreport.txt becomes the first
    // entry at offset 0.
    ASSERT_TRUE(ZipFiles(W(dir / "r.zip"), {W(dir / "missing.txt"), W(dir / "bugreport.txt")}, {}));
    int rc = 0;
    const std::string out = PythonCheck({"r.zip", "bugreport.txt=bugreport.txt"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    // The whole output is compared, which proves the archive holds exactly one entry.
    EXPECT_EQ(out, "bugreport.txt|0|8|2048\nok\n");
}

// The report file may still be open for writing by the process that crashed.
TEST_F(BugReportZip, FileOpenForWritingIsStored)
{
    const std::string path = dir / "bugreport.txt";
    // The writer shares read and write access, so ZipFiles can open the file while this handle is
    // still open. The handle is closed only after zipping.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // 10 is the length of "still open".
    WriteFile(writer, "still open", 10, &written, nullptr);
    const bool ok = ZipFiles(W(dir / "r.zip"), {W(path)}, {});
    CloseHandle(writer);
    ASSERT_TRUE(ok);
    int rc = 0;
    const std::string out = PythonCheck({"r.zip", "bugreport.txt=bugreport.txt"}, &rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(BugReportZip, NothingStoredLeavesNoArchive)
{
    struct Case {
        const char* name;
        std::vector<std::wstring> files;
    };
    // The folder case passes a directory path, which cannot be stored as a file entry.
    const Case cases[] = {
        {"no files", {}},
        {"only missing files", {W(dir / "a.txt"), W(dir / "b.txt")}},
        {"a folder", {W(dir.Path())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous archive is rewritten every round, so the check below shows that a failed
        // ZipFiles removes it.
        WriteAll(dir / "r.zip", "previous archive");
        EXPECT_FALSE(ZipFiles(W(dir / "r.zip"), c.files, {}));
        EXPECT_FALSE(testsupport::FileExists(dir / "r.zip"));
    }
    WriteAll(dir / "a.txt", "a");
    // The archive's folder does not exist, so creating the archive fails even though the input
    // file exists.
    EXPECT_FALSE(ZipFiles(W(dir / "no\\such\\folder\\r.zip"), {W(dir / "a.txt")}, {}));
}
