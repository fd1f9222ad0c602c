/*
 * Turns status codes into text: one function gives the constant's name, the other a phrase for
 * people. Each has its own switch, so a new code needs a case in both, or it is reported as
 * unknown.
 */
#include "common/status.h"

#include <cstdio>

const char* StatusName(int status) {
  switch (status) {
    case STATUS_OK: return "STATUS_OK";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    case STATUS_CHECKSUM_MISMATCH: return "STATUS_CHECKSUM_MISMATCH";
    case STATUS_SYNTAX_ERROR: return "STATUS_SYNTAX_ERROR";
    case STATUS_READ_ERROR: return "STATUS_READ_ERROR";
    case STATUS_WRITE_ERROR: return "STATUS_WRITE_ERROR";
    case STATUS_BAD_DATA: return "STATUS_BAD_DATA";
    case STATUS_BAD_SIGNATURE: return "STATUS_BAD_SIGNATURE";
    case STATUS_WRONG_VERSION: return "STATUS_WRONG_VERSION";
    case STATUS_TRIAL_UNDONE: return "STATUS_TRIAL_UNDONE";
  }
  // Reached only for codes without a case, such as 2, which gives "STATUS_2". Each thread has its
  // own buffer, and the next unknown code on that thread overwrites it, so copy the text to keep
  // it. The longest result, "STATUS_-2147483648", takes 19 bytes with its NUL.
  static thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "STATUS_%d", status);
  return buf;
}

// Returns string literals only, so the result stays valid and may be kept.
const char* StatusMeaning(int status) {
  switch (status) {
    case STATUS_OK: return "success";
    case STATUS_NO_MEMORY: return "out of memory";
    case STATUS_CHECKSUM_MISMATCH:
      return "a file to be patched is not the version the patch was made for (checksum mismatch)";
    case STATUS_SYNTAX_ERROR:
      return "the manifest is malformed, or names a path outside the installation";
    case STATUS_READ_ERROR: return "a file, the package or one of its items is missing or unreadable";
    case STATUS_WRITE_ERROR: return "a file or directory cannot be created, written or removed";
    case STATUS_BAD_DATA:
      return "corrupt data: wrong size or magic, bad patch data, failed decompression";
    case STATUS_BAD_SIGNATURE:
      return "the package's signature is missing or wrong, or the trusted key is unusable";
    case STATUS_WRONG_VERSION:
      return "the signed package does not fit the installed version (older, another base, another "
             "application, or no version)";
    case STATUS_TRIAL_UNDONE:
      return "the update was undone: the new version, on trial, did not confirm that it runs";
  }
  return "an unknown failure";
}
