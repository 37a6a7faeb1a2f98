#include "rtl/ResourceModules.h"

#include <map>

#include "rtl/Handles.h"

namespace rtl {

namespace {

struct TResourceModules {
    CriticalSection Lock;
    std::map<HMODULE, HMODULE> Pairs;
};

TResourceModules& Modules()
{
    static TResourceModules modules;
    return modules;
}

}  // namespace

void RegisterResourceModule(HMODULE Module, HMODULE Resources) noexcept
{
    TResourceModules& m = Modules();
    CriticalSectionLock lock(m.Lock.native());
    try {
        if (Resources == nullptr || Resources == Module)
            m.Pairs.erase(Module);
        else
            m.Pairs[Module] = Resources;
    } catch (...) {
    }
}

HMODULE FindResourceModule(HMODULE Module) noexcept
{
    TResourceModules& m = Modules();
    CriticalSectionLock lock(m.Lock.native());
    const auto it = m.Pairs.find(Module);
    return it != m.Pairs.end() ? it->second : Module;
}

}  // namespace rtl
