// Engine OS helpers: threads and their names, modules, shared objects,
// registry values, the temporary folder, import patching, object
// plausibility and the loader-lock test.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptNamedObjects.h"
#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskTools.h"
#include "crashreport/support/voskTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Handles.h"

using namespace crashreport;

namespace {

// Formats an id as "$" and lowercase hex with no leading zeros, e.g. 0x1A2B gives "$1a2b", the
// form the display names below are expected to use; 16 chars hold "$", eight digits and the
// terminator.
std::string Hex(DWORD Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "$%lx", static_cast<unsigned long>(Value));
    return text;
}

bool Contains(const std::vector<DWORD>& Ids, DWORD Id) { return std::find(Ids.begin(), Ids.end(), Id) != Ids.end(); }

// A thread that waits until released; its id is known once it started.
class TParkedThread {
public:
    // Both events are manual-reset, so a set stays set for any later wait. The constructor returns
    // only after the thread has stored its id, which makes Id() valid at once.
    TParkedThread()
        : release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), started_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        // The lambda copies the raw handles and a pointer to id_ rather than capturing this; the
        // members it points at outlive the thread because Finish joins it before they are
        // destroyed.
        HANDLE release = release_.get(), started = started_.get();
        DWORD* id = &id_;
        thread_ = std::thread([=] {
            *id = GetCurrentThreadId();
            SetEvent(started);
            // Bounded: a thread nobody releases still ends by itself after 10 s.
            WaitForSingleObject(release, 10000);
        });
        WaitForSingleObject(started, 10000);
    }
    ~TParkedThread() { Finish(); }
    // The joinable check makes a second call do nothing, so a test can end the thread early and
    // the destructor then has nothing left to join.
    void Finish()
    {
        if (thread_.joinable()) {
            SetEvent(release_.get());
            thread_.join();
        }
    }
    DWORD Id() const { return id_; }

private:
    rtl::KernelHandle release_, started_;
    std::thread thread_;
    DWORD id_ = 0;
};

// Every test of this fixture starts with an open thread-name block and closes it afterwards, so
// records never carry over between tests.
class ThreadNameTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenThreadNameBlock()); }
    void TearDown() override { CloseThreadNameBlock(); }
};

}  // namespace

