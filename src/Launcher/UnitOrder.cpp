// The order in which the units' initialization and finalization run. Called
// from DllMain under the loader lock: no unit may load a library, start COM or
// wait on a thread here.
#include <windows.h>

#include "framework/ulibFolders.h"

namespace launcher {

void InitializeUnits(HMODULE)
{
    ulibFolders_Initialize();
}

void FinalizeUnits()
{
    ulibFolders_Finalize();
}

}  // namespace launcher
