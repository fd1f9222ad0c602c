// The worker thread's body: finish an interrupted update, open the package, apply the manifest,
// record the outcome.
#pragma once

#include "common/lock_file.h"

// The installation's lock, taken by main before the worker starts. The worker lets go of the
// installation's lock file as soon as nothing of the run is left to do there (Drop); main
// releases the lock itself at the end of the run.
extern LockFile installation_lock;

// Start routine of the one worker thread. Ignores its argument; its result is not used.
void* RunUpdate(void* unused);
// Removes an "update.status" left by an earlier run (durably), so that until this run records its
// own outcome the update directory says that no update has finished; and prepares this run's
// status, "update.status.new", with the space its line needs.
void ClearStatus();
// Writes "update.status" in the update directory, durably: "succeeded\n" or "failed: %d\n",
// through the prepared file where there is one (renamed into place), anew otherwise. A failure to
// write it is not reported.
void RecordStatus(int status);
// Tells the progress window to close at its next tick.
void QuitProgressUI();
