// Whole reads and writes over descriptors, and the careful ways of opening and creating files that
// the updater uses wherever a name could be something else than it seems: a symbolic link, a FIFO
// that blocks, a device that never ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Told how far a long piece of work (decoding an item, writing a patched file) has come: `done` of
// `total` units. Called in bounded steps (about every MiB), never per byte, and with `done` never
// going back.
class ProgressObserver {
 public:
  virtual void Advance(uint64_t done, uint64_t total) = 0;

 protected:
  ~ProgressObserver() = default;
};

// Writes all `size` bytes, continuing after short writes and interrupted calls. False on failure,
// with errno set (EIO when a write reports 0 bytes for a nonempty rest).
bool WriteAll(int fd, const void* data, size_t size);

// Reads until `size` bytes have arrived or the file ends, retrying interrupted calls. Returns the
// number of bytes read (short only at the end of the file), or -1 on failure with errno set.
ssize_t ReadFull(int fd, void* buffer, size_t size);

// Opens `name` (relative to the directory `dir_fd`, or AT_FDCWD) for reading, only if it is a
// regular file: a symbolic link is not followed, and a FIFO or device is neither waited for nor
// read (errno EINVAL). Returns the descriptor (close-on-exec, blocking) with `*st` filled, or -1.
int OpenRegularFile(int dir_fd, const char* name, struct stat* st);

// Creates `name` in `dir_fd` anew for writing: whatever stands there (a file, a symbolic link) is
// removed first, and the file is then created exclusively, never through a link. `mode` is reduced
// by the umask as usual. Returns the descriptor (close-on-exec) or -1 with errno set.
int CreateFresh(int dir_fd, const char* name, mode_t mode);

// Makes the directory entries below `dir_fd` durable (fsync of the directory). Where a file system
// refuses to sync a directory on its own, the whole file system is synced instead. False on failure.
bool SyncDirectory(int dir_fd);

// Makes the entry that names `path` durable: syncs the directory that holds it (`path` relative to
// the working directory or absolute). False on failure, with errno set.
bool SyncParentDirectory(const char* path);

// Opens the directory `path` for reading (close-on-exec). Symbolic links on the way are followed
// only when they belong to root or to this process's own user: a link placed by another user (the
// owner of a download directory, for a process with more privilege) leads nowhere, and the open
// fails with ELOOP. Returns the descriptor or -1 with errno set.
int OpenDirectoryByOwnLinks(const char* path);

// The same with the links of `user` trusted beside root's, and, unless `follow_last`, no symbolic
// link as the last component of `path` (whoever made it): that open fails with ELOOP.
int OpenDirectoryByLinksOf(const char* path, uid_t user, bool follow_last);
