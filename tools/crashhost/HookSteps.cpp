// The hooks' step of the test hosts (see HostScenarios.h):
//
//   scenario NAME    runs the scenario NAME of the library loaded last
//                    (its export HookScenario, ReportingScenarios.cpp): code
//                    of the library that throws, faults or ends in the
//                    runtime's error paths; its lines go to the host's
//                    output, then "scenario NAME=RESULT"
#include <windows.h>

#include <string>
#include <vector>

#include "HostScenarios.h"

namespace crashhost {

namespace {

void __cdecl WriteLine(const char* Line) { Output(Line); }

void Scenario(const std::vector<std::string>& Args)
{
    using TScenario = int(__cdecl*)(const char*, void(__cdecl*)(const char*));
    const HMODULE library = LoadedLibrary();
    const auto scenario =
        library != nullptr
            ? reinterpret_cast<TScenario>(reinterpret_cast<void*>(GetProcAddress(library, "HookScenario")))
            : nullptr;
    if (scenario == nullptr) {
        Output("scenario " + Args[0] + "=missing");
        return;
    }
    Output("scenario " + Args[0] + "=" + std::to_string(scenario(Args[0].c_str(), &WriteLine)));
}

const TStepRegistration kSteps[] = {{"scenario", 1, &Scenario}};

}  // namespace

}  // namespace crashhost
