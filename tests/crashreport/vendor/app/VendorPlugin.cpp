// vendorplugin.dll: a library of the vendor's program shipped without debug
// information (no .vosk beside it). Its export calls two routines of its
// own that it does not export; the inner one faults.
#include <windows.h>

namespace {

struct Entry {
    int Value;
};

Entry* volatile g_Nothing = nullptr;

__attribute__((noinline)) int Lookup(int Key)
{
    return g_Nothing->Value + Key;  // the fault
}

__attribute__((noinline)) int Transform(int Key)
{
    const int value = Lookup(Key * 2);
    return value - 1;
}

}  // namespace

// Defined after the routines it calls: no export lies below them.
extern "C" __declspec(dllexport) int __cdecl PluginProcess(int Key)
{
    const int value = Transform(Key);
    return value + 1;
}
