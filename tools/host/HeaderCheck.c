/* Compiled as C with every warning: the public header serves a host written in
 * C. Drives the launcher through the C vtables (never linked or run). */
#include "VelmoraLauncher.h"

zrBool HeaderCheckInitialize(IzrLauncher* launcher, BSTR* productName)
{
    const zrBool ok = launcher->lpVtbl->Initialize(launcher);
    if (ok)
        launcher->lpVtbl->GetProductName(launcher, productName);
    else
        (void)launcher->lpVtbl->GetLastErrorMessage(launcher);
    return ok;
}
