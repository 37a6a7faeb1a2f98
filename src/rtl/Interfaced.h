// Reference-counted objects that implement COM-style interfaces.
//
// Declare an interface as a struct deriving from IUnknown with __stdcall pure
// virtual methods and give it its GUID with __CRT_UUID_DECL(IName, 0x..., ...).
// An implementation derives from TInterfaced<IFirst, ISecond, ...>: it gets
// one QueryInterface, AddRef and Release for all of them. QueryInterface
// answers IUnknown and each listed interface (and what a derived class adds in
// GetInterface); the object frees itself when the last reference is released.
// The count starts at 0, so the first AddRef (usually by the first interface
// pointer that takes the object) makes it 1.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "rtl/Object.h"

namespace rtl {

// The reference count shared by all interfaced objects.
class TInterfacedObject : public TObject {
public:
    long RefCount() const noexcept { return refCount_; }

protected:
    ULONG DoAddRef() noexcept { return static_cast<ULONG>(::InterlockedIncrement(&refCount_)); }
    ULONG DoRelease() noexcept
    {
        const LONG count = ::InterlockedDecrement(&refCount_);
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

private:
    LONG refCount_ = 0;
};

template <typename... Interfaces>
class TInterfaced : public TInterfacedObject, public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = GetInterface(iid);
        if (*out == nullptr)
            return E_NOINTERFACE;
        this->DoAddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->DoRelease(); }

protected:
    // The pointer for iid without adding a reference, or nullptr. A derived
    // class that implements further interfaces extends this.
    virtual void* GetInterface(REFIID iid)
    {
        if (IsEqualGUID(iid, __uuidof(IUnknown)))
            return static_cast<IUnknown*>(static_cast<First*>(this));
        void* found = nullptr;
        ((found == nullptr && IsEqualGUID(iid, __uuidof(Interfaces))
              ? (found = static_cast<Interfaces*>(this), 0)
              : 0),
         ...);
        return found;
    }

private:
    template <typename T, typename...>
    struct FirstOf {
        using type = T;
    };
    using First = typename FirstOf<Interfaces...>::type;
};

}  // namespace rtl
