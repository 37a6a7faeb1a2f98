// Volume sets: split sets made by Info-ZIP zip (both naming schemes, a
// missing volume) and a spanned set read from a removable drive whose disks
// the test changes when the archiver asks for them.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "ZipTestSupport.h"
#include "zip/ZAUSysUtils.h"
#include "zip/ZipArchiver.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// Every volume file of an Info-ZIP split set: a.z01 ... and a.zip last.
std::vector<std::string> SplitVolumes(const std::string& dir)
{
    std::vector<std::string> names;
    for (int i = 1;; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a.z%02d", i);
        if (!testsupport::FileExists(dir + "\\" + name))
            break;
        names.push_back(name);
    }
    names.push_back("a.zip");
    return names;
}

void MakeSplitSet(const std::string& src, const std::string& dir)
{
    Host("/usr/bin/zip", {"-qr", "-s", "64k", UnixPathOf(dir + "\\a.zip"), "."}, src);
}

void ExtractAll(TZipArchiver& archiver, const std::string& zipPath, const std::string& target)
{
    CreateDirectoryA(target.c_str(), nullptr);
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    archiver.BaseDir = W(target);
    archiver.ExtractFiles(L"*.*", 0x28BF, L"");
    archiver.CloseArchive();
}

// A drive letter of the Wine prefix mapped to a host folder with the drive
// type "removable", defined through the prefix's mount manager (which keeps
// the drive in HKLM\Software\Wine\Drives) so that it takes effect at once.
class RemovableDrive {
public:
    RemovableDrive(char letter, const std::string& folder) : letter_(letter) { Map(folder); }
    ~RemovableDrive() { Define(DRIVE_NO_ROOT_DIR, nullptr); }
    RemovableDrive(const RemovableDrive&) = delete;
    RemovableDrive& operator=(const RemovableDrive&) = delete;

    // "Inserts" the disk held in the host folder.
    void Map(const std::string& folder) { ASSERT_TRUE(Define(DRIVE_REMOVABLE, UnixPathOf(folder).c_str())); }
    std::string Root() const { return std::string(1, letter_) + ":\\"; }

private:
    struct UnixDrive {
        ULONG size;
        ULONG type;
        ULONG fs_type;
        DWORD serial;
        ULONGLONG unix_dev;
        WCHAR letter;
        USHORT mount_point_offset;
        USHORT device_offset;
        USHORT label_offset;
    };

    bool Define(ULONG type, const char* unixPath)
    {
        std::vector<char> buffer(sizeof(UnixDrive) + (unixPath ? std::strlen(unixPath) + 1 : 0));
        auto* drive = reinterpret_cast<UnixDrive*>(buffer.data());
        drive->size = static_cast<ULONG>(buffer.size());
        drive->type = type;
        drive->letter = static_cast<WCHAR>(letter_ | 0x20);
        if (unixPath) {
            drive->mount_point_offset = sizeof(UnixDrive);
            std::strcpy(buffer.data() + sizeof(UnixDrive), unixPath);
        }
        HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (manager == INVALID_HANDLE_VALUE)
            return false;
        const DWORD code = CTL_CODE(0x6D, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
        const BOOL ok = DeviceIoControl(manager, code, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                                        nullptr, nullptr);
        CloseHandle(manager);
        return ok != FALSE;
    }

    char letter_;
};

}  // namespace

