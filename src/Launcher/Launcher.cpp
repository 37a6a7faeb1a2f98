// Launcher.dll: the module entry point. Units that need start-up work are
// initialised in their fixed order when the process attaches and finalised in
// reverse when it detaches (see UnitOrder.cpp). A module whose start-up
// refuses it (the crash reporter found its file damaged) does not load.
#include <windows.h>

namespace launcher {
bool InitializeUnits(HMODULE module);
void FinalizeUnits();
}  // namespace launcher

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        return launcher::InitializeUnits(instance) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        launcher::FinalizeUnits();
        break;
    default:
        break;
    }
    return TRUE;
}
