// A library with crash reporter settings of its own ("AutoRestart"): a fault
// in its code is reported with them, so that the engine restarts the host.
#include <windows.h>

extern "C" __declspec(dllexport) void CrashHostFault() { *static_cast<volatile int*>(nullptr) = 42; }
