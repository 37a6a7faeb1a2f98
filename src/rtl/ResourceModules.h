// Resource modules: a module's resources (its texts, forms and settings in
// the user's language) may live in a library of their own, loaded beside the
// module. The class library keeps the pair; code that reads a module's
// resources asks here first and falls back to the module itself.
#pragma once

#include <windows.h>

namespace rtl {

// Makes Resources the resource module of Module (nil: the module's own
// resources again). The caller keeps Resources loaded meanwhile.
void RegisterResourceModule(HMODULE Module, HMODULE Resources) noexcept;
// The resource module of Module; Module itself when it has none.
HMODULE FindResourceModule(HMODULE Module) noexcept;

}  // namespace rtl
