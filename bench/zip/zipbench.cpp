// Times, on one archive: extracting everything with the archiver (as the
// launcher does), testing everything (decoding without writing), and zlib's
// raw inflate of the same entries into memory
// with nothing else (the floor). Prints "name milliseconds" lines and the
// peak working set.
//
//   zipbench ARCHIVE FOLDER [ROUNDS]
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "zip/ZAUClasses.h"
#include "zip/ZAUSystem.h"
#include "zip/ZipArchiver.h"

using namespace zip;

namespace {

double NowMs()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void RemoveTree(const std::wstring& path)
{
    // SHFileOperationW needs a list ended by two NULs. c_str() gives one, and the appended L'\0'
    // gives the other.
    std::wstring from = path + L'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    // No confirmation or progress dialog is shown. The result is not checked, so a folder that
    // does not exist yet, as in the first round, just falls through.
    op.fFlags = FOF_NO_UI;
    SHFileOperationW(&op);
}

double Extract(const std::wstring& archive, const std::wstring& folder)
{
    // Each round extracts into an empty folder. Clearing and recreating it happens before the
    // clock starts.
    RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    // The timed span takes in the archiver's construction, opening, closing and deletion, not only
    // the extraction.
    const double start = NowMs();
    auto* archiver = new TZipArchiver(nullptr);
    archiver->FileName = archive;
    archiver->OpenArchive();
    archiver->BaseDir = folder;
    archiver->ExtractFiles(L"*.*", 0x28BF, L"");
    archiver->CloseArchive();
    delete archiver;
    return NowMs() - start;
}

// Decoding every entry (checks included) without writing it.
double TestOnly(const std::wstring& archive)
{
    // Opening the archive falls inside the timed span here, as in Extract.
    const double start = NowMs();
    TZipArchiver archiver;
    archiver.FileName = archive;
    archiver.OpenArchive(64);
    archiver.TestFiles(L"*.*", 0x28BF, L"");
    return NowMs() - start;
}

// Raw inflate of every deflated entry, its compressed bytes read from the
// archive; stored entries are read only.
double InflateOnly(const std::wstring& archive, uint64_t& produced)
{
    TZipArchiver archiver;
    archiver.FileName = archive;
    archiver.OpenArchive(64);
    const TZADirArray& items = archiver.DirManager()->Items();
    TUniFileStream file(archive, 0x40);
    std::vector<uint8_t> in(1 << 20), out(1 << 20);
    produced = 0;
    // Unlike the other two measures, opening the archive and reading its directory stay outside
    // the timed span, so only reading and inflating the entries is counted.
    const double start = NowMs();
    for (int i = 0; i < items.Count(); ++i) {
        const TZADirItem& item = *items.ItemPointer(i);
        if (item.IsDirectory())
            continue;
        // Each entry's data follows its 30-byte local header plus the header's name length (bytes
        // 26–27) and extra length (bytes 28–29), both little-endian. For example, a header at 1000
        // with a name of 8 and no extra puts the data at 1038.
        uint8_t header[30];
        file.SetPosition(static_cast<int64_t>(item.LocalHeaderOffset()));
        file.ReadBuffer(header, 30);
        file.SetPosition(static_cast<int64_t>(item.LocalHeaderOffset()) + 30 + (header[26] | (header[27] << 8)) +
                         (header[28] | (header[29] << 8)));
        uint64_t left = item.CompressedSize();
        z_stream z{};
        // Only method 8 (deflate) is inflated. Any other method is read and its bytes counted as
        // they stand.
        const bool deflated = item.RealMethod == 8;
        if (deflated)
            inflateInit2(&z, -MAX_WBITS);
        while (left > 0) {
            // Input is read in chunks of at most 1 MiB. A 2.5 MiB entry is read as 1, 1 and 0.5
            // MiB.
            const auto n = static_cast<int32_t>(std::min<uint64_t>(left, in.size()));
            file.ReadBuffer(in.data(), n);
            left -= static_cast<uint64_t>(n);
            if (!deflated) {
                produced += static_cast<uint64_t>(n);
                continue;
            }
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
            // Inflating goes on while input is left or the output buffer came back full, since
            // more output may be pending. Any result other than Z_OK, including Z_STREAM_END,
            // stops it.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                const int r = inflate(&z, Z_NO_FLUSH);
                produced += out.size() - z.avail_out;
                if (r != Z_OK)
                    break;
            } while (z.avail_in > 0 || z.avail_out == 0);
        }
        if (deflated)
            inflateEnd(&z);
    }
    return NowMs() - start;
}

}  // namespace

int main()
{
    int count = 0;
    // main takes no arguments, so wide paths come from the command line. The array is freed at
    // 821, after argv[1] and argv[2] are copied.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count < 3) {
        std::fprintf(stderr, "usage: zipbench ARCHIVE FOLDER [ROUNDS]\n");
        return 2;
    }
    const std::wstring archive = argv[1], folder = argv[2];
    // A count that is not a number gives 0 rounds, and the printed times then stay at 1e30.
    const int rounds = count > 3 ? _wtoi(argv[3]) : 3;
    LocalFree(argv);
    try {
        double extract = 1e30, inflateOnly = 1e30, test = 1e30;
        uint64_t bytes = 0;
        // Each measure keeps its best round. bytes keeps the last round's count.
        for (int r = 0; r < rounds; ++r) {
            extract = std::min(extract, Extract(archive, folder));
            inflateOnly = std::min(inflateOnly, InflateOnly(archive, bytes));
            test = std::min(test, TestOnly(archive));
        }
        PROCESS_MEMORY_COUNTERS memory{};
        memory.cb = sizeof memory;
        // The peak covers every round, printed in MiB.
        GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
        std::printf("extract_ms %.1f\ntest_ms %.1f\ninflate_ms %.1f\nbytes %llu\npeak_working_set_mb %.1f\n", extract,
                    test, inflateOnly, static_cast<unsigned long long>(bytes), memory.PeakWorkingSetSize / 1048576.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
