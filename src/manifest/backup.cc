#include "manifest/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "run/log.h"

bool sync_to_disk = true;

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Makes the entry that names `path` durable (when syncing at all).
bool SyncEntry(const char* path) { return !sync_to_disk || SyncParentDirectory(path); }

// Copies `source` to `destination`, creating the destination's parent directories and, when the
// destination is new, giving it the source's permission bits (an existing destination is
// truncated and keeps its own). Neither name is followed when it is a symbolic link, and a source
// that is no regular file is not waited for. On STATUS_OK the copy is on disk: its data and its
// directory entry have been synced. STATUS_OK, STATUS_READ_ERROR or STATUS_WRITE_ERROR;
// `*destination_opened` tells whether the destination was opened (and so possibly changed).
int CopyFile(const char* source, char* destination, bool* destination_opened) {
  *destination_opened = false;
  int status = make_parent_dirs(destination);
  if (status != STATUS_OK) return status;

  // O_NONBLOCK: a FIFO is not waited for (its read then fails at once).
  UniqueFd in(open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!in.valid() || fstat(in.get(), &st) != 0) {
    const int error = errno;
    LogWrite("copy_file: failed to open or stat: %d,%s,%d\n", in.get(), source, error);
    LogCause(source, error);
    return STATUS_READ_ERROR;
  }
  // A FIFO, device or socket has no content to copy (and a device may have no end).
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    LogWrite("copy_file: failed to open or stat: %d,%s,%d\n", in.get(), source, EINVAL);
    LogWrite("%s: not a regular file\n", source);
    return STATUS_READ_ERROR;
  }

  int out_fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode);
  if (out_fd == -1) {
    const int error = errno;
    LogWrite("copy_file: failed to open: %s,%d\n", destination, error);
    LogCause(destination, error);
    return STATUS_WRITE_ERROR;
  }
  *destination_opened = true;
  UniqueFd out(out_fd);

  MallocBuffer<char> buf(static_cast<char*>(std::malloc(kCopyChunk)));
  if (!buf) return STATUS_NO_MEMORY;
  for (;;) {
    ssize_t n = read(in.get(), buf.get(), kCopyChunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      LogWrite("copy_file: failed to read: %d\n", error);
      LogCause(source, error);
      return STATUS_READ_ERROR;
    }
    if (!WriteAll(out.get(), buf.get(), static_cast<size_t>(n))) {
      const int error = errno;
      LogWrite("copy_file: failed to write: %d\n", error);
      LogCause(destination, error);
      return STATUS_WRITE_ERROR;
    }
  }
  // A copy that is not on disk is no copy: a failed sync counts as a failed write.
  if ((sync_to_disk && fsync(out.get()) != 0) || !SyncEntry(destination)) {
    const int error = errno;
    LogWrite("copy_file: failed to write: %d\n", error);
    LogCause(destination, error);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;  // the destination closes before the source (reverse order of the guards)
}

// Gives the regular file `path` the owner, group and exact permission bits of `st`. The owner is
// set first, since changing it clears set-user-id and set-group-id bits; where the process may
// not give the file that owner, those bits are not set either.
void CopyOwnership(const char* path, const struct stat& st) {
  mode_t bits = st.st_mode & 07777;
  if (lchown(path, st.st_uid, st.st_gid) != 0) bits &= ~static_cast<mode_t>(06000);
  chmod(path, bits);
}

}  // namespace

bool FormBackupPath(char (&buf)[kBackupPathSize], const char* path, unsigned number) {
  int n = number == 0 ? std::snprintf(buf, sizeof buf, "%s%s", path, kBackupSuffix)
                      : std::snprintf(buf, sizeof buf, "%s%s.%u", path, kBackupSuffix, number);
  return n >= 0 && n < kBackupPathSize;
}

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

int backup_link(const char* path, unsigned number) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path, number)) {
    errno = ENAMETOOLONG;
    return STATUS_WRITE_ERROR;
  }
  // linkat without AT_SYMLINK_FOLLOW names a symbolic link itself, not what it points to.
  return linkat(AT_FDCWD, path, AT_FDCWD, backup, 0) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

bool backup_link_refused(int error) {
  // EPERM: no hard links on this file system, or not for this file (protected hard links);
  // EMLINK: the file has as many links as it may.
  return error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS;
}

int backup_copy(const char* path, unsigned number, ino_t* backup_ino) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path, number)) return STATUS_WRITE_ERROR;
  struct stat st, existing;
  if (lstat(path, &st) != 0) {
    const int error = errno;
    LogWrite("copy_file: failed to open or stat: %d,%s,%d\n", -1, path, error);
    LogCause(path, error);
    return STATUS_READ_ERROR;
  }
  if (lstat(backup, &existing) == 0 || errno != ENOENT) return STATUS_WRITE_ERROR;  // kept

  int status = STATUS_OK;
  if (S_ISLNK(st.st_mode)) {
    char target[kBackupPathSize * 4];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0 || static_cast<size_t>(n) == sizeof target - 1) return STATUS_READ_ERROR;
    target[n] = '\0';
    if (symlink(target, backup) != 0) return STATUS_WRITE_ERROR;
    lchown(backup, st.st_uid, st.st_gid);  // best effort: a link's owner rarely matters
    if (!SyncEntry(backup)) status = STATUS_WRITE_ERROR;
  } else if (S_ISREG(st.st_mode)) {
    bool opened;
    status = CopyFile(path, backup, &opened);
    if (status != STATUS_OK) {
      if (opened) unlink(backup);
      return status;
    }
    CopyOwnership(backup, st);
  } else {
    return STATUS_READ_ERROR;
  }
  struct stat copy;
  if (status == STATUS_OK && lstat(backup, &copy) != 0) status = STATUS_WRITE_ERROR;
  if (status != STATUS_OK) {
    unlink(backup);
    return status;
  }
  *backup_ino = copy.st_ino;
  return STATUS_OK;
}

int backup_revert(const char* path, unsigned number, ino_t backup_ino) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path, number)) return STATUS_WRITE_ERROR;
  struct stat saved;
  if (lstat(backup, &saved) != 0) {
    // Gone, also with the directory that held it (moved aside by the update, or replaced).
    return errno == ENOENT || errno == ENOTDIR ? STATUS_OK : STATUS_WRITE_ERROR;
  }
  if (saved.st_ino != backup_ino) return STATUS_OK;  // not the backup this update made
  struct stat current;
  if (lstat(path, &current) == 0 && current.st_ino == saved.st_ino &&
      current.st_dev == saved.st_dev) {
    // Two names of one file: the original is still in place.
    return unlink(backup) == 0 || errno == ENOENT ? STATUS_OK : STATUS_WRITE_ERROR;
  }
  if (rename(backup, path) != 0) {
    LogFailed("restoring", path, errno);
    return STATUS_WRITE_ERROR;
  }
  return SyncEntry(path) ? STATUS_OK : STATUS_WRITE_ERROR;
}

int backup_drop(const char* path, unsigned number, ino_t backup_ino) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path, number)) return STATUS_WRITE_ERROR;
  struct stat saved;
  if (lstat(backup, &saved) != 0) {
    // Gone, also with the directory that held it (moved aside by the update, or replaced).
    return errno == ENOENT || errno == ENOTDIR ? STATUS_OK : STATUS_WRITE_ERROR;
  }
  if (saved.st_ino != backup_ino) return STATUS_OK;
  return unlink(backup) == 0 || errno == ENOENT ? STATUS_OK : STATUS_WRITE_ERROR;
}
