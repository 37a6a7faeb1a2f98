#include "crashreport/engine/voskExceptLoaderLock.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskDisAsm.h"

namespace crashreport {

namespace {

// Whether critical sections count their lockers in the newer way (bit 0 of
// the lock count clear while held) or the older one (above -1 while held).
bool NewerLockCountEncoding()
{
    static const bool newer = [] {
        CRITICAL_SECTION probe;
        InitializeCriticalSection(&probe);
        EnterCriticalSection(&probe);
        const bool result = probe.LockCount != 0;
        LeaveCriticalSection(&probe);
        DeleteCriticalSection(&probe);
        return result;
    }();
    return newer;
}

bool SectionHeld(uint32_t SectionAddress)
{
    if (SectionAddress == 0)
        return false;
    LONG lockCount;
    if (!ReadMemorySafe(SectionAddress + offsetof(RTL_CRITICAL_SECTION, LockCount), &lockCount, sizeof lockCount))
        return false;
    return NewerLockCountEncoding() ? (lockCount & 1) == 0 : lockCount > -1;
}

bool LockHeldNow()
{
    if (IsWin9x()) {
        const uint32_t key = GetWin9xIdXorKey();
        uint32_t value = 0;
        return key != 0 && ReadMemorySafe((GetCurrentProcessId() ^ key) + 100, &value, sizeof value) && value != 0;
    }
    uint32_t peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));  // the process environment block
    uint32_t loaderLock = 0, environmentLock = 0;
    ReadMemorySafe(peb + 0xA0, &loaderLock, sizeof loaderLock);
    ReadMemorySafe(peb + 0x1C, &environmentLock, sizeof environmentLock);
    return SectionHeld(loaderLock) || SectionHeld(environmentLock);
}

}  // namespace

bool IsLoaderLockHeld(int MaxWaitMs)
{
    for (;;) {
        const bool held = LockHeldNow();
        if (!held || MaxWaitMs < 1)
            return held;
        Sleep(10);
        MaxWaitMs -= 10;
    }
}

}  // namespace crashreport
