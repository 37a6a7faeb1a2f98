// A small program for the crash reporter's actions that end a process.
//
//   crhost restart FILE   appends "parent <pid>" to FILE and restarts itself
//                         with a known exception history; the new instance
//                         finds the hand-over block and appends "child <pid>
//                         found <block name> old <old pid> history <10 stamps>"
//   crhost close          closes itself
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crashreport/engine/voskExceptActions.h"

using namespace crashreport;

namespace {

void Append(const char* File, const std::string& Line)
{
    FILE* f = std::fopen(File, "ab");
    if (f != nullptr) {
        std::fprintf(f, "%s\n", Line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "close") == 0)
        CloseApplication();
    if (argc != 3 || std::strcmp(argv[1], "restart") != 0)
        return 100;
    const char* file = argv[2];

    // The block of this process, looked for by its name before it is taken.
    char name[64];
    std::snprintf(name, sizeof name, "voskExceptRestart$%lx", GetCurrentProcessId());
    HANDLE probe = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (probe != nullptr)
        CloseHandle(probe);
    TExceptionHistory history{};
    DWORD old = 0;
    if (TakeRestartHandOver(history, &old)) {
        std::string line = "child " + std::to_string(GetCurrentProcessId()) + " found " +
                           (probe != nullptr ? name : "nothing") + " old " + std::to_string(old) + " history";
        for (int64_t stamp : history)
            line += " " + std::to_string(stamp);
        Append(file, line);
        return 0;
    }
    Append(file, "parent " + std::to_string(GetCurrentProcessId()));
    TExceptionHistory known;
    for (int n = 0; n < kExceptionHistoryLength; ++n)
        known[n] = 13300000000LL - n;
    RestartApplication(known);
}