TEST_F(ThreadNameTable, EnumeratedThreadsShowTheirNames)
{
    // Five parked threads, each alive until the test ends, so their ids stay valid and cannot be
    // reused while names are checked.
    TParkedThread worker, freezeWatch, unnamed, spawned, stacked;
    ASSERT_NE(worker.Id(), 0u);
    SetThreadName(worker.Id(), "Worker");
    SetThreadName(freezeWatch.Id(), "-");
    // Records a creator thread, a creator address and a creator place text with no name; the place
    // shows up in brackets in the display text.
    ThreadNameRegistry(spawned.Id(), nullptr, "", GetCurrentThreadId(), 0x401000, "main.cpp line 7");
    // A creator's whole call stack: its first line names the place.
    ThreadNameRegistry(stacked.Id(), nullptr, "", GetCurrentThreadId(), 0x401000, "main.cpp line 9\r\nmain.cpp line 2");

    // Both enumerations, one via toolhelp and one native, must list the current thread and the
    // parked ones.
    std::vector<DWORD> toolhelp, native;
    ASSERT_TRUE(EnumProcessThreads(toolhelp));
    ASSERT_TRUE(EnumProcessThreadsNative(native));
    for (const auto* ids : {&toolhelp, &native}) {
        for (DWORD id : {GetCurrentThreadId(), worker.Id(), freezeWatch.Id(), unnamed.Id(), spawned.Id()})
            EXPECT_TRUE(Contains(*ids, id)) << Hex(id);
    }

    EXPECT_EQ(GetThreadDisplayName(worker.Id()), "Worker (" + Hex(worker.Id()) + ")");
    EXPECT_EQ(GetThreadDisplayName(unnamed.Id()), "thread " + Hex(unnamed.Id()));
    // A thread named "-" gets an empty display text; asking with the second argument true falls
    // back to the plain "thread $id" form.
    EXPECT_EQ(GetThreadDisplayName(freezeWatch.Id()), "");
    EXPECT_EQ(GetThreadDisplayName(freezeWatch.Id(), true), "thread " + Hex(freezeWatch.Id()));
    // Output parameters filled by the five-argument form of GetThreadDisplayName.
    uint32_t creatorAddress = 0;
    DWORD creatorThread = 0;
    std::string name;
    EXPECT_EQ(GetThreadDisplayName(spawned.Id(), false, creatorAddress, name, creatorThread),
              "thread " + Hex(spawned.Id()) + " (main.cpp line 7)");
    EXPECT_EQ(creatorAddress, 0x401000u);
    EXPECT_EQ(creatorThread, GetCurrentThreadId());
    EXPECT_EQ(GetThreadDisplayName(stacked.Id()), "thread " + Hex(stacked.Id()) + " (main.cpp line 9)");

    // Renaming keeps the creator values; hidden names stay hidden.
    SetThreadName(spawned.Id(), "HandleExceptionThread");
    // A name of "HandleExceptionThread" yields an empty display text, yet the name output still
    // holds it and the creator address survives the rename.
    EXPECT_EQ(GetThreadDisplayName(spawned.Id(), false, creatorAddress, name, creatorThread), "");
    EXPECT_EQ(name, "HandleExceptionThread");
    EXPECT_EQ(creatorAddress, 0x401000u);
    // Setting an empty name returns the display to the plain form, without the creator place.
    SetThreadName(spawned.Id(), "");
    EXPECT_EQ(GetThreadDisplayName(spawned.Id()), "thread " + Hex(spawned.Id()));

    // An ended thread's record goes at the next change of the table.
    const DWORD ended = worker.Id();
    // The worker has ended, but its record is still found until the table changes next.
    worker.Finish();
    EXPECT_EQ(GetThreadDisplayName(ended, false, creatorAddress, name, creatorThread), "Worker (" + Hex(ended) + ")");
    // Any change of the table, here naming the current thread, drops records of threads that have
    // ended; the ended thread's name then reads back empty.
    SetThreadName(GetCurrentThreadId(), "Main");
    GetThreadDisplayName(ended, false, creatorAddress, name, creatorThread);
    EXPECT_EQ(name, "");
    // Clears the names given here so no record of this test stays in the table.
    SetThreadName(GetCurrentThreadId(), "");
    SetThreadName(freezeWatch.Id(), "");
}

TEST_F(ThreadNameTable, NoRecordWithoutBlockOrThread)
{
    // A thread id that names no thread gets no handle, hence no record.
    SetThreadName(0xFFFFFFF0u, "Ghost");
    // No thread has this id, so no record was made and the display falls back to the plain hex
    // form.
    EXPECT_EQ(GetThreadDisplayName(0xFFFFFFF0u), "thread $fffffff0");
    // With the block closed, naming does not store anything; the block is reopened so that
    // TearDown's close has something to pair with.
    CloseThreadNameBlock();
    SetThreadName(GetCurrentThreadId(), "Nowhere");
    EXPECT_EQ(GetThreadDisplayName(GetCurrentThreadId()), "thread " + Hex(GetCurrentThreadId()));
    ASSERT_TRUE(OpenThreadNameBlock());
}

