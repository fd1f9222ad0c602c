// The update log, "update.log" in the update directory: free-text lines, no prefixes.
// The main thread opens it before the worker starts and closes it after the join; only the worker
// writes to it in between.
#pragma once

#include <cstdio>

// Creates "update.log" anew in the update directory (update_dir_fd) unless the log is already open.
// On failure logging stays off.
void LogOpen();
// printf-style; writes nothing while the log is closed. Each line is written out at once, so that
// the log of a killed run says what it did.
void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line that follows a failure's own line and says why in words: "PATH: CAUSE" (the text of
// the errno value `error`).
void LogCause(const char* path, int error);
// "WHAT PATH failed: ERRNO" and its cause in words (LogCause).
void LogFailed(const char* what, const char* path, int error);
// Makes `stream` the log (a tool that runs the updater's phases reads what they log, for example
// from a memory stream), unless the log is open already. LogClose closes it.
void LogUse(FILE* stream);
// Writes out what is buffered, if the log is open.
void LogFlush();
// Closes the log if it is open (writing out what is buffered).
void LogClose();
