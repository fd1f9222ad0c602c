#include "update_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "common/lock_file.h"

namespace updater_client {

Error OpenDirectory(const std::string& path, bool create, UniqueFd* fd) {
  if (path.empty()) return Fail(UPDATER_ERR_ARGUMENT, "no directory given");
  fd->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd->valid()) return Error();
  if (errno != ENOENT || !create) return Fail(UPDATER_ERR_FILE, Cant("open the directory", path));
  // Make the missing directories, outermost first.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(UPDATER_ERR_FILE, Cant("create the directory", prefix));
    }
    if (slash == std::string::npos) break;
  }
  fd->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid()) return Fail(UPDATER_ERR_FILE, Cant("open the directory", path));
  return Error();
}

Error LockDirectory(int fd, const std::string& path, bool exclusive) {
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return Error();
  if (errno == EWOULDBLOCK) {
    return Fail(UPDATER_ERR_BUSY, "an updater or a download is at work in " + path);
  }
  return Error();  // a file system without locks: nothing to learn from it
}

bool Exists(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsPartialName(const std::string& name) {
  const size_t prefix = sizeof kPartialPrefix - 1, suffix = sizeof kPartialSuffix - 1;
  return name.size() > prefix + suffix && name.compare(0, prefix, kPartialPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kPartialSuffix) == 0;
}

namespace {

// Reads "succeeded" or "failed: N" (with or without its line end).
bool ParseStatus(const std::string& text, UpdateState* state) {
  bool succeeded = false;
  int code = 0;
  if (!ParseStatusLine(text, &succeeded, &code)) return false;
  if (succeeded) {
    state->state = UPDATER_STATE_SUCCEEDED;
  } else {
    state->state = UPDATER_STATE_FAILED;
    state->code = code;
  }
  return true;
}

// Whether `a` is strictly earlier than `b`.
bool Earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the updater `pid`, which holds the installation's lock, is still waiting for the
// application to exit: it waits on a process descriptor ("anon_inode:[pidfd]") that it holds open
// for that wait only. False when its descriptors cannot be read (another user's process), or on a
// kernel without process descriptors, where it waits without one: busy.
bool WaitingForApplication(pid_t pid) {
  if (pid <= 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  UniqueFd listing(open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (!dir) return false;
  listing.release();
  bool waiting = false;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fds + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[pidfd]") waiting = true;
  }
  closedir(dir);
  // The process must still be the holder that was asked about: gone means not waiting.
  return waiting && kill(pid, 0) == 0;
}

// Reads the note of a refused launch, if there is one (see kRefusalName).
void ReadRefusal(int update_fd, UpdateState* state) {
  if (update_fd == -1) return;
  struct stat st;
  UniqueFd fd(OpenRegularFile(update_fd, kRefusalName, &st));
  if (!fd.valid()) return;
  char text[512];
  const ssize_t n = ReadFull(fd.get(), text, sizeof text);
  if (n <= 0) return;
  std::string line(text, static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  const size_t space = line.find(' ');
  const std::string number = line.substr(0, space);
  if (number.empty() || number.size() > 3 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  state->refused = true;
  state->refusal_status = std::atoi(number.c_str());
  state->refusal_text = space == std::string::npos ? "" : line.substr(space + 1);
  for (char& c : state->refusal_text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
}

bool Held(int fd) {
  if (fd == -1) return false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(fd, LOCK_UN);
  return false;
}

}  // namespace

Error ReadState(int update_fd, const std::string& update_dir, int install_fd,
                UpdateState* state, bool check_locks) {
  *state = UpdateState();
  pid_t holder = 0;
  if (!check_locks) {
    // The caller holds the locks itself.
  } else if (install_fd != -1 && LockFileHeld(install_fd, kInstallationLockName, &holder)) {
    state->holder = holder;
    state->state = WaitingForApplication(holder) ? UPDATER_STATE_WAITING : UPDATER_STATE_BUSY;
    return Error();
  }
  if (check_locks && Held(update_fd)) {
    state->state = UPDATER_STATE_BUSY;
    return Error();
  }
  struct stat journal_st, package_st, status_st;
  bool journal = fstatat(install_fd, kJournalName, &journal_st, AT_SYMLINK_NOFOLLOW) == 0;
  bool package = update_fd != -1 &&
                 fstatat(update_fd, kPackageName, &package_st, AT_SYMLINK_NOFOLLOW) == 0;
  bool status = false;
  if (update_fd != -1) {
    UniqueFd fd(OpenRegularFile(update_fd, kStatusName, &status_st));
    const std::string path = update_dir + "/" + kStatusName;
    if (fd.valid()) {
      char text[64];
      ssize_t n = ReadFull(fd.get(), text, sizeof text);
      if (n < 0) return Fail(UPDATER_ERR_FILE, Cant("read", path));
      state->status_text.assign(text, static_cast<size_t>(n));
      if (!ParseStatus(state->status_text, state)) {
        // Empty or garbage: no outcome can be read from it (cleaning removes it).
        state->state = UPDATER_STATE_UNREADABLE;
        state->code = 0;
        state->unreadable = Fail(UPDATER_ERR_STATUS,
                                 path + " is neither \"succeeded\" nor \"failed: N\"");
      }
      status = true;
    } else if (errno != ENOENT) {
      return Fail(UPDATER_ERR_FILE, Cant("open", path));
    }
  }
  const bool readable = status && state->state != UPDATER_STATE_UNREADABLE;
  if (journal) {
    // The updater removes the status before it touches the journal and writes it last, so a
    // status beside the journal was written by a run that ended and could not remove it.
    state->journal = true;
    state->ran_and_left_journal = readable && !Earlier(status_st.st_mtim, journal_st.st_mtim);
    state->last_code = state->ran_and_left_journal ? state->code : 0;
    state->state = UPDATER_STATE_INTERRUPTED;
    state->code = 0;
  } else if (state->state == UPDATER_STATE_UNREADABLE) {
    // Stays unreadable: neither a new package nor an old outcome can be told from it.
  } else if (status && package && Earlier(status_st.st_mtim, package_st.st_mtim)) {
    // A package put there after the last run ended (a download removes the status first; a
    // package copied in by hand does not).
    state->stale_status = true;
    state->state = UPDATER_STATE_PENDING;
    state->code = 0;
  } else if (!status) {
    state->state = package ? UPDATER_STATE_PENDING : UPDATER_STATE_NONE;
  }
  if (state->state == UPDATER_STATE_PENDING || state->state == UPDATER_STATE_INTERRUPTED) {
    ReadRefusal(update_fd, state);
  }
  return Error();
}

}  // namespace updater_client
