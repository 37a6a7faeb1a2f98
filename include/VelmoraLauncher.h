/*
 * VelmoraLauncher.h - the binary interface of Launcher.dll.
 *
 * A host (C or C++) loads Launcher.dll, initialises COM, and drives it through
 * two undecorated __stdcall exports and the COM-style launcher interface
 * (a third export, voskTraceProcess, serves crash-report tools):
 *
 *   GetLauncherInterface(&launcher, launcherDir);   one new launcher object per call
 *   launcher->Initialize();                         on 0: GetLastErrorMessage()
 *   launcher->SetMainForm(form);                    the host's IzrLauncherForm
 *   launcher->IsUpdateCheckDue(); launcher->CheckLauncherUpdate(&path);   (optional)
 *   launcher->Launch();
 *   launcher->Release();
 *
 * Conventions of every call across the boundary:
 *  - Interfaces start with the three IUnknown slots; all methods are __stdcall.
 *  - zrBool is one byte: 0 is false, 1 is true (any non-zero value reads true).
 *  - Wide-string results come back through a trailing BSTR* out parameter: the
 *    callee frees a non-null old value and stores a new one (never null on
 *    success, possibly empty); the caller frees it with SysFreeString.
 *  - BSTR input parameters stay owned by the caller.
 *  - 8-bit strings passed to the host are NUL-terminated, in the ANSI code
 *    page, valid only for the duration of the call.
 *  - GetLastErrorMessage answers text owned by the launcher object, valid until
 *    its next call or the object's release.
 *  - No C++ exception leaves the library. Where a call fails with an exception
 *    the caller must see (LaunchFile with a blank name or a shell failure,
 *    SetMainForm with a null form) the library raises a Windows structured
 *    exception with one of the codes below; its first argument is the message
 *    text (const char*, valid while the exception is being dispatched).
 *    Every other failure is turned into the method's result.
 */
#ifndef VELMORA_LAUNCHER_H
#define VELMORA_LAUNCHER_H

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char zrBool;

/* Structured exception codes raised across the boundary.
 * ZR_EXCEPTION_FRAMEWORK: the framework's own exception (LaunchFile's errors).
 * ZR_EXCEPTION_GENERAL:   any other exception (SetMainForm with a null form).
 * NumberParameters is 1; ExceptionInformation[0] is the message (const char*). */
#define ZR_EXCEPTION_FRAMEWORK 0xE0E5A001u
#define ZR_EXCEPTION_GENERAL 0xE0E5A002u

/* A method pointer without parameters: the host calls Code(Data). */
typedef struct TzrCancelHandler {
    void(__stdcall* Code)(void* Data);
    void* Data;
} TzrCancelHandler;

#if defined(__GNUC__) && !defined(__cplusplus)
#define ZR_UNUSED __attribute__((unused))
#else
#define ZR_UNUSED
#endif

/* {AF962873-4BC6-430C-83E2-D1C0FDDA9C89} */
static const IID IID_IzrLauncher ZR_UNUSED = {
    0xAF962873, 0x4BC6, 0x430C, {0x83, 0xE2, 0xD1, 0xC0, 0xFD, 0xDA, 0x9C, 0x89}};
/* {5B0E7C31-92A4-4F7D-9D1E-3C8A6F2B4E10} */
static const IID IID_IzrLauncherForm ZR_UNUSED = {
    0x5B0E7C31, 0x92A4, 0x4F7D, {0x9D, 0x1E, 0x3C, 0x8A, 0x6F, 0x2B, 0x4E, 0x10}};

#ifdef __cplusplus
} /* extern "C" */

/* The host window, implemented by the host and handed in by SetMainForm.
 * The library calls it only on the host's thread, inside a call the host made. */
struct IzrLauncherForm : public IUnknown {
    /* Never called by the library; its meaning is the host's. */
    virtual void __stdcall Reserved() = 0;
    virtual void __stdcall SetStatusText(const char* Text) = 0;
    virtual void __stdcall ShowError(const char* LogFileName, const char* Text) = 0;
    virtual void __stdcall ShowProgress(zrBool Visible) = 0;
    virtual void __stdcall SetTitle(const char* Title, const char* AppName, zrBool Flag) = 0;
    virtual void __stdcall SetProgress(WORD Percent) = 0;
    virtual void __stdcall SetProgressText(const char* Text) = 0;
    virtual void __stdcall SetCancelHandler(TzrCancelHandler Handler) = 0;
    virtual zrBool __stdcall ConfirmUpdate(const char* ExePath, const char* AppName, const char* VersionText,
                                           zrBool NewVersion, zrBool Mandatory) = 0;
    virtual void __stdcall GetShortcutTarget(BSTR* Result) = 0;
};