// Both ways of opening a thread must give a handle to the same running thread, and both must give
// null for an id no thread has.
TEST(EngineOS, OpenThreadByIdBothWays)
{
    TParkedThread parked;
    for (HANDLE raw :
         {OpenThreadById(parked.Id(), kThreadRecordAccess), OpenThreadByIdNative(parked.Id(), kThreadRecordAccess)}) {
        rtl::KernelHandle handle(raw);
        ASSERT_TRUE(handle);
        EXPECT_EQ(GetThreadId(handle.get()), parked.Id());
        // A zero wait that times out shows the thread is still running.
        EXPECT_EQ(WaitForSingleObject(handle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(OpenThreadById(0xFFFFFFF0u, kThreadRecordAccess), nullptr);
    EXPECT_EQ(OpenThreadByIdNative(0xFFFFFFF0u, kThreadRecordAccess), nullptr);
}

namespace {

// The user of the process's token.
std::vector<uint8_t> ProcessTokenUser()
{
    // Sized for a TOKEN_USER plus the largest possible SID, so one GetTokenInformation call
    // suffices; the vector is emptied when that call fails.
    HANDLE token = nullptr;
    std::vector<uint8_t> user(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (!GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size))
            user.clear();
        CloseHandle(token);
    }
    return user;
}

// The access list of a kernel object: one entry that allows this account
// everything, and nothing for anyone else.
void ExpectOwnAccountOnly(HANDLE Object)
{
    // GetSecurityInfo allocates the descriptor with LocalAlloc and dacl points into it, so
    // descriptor is freed with LocalFree once the list has been read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(Object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);  // a null list would let everybody in
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const std::vector<uint8_t> user = ProcessTokenUser();
    ASSERT_FALSE(user.empty());
    // SidStart is the first DWORD of the SID stored inside the ACE; its address is the SID itself,
    // and the cast drops const because EqualSid takes non-const pointers.
    EXPECT_TRUE(
        EqualSid(const_cast<DWORD*>(&allowed->SidStart), reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
    LocalFree(descriptor);
}

}  // namespace

TEST(EngineOS, SharedObjectsCarryPidNameAndOwnAccountAccess)
{
    char pid[16];
    // Lowercase hex with no "$": the object name is the base, "$" and this hex process id.
    std::snprintf(pid, sizeof pid, "%lx", GetCurrentProcessId());
    const std::string name = ProcessObjectName("voskExceptTestBuf");
    EXPECT_EQ(name, std::string("voskExceptTestBuf$") + pid);

    TEngineSecurity security;
    // 12 is sizeof(SECURITY_ATTRIBUTES) with 32-bit pointers, the only build where the
    // pointer-to-uint32_t casts below compile.
    EXPECT_EQ(security.Attributes.nLength, 12u);
    EXPECT_FALSE(security.Attributes.bInheritHandle);
    rtl::KernelHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0, 40, name.c_str()));
    ASSERT_TRUE(mapping);
    ExpectOwnAccountOnly(mapping.get());

    // The thread-name block and the engine's mutex are found by their
    // process-wide names, and carry the same access list.
    ASSERT_TRUE(OpenThreadNameBlock());
    // READ_CONTROL is all that is needed to read the access list, so opening by name succeeds with
    // that right alone.
    rtl::KernelHandle block(
        OpenFileMappingA(READ_CONTROL, FALSE, (std::string("voskExceptThreadNameBuf$") + pid).c_str()));
    ASSERT_TRUE(block);
    ExpectOwnAccountOnly(block.get());
    CloseThreadNameBlock();
    {
        // The mutex is held for the scope while a second handle is opened by its process-wide
        // name.
        TEngineMutex mutex("voskExceptTestMtx");
        EXPECT_TRUE(mutex.Owned());
        rtl::KernelHandle opened(OpenMutexA(READ_CONTROL, FALSE, (std::string("voskExceptTestMtx$") + pid).c_str()));
        ASSERT_TRUE(opened);
        ExpectOwnAccountOnly(opened.get());
    }
}

TEST(EngineOS, HandlesAreCheckedForTheirKind)
{
    rtl::KernelHandle mutex(CreateMutexA(nullptr, FALSE, nullptr));
    rtl::KernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64,
                                                 ProcessObjectName("voskExceptKindBuf").c_str()));
    // Kernel type names: mutexes are "Mutant" objects and file mappings are "Section" objects.
    EXPECT_TRUE(IsHandleOfType(mutex.get(), L"Mutant"));
    EXPECT_FALSE(IsHandleOfType(event.get(), L"Mutant"));
    EXPECT_TRUE(IsHandleOfType(mapping.get(), L"Section"));
    // A value no open handle has must give false, not an error or a fault.
    EXPECT_FALSE(IsHandleOfType(reinterpret_cast<HANDLE>(0x7FFC), L"Mutant"));  // no handle
    EXPECT_FALSE(IsHandleOfType(nullptr, L"Mutant"));
    // The kernel name of a named object carries a namespace prefix, so only a contained match is
    // checked; an unnamed mutex gives an empty name.
    const std::wstring name = HandleObjectName(mapping.get());
    const std::wstring expected = L"voskExceptKindBuf$";
    // The wide name is narrowed char by char just for the failure message.
    EXPECT_NE(name.find(expected), std::wstring::npos) << std::string(name.begin(), name.end());
    EXPECT_TRUE(HandleObjectName(mutex.get()).empty());

    // Heap blocks and texts: answers without faults for any address.
    auto* block = static_cast<char*>(LocalAlloc(LPTR, 32));
    // True only for the block's start with a size that fits: 64 is more than was allocated and
    // block + 4 is not a block start.
    EXPECT_TRUE(IsHeapBlock(block, 32));
    EXPECT_FALSE(IsHeapBlock(block, 64));
    EXPECT_FALSE(IsHeapBlock(block + 4, 4));
    EXPECT_FALSE(IsHeapBlock(reinterpret_cast<void*>(0x10), 4));
    EXPECT_TRUE(IsReadableText(block));
    EXPECT_FALSE(IsReadableText(reinterpret_cast<const char*>(0x10)));
    LocalFree(block);
}

