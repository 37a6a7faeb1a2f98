// The objects the engine shares by name between the modules of the process
// that carry it: their security attributes and the engine's named mutexes.
#pragma once

#include <windows.h>

#include "crashreport/support/voskTools.h"

namespace crashreport {

// Security attributes for every named mutex and mapping of the engine: a
// descriptor with a null DACL, not inherited (TNullDaclAttributes).
using TEngineSecurity = TNullDaclAttributes;

// A named mutex of the engine (the name, "$" and the process id), created
// or opened with a null DACL and held for the guard's lifetime.
class TEngineMutex {
public:
    explicit TEngineMutex(const char* Name);
    ~TEngineMutex();
    TEngineMutex(const TEngineMutex&) = delete;
    TEngineMutex& operator=(const TEngineMutex&) = delete;

private:
    HANDLE mutex_ = nullptr;
};

}  // namespace crashreport
