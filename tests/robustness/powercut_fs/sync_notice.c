/* Preloaded into a program under test on powercut_fs: FUSE does not pass sync(2) and syncfs(2)
 * on to the file system, so after each one this opens the file that $POWERCUT_SYNC_NOTICE names
 * (MOUNTPOINT/.powercut-sync), and powercut_fs makes everything durable. The call itself is made
 * as always, first.
 *
 * On request it also fails the sync of the updater's commit, for the tests of what follows it:
 *
 *   POWERCUT_COMMIT_FAULT=lost     the first fsync or fdatasync of a file named ".updater-journal"
 *                                  that ends with the record "commit" fails with EIO, not made;
 *   POWERCUT_COMMIT_FAULT=written  the same, but made first: the record is on disk all the same;
 *   POWERCUT_COMMIT_FAULT_STAYS=1  every later sync of the journal fails too, not made;
 *   POWERCUT_KILL_AT=N             the process kills itself (SIGKILL) on entering its N-th sync
 *                                  call (fsync, fdatasync, sync, syncfs) after the failed one, or
 *                                  of the whole run when no fault is asked for, before that call
 *                                  takes effect;
 *   POWERCUT_SYNC_TRACE=FILE       each sync call that POWERCUT_KILL_AT counts appends its name to
 *                                  FILE (a file off the file system under test). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void Notice(void) {
  const char* path = getenv("POWERCUT_SYNC_NOTICE");
  if (!path) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

/* 0: no fault asked for; 1: the commit's sync is still to fail; 2: it has failed. */
static int fault_state = -1;
static long calls_counted = 0;

static int FaultState(void) {
  int state = __atomic_load_n(&fault_state, __ATOMIC_SEQ_CST);
  if (state >= 0) return state;
  const char* mode = getenv("POWERCUT_COMMIT_FAULT");
  state = mode && *mode ? 1 : 0;
  int expected = -1;
  __atomic_compare_exchange_n(&fault_state, &expected, state, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return __atomic_load_n(&fault_state, __ATOMIC_SEQ_CST);
}

/* Whether `fd` is open on a file named ".updater-journal". */
static int JournalAt(int fd) {
  static const char kName[] = "/.updater-journal";
  const ssize_t name_length = (ssize_t)(sizeof kName - 1);
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t got = readlink(link, target, sizeof target - 1);
  if (got < name_length) return 0;
  target[got] = '\0';
  return strcmp(target + got - name_length, kName) == 0;
}

static int EndsWithCommit(int fd) {
  static const char kRecord[] = "\ncommit\n";
  const size_t length = sizeof kRecord - 1;
  /* The updater writes its journal through a descriptor that cannot read: read through another. */
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int in = open(link, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  struct stat st;
  char tail[sizeof kRecord];
  int ends = fstat(in, &st) == 0 && st.st_size >= (off_t)length &&
             pread(in, tail, length, st.st_size - (off_t)length) == (ssize_t)length &&
             memcmp(tail, kRecord, length) == 0;
  close(in);
  return ends;
}

/* On entering a sync call: counts it when it follows the failed one (or when no fault is asked
 * for), and stops the process at the one asked for. */
static void Entering(const char* name) {
  if (FaultState() == 1) return;
  const long n = __atomic_add_fetch(&calls_counted, 1, __ATOMIC_SEQ_CST);
  const char* trace = getenv("POWERCUT_SYNC_TRACE");
  if (trace && *trace) {
    int fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[32];
      size_t length = strlen(name);
      if (length > sizeof line - 2) length = sizeof line - 2;
      memcpy(line, name, length);
      line[length] = '\n';
      ssize_t ignored = write(fd, line, length + 1);
      (void)ignored;
      close(fd);
    }
  }
  const char* kill_at = getenv("POWERCUT_KILL_AT");
  if (kill_at && *kill_at && strtol(kill_at, NULL, 10) == n) {
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;) pause();
  }
}

/* The sync of a file, `number` its system call: 1 when the fault takes it (done or not, as the
 * mode says, and *result set), 0 when it is made as always. */
static int Faulted(long number, int fd, long* result) {
  int state = FaultState();
  if (state == 0) return 0;
  if (state == 2) {
    const char* stays = getenv("POWERCUT_COMMIT_FAULT_STAYS");
    if (!(stays && *stays == '1') || !JournalAt(fd)) return 0;
    errno = EIO;
    *result = -1;
    return 1;
  }
  if (!JournalAt(fd) || !EndsWithCommit(fd)) return 0;
  int expected = 1;
  if (!__atomic_compare_exchange_n(&fault_state, &expected, 2, 0, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return 0;
  }
  const char* mode = getenv("POWERCUT_COMMIT_FAULT");
  if (strcmp(mode, "written") == 0) {
    long ignored = syscall(number, fd);
    (void)ignored;
  }
  errno = EIO;
  *result = -1;
  return 1;
}

static int FileSync(long number, const char* name, int fd) {
  Entering(name);
  long result;
  if (!Faulted(number, fd, &result)) result = syscall(number, fd);
  return (int)result;
}

int fsync(int fd) { return FileSync(SYS_fsync, "fsync", fd); }

int fdatasync(int fd) { return FileSync(SYS_fdatasync, "fdatasync", fd); }

void sync(void) {
  Entering("sync");
  syscall(SYS_sync);
  Notice();
}

int syncfs(int fd) {
  Entering("syncfs");
  long result = syscall(SYS_syncfs, fd);
  if (result == 0) Notice();
  return (int)result;
}