TEST(EngineOS, ModulesInAddressOrder)
{
    // Handles are base addresses, so sorted by handle means sorted by address.
    const std::vector<TModuleEntry> modules = EnumModules();
    ASSERT_FALSE(modules.empty());
    EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end(),
                               [](const TModuleEntry& a, const TModuleEntry& b) { return a.Handle < b.Handle; }));
    auto find = [&](HMODULE handle) {
        return std::find_if(modules.begin(), modules.end(), [&](const TModuleEntry& e) { return e.Handle == handle; });
    };
    ASSERT_NE(find(GetModuleHandleA(nullptr)), modules.end());
    EXPECT_EQ(find(GetModuleHandleA(nullptr))->Name, ExtractName(GetModuleFileNameText(nullptr)));
    ASSERT_NE(find(GetModuleHandleA("kernel32.dll")), modules.end());
    // Compared without case, since the loader may report the name in a different case.
    EXPECT_STRCASEEQ(find(GetModuleHandleA("kernel32.dll"))->Name.c_str(), "kernel32.dll");
}

TEST(EngineOS, PathsAndIdentifiers)
{
    // Drive paths give the drive root, UNC paths give server and share with a trailing backslash
    // even when the input has none, and relative or empty paths come back unchanged.
    const struct {
        const char* Path;
        const char* Root;
    } roots[] = {{"C:\\data\\app.exe", "C:\\"},
                 {"\\\\srv\\share\\dir\\app.exe", "\\\\srv\\share\\"},
                 {"\\\\srv\\share", "\\\\srv\\share\\"},
                 {"data\\app.exe", "data\\app.exe"},
                 {"d", "d"},
                 {"", ""}};
    for (const auto& c : roots)
        EXPECT_EQ(ExtractRoot(c.Path), c.Root) << c.Path;

    // Splitting is at the last backslash, so the dot in "a.b" does not matter; RemoveExtension
    // drops only the last extension.
    EXPECT_EQ(ExtractName("C:\\a.b\\app.exe"), "app.exe");
    EXPECT_EQ(ExtractFolder("C:\\a.b\\app.exe"), "C:\\a.b\\");
    EXPECT_EQ(RemoveExtension("app.tar.gz"), "app.tar");
    EXPECT_EQ(RemoveExtension("app"), "app");
    EXPECT_FALSE(GetComputerNameText().empty());

    // An identifier starts with a letter or underscore and goes on with letters, digits or
    // underscores; empty text, spaces, "-" and bytes above 127 are rejected.
    for (const char* good : {"_Name1", "a", "TObject", "_"})
        EXPECT_TRUE(IsIdentifier(good)) << good;
    for (const char* bad : {"1Name", "A-b", "", "a b", "\xe4"})
        EXPECT_FALSE(IsIdentifier(bad)) << bad;
}

