// The hook host of the crash reporter's tests: the console host's steps (see
// HostScenarios.h) and one more,
//
//   scenario NAME    calls HookScenario(NAME, out file) of the library
//                    loaded as Launcher.dll (ReportingScenarios.cpp):
//                    "scenario NAME=RESULT"
//
// which runs code of the library that throws, faults or ends in the
// runtime's error paths. The host ends with exit code 0 after its last step.
#include <windows.h>

#include <string>
#include <vector>

#include "HostScenarios.h"

namespace {

std::string OutFile(int Argc, char** Argv)
{
    for (int n = 1; n + 1 < Argc; ++n)
        if (std::string(Argv[n]) == "--out")
            return Argv[n + 1];
    return {};
}

void Scenario(const std::string& Name, const std::string& Out)
{
    using TScenario = int(__cdecl*)(const char*, const char*);
    const HMODULE library = GetModuleHandleA("Launcher.dll");
    const auto scenario = library != nullptr ? reinterpret_cast<TScenario>(reinterpret_cast<void*>(
                                                   GetProcAddress(library, "HookScenario")))
                                             : nullptr;
    if (scenario == nullptr) {
        crashhost::Output("scenario " + Name + "=missing");
        return;
    }
    crashhost::Output("scenario " + Name + "=" + std::to_string(scenario(Name.c_str(), Out.c_str())));
}

}  // namespace

int main(int argc, char** argv)
{
    crashhost::InstallHostFilter();
    const std::string out = OutFile(argc, argv);
    const auto steps = crashhost::ParseCommandLine(argc, argv);
    crashhost::SetConsoleOutput(true);
    std::vector<std::string> batch;
    for (size_t n = 0; n < steps.size(); ++n) {
        if (steps[n] != "scenario" || n + 1 >= steps.size()) {
            batch.push_back(steps[n]);
            continue;
        }
        if (!crashhost::RunSteps(batch))
            return 100;
        batch.clear();
        Scenario(steps[++n], out);
    }
    return crashhost::RunSteps(batch) ? 0 : 100;
}