/* The launcher object's interface. */
struct IzrLauncher : public IUnknown {
    virtual zrBool __stdcall Launch() = 0;
    virtual void __stdcall SetMainForm(IzrLauncherForm* Form) = 0;
    virtual void __stdcall CheckLauncherUpdate(BSTR* Result) = 0;
    virtual void __stdcall GetLogFileName(BSTR* Result) = 0;
    virtual zrBool __stdcall Initialize() = 0;
    virtual void __stdcall GetSupportMail(BSTR* Result) = 0;
    /* An opaque pointer to the implementing object. */
    virtual void* __stdcall GetSelf() = 0;
    virtual zrBool __stdcall IsUpdateCheckDue() = 0;
    virtual void __stdcall GetLauncherDllPath(BSTR* Result) = 0;
    virtual void __stdcall GetProductName(BSTR* Result) = 0;
    virtual const char* __stdcall GetLastErrorMessage() = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IzrLauncher, 0xAF962873, 0x4BC6, 0x430C, 0x83, 0xE2, 0xD1, 0xC0, 0xFD, 0xDA, 0x9C, 0x89)
__CRT_UUID_DECL(IzrLauncherForm, 0x5B0E7C31, 0x92A4, 0x4F7D, 0x9D, 0x1E, 0x3C, 0x8A, 0x6F, 0x2B, 0x4E, 0x10)
#endif

#else /* C */

typedef struct IzrLauncherForm IzrLauncherForm;
typedef struct IzrLauncherFormVtbl {
    HRESULT(__stdcall* QueryInterface)(IzrLauncherForm* This, REFIID riid, void** ppv);
    ULONG(__stdcall* AddRef)(IzrLauncherForm* This);
    ULONG(__stdcall* Release)(IzrLauncherForm* This);
    void(__stdcall* Reserved)(IzrLauncherForm* This);
    void(__stdcall* SetStatusText)(IzrLauncherForm* This, const char* Text);
    void(__stdcall* ShowError)(IzrLauncherForm* This, const char* LogFileName, const char* Text);
    void(__stdcall* ShowProgress)(IzrLauncherForm* This, zrBool Visible);
    void(__stdcall* SetTitle)(IzrLauncherForm* This, const char* Title, const char* AppName, zrBool Flag);
    void(__stdcall* SetProgress)(IzrLauncherForm* This, WORD Percent);
    void(__stdcall* SetProgressText)(IzrLauncherForm* This, const char* Text);
    void(__stdcall* SetCancelHandler)(IzrLauncherForm* This, TzrCancelHandler Handler);
    zrBool(__stdcall* ConfirmUpdate)(IzrLauncherForm* This, const char* ExePath, const char* AppName,
                                     const char* VersionText, zrBool NewVersion, zrBool Mandatory);
    void(__stdcall* GetShortcutTarget)(IzrLauncherForm* This, BSTR* Result);
} IzrLauncherFormVtbl;
struct IzrLauncherForm {
    const IzrLauncherFormVtbl* lpVtbl;
};

typedef struct IzrLauncher IzrLauncher;
typedef struct IzrLauncherVtbl {
    HRESULT(__stdcall* QueryInterface)(IzrLauncher* This, REFIID riid, void** ppv);
    ULONG(__stdcall* AddRef)(IzrLauncher* This);
    ULONG(__stdcall* Release)(IzrLauncher* This);
    zrBool(__stdcall* Launch)(IzrLauncher* This);
    void(__stdcall* SetMainForm)(IzrLauncher* This, IzrLauncherForm* Form);
    void(__stdcall* CheckLauncherUpdate)(IzrLauncher* This, BSTR* Result);
    void(__stdcall* GetLogFileName)(IzrLauncher* This, BSTR* Result);
    zrBool(__stdcall* Initialize)(IzrLauncher* This);
    void(__stdcall* GetSupportMail)(IzrLauncher* This, BSTR* Result);
    void*(__stdcall* GetSelf)(IzrLauncher* This);
    zrBool(__stdcall* IsUpdateCheckDue)(IzrLauncher* This);
    void(__stdcall* GetLauncherDllPath)(IzrLauncher* This, BSTR* Result);
    void(__stdcall* GetProductName)(IzrLauncher* This, BSTR* Result);
    const char*(__stdcall* GetLastErrorMessage)(IzrLauncher* This);
} IzrLauncherVtbl;
struct IzrLauncher {
    const IzrLauncherVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* The exports, as pointer types for GetProcAddress. */
typedef void(__stdcall* TGetLauncherInterface)(IzrLauncher** Launcher, BSTR LauncherDir);
typedef void(__stdcall* TLaunchFile)(BSTR FileName);
/* The crash reporter's report of the running process (export ordinal 1):
 * with MaxLen >= 1 the text goes, cut to MaxLen - 1 characters and NUL-ended,
 * to the start of the shared memory "voskTraceProcessMap" that the caller
 * created beforehand (large enough); with MaxLen < 1 to the clipboard. The
 * calling thread is left out of the report. Answers 0. Its form is a thread
 * routine's, so another process may run it as a remote thread. */
typedef LONG(__stdcall* TvoskTraceProcess)(LONG MaxLen);

#endif /* VELMORA_LAUNCHER_H */
