// The crash reporter's progress window: a small always-on-top window with one
// line of text, an optional 32x32 picture and a progress bar, shown while a
// bug report is assembled, a stack is traced or a report is packed and sent.
//
// Progress is split into weighted areas: each step of the work owns an area
// with its own caption and reports only its position inside that area
// (0..1000); the window maps it onto the whole bar.
//
// Threads: the window belongs to the thread that called Show, and that thread
// must pump its messages (ProcessMessages or a loop of its own). SetPosition,
// SetArea and NextArea may come from any thread: across threads they post
// to the window and never wait for it. One thread drives the areas (the area
// list has no lock). Close from another thread has the window's thread
// destroy the window.
//
// Lifecycle: NewProgressAlert makes the object without a window; Show makes
// the window and disables the owner; Close destroys the window and enables
// the owner again; Show may follow again. The object lives as long as an
// interface reference to it; the last release closes the window.
//
// No method raises; failures leave parts out (a missing picture) or answer
// false (Show).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <string>

namespace crashreport {

struct IProgressAlert : public IUnknown {
    // The window title.
    virtual std::string STDMETHODCALLTYPE GetCaption() = 0;
    virtual void STDMETHODCALLTYPE SetCaption(const std::string& Value) = 0;
    // Position inside the current area, 0..1000.
    virtual int STDMETHODCALLTYPE GetPosition() = 0;
    virtual void STDMETHODCALLTYPE SetPosition(int Value) = 0;
    // Appends an area after all others; an empty caption repeats the caption
    // of the area before it (when there is one).
    virtual void STDMETHODCALLTYPE AddArea(const std::string& Caption, int64_t Weight) = 0;
    virtual void STDMETHODCALLTYPE ClearAreas() = 0;
    virtual void STDMETHODCALLTYPE NextArea() = 0;
    // Index of the current area. Setting one past the last marks all done:
    // the last area stays current and the bar is full.
    virtual int STDMETHODCALLTYPE GetArea() = 0;
    virtual void STDMETHODCALLTYPE SetArea(int Index) = 0;
    // On the window's thread: handles every waiting message of the thread.
    // On any other thread: nothing.
    virtual void STDMETHODCALLTYPE ProcessMessages() = 0;
    // Creates and shows the window on the calling thread, owned by
    // OwnerWindow (which is disabled meanwhile). With Activate it is centred
    // and made the foreground window, else it appears at the bottom right of
    // the work area without activation. False when it is already shown.
    virtual bool STDMETHODCALLTYPE Show(HWND OwnerWindow, bool Activate) = 0;
    virtual void STDMETHODCALLTYPE Close() = 0;
};

// Creates a progress window object (no window yet) with the given title.
// The picture is the RT_BITMAP resource BitmapName of Module: a 40-byte
// bitmap header and 32 x 32 pixels of 32 bits with alpha; without it the
// window has no picture. Answers the object with one reference that the
// caller owns (Release), or nullptr when it can't be made.
IProgressAlert* NewProgressAlert(const std::string& Caption, HMODULE Module, const std::string& BitmapName) noexcept;

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::IProgressAlert, 0x45B8448C, 0x47B8, 0x4F1C, 0x88, 0x6E, 0x95, 0xED, 0x5F, 0xD4, 0x1E, 0x5F)
