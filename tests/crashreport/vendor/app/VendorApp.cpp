// A program of a vendor who ships Launcher.dll, using it as such a program
// does: the library is loaded by name from the program's folder, and the
// program's own debug information lies beside it (vendorapp.vosk, made by the
// CMake function a vendor's build calls). Its worker thread faults in the
// program's own code, three routines deep, so that the report's call stack
// shows them.
//
//   vendorapp [--out FILE] [fault]
//
// Result lines (appended to FILE, else written to standard output):
// "load=ok" or "load=failed error=N"; with "fault", "fault=ended" once the
// faulting thread has ended (the reporter lets the program go on).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace vendorapp

int main(int argc, char** argv)
{
    using namespace vendorapp;
    bool fault = false;
    for (int n = 1; n < argc; ++n) {
        if (std::strcmp(argv[n], "--out") == 0 && n + 1 < argc)
            g_Out = argv[++n];
        else if (std::strcmp(argv[n], "fault") == 0)
            fault = true;
    }
    HMODULE library = LoadLibraryA("Launcher.dll");
    if (library == nullptr) {
        Result("load=failed error=" + std::to_string(GetLastError()));
        return 0;
    }
    Result("load=ok");
    if (fault) {
        HANDLE worker = CreateThread(nullptr, 0, VendorWorker, nullptr, 0, nullptr);
        if (worker != nullptr) {
            const DWORD waited = WaitForSingleObject(worker, 60000);
            CloseHandle(worker);
            Result(waited == WAIT_OBJECT_0 ? "fault=ended" : "fault=still running");
        }
    }
    FreeLibrary(library);
    return 0;
}
