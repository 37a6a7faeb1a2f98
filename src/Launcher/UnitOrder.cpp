// The order in which the units' initialization and finalization run.
#include <windows.h>

namespace launcher {

void InitializeUnits(HMODULE)
{
}

void FinalizeUnits()
{
}

}  // namespace launcher
