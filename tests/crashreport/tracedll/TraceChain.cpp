// Call chains for the stack tracer's tests, in a library built like
// Launcher.dll (same compiler flags, debug information beside it). Each
// routine calls the next one and then uses its result, so that every call
// returns into its caller; the innermost one calls back into the test.
#include <windows.h>

extern "C" {

typedef int (*TTraceCallback)(void* Context);

#define CHAIN_ROUTINE __declspec(dllexport) __attribute__((noinline))

// A -> B -> C (or D) -> Callback. Which picks the innermost routine: 0 C,
// 1 D, 2 ChainFault with Context as the address it writes to.
CHAIN_ROUTINE int ChainC(TTraceCallback Callback, void* Context)
{
    const int r = Callback(Context);
    return r + 3;
}

CHAIN_ROUTINE int ChainD(TTraceCallback Callback, void* Context)
{
    const int r = Callback(Context);
    return r * 2 + 4;
}

// Writes through Target: an access violation for an invalid one.
CHAIN_ROUTINE int ChainFault(volatile int* Target)
{
    *Target = 7;
    return *Target + 5;
}

CHAIN_ROUTINE int ChainB(TTraceCallback Callback, void* Context, int Which)
{
    int r;
    if (Which == 0)
        r = ChainC(Callback, Context);
    else if (Which == 1)
        r = ChainD(Callback, Context);
    else
        r = ChainFault(static_cast<volatile int*>(Context));
    return r + 2;
}

CHAIN_ROUTINE int ChainA(TTraceCallback Callback, void* Context, int Which)
{
    const int r = ChainB(Callback, Context, Which);
    return r + 1;
}

// RecurseA(n) -> RecurseB(n) -> RecurseA(n - 1) ... -> Callback at n = 0.
CHAIN_ROUTINE int RecurseB(int Depth, TTraceCallback Callback, void* Context);

CHAIN_ROUTINE int RecurseA(int Depth, TTraceCallback Callback, void* Context)
{
    if (Depth == 0) {
        const int r = Callback(Context);
        return r + 1;
    }
    const int r = RecurseB(Depth, Callback, Context);
    return r + 1;
}

CHAIN_ROUTINE int RecurseB(int Depth, TTraceCallback Callback, void* Context)
{
    const int r = RecurseA(Depth - 1, Callback, Context);
    return r + 2;
}

}  // extern "C"
