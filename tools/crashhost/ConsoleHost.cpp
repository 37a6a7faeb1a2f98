// The console test host of the crash reporter (see HostScenarios.h).
#include "HostScenarios.h"

int main(int argc, char** argv)
{
    crashhost::InstallHostFilter();
    const auto steps = crashhost::ParseCommandLine(argc, argv);
    crashhost::SetConsoleOutput(true);
    return crashhost::RunSteps(steps) ? 0 : 100;
}
