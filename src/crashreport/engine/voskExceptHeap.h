// The reporter's own heap. A fault inside the program's heap code (free()
// meeting a block that an overrun broke, say) leaves that heap's lock with
// the faulting thread and its blocks broken: a report whose work allocated
// there would wait for that lock for ever (the faulting thread waits for the
// report) or fault again. So the threads that make a report allocate from a
// heap of the reporter's own, made at the engine's start-up before any fault.
//
// The link of every module that carries the reporter renames its calls of
// the C runtime's malloc, calloc, realloc and free (the C++ runtime's
// operator new and delete, the zlib and the thread library among them) to
// the routines of this unit:
// - on a thread marked as reporting (TReportingThread: the engine's own
//   threads, and a raising thread while it hands its exception over) a block
//   comes from the reporter's heap; on every other thread from the C
//   runtime's heap, as without the reporter;
// - a block of the reporter's heap carries a tag in the 8 bytes in front of
//   it (its address, twice scrambled), so that any thread frees it there;
// - a reporting thread never frees a block of the C runtime's heap itself
//   (that heap may be the locked or broken one): the block waits in a list,
//   and the next thread that is not reporting and allocates or frees here
//   frees it (or the engine's stop does). A full list keeps the block.
// Nothing here raises; a block that can't be had is nil, as from malloc.
//
// Lifecycle: CreateReporterHeap at the engine's start-up, ReleaseReporterHeap
// at its stop; the heap itself goes once none of its blocks is in use any
// more (static objects of the module may hold some until its unload).
#pragma once

#include <windows.h>

namespace crashreport {

// Makes the heap (once; a second call after a release takes it up again);
// false when it could not be made: reporting threads then allocate as every
// other thread does.
bool CreateReporterHeap();
// Reporting threads allocate from the C runtime's heap again; the blocks
// that wait in the list are freed, and the heap goes once no block of it is
// in use.
void ReleaseReporterHeap();

// Marks the calling thread as reporting while it lives (scopes nest).
class TReportingThread {
public:
    TReportingThread();
    ~TReportingThread();
    TReportingThread(const TReportingThread&) = delete;
    TReportingThread& operator=(const TReportingThread&) = delete;

private:
    DWORD slot_;
};
// Whether the calling thread is marked as reporting (and the heap is there).
bool ReportingThread();

// Whether Block (from malloc) lies in the reporter's heap.
bool OnReporterHeap(const void* Block);

}  // namespace crashreport
