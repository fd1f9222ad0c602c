/* Preloaded into a program under test on powercut_fs: FUSE does not pass sync(2) and syncfs(2)
 * on to the file system, so after each one this opens the file that $POWERCUT_SYNC_NOTICE names
 * (MOUNTPOINT/.powercut-sync), and powercut_fs makes everything durable. The call itself is made
 * as always, first. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static void Notice(void) {
  const char* path = getenv("POWERCUT_SYNC_NOTICE");
  if (!path) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

void sync(void) {
  syscall(SYS_sync);
  Notice();
}

int syncfs(int fd) {
  long result = syscall(SYS_syncfs, fd);
  if (result == 0) Notice();
  return (int)result;
}
