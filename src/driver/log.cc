/*
 * Keeps the update log in one stream, where null means closed: writing and flushing then do
 * nothing, and LogOpen and LogUse act only in that state.
 */
#include "driver/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/io.h"
#include "driver/shared_state.h"

namespace {
FILE* log_stream = nullptr;
}  // namespace

void LogOpen() {
  if (log_stream) return;
  // Created anew, never through a link that someone placed under the log's name.
  int fd = CreateFresh(update_dir_fd, "update.log", 0666);
  if (fd == -1) return;
  log_stream = fdopen(fd, "w");
  // fdopen takes over the descriptor only on success.
  if (!log_stream) close(fd);
}

void LogWrite(const char* format, ...) {
  if (!log_stream) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_stream, format, args);
  va_end(args);
}

void LogUse(FILE* stream) {
  if (!log_stream) log_stream = stream;
}

void LogFlush() {
  if (log_stream) std::fflush(log_stream);
}

void LogClose() {
  if (!log_stream) return;
  std::fclose(log_stream);
  // Lets LogOpen start a log again.
  log_stream = nullptr;
}
