// The test hosts' ends other than a return from main (steps, see
// HostScenarios.h):
//
//   exit N           the C runtime's exit(N)
//   exit-process N   kernel32's ExitProcess(N)
#include <windows.h>

#include <cstdlib>
#include <string>

#include "HostScenarios.h"

namespace crashhost {

namespace {

const TStepRegistration kSteps[] = {
    {"exit", 1, [](const std::vector<std::string>& Args) { std::exit(std::atoi(Args[0].c_str())); }},
    {"exit-process", 1,
     [](const std::vector<std::string>& Args) { ExitProcess(static_cast<UINT>(std::atoi(Args[0].c_str()))); }},
};

}  // namespace

}  // namespace crashhost
