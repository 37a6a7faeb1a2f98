// Command-line hand-off to a running instance of the product, and the registry
// entries that associate document extensions and a URL protocol with the
// launcher executable.
//
// Sender (a freshly started launcher): SetCmdLineToReg leaves the command line
// as a value "CMDLINE - <date-time>" under HKEY_CURRENT_USER\<Key>, then
// NotifyRunningInstance finds the hand-off window of the running product (class
// name and title equal) and sends it message 2546 (query busy), then 2545
// (command line waiting).
//
// Receiver (the product): owns a hidden hand-off window whose messages 2545 and
// 2546 are routed to WMCmdLine and WMQueryBusy (CreateHandOffWindow builds such
// a window); WMCmdLine releases the sender at once and then hands every waiting
// value, oldest first, to OnCommandLine.
//
// Waiting values are consumed in ascending name order. A sender always picks a
// name that sorts after every value still waiting, so two launchers that write
// in the same second (or across a clock text that sorts backwards, such as
// 12:59 PM then 1:00 PM) never overwrite each other and are delivered in the
// order they were written.
//
// Lifecycle: one global instance per process (zrCmdLine), created by
// uclCmdLineFunc_Initialize and freed by uclCmdLineFunc_Finalize. The destructor
// destroys the hand-off window when one was created.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "rtl/StringList.h"

// Message numbers of the hand-off window (wParam and lParam 0).
constexpr UINT ZR_WM_CMDLINE = 2545;    // a command line waits; receiver replies 0, then fetches
constexpr UINT ZR_WM_QUERYBUSY = 2546;  // receiver replies 1 when it will fetch by itself

class TzrCmdLine {
public:
    using TCommandLineEvent = std::function<void(const std::string& CmdLine)>;
    using TQueryBusyEvent = std::function<bool()>;

    TzrCmdLine();
    ~TzrCmdLine();
    TzrCmdLine(const TzrCmdLine&) = delete;
    TzrCmdLine& operator=(const TzrCmdLine&) = delete;

    HWND WindowHandle = nullptr;       // the hidden hand-off window of this process, or none
    HKEY RootKey = HKEY_CURRENT_USER;  // root of Key
    std::string Key;                   // key path of the hand-off values
    TCommandLineEvent OnCommandLine;   // called for every command line received
    rtl::TStringList Params;           // process parameters 1..count
    std::string ExeName;               // process parameter 0
    bool Busy = false;                 // True while received lines go to OnCommandLine
    TQueryBusyEvent OnQueryBusy;       // asked when a sender wants to know whether to wait
    bool CaseSensitive = true;         // False: switches and parameters compared in upper case

    // Params := process parameters 1..count, ExeName := parameter 0; CommaText:
    // the parameters as one comma-separated text (items with blanks, commas or
    // quotes quoted).
    void ReadParams(std::string& CommaText);
    // The rest of the first parameter that begins with Switch (compared and
    // returned in upper case when CaseSensitive is False). An empty Switch
    // matches nothing.
    bool GetSwitchValue(const std::string& Switch, std::string& Value);

    // Sender side.
    void SetCmdLineToReg(const std::string& CmdLine);
    bool NotifyRunningInstance(const std::string& WindowName);

    // Receiver side. ReadCmdLineFromReg takes (and deletes) the oldest waiting
    // value; empty when none is left.
    void ReadCmdLineFromReg(std::string& CmdLine);
    LRESULT WMCmdLine();
    LRESULT WMQueryBusy();
    // Routes messages 2545 and 2546 to their handlers; False for any other
    // message. Never throws.
    bool Dispatch(UINT Msg, LRESULT& Result) noexcept;
    // For the receiving process: creates a hidden top-level window on the
    // calling thread whose class name and title are Name, routes its messages
    // through Dispatch and stores it in WindowHandle. The calling thread must
    // dispatch messages. Raises EOSError when the window cannot be created.
    HWND CreateHandOffWindow(const std::string& Name);

    // Association writers: HKEY_CLASSES_ROOT first (failures ignored), then
    // HKEY_CURRENT_USER\Software\Classes (a failure shows an error box). A value
    // already equal ignoring case is left untouched.
    void UpdateFileAssociationAndIcon(const std::string& FileExt, const std::string& ClassName,
                                      const std::string& Description, const std::string& LauncherExe,
                                      const std::string& Params, const std::string& IconExe, int IconIndex);
    void UpdateProtocolAssociation(const std::string& Protocol, const std::string& Description,
                                   const std::string& LauncherExe, const std::string& Params,
                                   const std::string& IconExe, int IconIndex);

private:
    // Takes the oldest waiting value; False when none is left.
    bool TakeCmdLine(std::string& CmdLine);
    std::string HandOffMutexName() const;

    std::string windowClass_;  // registered by CreateHandOffWindow
};

// The process's single instance (nullptr before uclCmdLineFunc_Initialize and
// after uclCmdLineFunc_Finalize).
extern TzrCmdLine* zrCmdLine;
void uclCmdLineFunc_Initialize();
void uclCmdLineFunc_Finalize();
