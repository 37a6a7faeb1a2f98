// System tools: OS record, file versions, resources, method stubs, message
// windows, PE export lookups and name unmangling.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "common/TestSupport.h"
#include "crashreport/support/voskTools.h"

using namespace crashreport;
using testsupport::TempDir;

namespace {

std::string OwnExeName()
{
    char name[MAX_PATH];
    // The returned count n sets the length, so the string holds just the path without the trailing
    // part of the buffer.
    const DWORD n = GetModuleFileNameA(nullptr, name, MAX_PATH);
    return std::string(name, n);
}

}  // namespace

TEST(VoskTools, OsDescriptionFields)
{
    const TOS os = OsDescription();
    // Exactly one family flag is set. Kind equals that family's own kind field, and the other
    // family's field is 0.
    EXPECT_NE(os.Is9x, os.IsNT);
    EXPECT_EQ(os.Kind, os.IsNT ? os.KindNT : os.Kind9x);
    EXPECT_EQ(os.IsNT ? os.Kind9x : os.KindNT, 0);
    EXPECT_GT(os.MajorVersion, 0u);
    ASSERT_GT(os.Kind, 0);
    ASSERT_LT(os.Kind, kOsKindCount);
    // The description is the kind's name, its suffixes, then the service pack text.
    EXPECT_EQ(os.Description.rfind(OsKindName(os.Kind), 0), 0u) << os.Description;
    EXPECT_EQ(os.Description.find(" x64") != std::string::npos, os.X64) << os.Description;
    if (!os.ServicePackText.empty()) {
        EXPECT_EQ(os.Description.substr(os.Description.size() - os.ServicePackText.size()), os.ServicePackText);
    }

    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    ASSERT_TRUE(GetVersionExA(&vi));
    // The versions must match what GetVersionExA reports to this same process.
    EXPECT_EQ(os.MajorVersion, vi.dwMajorVersion);
    EXPECT_EQ(os.MinorVersion, vi.dwMinorVersion);

    // A second call must give the same description.
    const TOS again = OsDescription();
    EXPECT_EQ(again.Description, os.Description);
    EXPECT_EQ(GetFreeResources(0), 0);
    // 16 is the highest kind with a name; 17 gives an empty text.
    EXPECT_STREQ(OsKindName(16), "Windows NT New");
    EXPECT_STREQ(OsKindName(17), "");
}

TEST(VoskTools, FileVersionsAndResources)
{
    // The four 16-bit fields are packed major first: 0x0001000200030004 reads as 1.2.3.4. The test
    // executable must carry that version resource.
    EXPECT_EQ(GetFileVersion(OwnExeName()), 0x0001000200030004ULL);
    EXPECT_EQ(FileVersionToStr(0x0001000200030004ULL), "1.2.3.4");
    EXPECT_EQ(FileVersionToStr(0xFFFF00000000FFFFULL), "65535.0.0.65535");

    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    EXPECT_NE(GetFileVersion(std::string(system) + "\\kernel32.dll"), 0u);

    TempDir dir;
    testsupport::WriteAll(testsupport::UnixPathOf(dir / "plain.txt"), "no version here");
    // A file without a version resource, and a missing file, both give 0.
    EXPECT_EQ(GetFileVersion(dir / "plain.txt"), 0u);
    EXPECT_EQ(GetFileVersion(dir / "missing.dll"), 0u);

    EXPECT_EQ(LoadResourceData(GetModuleHandleA(nullptr), "VOSKTEST", "TESTDATA"), "resource bytes");
    // A missing resource gives an empty string rather than an error.
    EXPECT_EQ(LoadResourceData(GetModuleHandleA(nullptr), "VOSKTEST", "NOSUCH"), "");
    // A type and name given as integers through MAKEINTRESOURCEA work as well as strings.
    EXPECT_FALSE(LoadResourceData(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1)).empty());
}

namespace {

// Counts the calls that reach the routine through the thunk and keeps the window of the last one.
struct TThunkTarget {
    int calls = 0;
    HWND lastWnd = nullptr;
};

// The object comes first, ahead of the four window-procedure arguments. The result packs msg,
// wParam and lParam as decimal digits, so (1, 2, 3) gives 123 and shows the order of the
// arguments.
LRESULT __stdcall ThunkRoutine(void* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* target = static_cast<TThunkTarget*>(self);
    ++target->calls;
    target->lastWnd = wnd;
    return static_cast<LRESULT>(msg * 100 + wParam * 10 + lParam);
}

}  // namespace

