// Three services at the edge of the crash reporter: a report of the running
// process on request (the library's export "voskTraceProcess"), the jump
// request that hands a source location to a running development
// environment, and the start-up check of a module file against the checksum
// in its PE header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace crashreport {

class TIVESettings;

// The export's work: a report of the process in its current state (the
// calling thread left out), written to the start of the shared memory
// "voskTraceProcessMap" that the caller created ("Global\" first on
// NT-family systems) when MaxLen >= 1, else put on the clipboard. The text is
// cut to MaxLen - 1 characters and to what the mapping holds, and always
// ends with its NUL. No mapping or an empty report: nothing is written.
// Answers 0.
int32_t TraceProcess(int32_t MaxLen);
// Builds the report TraceProcess hands out; false (and an empty text) when
// none could be made.
bool TraceProcessReport(std::string& Report);
// Whether the calling process is inside TraceProcess (the report is of the
// process's state, not of an exception).
bool IsTracingProcess();
// Copies Text, with its NUL, to the start of View, whose mapping holds
// ViewSize bytes, cut to MaxLen - 1 characters and to ViewSize - 1. Answers
// the number of characters copied (without the NUL); nothing for MaxLen or
// ViewSize below 1.
size_t CopyReportToView(const std::string& Text, int32_t MaxLen, void* View, size_t ViewSize);

// The registered window message of the jump request.
UINT IdeJumpMessage();
// Hands Text ("file (line)" or the like) to the development environment's
// message window: the top-level window "voskToolsMsgHandlerWindow" + the
// "$"-hex thread id of the environment's main window (class "TAppBuilder")
// gets IdeJumpMessage with this process's id and the text's address, sent
// with a time-out of one second. Nothing happens without such windows.
void IdeJump(const std::string& Text);

// The 16-bit folded sum of Data as little-endian words (an odd last byte is
// a value of its own) added to Start.
uint16_t PeChecksum(const void* Data, size_t Length, uint32_t Start);
// Whether the PE file fails its header's checksum (the standard image
// checksum: the words of the file without the CheckSum field, plus the file
// size). A file without a checksum (0), without PE headers, or that can't
// be opened passes.
bool ImageFileFailsChecksum(const std::string& FileName);
// The start-up check of Module's file: on failure shows the "BitFaultMsg" of
// Settings (error icon, no caption) and, for the executable, ends the
// process with exit code 1. Answers true when the file failed.
bool CheckModuleFile(HMODULE Module, TIVESettings* Settings);

}  // namespace crashreport
