// The report assistant: a sequence of small dialog pages ("forms") that ask
// the user for contact data, a description or a screenshot before a report is
// sent, saved or printed. Each page holds items: buttons, labels, edits,
// check boxes and images; items 0, 1 and 2 of every page are its default
// buttons "ContinueBtn", "SkipBtn" and "CancelBtn".
//
// Pages come from RT_RCDATA resources named "TVE" + the page name in upper
// case, each a component stream (see rtl/ComponentStream.h): the page object
// carries the page properties ("MinWidth", "Message", "ActiveControl",
// "Timer", "OnAction") and its child objects are the items, of the classes
// TNVButton, TNVLabel, TNVEdit, TNVCheckBox and TNVImage. A missing resource
// gives a page with only its default buttons; a value of a type the reader
// does not know stops the reading of that page with a message box.
//
// Lifecycle: the assistant owns its pages, a page owns its items; all are
// reference-counted objects that live as long as a reference to them. A page
// has a window only while its ShowModal runs; the window and the item windows
// never outlive the page object (a page freed while shown destroys its window
// first), and an item whose page is gone answers its last values but no
// longer reaches the page.
//
// Threads: a page's window belongs to the thread that runs its ShowModal;
// every call on a shown page comes from that thread.
//
// No interface method raises.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/support/voskNVBitmap.h"
#include "rtl/Interfaced.h"