TEST(VoskTools, MethodThunkCallsTheRoutineWithItsObject)
{
    TThunkTarget target;
    // The thunk is code that is called like a WNDPROC and passes &target to ThunkRoutine. The test
    // releases it with VirtualFree at the end.
    void* thunk = MakeMethodThunk(&target, reinterpret_cast<void*>(&ThunkRoutine));
    ASSERT_NE(thunk, nullptr);
    auto proc = reinterpret_cast<WNDPROC>(thunk);
    EXPECT_EQ(proc(reinterpret_cast<HWND>(0x1234), 1, 2, 3), 123);
    EXPECT_EQ(target.lastWnd, reinterpret_cast<HWND>(0x1234));

    // As the procedure of a real window.
    HWND wnd = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(wnd, nullptr);
    const LONG_PTR old = SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(thunk));
    // The expected value is WM_USER * 100 + 4 * 10 + 5.
    EXPECT_EQ(SendMessageA(wnd, WM_USER, 4, 5), WM_USER * 100 + 45);
    EXPECT_EQ(target.lastWnd, wnd);
    // The old procedure is restored before DestroyWindow so that the destroy messages do not go
    // through the thunk. Without this, the count of 2 below would be wrong.
    SetWindowLongPtrA(wnd, GWLP_WNDPROC, old);
    DestroyWindow(wnd);
    // The two calls are the direct one and the one from SendMessageA.
    EXPECT_EQ(target.calls, 2);
    VirtualFree(thunk, 0, MEM_RELEASE);
}

namespace {

// Records the order in which handlers run, across the messages of the test.
std::vector<std::string> g_Calls;

void FirstHandler(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    g_Calls.push_back("first " + std::to_string(msg));
    // The first handler sets the result to wParam + lParam, and later handlers of the same message
    // see it.
    result = static_cast<LRESULT>(wParam + lParam);
}

void SecondHandler(HWND, UINT, WPARAM, LPARAM, LRESULT&) { g_Calls.push_back("second"); }

struct TCounter {
    int count = 0;
};

// A method handler gets its object first. It multiplies the result so far by 10, so the outcome
// reveals the order: (3 + 4) * 10 = 70.
void CountingMethod(void* object, HWND, UINT, WPARAM, LPARAM, LRESULT& result)
{
    ++static_cast<TCounter*>(object)->count;
    result *= 10;
}

}  // namespace

TEST(VoskTools, MessageHandlersOfTheThreadWindow)
{
    g_Calls.clear();
    // Without a message number, AddMsgHandler takes the next free number from 1024 up and returns
    // it.
    const UINT first = AddMsgHandler(MsgHandler(&FirstHandler));
    const UINT second = AddMsgHandler(MsgHandler(&SecondHandler));
    EXPECT_EQ(first, 1024u);
    EXPECT_EQ(second, 1025u);
    HWND wnd = GetMsgHandlerWnd();
    ASSERT_NE(wnd, nullptr);
    EXPECT_EQ(GetMsgHandlerWnd(GetCurrentThreadId()), wnd);

    // Handlers of one message run in order, each seeing the result so far.
    TCounter counter;
    EXPECT_EQ(AddMsgHandler(MsgHandler(&CountingMethod, &counter), first), first);
    // Adding the same handler to the same message again is refused with 0.
    EXPECT_EQ(AddMsgHandler(MsgHandler(&CountingMethod, &counter), first), 0u);  // already there
    EXPECT_EQ(SendMessageA(wnd, first, 3, 4), 70);
    EXPECT_EQ(counter.count, 1);
    // Below 536 only the system's broadcasts reach the handlers.
    EXPECT_EQ(AddMsgHandler(MsgHandler(&SecondHandler), WM_SETTINGCHANGE), UINT{WM_SETTINGCHANGE});
    // WM_USER - 500 is 524. Like WM_SETTINGCHANGE, it is below 536, and the add still returns the
    // number.
    EXPECT_EQ(AddMsgHandler(MsgHandler(&SecondHandler), WM_USER - 500), UINT{WM_USER - 500});
    SendMessageA(wnd, WM_SETTINGCHANGE, 0, 0);
    SendMessageA(wnd, WM_USER - 500, 0, 0);
    // Only one "second" is recorded, from WM_SETTINGCHANGE. The handler registered on 524 was not
    // run.
    EXPECT_EQ(g_Calls, (std::vector<std::string>{"first 1024", "second"}));

    // A freed number is allocated again.
    RemoveMsgHandler(MsgHandler(&CountingMethod, &counter), first);
    RemoveMsgHandler(MsgHandler(&FirstHandler));
    // Both handlers of 1024 are gone, so that number is handed out again while 1025 is still
    // taken.
    EXPECT_EQ(AddMsgHandler(MsgHandler(&FirstHandler)), 1024u);

    // The window goes with its last handler.
    RemoveMsgHandler(MsgHandler(&FirstHandler));
    // SecondHandler is still registered, so the window stays.
    EXPECT_TRUE(IsWindow(wnd));
    RemoveMsgHandler(MsgHandler(&SecondHandler));
    // Removing SecondHandler without a number takes it off 1025, WM_SETTINGCHANGE and 524 alike.
    // With no handler left, the window is destroyed.
    EXPECT_FALSE(IsWindow(wnd));
    // A new window is made on request, and numbering starts again at 1024.
    HWND again = GetMsgHandlerWnd();
    EXPECT_TRUE(IsWindow(again));
    EXPECT_EQ(AddMsgHandler(MsgHandler(&SecondHandler)), 1024u);
    RemoveMsgHandler(MsgHandler(&SecondHandler));
    EXPECT_FALSE(IsWindow(again));
}

