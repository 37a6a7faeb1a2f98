// The services at the engine's edge, in this process: the PE checksum and
// the file check, the report copy into a caller's shared memory and onto
// the clipboard, and the jump request to a development environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptTrace.h"
#include "crashreport/support/voskStrings.h"

using namespace crashreport;
using testsupport::BinaryDir;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Runs the engine's edge services inside this test process and checks what they write. The
// checksum tests fold byte arrays, then flip bytes in a copy of the crash host executable. The
// trace tests have the engine fill a page-sized named mapping, copy the report onto the clipboard
// and compare the two. The jump test creates windows whose procedure records any jump message into
// the global g_Seen. The trace test opens the thread-name block before naming threads and closes
// it after clearing them.
TEST(PeChecksum, FoldsLittleEndianWords)
{
    // Each case gives the bytes, the starting sum and the folded 16-bit result. For example, 00 80
    // three times adds 0x8000 three times, which is 0x18000, and folding the carry gives 0x8001.
    const struct {
        std::vector<uint8_t> Data;
        uint32_t Start;
        uint16_t Sum;
    } cases[] = {
        {{}, 0, 0},
        {{}, 0x1234, 0x1234},
        {{0x01, 0x02}, 0, 0x0201},
        {{0x01, 0x02, 0x7F}, 0, 0x0280},        // an odd last byte stands alone
        {{0xFF, 0xFF, 0x02, 0x00}, 0, 0x0002},  // 0xFFFF + 2 folds its carry
        {{0xFF, 0xFF}, 0xFFFF, 0xFFFF},
        {{0x00, 0x80, 0x00, 0x80, 0x00, 0x80}, 0, 0x8001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeChecksum(c.Data.data(), c.Data.size(), c.Start), c.Sum) << c.Data.size() << " bytes";
    // A sum continued from a part's sum equals the sum of the whole.
    const uint8_t data[] = {0x10, 0xF0, 0xAB, 0xCD, 0xFF, 0xFF, 0x01, 0x99, 0x42};
    // The split falls after byte 4, an even offset, so the words of the two parts line up with the
    // words of the whole.
    EXPECT_EQ(PeChecksum(data + 4, 5, PeChecksum(data, 4, 0)), PeChecksum(data, sizeof data, 0));
}

TEST(PeChecksum, FileCheckFindsAnyChangedByte)
{
    TempDir dir;
    const std::string original = ReadAll(BinaryDir() + "\\tools\\crashhost\\crashhost.exe");
    uint32_t lfanew;
    // The DOS header holds the PE header's offset at 0x3C. CheckSum sits at the same offset in
    // both the 32-bit and the 64-bit optional header.
    std::memcpy(&lfanew, original.data() + 0x3C, 4);
    const size_t checksumField = lfanew + 4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
    uint32_t stored;
    std::memcpy(&stored, original.data() + checksumField, 4);
    // With no stored checksum, the cases that expect a failure would pass for the wrong reason.
    ASSERT_NE(stored, 0u);

    // Flips the low bit of one byte. It can also clear the stored checksum, which turns the check
    // off for that copy.
    const auto flipped = [&](size_t Offset, bool ZeroChecksum) {
        std::string bytes = original;
        bytes[Offset] = static_cast<char>(bytes[Offset] ^ 0x01);
        if (ZeroChecksum)
            std::memset(bytes.data() + checksumField, 0, 4);
        return bytes;
    };
    // A file without a checksum, a file without PE headers and a missing file all count as not
    // failing.
    const struct {
        const char* What;
        std::string Bytes;
        bool Fails;
    } cases[] = {
        {"as built", original, false},
        {"a byte of the DOS stub", flipped(0x50, false), true},
        {"the last byte", flipped(original.size() - 1, false), true},
        {"the stored checksum", flipped(checksumField + 1, false), true},
        {"no checksum, a byte changed", flipped(0x50, true), false},
        {"no PE headers", "just some text, no program", false},
    };
    for (const auto& c : cases) {
        const std::string file = dir / "copy.exe";
        WriteAll(file, c.Bytes);
        EXPECT_EQ(ImageFileFailsChecksum(file), c.Fails) << c.What;
    }
    EXPECT_FALSE(ImageFileFailsChecksum(dir / "missing.dll"));
}

TEST(TraceOutput, CopyIsCutToLengthAndMapping)
{
    // MaxLen counts the terminating zero. With 6 it copies "repor" plus the zero. A view of 4
    // holds "rep" plus the zero. A length of 0 or less, or an empty view, writes nothing.
    const struct {
        int32_t MaxLen;
        size_t ViewSize;
        const char* Expected;  // nil: nothing written
    } cases[] = {
        {100, 64, "report text"}, {12, 64, "report text"},
        {6, 64, "repor"},         {1, 64, ""},
        {100, 4, "rep"},          {100, 1, ""},
        {0, 64, nullptr},         {-3, 64, nullptr},
        {100, 0, nullptr},
    };
    for (const auto& c : cases) {
        char view[64];
        std::memset(view, 'x', sizeof view);
        const size_t copied = CopyReportToView("report text", c.MaxLen, view, c.ViewSize);
        const std::string context = std::to_string(c.MaxLen) + "/" + std::to_string(c.ViewSize);
        if (c.Expected == nullptr) {
            EXPECT_EQ(copied, 0u) << context;
            EXPECT_EQ(view[0], 'x') << context;
            continue;
        }
        EXPECT_EQ(std::string(view, copied), c.Expected) << context;
        EXPECT_EQ(view[copied], '\0') << context;
        // The 'x' fill shows that no byte past the terminator was touched.
        EXPECT_EQ(view[copied + 1], 'x') << context;  // nothing past the end
    }
}

namespace {
// Keeps the named thread alive until the test sets the stop event, so the thread is in the report.
DWORD WINAPI WaitForStop(void* Stop) { return WaitForSingleObject(Stop, INFINITE); }
}  // namespace

TEST(TraceOutput, ReportGoesIntoTheCallersMappingOrTheClipboard)
{
    // A thread with a long name makes the report longer than the mapping.
    ASSERT_TRUE(OpenThreadNameBlock());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD namedThread = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitForStop, stop, 0, &namedThread);
    // A 5000-character name is longer than the one-page mapping.
    SetThreadName(namedThread, std::string(5000, 'n'));
    SetThreadName(GetCurrentThreadId(), "tester");

    // The caller's mapping: one page.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "voskTraceProcessMap");
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // A limit of 10 leaves room for the 9 characters of "date/time" and its terminator.
    EXPECT_EQ(TraceProcess(10), 0);
    EXPECT_EQ(std::string(view), "date/time");
    EXPECT_EQ(TraceProcess(100000), 0);
    const std::string copied(view);
    EXPECT_EQ(copied.size(), 4095u);
    EXPECT_EQ(copied.rfind("date/time", 0), 0u);
    EXPECT_NE(copied.find(std::string(100, 'n')), std::string::npos);
    UnmapViewOfFile(view);
    CloseHandle(mapping);

    std::string full;
    ASSERT_TRUE(TraceProcessReport(full));
    EXPECT_GT(full.size(), 5000u);
    EXPECT_NE(full.find("\r\nexception message  : The application seems to be frozen.\r\n\r\n"), std::string::npos)
        << full.substr(0, 2000);
    // The report leaves out the calling thread, both its id and its name.
    EXPECT_EQ(full.find("(" + UIntToHexPad(GetCurrentThreadId(), 1, '0') + ")"), std::string::npos)
        << "the calling thread is left out";
    EXPECT_EQ(full.find("tester"), std::string::npos) << "the calling thread is left out";
    EXPECT_EQ(GetThreadDisplayName(GetCurrentThreadId()), "tester (" + UIntToHexPad(GetCurrentThreadId(), 1, '0') + ")")
        << "the calling thread's name is its own again";
    // Tracing has ended once the call returns.
    EXPECT_FALSE(IsTracingProcess());

    // With length 0 the report goes onto the clipboard instead of the mapping.
    TraceProcess(0);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_TEXT);
    const std::string clip = data != nullptr ? std::string(static_cast<const char*>(GlobalLock(data))) : "";
    if (data != nullptr)
        GlobalUnlock(data);
    CloseClipboard();
    // Another report of the same state: the same header lines (times and
    // the exception's number aside) and the same threads.
    const auto labels = [](const std::string& Report) {
        // The header's labels, then each section's title line.
        std::vector<std::string> names;
        // A line that follows an empty line is a section title. Lines before the first empty line
        // are header lines, and each adds its label up to the colon.
        bool header = true, title = false;
        for (size_t at = 0; at < Report.size();) {
            size_t end = Report.find("\r\n", at);
            end = end == std::string::npos ? Report.size() : end;
            const std::string line = Report.substr(at, end - at);
            if (line.empty())
                header = false;
            else if (header)
                names.push_back(line.substr(0, line.find(':')));
            else if (title)
                names.push_back(line);
            title = line.empty();
            at = end + 2;
        }
        return names;
    };
    EXPECT_EQ(labels(clip), labels(full));

    SetEvent(stop);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(stop);
    // Clears both names before the block is closed, so later tests see no leftover names.
    SetThreadName(namedThread, "");
    SetThreadName(GetCurrentThreadId(), "");
    CloseThreadNameBlock();
}

