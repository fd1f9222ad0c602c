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
  }
  static thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "STATUS_%d", status);
  return buf;
}