TEST(VoskTools, MessageWindowsOfOtherThreads)
{
    // Both events are manual-reset, so they stay signalled until ResetEvent and must be reset
    // before the second thread runs.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool makeWindow = false;
    HWND threadWnd = nullptr;
    DWORD id = 0;
    // The thread has to pump its queue. Messages sent from the test thread, and the request to
    // close its window, are only handled while it does. The loop is capped at 1000 waits of 10 ms.
    auto body = [&] {
        id = GetCurrentThreadId();
        if (makeWindow) {
            AddMsgHandler(MsgHandler(&SecondHandler));
            threadWnd = GetMsgHandlerWnd();
        }
        SetEvent(ready);
        // Serve messages until asked to end (bounded).
        for (int i = 0; i < 1000; ++i) {
            if (MsgWaitForMultipleObjects(1, &quit, FALSE, 10, QS_ALLINPUT) == WAIT_OBJECT_0)
                break;
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
        }
    };

    // A thread without a window: none is made for it from here.
    {
        std::thread t(body);
        ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
        // Asking from another thread never creates a window: the lookup gives null and the add
        // gives 0.
        EXPECT_EQ(GetMsgHandlerWnd(id), nullptr);
        EXPECT_EQ(AddMsgHandler(MsgHandler(&FirstHandler), 0, id), 0u);
        SetEvent(quit);
        t.join();
    }

    // A thread with a window: its handlers are added and removed from here;
    // the last removal closes the window through the thread's own queue.
    ResetEvent(ready);
    // makeWindow is set before the thread starts, and the ready event orders the thread's writes
    // of id and threadWnd before the test reads them.
    ResetEvent(quit);
    makeWindow = true;
    std::thread t(body);
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    ASSERT_NE(threadWnd, nullptr);
    EXPECT_EQ(GetMsgHandlerWnd(id), threadWnd);
    // The thread's own SecondHandler already holds 1024, so this add gets 1025.
    EXPECT_EQ(AddMsgHandler(MsgHandler(&FirstHandler), 0, id), 1025u);
    RemoveMsgHandler(MsgHandler(&FirstHandler), 0, id);
    RemoveMsgHandler(MsgHandler(&SecondHandler), 0, id);
    // The window is destroyed by its own thread, so the test polls for up to about 5 seconds.
    for (int i = 0; i < 500 && IsWindow(threadWnd); ++i)
        Sleep(10);
    EXPECT_FALSE(IsWindow(threadWnd));
    SetEvent(quit);
    t.join();
    CloseHandle(ready);
    CloseHandle(quit);
}

