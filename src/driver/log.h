// The update log, "update.log" in the update directory: free-text lines, no prefixes, no flushing.
// The main thread opens it before the worker starts and closes it after the join; only the worker
// writes to it in between.
#pragma once

#include <cstdio>

// Creates "update.log" anew in the update directory (update_dir_fd) unless the log is already open.
// On failure logging stays off.
void LogOpen();
// printf-style; writes nothing while the log is closed. Does not flush.
void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Makes `stream` the log (a tool that runs the updater's phases reads what they log, for example
// from a memory stream), unless the log is open already. LogClose closes it.
void LogUse(FILE* stream);
// Writes out what is buffered, if the log is open.
void LogFlush();
// Closes the log if it is open (writing out what is buffered).
void LogClose();
