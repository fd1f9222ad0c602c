// Runs the package's manifest against the installation.
#pragma once

#include <cstddef>

struct ActionQueue;

// The largest manifest the updater reads: far more lines than any real update has, and a bound on
// what a small package can make the updater hold in memory.
constexpr size_t kMaxManifestSize = size_t{16} << 20;

// Turns every line of the manifest `text` (parsed in place: the actions point into it) into an
// action appended to `queue`, each knowing its line number. On failure the actions queued so far
// stay in `queue` for the caller to destroy, and *failed_line (when given) is the number of the
// line that failed. STATUS_SYNTAX_ERROR for a malformed line, STATUS_NO_MEMORY.
int ParseManifest(char* text, ActionQueue* queue, int* failed_line = nullptr);

// Runs the phases over the actions of `queue`, in the working directory, and destroys them:
// every Prepare; then, with the update's journal begun, every Announce and Execute; then every
// Finish, after the journal has committed the run or rolled it back. Returns the first failure.
int RunActions(ActionQueue* queue);

// Reads "update.manifest" from update_archive (leaving a copy in the update directory), parses it
// into actions and runs their prepare, execute and finish phases; the update's journal covers
// every change from the first execution on, and the run ends committed or rolled back. The
// journal itself stays until update_transaction.End(), once the outcome has been reported.
// Returns the first failure or 0.
int ApplyManifest();
