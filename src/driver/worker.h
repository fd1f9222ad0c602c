// The worker thread's body: open the package, apply the manifest, record the outcome.
#pragma once

// Start routine of the one worker thread. Ignores its argument; its result is not used.
void* RunUpdate(void* unused);
// Writes "update.status" in the update directory: "succeeded\n" or "failed: %d\n".
// A failure to write it is not reported.
void RecordStatus(int status);
// Tells the progress window to close at its next tick.
void QuitProgressUI();
