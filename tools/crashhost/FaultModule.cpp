// A library with crash reporter settings of its own (FaultModule.dll,
// NoSaveModule.dll: the same code, each with its settings resource): a fault
// in its code is reported with them.
#include <windows.h>

extern "C" __declspec(dllexport) void CrashHostFault() { *static_cast<volatile int*>(nullptr) = 42; }
