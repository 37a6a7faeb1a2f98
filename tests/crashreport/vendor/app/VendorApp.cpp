// A program of a vendor who ships Launcher.dll, using it as such a program
// does: the library is loaded by name from the program's folder, and the
// program's own debug information lies beside it (vendorapp.vosk, made by the
// CMake function a vendor's build calls). Each step goes wrong in the
// program's own code, a few routines deep, so that the report's call stack
// shows them:
//
//   vendorapp [--out FILE] [--own-sigabrt] [--own-sigabrt-late] [--own-terminate] [STEP]
//
//   fault         the worker thread reads through a null pointer; the
//                 reporter lets the program go on: "fault=ended"
//   throw-main    an exception of the program's own C++ runtime that nothing
//                 catches, thrown on the main thread three routines deep
//   throw-worker  the same on a worker thread
//   plugin-fault  a fault inside vendorplugin.dll beside the program (a
//                 library without debug information), two routines deep
//   tail-fault    a fault at the end of a chain of routines that jump to the
//                 next one (TailCalls.cpp, built with sibling calls)
//   abort         abort() of the C runtime
//   abort-last    abort() as the last statement of a routine (its call is the
//                 routine's last instruction)
//   abort-mid     abort() called in the middle of a routine
//   raise-abort   raise(SIGABRT)
//   thread-fault  the fault of "fault" on a worker started by std::thread:
//                 "thread-fault=ended"
//   thread-throw  the throw of "throw-main" on a worker started by std::thread
//   async-fault   the fault of "fault" in a task of std::async: its future
//                 never gets a value ("async-fault=waiting" once a wait for
//                 it has timed out)
//   terminate     a routine of the program calls std::terminate()
//   recurse-fault a fault at the end of a recursion 1000 calls deep
//   overflow-worker  a worker's recursion without end (a stack overflow)
//   window-fault  the fault of "fault" inside the program's own window
//                 procedure, on the main thread
//
// Before the library is loaded, --own-sigabrt sets a SIGABRT handler of the
// program's own ("sigabrt-handler=ran", then _exit(7)), --own-terminate a
// terminate handler of its own ("terminate-handler=ran", then abort());
// --own-sigabrt-late sets that SIGABRT handler after the library is loaded.
//
// Result lines (appended to FILE, else written to standard output):
// "load=ok" or "load=failed error=N", then the step's.
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace vendorapp {

std::string g_Out;

void Result(const std::string& Line)
{
    FILE* f = g_Out.empty() ? stdout : std::fopen(g_Out.c_str(), "ab");
    if (f == nullptr)
        return;
    std::fprintf(f, "%s\n", Line.c_str());
    if (f != stdout)
        std::fclose(f);
    else
        std::fflush(f);
}

struct Record {
    int Amount;
};

Record* volatile g_Missing = nullptr;

__attribute__((noinline)) int ReadRecord(Record* Entry)
{
    Entry->Amount += 1;  // the fault: Entry is null
    return Entry->Amount;
}

__attribute__((noinline)) int SumRecords(int Count)
{
    int total = 0;
    for (int n = 0; n < Count; ++n)
        total += ReadRecord(g_Missing);
    return total;
}

__attribute__((noinline)) DWORD WINAPI VendorWorker(void*)
{
    const int total = SumRecords(3);
    return static_cast<DWORD>(total);
}

// The program's own exception class.
class OrderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

volatile int g_Stock = 2;

__attribute__((noinline)) int CheckStock(int Boxes)
{
    if (Boxes > g_Stock)
        throw OrderError("out of stock: " + std::to_string(Boxes) + " boxes");  // throw line: stock
    return g_Stock - Boxes;
}

__attribute__((noinline)) int ReserveBoxes(int Boxes)
{
    const int left = CheckStock(Boxes);
    return left + 1;
}

__attribute__((noinline)) int PlaceOrder(int Boxes)
{
    const int left = ReserveBoxes(Boxes);
    return left * 2;
}

__attribute__((noinline)) DWORD WINAPI OrderWorker(void*) { return static_cast<DWORD>(PlaceOrder(5)); }

__attribute__((noinline)) void ThreadWorker() { Result("thread-fault=" + std::to_string(SumRecords(3))); }

__attribute__((noinline)) void OrderThread() { Result("thread-throw=" + std::to_string(PlaceOrder(5))); }

// The call of abort() is the routine's last instruction: what follows it is
// the next routine's code.
__attribute__((noinline)) void CloseLedger(int Reason)
{
    g_Stock = Reason;
    std::abort();  // abort line: last
}

__attribute__((noinline)) int AfterCloseLedger(int Value) { return Value + g_Stock; }

// The call of abort() in the middle of the routine: the code after it is
// another line's.
__attribute__((noinline)) int CheckLedger(int Value)
{
    if (Value > g_Stock)
        std::abort();  // abort line: mid
    Result("check-ledger=" + std::to_string(Value));
    return Value * 3;
}

__attribute__((noinline)) int AuditLedger() { return SumRecords(3); }

// The task of std::async faults: its future waits (bounded here).
std::string AsyncFault()
{
    std::future<int> audit = std::async(std::launch::async, [] { return AuditLedger(); });
    return audit.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? std::to_string(audit.get())
                                                                                : "waiting";
}

__attribute__((noinline)) void StopOrders()
{
    std::terminate();  // terminate line: stop
}

__attribute__((noinline)) int Recurse(int Depth)
{
    if (Depth == 0)
        return ReadRecord(g_Missing);
    return Recurse(Depth - 1) + 1;
}

volatile int g_Without = 1;

// A recursion without end (while g_Without stays): each call keeps a little
// of the stack.
__attribute__((noinline)) int Deeper(int Depth)
{
    volatile char room[64];
    room[0] = static_cast<char>(Depth);
    if (g_Without == 0)
        return room[0];
    return Deeper(Depth + 1) + room[0];
}

__attribute__((noinline)) DWORD WINAPI OverflowWorker(void*) { return static_cast<DWORD>(Deeper(0)); }

LRESULT CALLBACK LedgerWindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message == WM_USER)
        return SumRecords(3);
    return DefWindowProcA(Window, Message, WParam, LParam);
}

