// The engine's two built-in assistant page handlers, reached by the
// "OnAction" names "voskExcept.HandleContactForm" and
// "voskExcept.HandleScreenshotForm".
//
// The contact page lets the user enter a name and an e-mail address, offers
// them again on the next run when "MemCheck" is checked (HKEY_CURRENT_USER
// "Software\torvik\ContactForm", values "RememberName" and "RememberEmail")
// and makes them the report's sender ("MailFrom"). The screenshot page shows
// the report's screenshot ("ScrShotImg"); a click on it saves the picture as
// "screenShot.bmp" in the reporter's temporary folder and opens it with the
// shell verb "edit"; once the file's stamp changes the picture is read back
// into the page and the report; "AttachCheck" decides whether the report
// keeps it.
//
// The handlers' tag is the page's data: the report (IVEHandlerReport), or
// nil. Both run on the page's thread.
#pragma once

#include <cstdint>
#include <string>

#include "crashreport/support/voskNVAssistant.h"

namespace crashreport {

void NVACTIONCALL HandleContactForm(INVForm* Form, uint8_t Action, INVItem* Item, void* Exception);
void NVACTIONCALL HandleScreenshotForm(INVForm* Form, uint8_t Action, INVItem* Item, void* Exception);

// Stores the two handlers where the assistant's pages find them (engine
// start-up).
void RegisterAssistantFormHandlers();

// No blanks at either end, exactly one "@" and not first, a "." after the
// "@" but not right after it, no "." at either end, and otherwise only
// letters A-Z and a-z, digits, "'", "+", "-", "_" and ".".
bool IsValidEmail(const std::string& Text);

// The file's last-write time as a DOS date (high word) and time (low word)
// in local time; 0 when the file is missing.
uint32_t GetFileStamp(const std::string& FileName);

}  // namespace crashreport