TEST(EngineOS, ExpandFileName)
{
    // Relative names resolve against the exe's folder and a leading backslash against the exe's
    // root, both independent of the current directory.
    const std::string exe = GetModuleFileNameText(nullptr);
    const std::string folder = ExtractFolder(exe), root = ExtractRoot(exe);
    const struct {
        std::string Name, Expanded;
    } cases[] = {
        {"bugs.txt", folder + "bugs.txt"},
        {"reports\\.\\bugs.txt", folder + "reports\\bugs.txt"},
        {"a\\b\\..\\..\\c.txt", folder + "c.txt"},
        {"\\logs\\bugs.txt", root + "logs\\bugs.txt"},
        {"C:\\a\\.\\b\\..\\c.txt", "C:\\a\\c.txt"},
        {"C:\\..\\x", "C:\\..\\x"},
        {"\\\\srv\\share\\a\\..\\b.txt", "\\\\srv\\share\\b.txt"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"ab", folder + "ab"},  // too short to be anything but a name
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandFileName(c.Name), c.Expanded) << c.Name;
}

TEST(EngineOS, RegistryStringRoundTrip)
{
    // The process id in the key name keeps parallel runs apart; the key is deleted at the end.
    const std::string key = "Software\\LauncherTests\\EngineOS_" + std::to_string(GetCurrentProcessId());
    // A missing value reads as empty text, and deleting it reports false.
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, key, "Missing"), "");
    EXPECT_FALSE(DeleteRegValue(HKEY_CURRENT_USER, key, "Missing"));

    ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, key, "Text", "hello world"));
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, key, "Text"), "hello world");
    ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, key, "Empty", ""));
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, key, "Empty"), "");

    // Other types come back as the bytes stored, the zero byte included.
    {
        HKEY raw = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &raw), ERROR_SUCCESS);
        rtl::RegKey k(raw);
        const char expand[] = "%TEMP%\\x";
        // sizeof counts the terminator: eight chars plus the zero byte make 9 bytes, and the value
        // is stored as REG_EXPAND_SZ without expansion.
        ASSERT_EQ(
            RegSetValueExA(k.get(), "Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand),
            ERROR_SUCCESS);
    }
    // Read back as all 9 stored bytes, zero included and %TEMP% left unexpanded.
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, key, "Expand"), std::string("%TEMP%\\x", 9));

    EXPECT_TRUE(DeleteRegValue(HKEY_CURRENT_USER, key, "Text"));
    EXPECT_FALSE(DeleteRegValue(HKEY_CURRENT_USER, key, "Text"));
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, key, "Text"), "");
    // Values still in the key go with it.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
}

TEST(EngineOS, UtcSecondsFollowTheSystemClock)
{
    // FILETIME counts 100 ns units since 1601; dividing by 10^7 gives seconds on the same base,
    // which GetUtcSeconds must use to fall between the two readings.
    auto fileTimeSeconds = [] {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000);
    };
    const int64_t before = fileTimeSeconds();
    const int64_t seconds = GetUtcSeconds();
    const int64_t after = fileTimeSeconds();
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, after);
}