TEST(ZipVolumes, SplitSetsOfBothNamingSchemesExtractWithoutDialogs)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const Tree source = ReadTree(src);

    const std::string plain = dir / "plain";
    CreateDirectoryA(plain.c_str(), nullptr);
    MakeSplitSet(src, plain);
    const std::vector<std::string> volumes = SplitVolumes(plain);
    ASSERT_GT(volumes.size(), 3u);
    // The first volume starts with the spanning marker.
    EXPECT_EQ(testsupport::ReadAll(plain + "\\" + volumes[0]).substr(0, 4), std::string("PK\x07\x08", 4));

    // The same set named a_001.zip, a_002.zip, ..., a.zip.
    const std::string advanced = dir / "advanced";
    CreateDirectoryA(advanced.c_str(), nullptr);
    for (size_t i = 0; i < volumes.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a_%03u.zip", static_cast<unsigned>(i + 1));
        const std::string target = i + 1 == volumes.size() ? std::string("a.zip") : std::string(name);
        ASSERT_TRUE(CopyFileA((plain + "\\" + volumes[i]).c_str(), (advanced + "\\" + target).c_str(), FALSE));
    }

    for (const std::string& set : {plain, advanced}) {
        SCOPED_TRACE(set);
        TZipArchiver archiver;
        FailureLog failures;
        failures.Attach(archiver);
        const std::string out = set + "\\out";
        ExtractAll(archiver, set + "\\a.zip", out);
        EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
        EXPECT_EQ(ReadTree(out), source);
        SetFileAttributesA((out + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // The set is recognised as split, the naming toggled where needed.
    TZipArchiver archiver;
    archiver.FileName = W(advanced + "\\a.zip");
    archiver.OpenArchive();
    EXPECT_EQ(archiver.SpanningMode(), TZASpanningMode::smSplitting);
    EXPECT_TRUE(archiver.SpanningOptions().AdvancedNaming);
    EXPECT_EQ(archiver.GetVolumeFileName(archiver.FileName, 0, false), W(advanced + "\\a_001.zip"));
    archiver.CloseArchive();
}

TEST(ZipVolumes, MissingVolumeFailsTheEntriesOnIt)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const std::string set = dir / "set";
    CreateDirectoryA(set.c_str(), nullptr);
    MakeSplitSet(src, set);
    ASSERT_TRUE(DeleteFileA((set + "\\a.z01").c_str()));

    TZipArchiver archiver;
    FailureLog failures;
    failures.Attach(archiver);
    archiver.FileName = W(set + "\\a.zip");
    archiver.OpenArchive();
    archiver.BaseDir = W(dir / "out");
    archiver.ExtractFiles(L"*.*", 0x28BF, L"");
    ASSERT_FALSE(failures.entries.empty());
    EXPECT_NE(failures.entries[0].find("|45|"), std::string::npos) << failures.entries[0];
}

TEST(ZipVolumes, SpannedSetOnRemovableDriveAsksForEachDisk)
{
    TempDir dir;
    const std::string src = dir / "src";
    CreateDirectoryA(src.c_str(), nullptr);
    std::string text, noise(150000, '\0');
    for (int i = 0; i < 4000; ++i)
        text += "spanned line " + std::to_string(i) + "\n";
    uint32_t x = 7;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    testsupport::WriteAll(src + "\\text.txt", text);
    testsupport::WriteAll(src + "\\noise.bin", noise);
    const Tree source = ReadTree(src);

    // One disk per volume, each holding its volume as a.zip.
    const std::string made = dir / "made";
    CreateDirectoryA(made.c_str(), nullptr);
    MakeSplitSet(src, made);
    const std::vector<std::string> volumes = SplitVolumes(made);
    ASSERT_GE(volumes.size(), 3u);
    std::vector<std::string> disks;
    for (size_t i = 0; i < volumes.size(); ++i) {
        disks.push_back(dir / ("disk" + std::to_string(i + 1)));
        CreateDirectoryA(disks.back().c_str(), nullptr);
        ASSERT_TRUE(CopyFileA((made + "\\" + volumes[i]).c_str(), (disks.back() + "\\a.zip").c_str(), FALSE));
    }

    RemovableDrive drive('S', disks.back());
    ASSERT_EQ(GetDriveTypeA(drive.Root().c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
    std::vector<std::string> requests;
    TZipArchiver archiver;
    FailureLog failures;
    failures.Attach(archiver);
    const std::wstring volumeName = W(drive.Root() + "a.zip");
    archiver.OnRequestFirstVolume = [&](TZABaseArchiver*, std::wstring& name, bool& cancel) {
        requests.push_back("first");
        EXPECT_EQ(name, volumeName);
        drive.Map(disks.front());
        cancel = false;
    };
    archiver.OnRequestLastVolume = [&](TZABaseArchiver*, std::wstring& name, bool& cancel) {
        requests.push_back("last");
        EXPECT_EQ(name, volumeName);
        drive.Map(disks.back());
        cancel = false;
    };
    archiver.OnRequestMiddleVolume = [&](TZABaseArchiver*, int number, std::wstring& name, bool& cancel) {
        requests.push_back("disk " + std::to_string(number));
        EXPECT_EQ(name, volumeName);
        drive.Map(disks.at(static_cast<size_t>(number - 1)));
        cancel = false;
    };
    const std::string out = dir / "out";
    CreateDirectoryA(out.c_str(), nullptr);
    archiver.FileName = volumeName;
    archiver.OpenArchive();
    EXPECT_EQ(archiver.SpanningMode(), TZASpanningMode::smSpanning);
    archiver.BaseDir = W(out);
    archiver.ExtractFiles(L"*.*", 0x28BF, L"");
    archiver.CloseArchive();
    EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
    EXPECT_EQ(ReadTree(out), source);
    // Reading started on the last disk, went back to the first and then
    // asked for every following disk in turn.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "first");
    for (size_t i = 1; i + 1 < volumes.size() && i < requests.size(); ++i)
        EXPECT_EQ(requests[i], "disk " + std::to_string(i + 1));

    // Cancelling the disk request fails the entry with native 45.
    drive.Map(disks.back());
    TZipArchiver cancelled;
    FailureLog cancelFailures;
    cancelFailures.Attach(cancelled);
    cancelled.OnRequestFirstVolume = [](TZABaseArchiver*, std::wstring&, bool& cancel) { cancel = true; };
    cancelled.FileName = volumeName;
    cancelled.OpenArchive();
    cancelled.BaseDir = W(dir / "out2");
    cancelled.ExtractFiles(L"*.*", 0x28BF, L"");
    ASSERT_FALSE(cancelFailures.entries.empty());
    EXPECT_NE(cancelFailures.entries[0].find("|45|"), std::string::npos) << cancelFailures.entries[0];
}

TEST(ZipVolumes, WrittenSplitSetIsReadBy7ZipAndByUs)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const Tree source = ReadTree(src);
    const std::string set = dir / "set";
    CreateDirectoryA(set.c_str(), nullptr);
    // Each entry is made in a scratch file there first, which goes again.
    const std::string scratch = dir / "scratch";
    CreateDirectoryA(scratch.c_str(), nullptr);
    {
        TZipArchiver writer;
        writer.SetSpanningMode(TZASpanningMode::smSplitting);
        writer.SpanningOptions().VolumeSize = TZAVolumeSize::vsCustom;
        writer.SpanningOptions().SetCustomVolumeSize(65536);
        writer.FileName = W(set + "\\a.zip");
        writer.BaseDir = W(src);
        writer.TempDir = W(scratch);
        writer.OpenArchive();
        AddTree(writer, src);
        writer.Commit();
        writer.CloseArchive();
    }
    EXPECT_EQ(ReadTree(scratch), Tree{});
    const std::vector<std::string> volumes = SplitVolumes(set);
    ASSERT_GT(volumes.size(), 10u);
    for (const std::string& volume : volumes)
        EXPECT_LE(testsupport::ReadAll(set + "\\" + volume).size(), 65536u) << volume;

    TZipArchiver reader;
    FailureLog failures;
    failures.Attach(reader);
    ExtractAll(reader, set + "\\a.zip", dir / "byus");
    EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
    EXPECT_TRUE(ReadTree(dir / "byus") == source);
    SetFileAttributesA((dir / "byus\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

    // A set is written once: changing it is refused and leaves it as it was.
    const std::string lastVolume = testsupport::ReadAll(set + "\\a.zip");
    TZipArchiver changer;
    changer.FileName = W(set + "\\a.zip");
    changer.BaseDir = W(src);
    changer.OpenArchive();
    changer.AddFile(W(src + "\\readme.txt"));
    try {
        changer.Commit();
        ADD_FAILURE() << "a volume set was changed";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError(), 52);
    }
    changer.CloseArchive();
    EXPECT_TRUE(testsupport::ReadAll(set + "\\a.zip") == lastVolume);

    // 7-Zip reads the set (it looks for lower-case volume names).
    Host("/bin/sh", {"-c", "for f in a.Z*; do mv \"$f\" \"a.z${f#a.Z}\"; done"}, UnixPathOf(set));
    Host("/usr/bin/7z", {"t", "-bd", UnixPathOf(set + "\\a.zip")}, "");
    Host("/usr/bin/7z", {"x", "-bd", "-y", "-o" + UnixPathOf(dir / "by7z"), UnixPathOf(set + "\\a.zip")}, "");
    EXPECT_TRUE(ReadTree(dir / "by7z") == source);
}

TEST(ZipVolumes, WrittenSpannedSetAsksForBlankDisksAndReadsBack)
{
    TempDir dir;
    const std::string src = dir / "src";
    MakeSourceTree(src);
    const Tree source = ReadTree(src);
    std::vector<std::string> disks;
    auto newDisk = [&] {
        disks.push_back(dir / ("disk" + std::to_string(disks.size() + 1)));
        CreateDirectoryA(disks.back().c_str(), nullptr);
        return disks.back();
    };
    RemovableDrive drive('T', newDisk());
    const std::wstring volumeName = W(drive.Root() + "a.zip");
    {
        TZipArchiver writer;
        writer.SetSpanningMode(TZASpanningMode::smSpanning);
        writer.SpanningOptions().VolumeSize = TZAVolumeSize::vsCustom;
        writer.SpanningOptions().SetCustomVolumeSize(200000);
        int asked = 0;
        writer.OnRequestBlankVolume = [&](TZABaseArchiver*, int number, std::wstring& name, bool& cancel) {
            EXPECT_EQ(number, ++asked);
            EXPECT_EQ(name, volumeName);
            if (number > 1)
                drive.Map(newDisk());
            cancel = false;
        };
        writer.FileName = volumeName;
        writer.BaseDir = W(src);
        writer.OpenArchive();
        AddTree(writer, src);
        writer.Commit();
        writer.CloseArchive();
    }
    ASSERT_GT(disks.size(), 5u);
    for (const std::string& disk : disks)
        EXPECT_LE(testsupport::ReadAll(disk + "\\a.zip").size(), 200000u) << disk;

    // The last disk is in the drive; reading goes back to the first.
    TZipArchiver reader;
    FailureLog failures;
    failures.Attach(reader);
    int requests = 0;
    reader.OnRequestFirstVolume = [&](TZABaseArchiver*, std::wstring&, bool& cancel) {
        ++requests;
        drive.Map(disks.front());
        cancel = false;
    };
    reader.OnRequestLastVolume = [&](TZABaseArchiver*, std::wstring&, bool& cancel) {
        ++requests;
        drive.Map(disks.back());
        cancel = false;
    };
    reader.OnRequestMiddleVolume = [&](TZABaseArchiver*, int number, std::wstring&, bool& cancel) {
        ++requests;
        drive.Map(disks.at(static_cast<size_t>(number - 1)));
        cancel = false;
    };
    ExtractAll(reader, drive.Root() + "a.zip", dir / "out");
    EXPECT_EQ(reader.SpanningMode(), TZASpanningMode::smSpanning);
    EXPECT_TRUE(failures.entries.empty()) << failures.entries[0];
    EXPECT_TRUE(ReadTree(dir / "out") == source);
    EXPECT_GE(requests, static_cast<int>(disks.size()) - 1);
    SetFileAttributesA((dir / "out\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ZipVolumes, FullDiskRequestRepeatsUntilCancelled)
{
    TempDir dir;
    TZipArchiver writer;
    writer.SetSpanningMode(TZASpanningMode::smSpanning);
    writer.SpanningOptions().VolumeSize = TZAVolumeSize::vsCustom;
    writer.SpanningOptions().SetCustomVolumeSize(int64_t(1) << 60);  // more than any disk holds
    int blank = 0, full = 0;
    writer.OnRequestBlankVolume = [&](TZABaseArchiver*, int, std::wstring&, bool& cancel) {
        ++blank;
        cancel = false;
    };
    writer.OnDiskFull = [&](TZABaseArchiver*, int number, const std::wstring&, bool& cancel) {
        EXPECT_EQ(number, 1);
        cancel = ++full == 3;
    };
    writer.FileName = W(dir / "a.zip");
    try {
        writer.OpenArchive();
        FAIL() << "a full disk was accepted";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError(), 45);
    }
    EXPECT_EQ(full, 3);
    EXPECT_EQ(blank, 3);
    EXPECT_FALSE(testsupport::FileExists(dir / "a.zip"));
}
