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

#include <cstddef>
#include <utility>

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
        ((found == nullptr && IsEqualGUID(iid, __uuidof(Interfaces)) ? (found = static_cast<Interfaces*>(this), 0) : 0),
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

// An owning interface reference: AddRef when it takes a pointer, Release
// when it lets go. Attach takes over a reference the caller already owns
// (the result of a routine that answers "one reference that the caller
// owns"); Detach hands it back out.
template <typename T>
class TIntfRef {
public:
    TIntfRef() noexcept = default;
    TIntfRef(std::nullptr_t) noexcept {}
    TIntfRef(T* p) noexcept : p_(p)
    {
        if (p_ != nullptr)
            p_->AddRef();
    }
    TIntfRef(const TIntfRef& other) noexcept : TIntfRef(other.p_) {}
    TIntfRef(TIntfRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <typename U>
    TIntfRef(const TIntfRef<U>& other) noexcept : TIntfRef(static_cast<T*>(other.get()))
    {
    }
    ~TIntfRef() { reset(); }
    TIntfRef& operator=(TIntfRef other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    static TIntfRef Attach(T* p) noexcept
    {
        TIntfRef ref;
        ref.p_ = p;
        return ref;
    }
    T* Detach() noexcept
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept
    {
        if (p_ != nullptr) {
            T* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The interface T of an object (QueryInterface), or an empty reference.
template <typename T>
TIntfRef<T> QueryIntf(IUnknown* Object) noexcept
{
    void* p = nullptr;
    if (Object == nullptr || FAILED(Object->QueryInterface(__uuidof(T), &p)))
        return {};
    return TIntfRef<T>::Attach(static_cast<T*>(p));
}

}  // namespace rtl
