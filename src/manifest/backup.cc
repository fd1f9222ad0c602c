#include "manifest/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/guards.h"
#include "common/status.h"
#include "driver/log.h"

bool sync_to_disk = true;

namespace {

constexpr size_t kCopyChunk = 8192;

// Forms the backup path of `path` in `buf`. False if it does not fit; a cut path is never used.
bool FormBackupPath(char (&buf)[kBackupPathSize], const char* path) {
  int n = std::snprintf(buf, sizeof buf, "%s%s", path, kBackupSuffix);
  return n >= 0 && n < kBackupPathSize;
}

// Writes all of `data`, continuing after short writes. False on failure (errno set).
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) return false;
    if (n == 0) {  // no progress on a nonempty chunk: treat as a failed write
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the entry that names `path` durable: fsync of the directory that holds it (`path` is cut
// in place at its last "/" while the directory is opened, and put back). Where the directory cannot
// be opened or synced on its own (no read permission, a file system that refuses fsync on
// directories), the whole file system that holds `fd`, the open file, is synced instead, or every
// file system when `fd` is -1. False on failure (errno set).
bool SyncEntry(char* path, int fd) {
  if (!sync_to_disk) return true;
  char* slash = std::strrchr(path, '/');
  const char* dir = ".";
  if (slash) {
    *slash = '\0';
    dir = path[0] ? path : "/";
  }
  UniqueFd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (slash) *slash = '/';
  if (dir_fd.valid()) {
    if (fsync(dir_fd.get()) == 0) return true;
    if (errno != EINVAL) return false;
  }
  if (fd == -1) {
    sync();
    return true;
  }
  return syncfs(fd) == 0;
}

// copy_file, also telling whether the destination was opened (and so possibly changed).
// Success means that the copy is on disk: its data and the directory entry that names it are
// synced before the source closes, so a caller may delete the only other copy right after.
int CopyFile(const char* source, char* destination, bool* destination_opened) {
  *destination_opened = false;
  int status = make_parent_dirs(destination);
  if (status != STATUS_OK) return status;

  UniqueFd in(open(source, O_RDONLY));
  struct stat st;
  if (!in.valid() || fstat(in.get(), &st) != 0) {
    LogWrite("copy_file: failed to open or stat: %d,%s,%d\n", in.get(), source, errno);
    return STATUS_READ_ERROR;
  }

  int out_fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode);
  if (out_fd == -1) {
    LogWrite("copy_file: failed to open: %s,%d\n", destination, errno);
    return STATUS_WRITE_ERROR;
  }
  *destination_opened = true;
  UniqueFd out(out_fd);

  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      LogWrite("copy_file: failed to read: %d\n", errno);
      return STATUS_READ_ERROR;
    }
    if (!WriteAll(out.get(), buf, static_cast<size_t>(n))) {
      LogWrite("copy_file: failed to write: %d\n", errno);
      return STATUS_WRITE_ERROR;
    }
  }
  // A copy that is not on disk is no copy: a failed sync counts as a failed write.
  if ((sync_to_disk && fsync(out.get()) != 0) || !SyncEntry(destination, out.get())) {
    LogWrite("copy_file: failed to write: %d\n", errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;  // the destination closes before the source (reverse order of the guards)
}

}  // namespace

int make_parent_dirs(char* path) {
  char* slash = std::strrchr(path, '/');
  if (!slash) return STATUS_OK;
  *slash = '\0';
  int status = make_parent_dirs(path);
  if (status == STATUS_OK && mkdir(path, 0755) != 0 && errno != EEXIST) {
    status = STATUS_WRITE_ERROR;
  }
  *slash = '/';
  return status;
}

int copy_file(const char* source, char* destination) {
  bool opened;
  return CopyFile(source, destination, &opened);
}

int backup_create(const char* path) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path)) return STATUS_WRITE_ERROR;
  bool opened;
  int status = CopyFile(path, backup, &opened);
  if (status != STATUS_OK && opened) remove(backup);
  return status;
}

int backup_revert(const char* path) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path)) return STATUS_WRITE_ERROR;
  char target[kBackupPathSize];
  std::snprintf(target, sizeof target, "%s", path);  // fits: it is shorter than `backup`
  // The backup is moved into place: that needs no free space (a rollback often follows a full
  // disk, and copying back would fail on the very files that the failed update left behind), and
  // at every moment one of the two names holds the whole old file. Its data has been on disk since
  // backup_create; syncing the directory makes the move durable. The file gets the backup's
  // content and permission bits, as a copy back would give it.
  if (rename(backup, target) == 0) {
    return SyncEntry(target, -1) ? STATUS_OK : STATUS_WRITE_ERROR;
  }
  // No backup (the usual case for a new file), or the move is refused: copy back, which logs why
  // it fails and leaves the backup where it is.
  int status = copy_file(backup, target);
  if (status != STATUS_OK) return status;
  // A file that still existed kept its own bits through the copy; give it the backup's.
  struct stat st;
  if (stat(backup, &st) != 0 || chmod(path, st.st_mode & 07777) != 0) return STATUS_WRITE_ERROR;
  return remove(backup) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

int backup_drop(const char* path) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path)) return STATUS_WRITE_ERROR;
  return remove(backup) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

int backup_settle(const char* path, int status) {
  return status == STATUS_OK ? backup_drop(path) : backup_revert(path);
}
