/*
 * Splits text in place, keeping all state between calls in the caller's cursor.
 */
#include "manifest/tokenizer.h"

#include <cstring>

namespace {
// strchr also matches the terminating NUL, so without the first test skipping delimiters would run
// past the text's end.
bool IsDelimiter(const char* delimiters, char c) { return c != '\0' && std::strchr(delimiters, c); }
}  // namespace

char* next_token(const char* delimiters, char** cursor) {
  char* p = *cursor;
  if (!p || !*p) return nullptr;
  while (IsDelimiter(delimiters, *p)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  while (*p && !IsDelimiter(delimiters, *p)) ++p;
  if (*p) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}
