/*
 * Judges by its text alone whether a package may name a path, without touching the disk, and
 * separately lists what a directory holds.
 */
#include "manifest/install_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/contract.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/backup.h"

namespace {

bool EndsWith(const char* text, size_t size, const char* suffix) {
  size_t n = std::strlen(suffix);
  return size >= n && std::memcmp(text + size - n, suffix, n) == 0;
}

}  // namespace

bool IsBackupName(const char* path) {
  size_t size = std::strlen(path);
  size_t digits = 0;
  while (digits < size && path[size - 1 - digits] >= '0' && path[size - 1 - digits] <= '9') {
    ++digits;
  }
  // For "a.zel-backup.12" the loop counts 2 digits, and the suffix is then sought before the dot.
  // Digits without that dot fall through to the plain test.
  if (digits > 0 && digits < size && path[size - 1 - digits] == '.') {
    if (EndsWith(path, size - 1 - digits, kBackupSuffix)) return true;
  }
  return EndsWith(path, size, kBackupSuffix);
}

bool ListDirectory(const char* path, std::vector<std::string>* names) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueDir dir(fdopendir(fd));
  if (!dir) {
    // A failed fdopendir leaves the descriptor with the caller.
    close(fd);
    return false;
  }
  // readdir returns null both at the end and on an error, so errno, cleared before each call,
  // tells them apart. On an error, names already read stay in the list.
  errno = 0;
  while (const struct dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->push_back(entry->d_name);
    }
    errno = 0;
  }
  return errno == 0;
}

int CheckInstallPath(const char* path) {
  if (path[0] == '/') return STATUS_SYNTAX_ERROR;
  // An equal length is refused too, as the terminating null needs a byte.
  if (std::strlen(path) + std::strlen(kBackupSuffix) >= kBackupPathSize) return STATUS_SYNTAX_ERROR;
  for (const char* p = path; *p;) {
    const char* end = std::strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // Only a whole component counts: "a/../b" is refused, "a/..b" passes.
    if (len == 2 && p[0] == '.' && p[1] == '.') return STATUS_SYNTAX_ERROR;
    if (!end) break;
    p = end + 1;
  }
  if (IsBackupName(path) || std::strcmp(path, kJournalName) == 0 ||
      std::strcmp(path, kInstalledVersionName) == 0) {
    return STATUS_SYNTAX_ERROR;
  }
  return STATUS_OK;
}
