// Runs the package's manifest against the installation.
#pragma once

struct ActionQueue;

// Turns every line of the manifest `text` (parsed in place: the actions point into it) into an
// action appended to `queue`. On failure the actions queued so far stay in `queue` for the caller
// to destroy. STATUS_SYNTAX_ERROR for a malformed line, STATUS_NO_MEMORY.
int ParseManifest(char* text, ActionQueue* queue);

// Extracts "update.manifest" from update_archive into the update directory, parses it into
// actions and runs their prepare, execute and finish phases. Returns the first failure or 0.
int ApplyManifest();