TEST(EngineOS, ReporterTempFolderIsMadeAndCleared)
{
    std::string folder;
    ASSERT_TRUE(GetReporterTempFolder(folder));
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    EXPECT_EQ(folder.rfind(temp, 0), 0u) << folder;
    // 28 is the length of "test_crashreport.voskExcept\": 27 characters plus the backslash.
    EXPECT_EQ(folder.substr(folder.size() - 28), "test_crashreport.voskExcept\\");
    ASSERT_NE(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);

    // shot.png is made read-only, so clearing the folder must also remove a file that resists a
    // plain delete.
    for (const char* name : {"report.txt", "shot.png"}) {
        rtl::FileHandle file(CreateFileA((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         name[0] == 's' ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    DeleteReporterTempFolder();
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Send folders are named "send", a hex process id and "-n"; a plain clear keeps this process's own
// folder and drops an ended process's, true drops this process's too, and folders not of that form
// are left alone.
TEST(EngineOS, SendFoldersGoWithTheirProcess)
{
    // A process that has ended (its handle held, so that its id is not
    // taken again meanwhile).
    char command[] = "cmd.exe /c exit";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // Lowercase hex with no "$", the form used in send folder names.
    const auto hex = [](DWORD id) {
        char text[16];
        std::snprintf(text, sizeof text, "%lx", id);
        return std::string(text);
    };
    std::string folder;
    ASSERT_TRUE(GetReporterTempFolder(folder));
    const std::string own = folder + "send" + hex(GetCurrentProcessId()) + "-1\\";
    const std::string ended = folder + "send" + hex(pi.dwProcessId) + "-3\\";
    const std::string other = folder + "sending\\";
    for (const std::string& sub : {own, ended, other}) {
        ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr)) << sub;
        rtl::FileHandle file(
            CreateFileA((sub + "report.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }
    const auto exists = [](const std::string& path) {
        return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    };

    // Creates a report file in each folder, so each removal below also has to empty its folder.
    DeleteReporterTempFolder();
    EXPECT_TRUE(exists(own + "report.txt")) << "a send of this process may be running";
    EXPECT_FALSE(exists(ended));
    EXPECT_TRUE(exists(other));
    DeleteReporterTempFolder(true);
    EXPECT_FALSE(exists(own));
    EXPECT_TRUE(exists(other));

    // Once "sending" is emptied, the clear can remove it and then the temp folder as a whole.
    DeleteFolderFiles(other);
    DeleteReporterTempFolder();
    EXPECT_FALSE(exists(folder));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

namespace {
// WINAPI matches GetTickCount's calling convention, so a call through the patched cell returns
// cleanly; the constant shows that the fake was reached.
DWORD WINAPI FakeTickCount() { return 0x12345678; }
// Calls through the import table cell as it is now.
__attribute__((noinline)) DWORD TickThroughImport()
{
    // Together with noinline, the empty asm with a memory clobber stops the compiler from reusing
    // an earlier read of the import cell, so each call reads the cell as it is at that moment.
    __asm__ volatile("" ::: "memory");
    return GetTickCount();
}
}  // namespace

TEST(EngineOS, ImportTablePatchAndRestore)
{
    // Taking the address of an imported routine reads its import table cell.
    // (volatile: the compiler takes import cells for constants and would
    // read this one again after the patch)
    void* volatile original = reinterpret_cast<void*>(&GetTickCount);
    auto* fake = reinterpret_cast<void*>(&FakeTickCount);
    const std::vector<TModuleEntry> own = {{GetModuleHandleA(nullptr), ""}};
    // A list of one module, the exe itself; the result counts the cells changed, at least the one
    // TickThroughImport uses.
    ASSERT_GE(PatchImportTables(own, original, fake), 1);
    const DWORD patched = TickThroughImport();
    // Restored before checking the patched value, so a failed expectation cannot leave the import
    // pointing at the fake.
    EXPECT_GE(PatchImportTable(GetModuleHandleA(nullptr), fake, original), 1);
    EXPECT_EQ(patched, 0x12345678u);
    EXPECT_NE(TickThroughImport(), 0x12345678u);
    // A null module patches nothing and reports 0.
    EXPECT_EQ(PatchImportTable(nullptr, original, fake), 0);
}

namespace {
// A class derived from rtl::TObject, which IsValidObject has to accept.
class TSample : public rtl::TObject {
public:
    int Value = 7;
};
void PlainRoutine() {}
}  // namespace

TEST(EngineOS, ValidObjectsAndGarbage)
{
    // One object of each kind the check must accept: an rtl::TObject descendant, an rtl exception,
    // a VoskException and a standard exception.
    auto sample = std::make_unique<TSample>();
    rtl::EAbort abort("stop");
    VoskException vosk("broken");
    std::runtime_error standard("std");
    for (const void* object : {static_cast<const void*>(sample.get()), static_cast<const void*>(&abort),
                               static_cast<const void*>(&vosk), static_cast<const void*>(&standard)})
        EXPECT_TRUE(IsValidObject(object));

    std::string text = "a plain text that is long enough";
    auto block = std::make_unique<uint32_t[]>(4);
    block[0] = reinterpret_cast<uint32_t>(block.get() + 2);  // a freed block: heap pointer in front
    auto codeFirst = std::make_unique<uint32_t[]>(4);
    // Blocks whose first word points at code or at read-only text: neither may pass for an
    // object's first word.
    codeFirst[0] = reinterpret_cast<uint32_t>(&PlainRoutine);
    auto literalFirst = std::make_unique<uint32_t[]>(4);
    literalFirst[0] = reinterpret_cast<uint32_t>("not a table, only some read-only text");
    const void* garbage[] = {nullptr,
                             reinterpret_cast<void*>(0x10),
                             "literal",
                             text.data(),
                             block.get(),
                             codeFirst.get(),
                             literalFirst.get(),
                             reinterpret_cast<void*>(&PlainRoutine)};
    for (const void* p : garbage)
        EXPECT_FALSE(IsValidObject(p)) << p;

    // Reserved but not committed, so any read faults; the check must answer false without touching
    // it.
    void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_FALSE(IsValidObject(reserved));
    VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(EngineOS, TypeNameForms)
{
    // Mangled type names: a length-prefixed name, N...E for nested names, St for std and an
    // optional leading "*".
    const struct {
        const char* Mangled;
        std::vector<std::string> Parts;
    } good[] = {{"13VoskException", {"VoskException"}},
                {"N3rtl9ExceptionE", {"rtl", "Exception"}},
                {"St9exception", {"std", "exception"}},
                {"*N12_GLOBAL__N_17TSampleE", {"_GLOBAL__N_1", "TSample"}}};
    std::vector<std::string> parts;
    for (const auto& c : good) {
        EXPECT_TRUE(ParseTypeName(c.Mangled, parts)) << c.Mangled;
        EXPECT_EQ(parts, c.Parts) << c.Mangled;
    }
    // Rejected: builtin types, empty text, a length longer than the name ("5Vosk"), a bad
    // character, a missing E, trailing characters, template arguments and a zero length.
    for (const char* bad : {"i", "", "5Vosk", "3A-b", "N3rtl9Exception", "13VoskExceptionX", "St6vectorIiE", "0"})
        EXPECT_FALSE(ParseTypeName(bad, parts)) << bad;
    EXPECT_FALSE(ParseTypeName(nullptr, parts));
}

TEST(EngineOS, LoaderLockCountsOnlyWhenThisThreadOwnsIt)
{
    EXPECT_FALSE(LoaderLockOwnedByThisThread());

    using TLock = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using TUnlock = LONG(WINAPI*)(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto lockLoader = reinterpret_cast<TLock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    auto unlockLoader =
        reinterpret_cast<TUnlock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ASSERT_NE(lockLoader, nullptr);
    ASSERT_NE(unlockLoader, nullptr);

    // Held by this thread: yes.
    ULONG_PTR cookie = 0;
    // NTSTATUS 0 is success; flags 0 takes the lock and fills the cookie that unlocking needs.
    ASSERT_EQ(lockLoader(0, nullptr, &cookie), 0);
    // Measured while locked and checked only after unlocking, so a failed expectation cannot leave
    // the loader lock held.
    const bool ownedHere = LoaderLockOwnedByThisThread();
    unlockLoader(0, cookie);
    EXPECT_TRUE(ownedHere);
    EXPECT_FALSE(LoaderLockOwnedByThisThread());

    // Held by another thread: no, and the answer comes at once.
    rtl::KernelHandle locked(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> ownedThere{false};
    std::thread holder([&] {
        ULONG_PTR held = 0;
        lockLoader(0, nullptr, &held);
        ownedThere = LoaderLockOwnedByThisThread();
        SetEvent(locked.get());
        WaitForSingleObject(release.get(), 10000);
        unlockLoader(0, held);
    });
    ASSERT_EQ(WaitForSingleObject(locked.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // If the check waited for the lock, it would stall here until the holder's 10 s wait ran out.
    const bool ownedByOther = LoaderLockOwnedByThisThread();
    SetEvent(release.get());
    holder.join();
    EXPECT_TRUE(ownedThere);
    EXPECT_FALSE(ownedByOther);
}
