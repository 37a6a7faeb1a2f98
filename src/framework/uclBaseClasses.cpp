/*
 * Implements TzrObject's interface lookup and the framework's parameter checks. QueryInterface
 * hands out GetInterface's pointer without counting references, and both checks build their
 * message with zrParamNilText.
 */
#include "framework/uclBaseClasses.h"

#include "rtl/SysUtils.h"

HRESULT STDMETHODCALLTYPE TzrObject::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = GetInterface(iid);
    // When GetInterface finds nothing, *out is left null and the call answers E_NOINTERFACE.
    return *out != nullptr ? S_OK : E_NOINTERFACE;
}

void* TzrObject::GetInterface(REFIID iid)
{
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IzrObject)))
        return static_cast<IzrObject*>(this);
    return nullptr;
}

std::string zrParamNilText(std::string_view name) { return "Parameter p_" + std::string(name) + " found nil."; }

void zrParamAssertFailed(std::string_view name, const char* unit, int line)
{
    throw rtl::EAssertionFailed(zrParamNilText(name), unit, line);
}

void zrCheckStringParam(std::string_view value, std::string_view name)
{
    if (rtl::Trim(value).empty())
        throw rtl::Exception(zrParamNilText(name));
}