TEST(VoskTools, ModulesAndPeHeaders)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    HMODULE module = nullptr;
    std::string fileName;
    // An address 0x1000 into kernel32 lies inside its image and must map back to that module and
    // its file name.
    ASSERT_TRUE(FindModuleOfAddress(reinterpret_cast<const char*>(kernel32) + 0x1000, module, fileName));
    EXPECT_EQ(module, kernel32);
    char expected[MAX_PATH];
    GetModuleFileNameA(kernel32, expected, MAX_PATH);
    EXPECT_EQ(fileName, expected);
    // Committed memory that is no module, and no memory at all.
    int local = 0;
    // A stack variable is committed memory that belongs to no module, and null is no memory; both
    // give false.
    EXPECT_FALSE(FindModuleOfAddress(&local, module, fileName));
    EXPECT_FALSE(FindModuleOfAddress(nullptr, module, fileName));

    PIMAGE_NT_HEADERS nt = GetImageNtHeaders(kernel32);
    ASSERT_NE(nt, nullptr);
    EXPECT_EQ(GetImageSizeOfImage(nt), nt->OptionalHeader.SizeOfImage);
    // Directory 0 is the export directory, returned as an address inside the loaded image.
    EXPECT_EQ(GetImageDataDirectory(kernel32, IMAGE_DIRECTORY_ENTRY_EXPORT),
              reinterpret_cast<char*>(kernel32) + nt->OptionalHeader.DataDirectory[0].VirtualAddress);
    // An index past the data directory array gives null.
    EXPECT_EQ(GetImageDataDirectory(kernel32, 99), nullptr);
    // Not a module: heap memory, the stack, nothing.
    std::string heap(4096, 'x');
    EXPECT_EQ(GetImageNtHeaders(heap.data()), nullptr);
    EXPECT_EQ(GetImageNtHeaders(&local), nullptr);
    // 0x10 is not readable memory, and the call must return null there without faulting.
    EXPECT_EQ(GetImageNtHeaders(reinterpret_cast<void*>(0x10)), nullptr);
    // Heap memory is not an image, so the export lookup gives null.
    EXPECT_EQ(GetImageProcAddress(reinterpret_cast<HMODULE>(heap.data()), "GetTickCount"), nullptr);

    // The mapped file gives the same section layout as the headers say.
    void* view = MapModuleFile(kernel32);
    ASSERT_NE(view, nullptr);
    PIMAGE_NT_HEADERS fileNt = GetImageNtHeaders(view);
    ASSERT_NE(fileNt, nullptr);
    const auto* section = IMAGE_FIRST_SECTION(fileNt);
    // The mapped file's first section is used. 16 bytes into it in memory must be 16 bytes past
    // its raw data in the file.
    EXPECT_EQ(RvaToFileOffset(fileNt, section->VirtualAddress + 16), section->PointerToRawData + 16);
    // An RVA before the first section lies in the headers and is returned unchanged.
    EXPECT_EQ(RvaToFileOffset(fileNt, 16), 16u);  // before the first section: unchanged
    UnmapViewOfFile(view);
}

TEST(VoskTools, ExportLookupsOfSystemModules)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    for (const char* name : {"GetTickCount", "GetProcAddress", "LoadLibraryA", "CreateFileW", "HeapAlloc",
                             "GetNativeSystemInfo", "VirtualQuery", "lstrcmpA"}) {
        void* expected = reinterpret_cast<void*>(GetProcAddress(kernel32, name));
        ASSERT_NE(expected, nullptr) << name;
        // The plain lookup and the one with true must both agree with GetProcAddress.
        EXPECT_EQ(GetImageProcAddress(kernel32, name), expected) << name;
        EXPECT_EQ(GetImageProcAddress(kernel32, name, true), expected) << name;
        // The exported name of the address, in whichever module holds it.
        HMODULE holder = nullptr;
        std::string file;
        ASSERT_TRUE(FindModuleOfAddress(expected, holder, file)) << name;
        // The holder can be a module other than kernel32 when the export is forwarded. Looking the
        // returned name up in the holder must give the same address back.
        const std::string exported = GetExportName(holder, expected, false);
        EXPECT_FALSE(exported.empty()) << name;
        EXPECT_EQ(GetImageProcAddress(holder, exported.c_str()), expected) << name << " " << exported;
    }
    EXPECT_EQ(GetImageProcAddress(kernel32, "NoSuchExportAnywhere"), nullptr);
    // Names are compared case-sensitively.
    EXPECT_EQ(GetImageProcAddress(kernel32, "gettickcount"), nullptr);  // names are case-sensitive
    // The system loader first: it loads a module that a forwarder names,
    // which the lookup only finds when loaded.
    for (uint32_t ordinal = 1; ordinal < 60; ++ordinal) {
        // GetProcAddress runs first in each round so that any module a forwarder names is already
        // loaded when GetImageProcAddressByOrdinal runs. An ordinal neither can resolve must give
        // null in both.
        void* expected = reinterpret_cast<void*>(GetProcAddress(kernel32, MAKEINTRESOURCEA(ordinal)));
        EXPECT_EQ(GetImageProcAddressByOrdinal(kernel32, ordinal), expected) << ordinal;
    }
    // An address one byte into the image is no export and has no name.
    EXPECT_EQ(GetExportName(kernel32, reinterpret_cast<char*>(kernel32) + 1, false), "");
}

