// Whether the calling thread owns the process loader lock: it then runs
// inside a module's entry point (a load, an unload, a thread's start or end)
// or another loader call, where nothing may load a library, wait for another
// thread or show a window, since those may need the lock in turn. The
// engine asks before each such step and takes the other way when the answer
// is yes. A lock that another thread holds is no reason to refuse: that
// thread lets it go in its own time.
#pragma once

namespace crashreport {

// The owner recorded in the process environment block's loader lock against
// the calling thread's id; answers at once. On a Windows 9x system (which
// records no owner): whether the process's loader lock is held at all.
bool LoaderLockOwnedByThisThread();

}  // namespace crashreport
