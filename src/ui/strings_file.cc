#include "ui/strings_file.h"

#include <cstdio>
#include <cstring>

#include "common/guards.h"
#include "common/status.h"

namespace {

// Drops the last character of `text` (normally its newline) and keeps only what follows the first
// "=". Returns false when there is no "=".
bool KeepValue(char* text) {
  size_t length = std::strlen(text);
  if (length > 0) text[length - 1] = '\0';
  char* equals = std::strchr(text, '=');
  if (equals == nullptr) return false;
  std::memmove(text, equals + 1, std::strlen(equals + 1) + 1);
  return true;
}

}  // namespace

int ReadStringsFile(const char* path, ProgressStrings* strings) {
  UniqueFile file(std::fopen(path, "r"));
  if (!file) return STATUS_READ_ERROR;

  // Lines 1 and 2 are read into `title` and overwritten by line 3.
  for (int i = 0; i < 3; ++i) {
    if (std::fgets(strings->title, kProgressStringSize, file.get()) == nullptr) {
      return STATUS_READ_ERROR;
    }
  }
  if (std::fgets(strings->info, kProgressStringSize, file.get()) == nullptr) {
    return STATUS_READ_ERROR;
  }

  if (!KeepValue(strings->title) || !KeepValue(strings->info)) return STATUS_SYNTAX_ERROR;
  return STATUS_OK;
}
