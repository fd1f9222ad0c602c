#include "driver/log.h"

#include <cstdarg>
#include <cstdio>

#include "driver/shared_state.h"

namespace {
FILE* log_stream = nullptr;
}  // namespace

void LogOpen() {
  if (log_stream) return;
  char path[kUpdatePathSize];
  if (!FormatUpdatePath(path, "%s/update.log")) return;
  log_stream = std::fopen(path, "w");
}

void LogWrite(const char* format, ...) {
  if (!log_stream) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_stream, format, args);
  va_end(args);
}

void LogClose() {
  if (!log_stream) return;
  std::fclose(log_stream);
  log_stream = nullptr;
}