namespace crashreport {

struct INVForm;
struct INVAssistant;
class TNVItem;

// The calling form of an action handler: the page, the action and the item in
// registers, the tag on the stack, removed by the handler (it returns with
// "ret 4").
#define NVACTIONCALL __attribute__((regparm(3), stdcall))

struct INVItem;
// Called with the page, the action (kNVAction...), the item concerned (or
// nil) and the handler's tag.
using TNVActionHandler = void(NVACTIONCALL*)(INVForm* Form, uint8_t Action, INVItem* Item, void* Tag);

enum : uint8_t {
    kNVActionCreated = 0,  // the page was made
    kNVActionShow = 1,     // the page is about to be shown
    kNVActionClosed = 2,   // the page was closed
    kNVActionItem = 3,     // an item changed or was clicked; with no item, a timer tick
};

// Modal results of pages and assistants.
enum : uint8_t { kNVResultNone = 0, kNVResultContinue = 1, kNVResultSkip = 2, kNVResultCancel = 3 };

struct INVItem : public IUnknown {
    virtual std::string STDMETHODCALLTYPE GetName() = 0;
    virtual HWND STDMETHODCALLTYPE GetHandle() = 0;
    // The tab-stop flag: true for buttons, edits and check boxes once their
    // windows exist.
    virtual bool STDMETHODCALLTYPE GetVisible() = 0;
    virtual int STDMETHODCALLTYPE GetSpacing() = 0;
    virtual bool STDMETHODCALLTYPE GetEnabled() = 0;
    virtual void STDMETHODCALLTYPE SetEnabled(bool Value) = 0;
    virtual void STDMETHODCALLTYPE SetFocus() = 0;
};

struct INVItemEx : public INVItem {
    virtual TNVItem* STDMETHODCALLTYPE GetSelf() = 0;
};

struct INVButton : public INVItem {
    // The item name when the caption is empty.
    virtual std::string STDMETHODCALLTYPE GetCaption() = 0;
    virtual void STDMETHODCALLTYPE SetCaption(const std::string& Value) = 0;
    virtual int STDMETHODCALLTYPE GetMinWidth() = 0;
};

struct INVLabel : public INVItem {
    virtual std::string STDMETHODCALLTYPE GetCaption() = 0;
    virtual void STDMETHODCALLTYPE SetCaption(const std::string& Value) = 0;
};

struct INVEdit : public INVItem {
    virtual int STDMETHODCALLTYPE GetLines() = 0;
    virtual bool STDMETHODCALLTYPE GetOptional() = 0;
    // The window's text while the window exists.
    virtual std::string STDMETHODCALLTYPE GetText() = 0;
    virtual void STDMETHODCALLTYPE SetText(const std::string& Value) = 0;
    virtual bool STDMETHODCALLTYPE GetColored() = 0;
    virtual void STDMETHODCALLTYPE SetColored(bool Value) = 0;
    virtual bool STDMETHODCALLTYPE GetValid() = 0;
    virtual void STDMETHODCALLTYPE SetValid(bool Value) = 0;
    // 0: a report field; 1: a report section of its own (edits of 2 or more
    // lines only).
    virtual int STDMETHODCALLTYPE GetOutputType() = 0;
    virtual void STDMETHODCALLTYPE SetOutputType(int Value) = 0;
    virtual std::string STDMETHODCALLTYPE GetOutputName() = 0;
    virtual void STDMETHODCALLTYPE SetOutputName(const std::string& Value) = 0;
};

struct INVCheckBox : public INVItem {
    virtual std::string STDMETHODCALLTYPE GetCaption() = 0;
    virtual void STDMETHODCALLTYPE SetCaption(const std::string& Value) = 0;
    virtual bool STDMETHODCALLTYPE GetChecked() = 0;
    virtual void STDMETHODCALLTYPE SetChecked(bool Value) = 0;
    virtual std::string STDMETHODCALLTYPE GetOutputName() = 0;
    virtual void STDMETHODCALLTYPE SetOutputName(const std::string& Value) = 0;
};

struct INVImage : public INVItem {
    virtual std::string STDMETHODCALLTYPE GetFile() = 0;
    virtual rtl::TIntfRef<INVBitmap> STDMETHODCALLTYPE GetBitmap() = 0;
    // Shows the bitmap scaled to the image box.
    virtual void STDMETHODCALLTYPE SetBitmap(INVBitmap* Value) = 0;
    virtual bool STDMETHODCALLTYPE GetClickable() = 0;
    virtual bool STDMETHODCALLTYPE GetBorder() = 0;
    virtual int STDMETHODCALLTYPE GetWidth() = 0;
    virtual int STDMETHODCALLTYPE GetHeight() = 0;
};

struct INVForm : public IUnknown {
    virtual rtl::TIntfRef<INVAssistant> STDMETHODCALLTYPE GetAssistant() = 0;
    virtual std::string STDMETHODCALLTYPE GetName() = 0;
    virtual std::string STDMETHODCALLTYPE GetTitle() = 0;
    virtual void STDMETHODCALLTYPE SetTitle(const std::string& Value) = 0;
    virtual std::string STDMETHODCALLTYPE GetMessage() = 0;
    virtual void STDMETHODCALLTYPE SetMessage(const std::string& Value) = 0;
    virtual int STDMETHODCALLTYPE GetItemCount() = 0;
    // Nil outside 0 .. count - 1.
    virtual rtl::TIntfRef<INVItem> STDMETHODCALLTYPE GetItem(int Index) = 0;
    virtual rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetContinueButton() = 0;
    virtual rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetSkipButton() = 0;
    virtual rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetCancelButton() = 0;
    // The name of the item that gets the focus when the page is shown.
    virtual std::string STDMETHODCALLTYPE GetActiveControl() = 0;
    virtual void STDMETHODCALLTYPE SetActiveControl(const std::string& Value) = 0;
    // Milliseconds between timer actions; 0: no timer.
    virtual int STDMETHODCALLTYPE GetTimer() = 0;
    virtual HWND STDMETHODCALLTYPE GetHandle() = 0;
    virtual uint8_t STDMETHODCALLTYPE GetModalResult() = 0;
    virtual TNVActionHandler STDMETHODCALLTYPE GetOnAction() = 0;
    virtual void STDMETHODCALLTYPE SetOnAction(TNVActionHandler Value) = 0;
    // The item of that name as the interface; nil when absent or of another kind.
    virtual rtl::TIntfRef<INVEdit> STDMETHODCALLTYPE FindEdit(const std::string& Name) = 0;
    virtual rtl::TIntfRef<INVLabel> STDMETHODCALLTYPE FindLabel(const std::string& Name) = 0;
    virtual rtl::TIntfRef<INVButton> STDMETHODCALLTYPE FindButton(const std::string& Name) = 0;
    virtual rtl::TIntfRef<INVCheckBox> STDMETHODCALLTYPE FindCheckBox(const std::string& Name) = 0;
    virtual rtl::TIntfRef<INVImage> STDMETHODCALLTYPE FindImage(const std::string& Name) = 0;
    // Closes the shown page as its close box does (result cancel).
    virtual void STDMETHODCALLTYPE Close() = 0;
    // Lays the page out, shows it owned by Parent and runs its message loop
    // until it is closed; answers the modal result.
    virtual uint8_t STDMETHODCALLTYPE ShowModal(HWND Parent) = 0;
    virtual rtl::TIntfRef<IUnknown> STDMETHODCALLTYPE GetData() = 0;
    virtual void STDMETHODCALLTYPE SetData(IUnknown* Value) = 0;
    virtual int32_t STDMETHODCALLTYPE GetTag() = 0;
    virtual void STDMETHODCALLTYPE SetTag(int32_t Value) = 0;
};

struct INVAssistant : public IUnknown {
    virtual std::string STDMETHODCALLTYPE GetTitle() = 0;
    // Also sets every page's title.
    virtual void STDMETHODCALLTYPE SetTitle(const std::string& Value) = 0;
    virtual int STDMETHODCALLTYPE GetFormCount() = 0;
    virtual rtl::TIntfRef<INVForm> STDMETHODCALLTYPE GetForm(int Index) = 0;
    virtual rtl::TIntfRef<INVForm> STDMETHODCALLTYPE FormByName(const std::string& Name) = 0;
    virtual uint8_t STDMETHODCALLTYPE GetModalResult() = 0;
    virtual int32_t STDMETHODCALLTYPE GetUserValue() = 0;
    virtual void STDMETHODCALLTYPE SetUserValue(int32_t Value) = 0;
    // Disables Parent and shows the pages in order; a page the user answers
    // with Continue or Skip goes on with the next. It stops at the first page
    // that ends otherwise (cancelled, or without an answer: its window could
    // not be made, the message loop was told to quit) and answers cancel
    // then, else continue.
    virtual uint8_t STDMETHODCALLTYPE ShowModal(HWND Parent) = 0;
    virtual rtl::TIntfRef<IUnknown> STDMETHODCALLTYPE GetData() = 0;
    virtual void STDMETHODCALLTYPE SetData(IUnknown* Value) = 0;
    virtual int32_t STDMETHODCALLTYPE GetTag() = 0;
    virtual void STDMETHODCALLTYPE SetTag(int32_t Value) = 0;
};

// Makes an assistant with one page per name, each read from the resource
// "TVE" + the name in upper case of the module's resource module when that
// holds the first page, else of the module itself, and the given data
// (handed to every page). Then calls AssistantCreatedHook when it is set.
rtl::TIntfRef<INVAssistant> LoadAssistant(HMODULE Module, const std::string& Title,
                                          const std::vector<std::string>& PageNames, IUnknown* Data) noexcept;

// Set by the engine: called with every assistant that LoadAssistant makes.
using TNVAssistantCreatedHook = void (*)(INVAssistant* Assistant, IUnknown* Data);
extern TNVAssistantCreatedHook AssistantCreatedHook;

// A handler called for every page of the assistant after the page's own
// handler, with its own tag.
void SetAssistantActionHandler(INVAssistant* Assistant, TNVActionHandler Handler, void* Tag) noexcept;

// The engine's built-in page handlers, reached by the "OnAction" names
// "voskExcept.HandleContactForm" and "voskExcept.HandleScreenshotForm";
// set by the engine at start-up.
extern TNVActionHandler ContactFormHandler;
extern TNVActionHandler ScreenshotFormHandler;

// The handler an "OnAction" value names: one of the two built-in names
// (compared case-insensitively), or "Unit.Routine" found in this library's own
// debug information, where Routine may leave out the stdcall suffix ("@16")
// of the debug information's name; accepted only when every return the
// function walker finds in the routine is the return of the handler's calling
// form (C2 04 00). Nil otherwise.
TNVActionHandler ResolveActionHandler(const std::string& Name) noexcept;

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::INVItem, 0x36EE4E77, 0xB6B3, 0x41D0, 0xAB, 0xA7, 0x3D, 0x9B, 0x90, 0x84, 0x7E, 0xC0)
__CRT_UUID_DECL(crashreport::INVItemEx, 0x94D23487, 0x7861, 0x4FD8, 0x93, 0xFA, 0xE6, 0x26, 0x80, 0xEC, 0xAC, 0x99)
__CRT_UUID_DECL(crashreport::INVButton, 0x20E07644, 0x4788, 0x4FDF, 0x8F, 0x90, 0xB6, 0x2C, 0x0E, 0x61, 0xE2, 0x0B)
__CRT_UUID_DECL(crashreport::INVLabel, 0xEA968486, 0x7DA2, 0x486F, 0x9D, 0x40, 0xDE, 0x0B, 0x7B, 0xDE, 0xCB, 0xEC)
__CRT_UUID_DECL(crashreport::INVEdit, 0x22AC205D, 0x0FED, 0x425B, 0xBE, 0xBB, 0x9F, 0xBA, 0xB8, 0x50, 0xC1, 0xDC)
__CRT_UUID_DECL(crashreport::INVCheckBox, 0x34E76977, 0xC2B5, 0x4819, 0xB8, 0xF6, 0xB6, 0x17, 0x00, 0x89, 0xA0, 0x3C)
__CRT_UUID_DECL(crashreport::INVImage, 0xA0DE7AC1, 0xF790, 0x4BDB, 0xB6, 0xB2, 0x45, 0x3A, 0xF2, 0x5A, 0x6B, 0x7B)
__CRT_UUID_DECL(crashreport::INVForm, 0x9C62303F, 0x3C4A, 0x4E2F, 0x9C, 0x14, 0x74, 0xC5, 0x18, 0x87, 0x19, 0x95)
__CRT_UUID_DECL(crashreport::INVAssistant, 0x14A3AFE4, 0xB39F, 0x4745, 0x8F, 0x85, 0x08, 0xFF, 0xAB, 0xE8, 0x77, 0x1C)
