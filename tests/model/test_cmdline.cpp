// Command-line hand-off through the registry and the hidden hand-off window,
// parameter and switch parsing, and the association keys. Real registry of the
// Wine prefix (test-only keys, removed afterwards) and real windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "Model_Files/uclCmdLineFunc.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Child modes: the test exe started by a test with one of these first
// parameters does that job and ends before any test runs.
//   --zr-cmdline-params ...: prints ExeName, Params and the comma text of ReadParams
//   --zr-cmdline-send <key> <window name> <command line>: hands the command line
//     over as a launcher does; exit code 0 when NotifyRunningInstance answered True
const char kParamsChild[] = "--zr-cmdline-params";
const char kSendChild[] = "--zr-cmdline-send";

void WriteStdOut(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

const bool kIsChild = [] {
    TzrCmdLine cmdLine;
    std::string commaText;
    cmdLine.ReadParams(commaText);
    if (cmdLine.Params.Count() == 0)
        return false;
    if (cmdLine.Params[0] == kParamsChild) {
        WriteStdOut("EXE=" + cmdLine.ExeName + "\n");
        for (int i = 0; i < cmdLine.Params.Count(); ++i)
            WriteStdOut("PARAM=" + cmdLine.Params[i] + "\n");
        WriteStdOut("COMMA=" + commaText + "\n");
        ExitProcess(0);
    }
    if (cmdLine.Params[0] == kSendChild && cmdLine.Params.Count() == 4) {
        cmdLine.Key = cmdLine.Params[1];
        cmdLine.SetCmdLineToReg(cmdLine.Params[3]);
        ExitProcess(cmdLine.NotifyRunningInstance(cmdLine.Params[2]) ? 0 : 1);
    }
    return false;
}();

std::string Unique()
{
    static std::atomic<int> counter{0};
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" +
           std::to_string(++counter);
}

// A test-only key below HKEY_CURRENT_USER, removed with its contents afterwards.
class TestKey {
public:
    TestKey() : path_("Software\\ZrLauncherTests\\CmdLine-" + Unique() + "\\Temp") {}
    ~TestKey()
    {
        RegDeleteTreeA(HKEY_CURRENT_USER, path_.substr(0, path_.rfind('\\')).c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, path_.substr(0, path_.rfind('\\')).c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\ZrLauncherTests");  // only when empty
    }
    const std::string& Path() const { return path_; }

    // name -> text of every value of the key.
    std::map<std::string, std::string> Values() const
    {
        std::map<std::string, std::string> values;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return values;
        for (DWORD index = 0;; ++index) {
            char name[512];
            DWORD nameLength = sizeof name;
            BYTE data[2048];
            DWORD dataLength = sizeof data;
            if (RegEnumValueA(key, index, name, &nameLength, nullptr, nullptr, data, &dataLength) != ERROR_SUCCESS)
                break;
            values[std::string(name, nameLength)] = reinterpret_cast<const char*>(data);
        }
        RegCloseKey(key);
        return values;
    }

    void Write(const std::string& name, const std::string& value) const
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }

private:
    std::string path_;
};

// The receiving product: a thread that owns a hidden hand-off window and
// records every command line handed to it. `setup` runs on that thread
// before the window exists.
class Receiver {
public:
    Receiver(std::string windowName, std::string key, std::function<void(TzrCmdLine&, Receiver&)> setup = {})
        : windowName_(std::move(windowName))
    {
        thread_ = std::thread([this, key, setup] { Run(key, setup); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return started_; });
    }
    ~Receiver()
    {
        if (threadId_ != 0)
            PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    HWND Window() const { return window_; }
    bool Started() const { return window_ != nullptr; }

    // Bounded wait until `count` lines arrived; answers what arrived.
    std::vector<std::string> WaitForLines(size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Record(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }

private:
    void Run(const std::string& key, const std::function<void(TzrCmdLine&, Receiver&)>& setup)
    {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
        threadId_ = GetCurrentThreadId();
        {
            TzrCmdLine cmdLine;
            cmdLine.Key = key;
            cmdLine.OnCommandLine = [this](const std::string& line) { Record(line); };
            try {
                if (setup)
                    setup(cmdLine, *this);
                window_ = cmdLine.CreateHandOffWindow(windowName_);
            } catch (...) {
            }
            {
                std::lock_guard lock(mutex_);
                started_ = true;
                changed_.notify_all();
            }
            while (window_ != nullptr && GetMessageA(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        // The object destroyed its window on this thread.
    }

    std::string windowName_;
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    std::atomic<HWND> window_{nullptr};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::vector<std::string> lines_;
};

// Keeps dispatching the calling thread's messages until `event` is set
// (bounded), as a product does while it opens a document.
void PumpUntil(HANDLE event)
{
    const DWORD until = GetTickCount() + 30000;
    while (static_cast<int>(until - GetTickCount()) > 0) {
        const DWORD rc = MsgWaitForMultipleObjects(1, &event, FALSE, 1000, QS_ALLINPUT);
        if (rc == WAIT_OBJECT_0)
            return;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

std::string WindowName() { return "ZEMBA-TEST-" + Unique(); }

// A test-only hand-off key, a window name of its own and a sender writing there.
class CmdLineHandOff : public ::testing::Test {
protected:
    CmdLineHandOff() { sender.Key = key.Path(); }
    TestKey key;
    const std::string name = WindowName();
    TzrCmdLine sender;
};

}  // namespace

// ---- Hand-off ------------------------------------------------------------------------------------

// A document path left by a sender reaches the running instance, and its value is gone afterwards.
TEST_F(CmdLineHandOff, DocumentPathIsDelivered)
{
    Receiver receiver(name, key.Path());
    ASSERT_TRUE(receiver.Started());

    sender.SetCmdLineToReg("C:\\Users\\Ann\\My Documents\\Report 2026.kvd");
    ASSERT_EQ(key.Values().size(), 1u);
    EXPECT_EQ(key.Values().begin()->first.rfind("CMDLINE - ", 0), 0u) << key.Values().begin()->first;
    EXPECT_TRUE(sender.NotifyRunningInstance(name));

    EXPECT_EQ(receiver.WaitForLines(1), std::vector<std::string>{"C:\\Users\\Ann\\My Documents\\Report 2026.kvd"});
    // The receiver deletes what it fetched; wait for its fetch loop to end by a
    // round trip through its queue.
    SendMessageA(receiver.Window(), WM_NULL, 0, 0);
    EXPECT_TRUE(key.Values().empty());
}

// Several hand-offs written before the instance fetches (usually within one
// second, so with the same date-time text) are all kept and delivered in the
// order written.
TEST_F(CmdLineHandOff, QueuedHandOffsAreAllDeliveredInOrder)
{
    Receiver receiver(name, key.Path());
    ASSERT_TRUE(receiver.Started());

    const std::vector<std::string> documents = {"C:\\a.kvd", "C:\\b.kvd", "C:\\c.kvd", "C:\\d.kvd", "C:\\e.kvd"};
    for (const auto& document : documents)
        sender.SetCmdLineToReg(document);
    EXPECT_EQ(key.Values().size(), documents.size());

    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    EXPECT_EQ(receiver.WaitForLines(documents.size()), documents);
}

// A value still waiting whose name sorts after the current date-time text
// (for example one written at 12:59 PM, read at 1:00 PM) is still delivered
// before the newer ones.
TEST_F(CmdLineHandOff, NewValueSortsAfterEveryWaitingOne)
{
    key.Write("CMDLINE - zzz", "older");
    sender.SetCmdLineToReg("newer");
    sender.SetCmdLineToReg("newest");
    EXPECT_EQ(key.Values().size(), 3u);

    TzrCmdLine receiver;
    receiver.Key = key.Path();
    std::string line;
    std::vector<std::string> lines;
    for (receiver.ReadCmdLineFromReg(line); !line.empty(); receiver.ReadCmdLineFromReg(line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"older", "newer", "newest"}));
    EXPECT_TRUE(key.Values().empty());
}

// While the instance is still handing a document to the product (and keeps
// dispatching messages), a second sender is told to go away at once and its
// document follows after the first.
TEST_F(CmdLineHandOff, BusyInstanceFetchesTheNextItself)
{
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> queries{0};
    Receiver receiver(name, key.Path(), [&](TzrCmdLine& cmdLine, Receiver& self) {
        cmdLine.OnCommandLine = [&self, release](const std::string& line) {
            self.Record(line);
            if (line == "first")
                PumpUntil(release);
        };
        cmdLine.OnQueryBusy = [&queries] {
            ++queries;
            return false;
        };
    });
    ASSERT_TRUE(receiver.Started());

    sender.SetCmdLineToReg("first");
    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    ASSERT_EQ(receiver.WaitForLines(1), std::vector<std::string>{"first"});

    sender.SetCmdLineToReg("second");
    EXPECT_TRUE(sender.NotifyRunningInstance(name));  // answered "busy" while "first" is open
    EXPECT_EQ(receiver.Lines(), std::vector<std::string>{"first"});
    EXPECT_EQ(queries, 1) << "busy must answer without asking OnQueryBusy";

    SetEvent(release);
    EXPECT_EQ(receiver.WaitForLines(2), (std::vector<std::string>{"first", "second"}));
    CloseHandle(release);
}

// The query answer: 0 when idle, 1 when OnQueryBusy says so; in that case the
// sender succeeds without a fetch and the value waits for the instance.
TEST_F(CmdLineHandOff, QueryBusyAnswersAndWaitingValueStays)
{
    std::atomic<bool> busy{false};
    Receiver receiver(name, key.Path(),
                      [&](TzrCmdLine& cmdLine, Receiver&) { cmdLine.OnQueryBusy = [&busy] { return busy.load(); }; });
    ASSERT_TRUE(receiver.Started());
    EXPECT_EQ(SendMessageA(receiver.Window(), ZR_WM_QUERYBUSY, 0, 0), 0);
    busy = true;
    EXPECT_EQ(SendMessageA(receiver.Window(), ZR_WM_QUERYBUSY, 0, 0), 1);

    sender.SetCmdLineToReg("C:\\later.kvd");
    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    SendMessageA(receiver.Window(), WM_NULL, 0, 0);
    EXPECT_TRUE(receiver.Lines().empty());
    EXPECT_EQ(key.Values().size(), 1u);

    busy = false;
    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    EXPECT_EQ(receiver.WaitForLines(1), std::vector<std::string>{"C:\\later.kvd"});
}

// No window of that name: False. The sender's own hand-off window: False, and
// nothing is sent to it.
TEST_F(CmdLineHandOff, NoInstanceOrOwnWindowSendsNothing)
{
    EXPECT_FALSE(sender.NotifyRunningInstance(WindowName()));

    int queries = 0;
    sender.OnQueryBusy = [&queries] {
        ++queries;
        return true;
    };
    ASSERT_NE(sender.CreateHandOffWindow(name), nullptr);
    EXPECT_EQ(FindWindowA(name.c_str(), name.c_str()), sender.WindowHandle);
    EXPECT_FALSE(sender.NotifyRunningInstance(name));
    EXPECT_EQ(queries, 0);
}

// A handler that fails on one document does not leave the instance "busy"
// for ever: later documents still arrive.
TEST_F(CmdLineHandOff, FailingHandlerDoesNotBlockLaterDocuments)
{
    Receiver receiver(name, key.Path(), [](TzrCmdLine& cmdLine, Receiver& self) {
        cmdLine.OnCommandLine = [&self](const std::string& line) {
            self.Record(line);
            if (line == "bad")
                throw std::runtime_error("cannot open");
        };
    });
    ASSERT_TRUE(receiver.Started());
    sender.SetCmdLineToReg("bad");
    sender.SetCmdLineToReg("good");
    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    EXPECT_EQ(receiver.WaitForLines(2), (std::vector<std::string>{"bad", "good"}));
    EXPECT_EQ(SendMessageA(receiver.Window(), ZR_WM_QUERYBUSY, 0, 0), 0);
    sender.SetCmdLineToReg("later");
    EXPECT_TRUE(sender.NotifyRunningInstance(name));
    EXPECT_EQ(receiver.WaitForLines(3), (std::vector<std::string>{"bad", "good", "later"}));
}

// Launchers started at the same moment, each handing over its own document:
// every document arrives once and no value is left behind.
TEST_F(CmdLineHandOff, ConcurrentLaunchersLoseNoDocument)
{
    Receiver receiver(name, key.Path());
    ASSERT_TRUE(receiver.Started());
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::vector<std::string> documents;
    std::vector<HANDLE> processes;
    for (int i = 0; i < 6; ++i) {
        documents.push_back("C:\\Docs\\Letter " + std::to_string(i) + ".kvd");
        std::string commandLine = std::string("\"") + exe + "\" " + kSendChild + " \"" + key.Path() + "\" " + name +
                                  " \"" + documents.back() + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(
            CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        processes.push_back(pi.hProcess);
    }
    for (HANDLE process : processes) {
        EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(process, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(process);
    }
    std::vector<std::string> lines = receiver.WaitForLines(documents.size());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, documents);
    SendMessageA(receiver.Window(), WM_NULL, 0, 0);
    EXPECT_TRUE(key.Values().empty());
}

// A hand-off that cannot be stored is reported to the user, not dropped
// silently: here the key lies below a volatile key, which cannot hold a
// lasting one.
TEST_F(CmdLineHandOff, StoreFailureShowsTheErrorBox)
{
    const std::string volatilePath = key.Path() + "\\Volatile";
    HKEY volatileKey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, volatilePath.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                              nullptr, &volatileKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(volatileKey);
    sender.Key = volatilePath + "\\Temp";

    std::string text;
    testsupport::Watcher watcher([&text] {
        const HWND box = testsupport::WaitForWindow("Error \"TzrCmdLine.SetCmdLineToReg\"");
        if (box == nullptr)
            return;
        text = testsupport::WindowText(GetDlgItem(box, 0xFFFF));
        PostMessageA(box, WM_CLOSE, 0, 0);
    });
    sender.SetCmdLineToReg("C:\\Docs\\a.kvd");
    EXPECT_EQ(text, "Registry update failed.\r\nError: (ERegistryException) Failed to open key '" + sender.Key + "'");
}

// ---- Parameters and switches -----------------------------------------------------------------------

// The process's parameters: blanks separate, quotes group and are dropped, a
// lone "" is no parameter, a backslash before a quote is an ordinary character;
// the comma text quotes items with blanks, quotes or commas.
TEST(CmdLineParams, ReadParamsOfARealProcess)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    const std::string commandLine = std::string("\"") + exe + "\" " + kParamsChild +
                                    R"( plain "with blank"  x"y z"w "" "C:\Some Dir\" "say ""hi""" a,b)";
    std::string output;
    ASSERT_EQ(testsupport::RunWindows(commandLine, "", &output), 0) << output;
    const std::string expected = std::string("EXE=") + exe + "\n" + "PARAM=" + kParamsChild +
                                 "\n"
                                 "PARAM=plain\n"
                                 "PARAM=with blank\n"
                                 "PARAM=xy zw\n"
                                 "PARAM=C:\\Some Dir\\\n"
                                 "PARAM=say hi\n"
                                 "PARAM=a,b\n"
                                 "COMMA=" +
                                 kParamsChild +
                                 R"(,plain,"with blank","xy zw","C:\Some Dir\","say hi","a,b")"
                                 "\n";
    EXPECT_EQ(output, expected);
}

TEST(CmdLineParams, GetSwitchValueTable)
{
    struct Case {
        bool caseSensitive;
        std::vector<std::string> params;
        std::string switchText;
        bool found;
        std::string value;
    };
    const Case cases[] = {
        {true, {"/open:C:\\Docs\\a b.kvd"}, "/open:", true, "C:\\Docs\\a b.kvd"},
        {true, {"/OPEN:file"}, "/open:", false, ""},
        {false, {"/OPEN:file"}, "/open:", true, "FILE"},
        {false, {"/open:c:\\docs\\x.kvd"}, "/OPEN:", true, "C:\\DOCS\\X.KVD"},
        {true, {"-x", "/open:1", "/open:2"}, "/open:", true, "1"},  // the first one wins
        {true, {"x/open:1"}, "/open:", false, ""},                  // only at the start
        {true, {"/open:"}, "/open:", true, ""},
        {true, {"/open:1"}, "", false, ""},  // an empty switch matches nothing
        {true, {}, "/open:", false, ""},
    };
    for (const Case& c : cases) {
        TzrCmdLine cmdLine;
        cmdLine.ExeName = "C:\\Launcher\\VelmoraLauncherApp.exe";  // parameters already read
        for (const std::string& param : c.params)
            cmdLine.Params.Add(param);
        cmdLine.CaseSensitive = c.caseSensitive;
        std::string value = "stale";
        EXPECT_EQ(cmdLine.GetSwitchValue(c.switchText, value), c.found)
            << c.switchText << " case-sensitive " << c.caseSensitive;
        EXPECT_EQ(value, c.value) << c.switchText;
    }
}

// Without parameters read yet, GetSwitchValue reads the process's own first.
TEST(CmdLineParams, GetSwitchValueReadsParamsFirst)
{
    TzrCmdLine cmdLine;
    EXPECT_TRUE(cmdLine.CaseSensitive);
    std::string value;
    cmdLine.GetSwitchValue("/no-such-switch:", value);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    EXPECT_EQ(cmdLine.ExeName, exe);
}

// ---- Associations ------------------------------------------------------------------------------------

namespace {

// Test-only extension, class and protocol names, removed from both roots afterwards.
class CmdLineAssociations : public ::testing::Test {
protected:
    ~CmdLineAssociations() override
    {
        for (const std::string& name : {ext, cls, protocol}) {
            RegDeleteTreeA(HKEY_CLASSES_ROOT, name.c_str());
            RegDeleteKeyA(HKEY_CLASSES_ROOT, name.c_str());
            RegDeleteTreeA(HKEY_CURRENT_USER, (kUserClasses + name).c_str());
            RegDeleteKeyA(HKEY_CURRENT_USER, (kUserClasses + name).c_str());
        }
    }

    // Every key below path (path included) with its values, one per line, as
    //   [<name relative to the root>]
    //     <value name, @ for the default>=<SZ|DWORD>:<data>
    // keys and values in name order.
    static std::string Dump(HKEY root, const std::string& prefix, const std::string& name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, (prefix + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return "[" + name + "] missing\n";
        std::map<std::string, std::string> values;
        std::vector<std::string> subkeys;
        for (DWORD index = 0;; ++index) {
            char valueName[256];
            DWORD nameLength = sizeof valueName;
            BYTE data[1024] = {};
            DWORD dataLength = sizeof data - 1;
            DWORD type = 0;
            if (RegEnumValueA(key, index, valueName, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
                break;
            std::string text;
            if (type == REG_SZ)
                text = "SZ:" + std::string(reinterpret_cast<const char*>(data));
            else if (type == REG_DWORD)
                text = "DWORD:" + std::to_string(*reinterpret_cast<const DWORD*>(data));
            else
                text = "type " + std::to_string(type);
            values[nameLength == 0 ? "@" : std::string(valueName, nameLength)] = text;
        }
        for (DWORD index = 0;; ++index) {
            char subkey[256];
            DWORD length = sizeof subkey;
            if (RegEnumKeyExA(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            subkeys.emplace_back(subkey, length);
        }
        RegCloseKey(key);
        std::sort(subkeys.begin(), subkeys.end());
        std::string dump = "[" + name + "]\n";
        for (const auto& [valueName, text] : values)
            dump += "  " + valueName + "=" + text + "\n";
        for (const std::string& subkey : subkeys)
            dump += Dump(root, prefix, name + "\\" + subkey);
        return dump;
    }

    // Writes a text (REG_SZ) or a DWORD value before the test.
    static void Preset(HKEY root, const std::string& path, const std::string& valueName, DWORD type, const void* data,
                       DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
        RegSetValueExA(key, valueName.c_str(), 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
    static void Preset(HKEY root, const std::string& path, const std::string& valueName, const std::string& text)
    {
        Preset(root, path, valueName, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
    static void Preset(HKEY root, const std::string& path, const std::string& valueName, DWORD number)
    {
        Preset(root, path, valueName, REG_DWORD, &number, sizeof number);
    }

    // The dumps of a registered extension (its key and its class) and of a
    // registered protocol, with the texts that a test may find preset.
    std::string FileDump(const std::string& extDefault, const std::string& openDefault,
                         const std::string& commandDefault) const
    {
        return "[" + ext +
               "]\n"
               "  @=SZ:" +
               extDefault +
               "\n"
               "[" +
               cls +
               "]\n"
               "  @=SZ:Velmora Document\n"
               "[" +
               cls +
               "\\DefaultIcon]\n"
               "  @=SZ:" +
               icon +
               ", 2\n"
               "[" +
               cls +
               "\\Shell]\n"
               "[" +
               cls +
               "\\Shell\\Open]\n"
               "  @=SZ:" +
               openDefault +
               "\n"
               "[" +
               cls +
               "\\Shell\\Open\\Command]\n"
               "  @=SZ:" +
               commandDefault + "\n";
    }
    std::string ProtocolDump(const std::string& description) const
    {
        return "[" + protocol +
               "]\n"
               "  @=SZ:" +
               description +
               "\n"
               "  EditFlags=DWORD:0\n"
               "  URL Protocol=SZ:\n"
               "[" +
               protocol +
               "\\DefaultIcon]\n"
               "  @=SZ:" +
               icon +
               ",3\n"
               "[" +
               protocol +
               "\\shell]\n"
               "[" +
               protocol +
               "\\shell\\open]\n"
               "[" +
               protocol +
               "\\shell\\open\\command]\n"
               "  @=SZ:\"" +
               launcher + "\" /url:%1\n";
    }
    void Register()
    {
        cmdLine.UpdateFileAssociationAndIcon(ext, cls, "Velmora Document", launcher, "/open:\"%1\"", icon, 2);
        cmdLine.UpdateProtocolAssociation(protocol, "Velmora Product", launcher, "/url:%1", icon, 3);
    }

    struct Root {
        HKEY key;
        std::string prefix;
    };
    static inline const std::string kUserClasses = "Software\\Classes\\";
    const Root roots[2] = {{HKEY_CLASSES_ROOT, ""}, {HKEY_CURRENT_USER, kUserClasses}};

    const std::string id = Unique();
    const std::string ext = ".zrt" + id;
    const std::string cls = "ZrTest.Document." + id;
    const std::string protocol = "zrtest" + id;
    const std::string launcher = "C:\\Program Files\\Velmora Launcher\\VelmoraLauncherApp.exe";
    const std::string icon = "C:\\Users\\Ann\\AppData\\Roaming\\Velmora Web Apps\\Root\\KVD\\App\\Product.exe";
    TzrCmdLine cmdLine;
};

}  // namespace

// Both roots hold exactly these keys and values; the launcher path is quoted in both commands.
TEST_F(CmdLineAssociations, KeysHoldExactlyTheseValues)
{
    Register();
    for (const Root& root : roots) {
        EXPECT_EQ(Dump(root.key, root.prefix, ext) + Dump(root.key, root.prefix, cls),
                  FileDump(cls, "Open", "\"" + launcher + "\" /open:\"%1\""))
            << root.prefix;
        EXPECT_EQ(Dump(root.key, root.prefix, protocol), ProtocolDump("Velmora Product")) << root.prefix;
    }
}

// A present value that equals the wanted one ignoring case stays as it is;
// a different one is replaced; "URL Protocol" must be empty and "EditFlags" 0.
TEST_F(CmdLineAssociations, ValuesDifferingOnlyInCaseAreLeftAlone)
{
    const std::string upperCommand = "\"C:\\PROGRAM FILES\\VELMORA LAUNCHER\\VELMORALAUNCHERAPP.EXE\" /OPEN:\"%1\"";
    for (const Root& root : roots) {
        Preset(root.key, root.prefix + ext, "", "ZRTEST.DOCUMENT." + id);
        Preset(root.key, root.prefix + cls, "", "Old description");
        Preset(root.key, root.prefix + cls + "\\Shell\\Open", "", "OPEN");
        Preset(root.key, root.prefix + cls + "\\Shell\\Open\\Command", "", upperCommand);
        Preset(root.key, root.prefix + protocol, "", "velmora product");
        Preset(root.key, root.prefix + protocol, "URL Protocol", "x");
        Preset(root.key, root.prefix + protocol, "EditFlags", 2);
        Preset(root.key, root.prefix + protocol + "\\shell\\open\\command", "", "\"C:\\Old\\Launcher.exe\" /url:%1");
    }
    Register();
    for (const Root& root : roots) {
        EXPECT_EQ(Dump(root.key, root.prefix, ext) + Dump(root.key, root.prefix, cls),
                  FileDump("ZRTEST.DOCUMENT." + id, "OPEN", upperCommand))
            << root.prefix;
        EXPECT_EQ(Dump(root.key, root.prefix, protocol), ProtocolDump("velmora product")) << root.prefix;
    }
}

// A blank extension, class name or protocol writes nothing (it would name the classes root itself).
TEST_F(CmdLineAssociations, BlankNamesWriteNothing)
{
    const std::string before = Dump(HKEY_CURRENT_USER, "", "Software\\Classes\\Shell");
    HKEY root = nullptr;
    RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, KEY_READ, &root);
    char data[256] = {};
    DWORD size = sizeof data;
    const LONG defaultBefore = RegQueryValueExA(root, "", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    cmdLine.UpdateFileAssociationAndIcon("", cls, "Velmora Document", launcher, "", icon, 0);
    cmdLine.UpdateFileAssociationAndIcon(ext, " ", "Velmora Document", launcher, "", icon, 0);
    cmdLine.UpdateProtocolAssociation("", "Velmora Product", launcher, "", icon, 0);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kUserClasses, ext), "[" + ext + "] missing\n");
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kUserClasses, cls), "[" + cls + "] missing\n");
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, "", "Software\\Classes\\Shell"), before);
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(root, "", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size), defaultBefore);
    RegCloseKey(root);
}
