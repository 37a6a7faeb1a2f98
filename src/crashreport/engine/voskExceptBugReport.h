// The bug report text: a header of labelled fields and a list of named
// sections (one per thread, then plug-ins, processor registers, stack dump
// and disassembly), rendered into the plain 8-bit text with CR LF line ends
// that is saved, sent and shown.
//
// The header is collected in a fixed order when an exception object is made
// (TBugReportData::Collect), and so is what the sections need of the moment
// of the exception: each thread's registers and a fast trace of its stack,
// the words on the faulting thread's stack. The slow parts (full traces,
// plug-in sections, registers, stack dump, disassembly and the call-stack
// checksum) are completed later (TBugReportData::Complete), by the exception
// object's background thread or on the thread that asks for the complete
// report; until then they hold placeholders. Every field and section is
// computed under its own guard: a failure (a C++ exception or a hardware
// fault) leaves the field out, or puts a line naming the failing step into
// the section.
//
// Threads: the stack tracer and the debug-information store keep caches
// without locks of their own; every use of them by the engine goes through
// TTraceLock. Stacks and registers of other threads are read only through
// the tracer's safe reader; a thread that ended before its trace is shown as
// ended.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExceptFields.h"
#include "crashreport/support/voskStackTrace.h"

namespace crashreport {

class TIVESettings;
struct IVEException;
struct IVEFields;
struct IProgressAlert;

// Placeholders of values that are completed later.
extern const char* const kCalculatedSoon;         // "will be calculated soon"
extern const char* const kSectionCalculatedSoon;  // ">> will be calculated soon"

// ---------------------------------------------------------------------------
// Pieces of the text

// "1 day 3 hours ", "5 minutes 7 seconds ", "1 second ": the first two
// non-zero units of days/hours, hours/minutes or minutes/seconds; empty for
// 0 (a negative count counts as 0).
std::string DurationText(int64_t Seconds);
// The "processor" field from the processor keys "0", "1", ... below Key of
// Root: the name of "0" (blanks folded), and with further keys that carry a
// name (at most 16 in all) the label "processors" and "<n>x <name>". False
// when "0" has no name.
bool ProcessorField(HKEY Root, const std::string& Key, std::string& Label, std::string& Value);
// The nine lines "eax = 0000002a" ... "ebp = 0012ff80" of a context.
std::string CpuRegistersText(const CONTEXT& Context);
// Rows of 16 bytes of memory read at Address (Count bytes, at most 320): the
// address, the bytes in hexadecimal ("- " before the ninth) and as
// characters; a short last row keeps its columns.
std::string StackDumpText(uint32_t Address, const uint8_t* Bytes, uint32_t Count);
// "$0123abcd, $...": the three call-stack checksums, 31 characters.
std::string CallstackCrcText(const uint32_t (&Crc)[3]);
// The whole text: the header (labels padded to the longest one and a blank,
// ": ", the value on one line), then each section after an empty line,
// headed by its name (with ":" when it has none), one text line per line,
// without trailing blanks, an empty line written as ".".
std::string RenderBugReport(const TFieldPairs& Fields, const TFieldPairs& Sections);

// ---------------------------------------------------------------------------
// Engine state the header reads

// The performance counter in milliseconds; 0 when there is none.
int64_t PerformanceCounterMs();
// The engine's start time on that counter (set at start-up; 0: unknown, and
// then the report has no "program up time").
void SetProgramStartTime(int64_t Milliseconds);
int64_t ProgramStartTime();

// ---------------------------------------------------------------------------
// Plug-ins: named texts that a program registers; the setting "Plugins"
// names the ones a report shows. The engine registers its own three at
// start-up (voskExceptPlugins).

struct TBugReportPlugin {
    std::string Name;
    // The first routine present makes the text (a wide text is converted to
    // the ANSI code page).
    std::string (*Text)() = nullptr;
    std::wstring (*WideText)() = nullptr;
    std::string (*ExceptionText)(IVEException* Exception) = nullptr;
    std::wstring (*WideExceptionText)(IVEException* Exception) = nullptr;
    // A section of its own (made with the slow sections); else a header field.
    bool OwnSection = false;
};
// Registers (or replaces, by name, case-insensitively) a plug-in; false
// without a name or a routine.
bool RegisterBugReportPlugin(const TBugReportPlugin& Plugin);
void UnregisterBugReportPlugin(const std::string& Name);

// ---------------------------------------------------------------------------
// Disassembly: the routine that writes the "disassembling" section; none is
// registered at first (the section stays empty then). DisassembleCrashSite
// is the engine's own.

using TDisAsmRoutine = std::string (*)(uint32_t ExceptAddress, int Limit, bool Format, const TTraceStackResult& Trace);
void SetDisAsmRoutine(TDisAsmRoutine Routine);
TDisAsmRoutine GetDisAsmRoutine();

// The instructions around the exception address inside its routine (or,
// when the address lies in code without debug information, around the
// innermost call of the trace that has a line): Limit instructions before
// and after the marked one (0: the routine from its start), one per row:
// "0040123a  mov dword ptr [eax], $0   ; <-- exception". With Format the
// operands start in one column. Rows that begin a source line carry
// "line <n>" in their comment.
std::string DisassembleCrashSite(uint32_t ExceptAddress, int Limit, bool Format, const TTraceStackResult& Trace);

// ---------------------------------------------------------------------------
// One report's data between collection and completion

// What the header and the sections are made from.
struct TBugReportInput {
    TIVESettings* Settings = nullptr;   // the report's settings (its exception object)
    IVEException* Exception = nullptr;  // handed to plug-ins
    uint8_t Kind = 0;                   // 1: frozen main thread or process report
    SYSTEMTIME Created{};               // local time
    std::string ClassName, Message;     // of the raised object
    DWORD ThreadId = 0;                 // the exception's thread
    DWORD HiddenThreadId = 0;           // left out of the report (0: none)
    uint32_t ExceptAddress = 0;
    uint32_t StackPointer = 0, FramePointer = 0;  // of the exception's thread at the exception
    const CONTEXT* Context = nullptr;             // the exception's context; nil without one
    const void* PreStack = nullptr;               // candidates recorded at a C++ throw (count + items)
};

// One thread of the report, as it stood when the header was collected.
struct TReportThread {
    DWORD ThreadId = 0;
    std::string SectionName;
    bool ExceptThread = false;
    bool Accessible = false;  // registers (and the stack range) known
    uint32_t Eip = 0, Esp = 0, Ebp = 0, StackHigh = 0;
    HANDLE Handle = nullptr;  // to see whether the thread ended (may be nil)
    TDAPreStackItem Fast;     // the fast trace (element 0: the count)
    bool Traced = false;
};

class TBugReportData {
public:
    TBugReportData() = default;
    ~TBugReportData();
    TBugReportData(const TBugReportData&) = delete;
    TBugReportData& operator=(const TBugReportData&) = delete;