namespace {

// Records what the jump message delivered and how often it arrived.
struct TJumpSeen {
    HWND Window = nullptr;
    std::string Text;
    WPARAM ProcessId = 0;
    int Calls = 0;
};
TJumpSeen g_Seen;

// All three test windows share this procedure. It records only the jump message and passes
// everything else to the default procedure.
LRESULT CALLBACK RecordJump(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam)
{
    if (Message == IdeJumpMessage()) {
        ++g_Seen.Calls;
        g_Seen.Window = Window;
        g_Seen.ProcessId = wParam;
        g_Seen.Text = reinterpret_cast<const char*>(lParam);
        return 1;
    }
    return DefWindowProcA(Window, Message, wParam, lParam);
}

// Registers a class per name, so each window can be found by its own class name.
HWND MakeWindow(const std::string& ClassName)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordJump;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = ClassName.c_str();
    RegisterClassA(&wc);
    return CreateWindowExA(0, ClassName.c_str(), "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

}  // namespace

TEST(IdeJump, ReachesTheMessageWindowOfTheEnvironmentsThread)
{
    // Resets the global so the counts start at zero.
    g_Seen = TJumpSeen();
    // Without the environment nothing is sent.
    const std::string own = "voskToolsMsgHandlerWindow" + UIntToHexPad(GetCurrentThreadId(), 1, '0');
    HWND target = MakeWindow(own);
    HWND decoy = MakeWindow("voskToolsMsgHandlerWindow$1");
    ASSERT_NE(target, nullptr);
    // With no TAppBuilder window present, IdeJump sends nothing.
    IdeJump("Unit1.pas (42)");
    EXPECT_EQ(g_Seen.Calls, 0);

    HWND ide = MakeWindow("TAppBuilder");
    ASSERT_NE(ide, nullptr);
    IdeJump("Unit1.pas (42)");
    EXPECT_EQ(g_Seen.Calls, 1);
    // The message reaches the window named for this thread, not the decoy, and carries this
    // process's id and the text.
    EXPECT_EQ(g_Seen.Window, target);
    EXPECT_EQ(g_Seen.ProcessId, GetCurrentProcessId());
    EXPECT_EQ(g_Seen.Text, "Unit1.pas (42)");
    EXPECT_EQ(IdeJumpMessage(), RegisterWindowMessageA("voskExceptIdeJumpCommand"));
    for (HWND w : {ide, decoy, target})
        DestroyWindow(w);
}
