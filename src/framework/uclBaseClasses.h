// Root types of the framework: TzrObject, the base of the framework's service
// objects (ini access, log writers), and EzrException, the framework's
// exception; plus the framework's parameter checks.
//
// TzrObject implements IzrObject without reference counting: AddRef and
// Release always answer 1 and never free the object; its owner deletes it.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

struct IzrObject : public IUnknown {
    virtual void STDMETHODCALLTYPE EmptyHook0(void* p1, void* p2, void* p3) = 0;
    virtual void STDMETHODCALLTYPE EmptyHook1(void* p1, void* p2, void* p3, void* p4) = 0;
};
__CRT_UUID_DECL(IzrObject, 0x2BBC2022, 0xE581, 0x402E, 0xB1, 0x10, 0xB6, 0xFF, 0x93, 0x3D, 0x74, 0xD8)

class TzrObject : public rtl::TObject, public IzrObject {
public:
    // IUnknown: the object's own interfaces (IUnknown, IzrObject and what
    // GetInterface adds), else E_NOINTERFACE; no reference counting.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // The two hooks do nothing here; derived classes may override them.
    void STDMETHODCALLTYPE EmptyHook0(void*, void*, void*) override {}
    void STDMETHODCALLTYPE EmptyHook1(void*, void*, void*, void*) override {}

protected:
    // The pointer for iid, or nullptr. Derived classes that implement further
    // interfaces answer them and then ask this one.
    virtual void* GetInterface(REFIID iid);
};

// The framework's exception: message, Code, Detail and Flag.
class EzrException : public rtl::Exception {
public:
    // Create: Code 0, Detail empty, Flag False.
    explicit EzrException(std::string message) : rtl::Exception(std::move(message)) {}
    // CreateCode.
    EzrException(std::string message, int32_t code) : rtl::Exception(std::move(message)), code_(code) {}
    // CreateDetail.
    EzrException(std::string message, bool flag, std::string detail)
        : rtl::Exception(std::move(message)), detail_(std::move(detail)), flag_(flag)
    {
    }
    const char* ClassName() const noexcept override { return "EzrException"; }

    const std::string& Detail() const noexcept { return detail_; }
    void SetDetail(std::string detail) { detail_ = std::move(detail); }
    int32_t Code() const noexcept { return code_; }
    void SetCode(int32_t code) noexcept { code_ = code; }
    bool Flag() const noexcept { return flag_; }
    void SetFlag(bool flag) noexcept { flag_ = flag; }

    // A hook for derived exceptions; answers False here.
    virtual bool EmptyBoolHook() const noexcept { return false; }

private:
    std::string detail_;
    int32_t code_ = 0;
    bool flag_ = false;
};

// "Parameter p_<Name> found nil."
std::string zrParamNilText(std::string_view name);

// The runtime assertion for a nil object parameter of a constructor:
// EAssertionFailed with zrParamNilText(name), the unit (such as
// "Model_Files\uclUpdate") and the line.
[[noreturn]] void zrParamAssertFailed(std::string_view name, const char* unit, int line);
#define ZR_ASSERT_PARAM(pointer, Name, Unit)                 \
    do {                                                     \
        if ((pointer) == nullptr)                            \
            ::zrParamAssertFailed((Name), (Unit), __LINE__); \
    } while (0)

// A method's check of a string parameter: when it is blank after trimming,
// raises the standard exception with zrParamNilText(name).
void zrCheckStringParam(std::string_view value, std::string_view name);
