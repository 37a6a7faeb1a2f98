#include "crashreport/engine/voskExceptLoaderLock.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskDisAsm.h"

namespace crashreport {

bool LoaderLockOwnedByThisThread()
{
    if (IsWin9x()) {
        const uint32_t key = GetWin9xIdXorKey();
        uint32_t value = 0;
        return key != 0 && ReadMemorySafe((GetCurrentProcessId() ^ key) + 100, &value, sizeof value) && value != 0;
    }
    // The loader lock is a critical section; the process environment block
    // points to it at 0xA0, and its owner field holds the owning thread's id.
    constexpr uint32_t kLoaderLockOffset = 0xA0;
    uint32_t peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    uint32_t loaderLock = 0;
    uint32_t owner = 0;
    return ReadMemorySafe(peb + kLoaderLockOffset, &loaderLock, sizeof loaderLock) && loaderLock != 0 &&
           ReadMemorySafe(loaderLock + offsetof(RTL_CRITICAL_SECTION, OwningThread), &owner, sizeof owner) &&
           owner == GetCurrentThreadId();
}

}  // namespace crashreport
