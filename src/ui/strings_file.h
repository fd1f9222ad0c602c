// The strings file of the progress window: a small text file beside the updater's program file
// whose third and fourth lines give the window title and the information text.
//
//   line 1   anything (skipped)
//   line 2   anything (skipped)
//   line 3   key=title text
//   line 4   key=information text
//   ...      not read
//
// Each line is read with fgets into a 200-byte buffer, so a line of 199 characters or more is split
// over several reads and shifts which text lands where. The last character of each read (normally
// its newline) is dropped, then everything up to and including the first "=" is removed.
#pragma once

constexpr int kProgressStringSize = 200;

// The two texts of the progress window, each null-terminated, at most 199 characters.
struct ProgressStrings {
  char title[kProgressStringSize];
  char info[kProgressStringSize];
};

// Reads the strings file at `path` into `strings`. Returns STATUS_OK, STATUS_READ_ERROR (the file
// cannot be opened or has fewer than four lines) or STATUS_SYNTAX_ERROR (no "=" in the title or
// information line). On failure `strings` holds partial content and must not be used.
[[nodiscard]] int ReadStringsFile(const char* path, ProgressStrings* strings);
