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
#include <type_traits>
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

// A counted reference to an interface, as the class library's interface
// variables are: taking a pointer adds a reference (Adopt takes over one the
// caller already owns), letting go releases it.
template <typename T>
class TIntf {
public:
    TIntf() noexcept = default;
    TIntf(std::nullptr_t) noexcept {}
    TIntf(T* p) noexcept : p_(p)
    {
        if (p_ != nullptr)
            p_->AddRef();
    }
    TIntf(const TIntf& other) noexcept : TIntf(other.p_) {}
    TIntf(TIntf&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    TIntf(const TIntf<U>& other) noexcept : TIntf(other.get())
    {
    }
    ~TIntf() { reset(); }
    TIntf& operator=(TIntf other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a reference that the caller owns (a factory's result).
    static TIntf Adopt(T* p) noexcept
    {
        TIntf result;
        result.p_ = p;
        return result;
    }
    // Hands the reference to the caller.
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    // For out parameters that deliver an owned reference.
    T** put() noexcept
    {
        reset();
        return &p_;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const TIntf& a, const TIntf& b) noexcept { return a.p_ == b.p_; }

    // The object's interface U, or nil.
    template <typename U>
    TIntf<U> As() const noexcept
    {
        TIntf<U> result;
        if (p_ != nullptr)
            p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(result.put()));
        return result;
    }

private:
    T* p_ = nullptr;
};

}  // namespace rtl
