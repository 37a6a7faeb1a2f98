/*
 * Builds the inputs and probes of the archiver tests: a source tree on disk with fixed last-write
 * times, archives made by running craft.py under python3, recursive selection of a folder for an
 * archiver, and capture of raised messages and per-item failures. Every host program goes through
 * Host, which Craft and CraftFrom both call. AddTree recurses through the find API, one level per
 * call. FailureLog holds the state its callback writes into, so it has to outlive any use of the
 * archiver it is attached to.
 */
#include "ZipTestSupport.h"

#include <gtest/gtest.h>

namespace ziptest {

void MakeSourceTree(const std::string& root)
{
    using testsupport::WriteAll;
    CreateDirectoryA(root.c_str(), nullptr);
    // Parents are created before children, so docs exists when docs\deep is made.
    CreateDirectoryA((root + "\\docs").c_str(), nullptr);
    CreateDirectoryA((root + "\\docs\\deep").c_str(), nullptr);
    CreateDirectoryA((root + "\\empty").c_str(), nullptr);
    WriteAll(root + "\\readme.txt", "Read me first.\r\n");
    WriteAll(root + "\\empty.dat", "");
    std::string text;
    // Twenty thousand short numbered lines, repetitive enough that deflate shrinks them well.
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + " of a compressible text file\n";
    WriteAll(root + "\\docs\\big.txt", text);
    // 1,572,941 bytes: 1536 KiB plus 77, so the size is not a multiple of 1024.
    std::string noise(1536 * 1024 + 77, '\0');
    uint32_t x = 12345;
    for (char& c : noise) {
        // A linear congruential step; the high byte of the state is kept because its low bits
        // repeat in short cycles.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    WriteAll(root + "\\docs\\deep\\noise.bin", noise);
    WriteAll(root + "\\NOEXT", "no extension");
    WriteAll(root + "\\locked.txt", "read-only");
    // Even seconds: the MS-DOS time of an entry keeps two-second steps.
    for (const char* name :
         {"readme.txt", "empty.dat", "docs\\big.txt", "docs\\deep\\noise.bin", "NOEXT", "locked.txt"}) {
        SYSTEMTIME local{2021, 3, 4, 4, 5, 6, 8, 0};
        FILETIME localTime, utc;
        SystemTimeToFileTime(&local, &localTime);
        // The wanted time is local; converting it to UTC makes the stamp read back as that local
        // time.
        LocalFileTimeToFileTime(&localTime, &utc);
        HANDLE h =
            CreateFileA((root + "\\" + name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Only the last-write time is set; the null arguments leave creation and access times
        // unchanged.
        SetFileTime(h, nullptr, nullptr, &utc);
        CloseHandle(h);
    }
    // The read-only attribute is applied last, after every timestamp has been set.
    SetFileAttributesA((root + "\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
}

void Host(const std::string& program, const std::vector<std::string>& args, const std::string& workDir)
{
    std::string output;
    const int rc = testsupport::RunHost(program, args, workDir, &output);
    // An ASSERT in a void helper ends only this helper; the calling test keeps running unless it
    // checks for fatal failures.
    ASSERT_EQ(rc, 0) << program << ": " << output;
}

void Craft(const std::string& kind, const std::string& out, const std::vector<std::string>& args)
{
    // The final argument list is the script path, the kind and the output path, with both paths
    // passed through UnixPathOf, then the extra args.
    std::vector<std::string> all = {testsupport::UnixPathOf(testsupport::SourceDir() + "\\tests\\zip\\craft.py"), kind,
                                    testsupport::UnixPathOf(out)};
    all.insert(all.end(), args.begin(), args.end());
    Host("/usr/bin/python3", all, "");
}

void CraftFrom(const std::vector<std::string>& kindAndArgs, const std::string& out)
{
    // kindAndArgs must not be empty: element 0 is the kind and the rest are passed on.
    Craft(kindAndArgs[0], out, std::vector<std::string>(kindAndArgs.begin() + 1, kindAndArgs.end()));
}

std::string CraftLabel(const std::vector<std::string>& kindAndArgs)
{
    std::string label;
    // Each element is followed by one space, so {"a", "b"} gives "a b " with a trailing space.
    for (const std::string& arg : kindAndArgs)
        label += arg + " ";
    return label;
}

std::wstring W(const std::string& s) { return zip::StringToWideStringEx(s, 0); }

void AddTree(zip::TZABaseArchiver& archiver, const std::string& root, const std::string& rel)
{
    WIN32_FIND_DATAA data;
    // rel is empty or ends with a backslash, so the pattern is root\rel* and names join without
    // another separator.
    HANDLE find = FindFirstFileA((root + "\\" + rel + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        // A folder is added before its contents are walked, so each folder is selected ahead of
        // the entries below it.
        archiver.AddFile(W(root + "\\" + rel + name));
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            AddTree(archiver, root, rel + name + "\\");
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

std::string Message(const std::function<void()>& action)
{
    try {
        action();
    } catch (const zip::EZAException& e) {
        return e.Message();
    }
    return "no exception";
}

void FailureLog::Attach(zip::TZABaseArchiver& archiver)
{
    // The callback captures this, so the log must outlive the archiver's use of it.
    archiver.OnProcessFileFailure = [this](zip::TZABaseArchiver*, const std::wstring& name, zip::TZAProcessOperation,
                                           int native, int, const std::wstring& message, zip::TZAAction& act) {
        entries.push_back(zip::WideStringToStringEx(name, 65001) + "|" + std::to_string(native) + "|" +
                          zip::WideStringToStringEx(message, 65001));
        // action is read when each failure happens, so changing it after Attach affects later
        // failures.
        act = action;
    };
}

}  // namespace ziptest
