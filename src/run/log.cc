#include "run/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/contract.h"
#include "common/io.h"
#include "run/shared_state.h"

namespace {
FILE* log_stream = nullptr;
// Space kept for the log when it is created (the file's size stays 0), so that a disk that fills
// during the update still takes the lines that say what happened.
constexpr off_t kLogReserve = 64 * 1024;
}  // namespace

void LogOpen() {
  if (log_stream) return;
  // Created anew, never through a link that someone placed under the log's name.
  int fd = CreateFresh(update_dir_fd, kLogName, 0666);
  if (fd == -1) return;
  fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kLogReserve);  // where the file system can
  log_stream = fdopen(fd, "w");
  if (!log_stream) close(fd);
}

void LogWrite(const char* format, ...) {
  if (!log_stream) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_stream, format, args);
  va_end(args);
  // Each line reaches the file at once: a run that is killed leaves what it did.
  std::fflush(log_stream);
}

void LogCause(const char* path, int error) { LogWrite("%s: %s\n", path, std::strerror(error)); }

void LogFailed(const char* what, const char* path, int error) {
  LogWrite("%s %s failed: %d\n", what, path, error);
  LogCause(path, error);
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
  log_stream = nullptr;
}
