// Launcher.dll: the module entry point. Units that need start-up work are
// initialised in their fixed order when the process attaches and finalised in
// reverse when it detaches (see UnitOrder.cpp).
#include <windows.h>

namespace launcher {
void InitializeUnits(HMODULE module);
void FinalizeUnits();
}  // namespace launcher

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        launcher::InitializeUnits(instance);
        break;
    case DLL_PROCESS_DETACH:
        launcher::FinalizeUnits();
        break;
    default:
        break;
    }
    return TRUE;
}