// A small library built at test time: a named, a nameless, a mangled and a
// forwarded export.
class VoskToolsFixtureDll : public ::testing::Test {
protected:
    // The library is built once and shared by all tests of the suite. The .def file gives fixed
    // ordinals, makes Hidden nameless, exports Grow under a mangled name and forwards ordinal 5.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        const std::string unixDir = testsupport::UnixPathOf(dir_->Path());
        testsupport::WriteAll(unixDir + "/fixture.c",
                              "int Named(void) { return 1; }\n"
                              "int Hidden(void) { return 2; }\n"
                              "int Other(void) { return 3; }\n"
                              "int Grow(void) { return 4; }\n");
        testsupport::WriteAll(unixDir + "/fixture.def",
                              "LIBRARY fixture\n"
                              "EXPORTS\n"
                              "  Named @1\n"
                              "  Hidden @2 NONAME\n"
                              "  Other @3\n"
                              "  \"@Classes@TList@Grow$qqrv\" = Grow @4\n"
                              "  Forwarded = kernel32.GetTickCount @5\n");
        std::string output;
        const int rc = testsupport::RunHost(
            "/usr/bin/i686-w64-mingw32-gcc",
            {"-shared", "-o", unixDir + "/fixture.dll", unixDir + "/fixture.c", unixDir + "/fixture.def"}, "", &output);
        // The compiler's output is shown if the build fails.
        ASSERT_EQ(rc, 0) << output;
        module_ = LoadLibraryA((*dir_ / "fixture.dll").c_str());
        ASSERT_NE(module_, nullptr);
    }
    // The library is freed before the directory is deleted, because Windows keeps a loaded
    // library's file from being deleted.
    static void TearDownTestSuite()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
        delete dir_;
    }
    // If the suite setup failed, each test stops here instead of using a null module.
    void SetUp() override { ASSERT_NE(module_, nullptr); }

    // The in-memory function table entry of an ordinal.
    static uint32_t* FunctionEntry(uint32_t ordinal)
    {
        auto* dir = static_cast<IMAGE_EXPORT_DIRECTORY*>(GetImageDataDirectory(module_, IMAGE_DIRECTORY_ENTRY_EXPORT));
        auto* functions = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(module_) + dir->AddressOfFunctions);
        // The function table is indexed by ordinal minus the directory's Base. With Base 1,
        // ordinal 1 is entry 0.
        return functions + (ordinal - dir->Base);
    }
    static void Patch(uint32_t ordinal, uint32_t rva)
    {
        uint32_t* entry = FunctionEntry(ordinal);
        DWORD old;
        // The export table is in read-only memory, so the page is made writable just for this
        // write and its old protection is restored afterwards.
        VirtualProtect(entry, 4, PAGE_READWRITE, &old);
        *entry = rva;
        VirtualProtect(entry, 4, old, &old);
    }

    // dir_ and module_ are shared by every test of the suite, so a patch that is not undone
    // affects later tests.
    static inline TempDir* dir_ = nullptr;
    static inline HMODULE module_ = nullptr;
};

TEST_F(VoskToolsFixtureDll, NamesOfExports)
{
    void* named = reinterpret_cast<void*>(GetProcAddress(module_, "Named"));
    void* hidden = reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(2)));
    void* grow = reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(4)));
    ASSERT_TRUE(named && hidden && grow);
    // With true, a nameless export gives "#" and its ordinal, and a mangled name is given as unit
    // and name joined by dots.
    EXPECT_EQ(GetExportName(module_, named, true), "Named");
    EXPECT_EQ(GetExportName(module_, hidden, true), "#2");
    EXPECT_EQ(GetExportName(module_, grow, false), "@Classes@TList@Grow$qqrv");
    EXPECT_EQ(GetExportName(module_, grow, true), "Classes.TList.Grow");
    EXPECT_EQ(GetImageProcAddressByOrdinal(module_, 2), hidden);
    // Ordinal 9 is not exported and gives null.
    EXPECT_EQ(GetImageProcAddressByOrdinal(module_, 9), nullptr);
    // A forwarder is followed to the module it names.
    void* tick = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
    // Both lookups must follow ordinal 5 to kernel32's GetTickCount.
    EXPECT_EQ(GetImageProcAddress(module_, "Forwarded"), tick);
    EXPECT_EQ(GetImageProcAddressByOrdinal(module_, 5), tick);
}

