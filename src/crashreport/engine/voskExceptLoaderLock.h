// The test whether the loader lock is held, made before anything that may
// load a library or show a dialog.
#pragma once



namespace crashreport {


// Whether the process loader lock or environment lock is held by any thread,
// waiting in steps of 10 ms up to MaxWaitMs for them to be released.
bool IsLoaderLockHeld(int MaxWaitMs);

}  // namespace crashreport