// A window of the program whose procedure faults on WM_USER.
std::string WindowFault()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = LedgerWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VendorLedger";
    RegisterClassA(&wc);
    HWND window = CreateWindowA("VendorLedger", "Ledger", 0, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr)
        return "no window";
    const LRESULT result = SendMessageA(window, WM_USER, 0, 0);
    DestroyWindow(window);
    return std::to_string(result);
}

// Runs Routine on a std::thread and waits for it; "ended" when it did.
std::string RunStdThread(void (*Routine)())
{
    std::thread worker(Routine);
    worker.join();
    return "ended";
}

// The chain of TailCalls.cpp.
int TailStart(Record* Entry);

DWORD RunWorker(LPTHREAD_START_ROUTINE Routine)
{
    HANDLE worker = CreateThread(nullptr, 0, Routine, nullptr, 0, nullptr);
    if (worker == nullptr)
        return WAIT_FAILED;
    const DWORD waited = WaitForSingleObject(worker, 60000);
    CloseHandle(worker);
    return waited;
}

int PluginFault()
{
    HMODULE plugin = LoadLibraryA("vendorplugin.dll");
    const auto process =
        plugin != nullptr
            ? reinterpret_cast<int(__cdecl*)(int)>(reinterpret_cast<void*>(GetProcAddress(plugin, "PluginProcess")))
            : nullptr;
    if (process == nullptr) {
        Result("plugin=missing");
        return 0;
    }
    return process(7);
}

void __cdecl OwnSigabrtHandler(int)
{
    Result("sigabrt-handler=ran");
    _exit(7);
}

[[noreturn]] void OwnTerminateHandler()
{
    Result("terminate-handler=ran");
    std::abort();
}

void RunStep(const std::string& Step)
{
    if (Step == "fault")
        Result(RunWorker(VendorWorker) == WAIT_OBJECT_0 ? "fault=ended" : "fault=still running");
    else if (Step == "throw-main")
        Result("throw-main=" + std::to_string(PlaceOrder(5)));
    else if (Step == "throw-worker")
        Result(RunWorker(OrderWorker) == WAIT_OBJECT_0 ? "throw-worker=ended" : "throw-worker=still running");
    else if (Step == "plugin-fault")
        Result("plugin-fault=" + std::to_string(PluginFault()));
    else if (Step == "tail-fault")
        Result("tail-fault=" + std::to_string(TailStart(g_Missing)));
    else if (Step == "abort")
        std::abort();
    else if (Step == "abort-last")
        CloseLedger(g_Stock - 2);
    else if (Step == "abort-mid")
        Result("abort-mid=" + std::to_string(CheckLedger(g_Stock + 1) + AfterCloseLedger(1)));
    else if (Step == "raise-abort")
        Result("raise-abort=" + std::to_string(std::raise(SIGABRT)));
    else if (Step == "thread-fault")
        Result("thread-fault=" + RunStdThread(ThreadWorker));
    else if (Step == "thread-throw")
        Result("thread-throw=" + RunStdThread(OrderThread));
    else if (Step == "async-fault")
        Result("async-fault=" + AsyncFault());
    else if (Step == "terminate")
        StopOrders();
    else if (Step == "overflow-worker")
        Result(RunWorker(OverflowWorker) == WAIT_OBJECT_0 ? "overflow-worker=ended" : "overflow-worker=still running");
    else if (Step == "window-fault")
        Result("window-fault=" + WindowFault());
    else if (Step == "recurse-fault")
        Result("recurse-fault=" + std::to_string(Recurse(1000)));
}

}  // namespace vendorapp

int main(int argc, char** argv)
{
    using namespace vendorapp;
    std::string step;
    bool lateSigabrt = false;
    for (int n = 1; n < argc; ++n) {
        if (std::strcmp(argv[n], "--out") == 0 && n + 1 < argc)
            g_Out = argv[++n];
        else if (std::strcmp(argv[n], "--own-sigabrt") == 0)
            std::signal(SIGABRT, &OwnSigabrtHandler);
        else if (std::strcmp(argv[n], "--own-sigabrt-late") == 0)
            lateSigabrt = true;
        else if (std::strcmp(argv[n], "--own-terminate") == 0)
            std::set_terminate(&OwnTerminateHandler);
        else
            step = argv[n];
    }
    HMODULE library = LoadLibraryA("Launcher.dll");
    if (library == nullptr) {
        Result("load=failed error=" + std::to_string(GetLastError()));
        return 0;
    }
    Result("load=ok");
    if (lateSigabrt)
        std::signal(SIGABRT, &OwnSigabrtHandler);
    RunStep(step);
    FreeLibrary(library);
    return 0;
}