TEST_F(VoskToolsFixtureDll, PatchedExportTableIsCheckedAgainstTheFile)
{
    void* named = reinterpret_cast<void*>(GetProcAddress(module_, "Named"));
    void* other = reinterpret_cast<void*>(GetProcAddress(module_, "Other"));
    // The original entries are read first so that the entry for ordinal 1 can be restored at the
    // end.
    const uint32_t namedRva = *FunctionEntry(1);
    const uint32_t otherRva = *FunctionEntry(3);

    // Redirected beyond the image: the file's address is taken.
    Patch(1, GetImageSizeOfImage(GetImageNtHeaders(module_)) + 0x1000);
    // An entry beyond SizeOfImage is not used; the address comes from the file's export table, so
    // "Named" still resolves to its code.
    EXPECT_EQ(GetImageProcAddress(module_, "Named"), named);
    // Redirected inside the image: trusted unless always checked.
    Patch(1, otherRva);
    EXPECT_EQ(GetImageProcAddress(module_, "Named"), other);
    // With true, every entry is compared with the file, so the redirection inside the image is
    // caught.
    EXPECT_EQ(GetImageProcAddress(module_, "Named", true), named);
    // The original entry is restored so that later tests of the shared module see the real table.
    Patch(1, namedRva);
}

TEST(VoskTools, UnmangleName)
{
    // name and unit are the expected outputs, and result is the expected return value: true only
    // for names that begin with '@'.
    struct Case {
        const char* mangled;
        const char* name;
        const char* unit;
        bool result;
    } cases[] = {
        {"@Classes@TList@Grow$qqrv", "TList.Grow", "Classes", true},
        {"@Classes@TList@$bctr$qqrv", "TList.Create", "Classes", true},
        {"@Classes@TList@$bdtr$qqrv", "TList.Destroy", "Classes", true},
        {"@Sysutils@Format$qqrx17System@AnsiStringpx14System@TVarRecxi", "Format", "Sysutils", true},
        {"@Unit@Func", "Func", "Unit", true},
        {"@ABC@$qv", "ABC.Create", "", true},  // the unit would leave nothing: kept as the name
        {"@Func$qv", "Func", "", true},
        {"GetTickCount", "GetTickCount", "", false},
        {"Classes::TList::Grow", "Classes.TList.Grow", "", false},
    };
    // $bctr and $bdtr become Create and Destroy, and everything from "$q" on is dropped. For
    // "@ABC@$qv" the unit would leave no name, so "ABC" stays as part of the name and the unit is
    // empty.
    for (const auto& c : cases) {
        std::string name = c.mangled;
        // "stale" shows that the unit is always overwritten, and cleared when nothing is
        // unmangled.
        std::string unit = "stale";
        EXPECT_EQ(UnmangleName(name, unit), c.result) << c.mangled;
        EXPECT_EQ(name, c.name) << c.mangled;
        EXPECT_EQ(unit, c.unit) << c.mangled;
    }
}

TEST(VoskTools, TicksAndTheFallbackExceptionClass)
{
    const DWORD now = GetTickCount();
    // Example: TicksSince(now + 1000) is the elapsed time d minus 1000 modulo 2^32, which is
    // 0xFFFFFFFF - 999 + d. Subtracting that constant leaves the small d.
    EXPECT_LT(TicksSince(now), 10000u);
    // Across a wrap of the counter.
    EXPECT_LT(TicksSince(now + 1000u) - (0xFFFFFFFFu - 999u), 10000u);

    // InitExceptionClass must run before UnknownExceptionProc returns a procedure.
    InitExceptionClass();
    ASSERT_NE(UnknownExceptionProc(), nullptr);
    EXPECT_EQ(UnknownExceptionProc()().Message,
              "Unknown exception. If you want to know more, you have to add SysUtils to your project.");
    // The name is the given text, '$', and the process id in lowercase hex without leading zeros.
    EXPECT_EQ(
        ProcessObjectName("voskExceptRestart"), "voskExceptRestart$" + [] {
            char buf[16];
            sprintf(buf, "%lx", GetCurrentProcessId());
            return std::string(buf);
        }());
}