    // Collects the header into Header (the program's own fields of the
    // settings' "AddFields" before "callstack crc", which becomes Header's
    // insert position) and puts the sections with their placeholders into
    // Sections. Runs on the thread that makes the exception object.
    void Collect(const TBugReportInput& Input, IVEFields& Header, IVEFields& Sections);
    // Completes the sections and the checksum field. Once Abort turns
    // non-zero the step under way stops where it stands, threads not traced
    // yet keep their first line, and the sections not made yet are left out;
    // the checksum field is written in any case. Progress (optional) gets one
    // area per thread. Crc receives the three checksums.
    void Complete(IVEFields& Header, IVEFields& Sections, const volatile uint8_t* Abort, IProgressAlert* Progress,
                  uint32_t (&Crc)[3]);
    size_t ThreadCount() const { return threads_.size(); }
    // The exception thread's trace (empty before completion).
    const TTraceStackResult& ExceptionTrace() const { return exceptTrace_; }

private:
    // Collection, in its order.
    void TakeInput(const TBugReportInput& Input);
    void CopyPreStack(uint32_t PreStack);
    void ReadReportSettings(TIVESettings& Settings);
    void CollectHeader(const TBugReportInput& Input, IVEFields& Header);
    void CollectThreads(IVEFields& Sections);
    void AnnounceSections(IVEFields& Sections);
    void ReadStackBytes();
    // The threads.
    DWORD ReportedExceptThread() const;
    std::vector<DWORD> ReportedThreads() const;
    std::string LocateThread(TReportThread& Thread, DWORD Self);
    void ReadThreadRegisters(TReportThread& Thread, DWORD Self);
    bool OpenReportedThread(TReportThread& Thread, CONTEXT& Context);
    // Completion.
    void TraceThreads(IVEFields& Sections, const volatile uint8_t* Abort, IProgressAlert* Progress, uint32_t (&Crc)[3]);
    void TraceThread(TReportThread& Thread, IVEFields& Sections, const volatile uint8_t* Abort,
                     IProgressAlert* Progress, uint32_t (&Crc)[3], bool& FirstTraced);
    std::string ThreadFirstLine(const TReportThread& Thread) const;
    TTraceStackParams TraceParams(const TReportThread& Thread, const volatile uint8_t* Abort,
                                  IProgressAlert* Progress) const;
    std::string CreatorText(DWORD ThreadId) const;
    void AddTraceResult(const TReportThread& Thread, const TTraceStackResult& Result, uint32_t (&Crc)[3],
                        bool& FirstTraced);
    void CompleteSections(IVEFields& Sections, const volatile uint8_t* Abort);
    template <typename F>
    void CompleteSection(IVEFields& Sections, const volatile uint8_t* Abort, const std::string& Name, const char* Step,
                         bool Traces, bool Foreign, F Make);
    void WriteUnitFields(IVEFields& Header) const;

    TBugReportInput in_;
    CONTEXT context_{};
    bool hasContext_ = false;
    TDAPreStackItem preStack_;  // a copy of the recorded candidates, element 0 holding their count
    bool listThreads_ = false, cpuRegs_ = false, stackDump_ = false, showDisAsm_ = false;
    bool hideUgly_ = false, relAddrs_ = false, relLines_ = false, formatDisAsm_ = false;
    int limitDisAsm_ = 0;
    std::vector<std::string> pluginSections_;
    std::vector<TReportThread> threads_;
    std::vector<uint8_t> stackBytes_;  // the dump's bytes from the stack pointer
    TTraceStackResult exceptTrace_;
    std::vector<std::string> units_;  // "<module>|<unit>" of all traces, once each
};

}  // namespace crashreport
