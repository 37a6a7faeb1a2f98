// Small non-copyable owners of Windows handles. Each closes its handle with
// the matching release call on every path.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <utility>

namespace rtl {

// Traits: Invalid() is the "no handle" value, Close(h) releases it.
template <typename Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    // An empty owner holds Traits::Invalid(), so operator bool answers false and the destructor
    // closes nothing.
    UniqueHandle() noexcept : handle_(Traits::Invalid()) {}
    // Takes ownership of the handle; passing the traits' invalid value gives an empty owner.
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    // The source is left holding the invalid value, so exactly one owner closes the handle.
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        // Self-assignment is skipped; otherwise the current handle is closed and the other's
        // handle is taken over.
        if (this != &other)
            reset(other.release());
        return *this;
    }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Traits::Invalid(); }
    // Ownership passes to the caller, who must close the returned handle; this owner becomes empty
    // and closes nothing later.
    Handle release() noexcept { return std::exchange(handle_, Traits::Invalid()); }
    // Closes the held handle, if any, before storing the new one.
    void reset(Handle handle = Traits::Invalid()) noexcept
    {
        if (handle_ != Traits::Invalid())
            Traits::Close(handle_);
        handle_ = handle;
    }
    // For out parameters of the API: releases the current handle first.
    Handle* put() noexcept
    {
        // The old handle is closed first so that an API writing through the pointer, for example
        // RegOpenKeyExA(..., key.put()), does not overwrite a live handle.
        reset();
        return &handle_;
    }

private:
    Handle handle_;
};

struct FileHandleTraits {
    using Handle = HANDLE;
    // CreateFile reports failure with INVALID_HANDLE_VALUE, not null, so that is the empty value
    // here.
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::CloseHandle(h); }
};
struct KernelHandleTraits {
    using Handle = HANDLE;
    // Creation and open calls for events, mutexes, processes and threads answer null on failure.
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::CloseHandle(h); }
};
struct FindHandleTraits {
    using Handle = HANDLE;
    // FindFirstFile answers INVALID_HANDLE_VALUE on failure, and its handle is closed with
    // FindClose rather than CloseHandle.
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::FindClose(h); }
};
struct RegKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::RegCloseKey(h); }
};
struct ModuleTraits {
    using Handle = HMODULE;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::FreeLibrary(h); }
};
// A GDI object, of one kind (HFONT, HBRUSH, ...) or any (HGDIOBJ).
template <typename H>
struct TypedGdiTraits {
    using Handle = H;
    static Handle Invalid() noexcept { return nullptr; }
    // DeleteObject releases any kind of GDI object, so one traits template serves fonts, brushes
    // and bitmaps alike.
    static void Close(Handle h) noexcept { ::DeleteObject(h); }
};
using GdiObjectTraits = TypedGdiTraits<HGDIOBJ>;
struct ImageListTraits {
    using Handle = HIMAGELIST;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::ImageList_Destroy(h); }
};
struct MapViewTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return nullptr; }
    // The handle is the base address that MapViewOfFile returned.
    static void Close(Handle h) noexcept { ::UnmapViewOfFile(h); }
};

struct DcTraits {
    using Handle = HDC;
    static Handle Invalid() noexcept { return nullptr; }
    // DeleteDC matches DCs that were created; a DC obtained with GetDC must not be handed to this
    // owner.
    static void Close(Handle h) noexcept { ::DeleteDC(h); }
};
struct LocalMemoryTraits {
    using Handle = HLOCAL;
    static Handle Invalid() noexcept { return nullptr; }
    // LocalFree also releases the buffer that FormatMessage allocates with
    // FORMAT_MESSAGE_ALLOCATE_BUFFER.
    static void Close(Handle h) noexcept { ::LocalFree(h); }
};
struct GlobalMemoryTraits {
    using Handle = HGLOBAL;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::GlobalFree(h); }
};

using FileHandle = UniqueHandle<FileHandleTraits>;      // CreateFile results
using KernelHandle = UniqueHandle<KernelHandleTraits>;  // processes, threads, events, mutexes, mappings
using FindHandle = UniqueHandle<FindHandleTraits>;      // FindFirstFile results
using RegKey = UniqueHandle<RegKeyTraits>;
using ModuleHandle = UniqueHandle<ModuleTraits>;  // LoadLibrary results
using GdiObject = UniqueHandle<GdiObjectTraits>;
using Font = UniqueHandle<TypedGdiTraits<HFONT>>;
using Brush = UniqueHandle<TypedGdiTraits<HBRUSH>>;
using Bitmap = UniqueHandle<TypedGdiTraits<HBITMAP>>;
using ImageList = UniqueHandle<ImageListTraits>;  // ImageList_Create results
using MapView = UniqueHandle<MapViewTraits>;
using DeviceContext = UniqueHandle<DcTraits>;           // CreateDC and CreateCompatibleDC results
using LocalMemory = UniqueHandle<LocalMemoryTraits>;    // LocalAlloc and FORMAT_MESSAGE_ALLOCATE_BUFFER
using GlobalMemory = UniqueHandle<GlobalMemoryTraits>;  // GlobalAlloc results

// Enters a critical section for the lifetime of the guard.
class CriticalSectionLock {
public:
    // Blocks until the section is free; the same thread may enter again, because Win32 critical
    // sections are recursive.
    explicit CriticalSectionLock(CRITICAL_SECTION& section) noexcept : section_(section)
    {
        ::EnterCriticalSection(&section_);
    }
    // Leaving in the destructor releases the section on every path out of the scope, including
    // exceptions.
    ~CriticalSectionLock() { ::LeaveCriticalSection(&section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    // A reference only: the section must outlive the lock.
    CRITICAL_SECTION& section_;
};

// An owned critical section.
class CriticalSection {
public:
    // The section is initialised at construction and deleted with the object; copying is deleted,
    // because a CRITICAL_SECTION must stay at one address.
    CriticalSection() noexcept { ::InitializeCriticalSection(&section_); }
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    // Hands the section to CriticalSectionLock.
    CRITICAL_SECTION& native() noexcept { return section_; }
    // Each Enter needs a matching Leave on the same thread; CriticalSectionLock pairs them
    // automatically.
    void Enter() noexcept { ::EnterCriticalSection(&section_); }
    void Leave() noexcept { ::LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

}  // namespace rtl
