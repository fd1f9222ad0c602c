// updater-system: the way in for a system-wide installation. An ordinary user's application cannot
// write an installation that root owns; it asks pkexec (or sudo) to run this program, which runs the
// updater beside it as root on that installation, for the user's update directory.
//
//   updater-system UPDATE_DIR [PID]
//
// Whoever may run it as root chooses only the update directory and the process to wait for: the
// installation is the directory this program is installed in, as the kernel knows it
// (/proc/self/exe). Before anything changes it makes sure that nobody but root could have put the
// installation, this program, the updater or the trusted key where they are, that packages must be
// signed, and that the update directory is the invoking user's own. It then replaces itself with
// the verified updater (by descriptor), in the installation, with a fixed small environment, and
// with no callback: the user's own launcher starts the application again.
//
// Exit status 1 and one line on standard error for every refusal; otherwise the updater's own
// (0, with the outcome in UPDATE_DIR/update.status).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/io.h"

namespace {

const char kUsage[] = "usage: updater-system UPDATE_DIR [PID]";
const char kUpdaterName[] = "updater";
const char kTrustedKeyName[] = "updater.pub";
constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC

// The updater's whole environment: nothing of the caller's or of pkexec's passes (no LD_*, no
// GTK_MODULES or GIO_EXTRA_MODULES, no DISPLAY: the updater shows no window here).
const char* const kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

[[noreturn]] void Refuse(const std::string& why) {
  std::fprintf(stderr, "updater-system: %s\n", why.c_str());
  std::exit(1);
}

std::string Errno(int error) { return std::strerror(error); }

// A decimal number without sign, spaces or anything after it, at most `max`; false otherwise.
bool ParseNumber(const char* text, unsigned long long max, unsigned long long* value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && *value <= max;
}

// What a process started as root inherits from its caller and the updater must not: descriptors
// beyond the standard three (and those three closed, which the updater's first files would take),
// blocked or ignored signals, a umask, and resource limits that would cut an update short.
void StartClean() {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // A kernel before 5.9: every descriptor that the limit allows.
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) close(static_cast<int>(fd));
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd != fd) Refuse("cannot open /dev/null for descriptor " + std::to_string(fd));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  umask(022);
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  for (int resource : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_AS}) {
    setrlimit(resource, &unlimited);
  }
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 1024) {
    files.rlim_cur = 1024;
    if (files.rlim_max < files.rlim_cur) files.rlim_max = files.rlim_cur;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The user on whose behalf this runs: the caller of pkexec (PKEXEC_UID), else the caller of sudo
// (SUDO_UID), else root itself. Those variables are believed only with a real user id of root:
// pkexec and sudo set them after clearing the caller's environment, while a caller who is not root
// could write anything there.
uid_t InvokingUser() {
  if (getuid() != 0) return getuid();
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* text = std::getenv(name);
    if (!text) continue;
    unsigned long long uid;
    if (!ParseNumber(text, static_cast<uid_t>(-1) - 1ULL, &uid)) {
      Refuse(std::string(name) + " is not a user id: \"" + text + "\"");
    }
    return static_cast<uid_t>(uid);
  }
  return 0;
}

// Why a file or directory that root alone must control is not so ("" when it is): it must
// belong to root and be writable by nobody else.
std::string NotRootsAlone(const struct stat& st) {
  if (st.st_uid != 0) return "belongs to user " + std::to_string(st.st_uid) + ", not to root";
  if (st.st_mode & S_IWGRP) return "is writable by its group";
  if (st.st_mode & S_IWOTH) return "is writable by others";
  return "";
}

// The installation: the directory of this program as the kernel names it. Every directory from /
// down to it must be root's alone (a sticky bit is no excuse: a user's own entry in a sticky
// directory is the user's to replace), walked without following any link. Returns the open
// installation (O_PATH) and sets `path`.
UniqueFd OpenInstallation(std::string* path, std::string* program_name) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof exe - 1) {
    Refuse("cannot tell where this program is installed (/proc/self/exe): " + Errno(errno));
  }
  const std::string self(exe, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  if (self[0] != '/' || slash == std::string::npos) Refuse("this program's path is not absolute: " + self);
  *path = slash == 0 ? "/" : self.substr(0, slash);
  *program_name = self.substr(slash + 1);

  UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = "/";
  for (size_t start = 1; dir.valid();) {
    struct stat st;
    if (fstat(dir.get(), &st) != 0) Refuse("cannot examine " + walked + ": " + Errno(errno));
    const std::string why = NotRootsAlone(st);
    if (!why.empty()) Refuse("the installation is not root's alone: " + walked + " " + why);
    if (start > slash) return dir;
    size_t end = self.find('/', start);
    const std::string name = self.substr(start, end - start);
    start = end + 1;
    walked += (walked == "/" ? "" : "/") + name;
    dir.reset(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) Refuse("cannot open " + walked + " without following a link: " + Errno(errno));
  }
  Refuse("cannot open / : " + Errno(errno));
}

// Opens `name` in the installation (O_PATH, no link followed) after checking that it is a regular
// file of root's alone; refuses otherwise, naming `what` it is.
UniqueFd OpenRootsFile(int install_fd, const std::string& install, const char* name,
                       const char* what, struct stat* st) {
  const std::string path = install + (install == "/" ? "" : "/") + name;
  UniqueFd fd(openat(install_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) Refuse(std::string("no ") + what + " " + path + ": " + Errno(errno));
  if (fstat(fd.get(), st) != 0) Refuse("cannot examine " + path + ": " + Errno(errno));
  if (!S_ISREG(st->st_mode)) Refuse(std::string("the ") + what + " " + path + " is not a regular file");
  const std::string why = NotRootsAlone(*st);
  if (!why.empty()) Refuse(std::string("the ") + what + " " + path + " " + why);
  return fd;
}

// The update directory, opened as the user would reach it: links of root's or the user's on the
// way, none as its last component; a directory of the user's (root's only for root) that nobody
// else can write. Returns its path with every link resolved, which the updater, trusting only
// root's links, reaches the same way.
std::string CheckUpdateDirectory(const char* given, uid_t user) {
  if (given[0] != '/') Refuse(std::string("the update directory must be an absolute path: ") + given);
  UniqueFd dir(OpenDirectoryByLinksOf(given, user, false));
  if (!dir.valid()) {
    Refuse(std::string("cannot open the update directory ") + given +
           (errno == ELOOP ? ": it is a link, or the way to it leads through another user's link"
                           : ": " + Errno(errno)));
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0) Refuse(std::string("cannot examine ") + given + ": " + Errno(errno));
  // A FUSE file system is a program of whoever mounted it: it could keep the updater waiting on a
  // read for ever, with the installation locked for every other user.
  struct statfs fs;
  if (fstatfs(dir.get(), &fs) != 0 || fs.f_type == kFuseMagic) {
    Refuse(std::string("the update directory ") + given +
           " is on a FUSE file system (or its file system cannot be told); use a local one");
  }
  if (st.st_uid != user) {
    Refuse(std::string("the update directory ") + given + " belongs to user " +
           std::to_string(st.st_uid) + ", not to the invoking user " + std::to_string(user));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    Refuse(std::string("the update directory ") + given + " is writable by others than its owner");
  }
  char proc[64], resolved[PATH_MAX];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir.get());
  const ssize_t n = readlink(proc, resolved, sizeof resolved - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof resolved - 1) {
    Refuse(std::string("cannot tell the path of the update directory ") + given);
  }
  const std::string path(resolved, static_cast<size_t>(n));
  // The resolved path must lead to the very directory without any link (it would not, for a
  // directory removed meanwhile or outside this process's view of the file systems).
  UniqueFd again(path[0] == '/' ? OpenDirectoryByLinksOf(path.c_str(), 0, false) : -1);
  struct stat again_st;
  if (!again.valid() || fstat(again.get(), &again_st) != 0 || again_st.st_dev != st.st_dev ||
      again_st.st_ino != st.st_ino) {
    Refuse(std::string("the update directory ") + given + " changed while it was checked");
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  StartClean();
  if (argc < 2 || argc > 3) Refuse(kUsage);
  unsigned long long pid = 0;
  if (argc == 3 && !ParseNumber(argv[2], INT_MAX, &pid)) {
    Refuse(std::string("not a process id: \"") + argv[2] + "\"; " + kUsage);
  }
  if (geteuid() != 0) Refuse("must run as root (through pkexec or sudo)");
  const uid_t user = InvokingUser();

  std::string install, program_name;
  UniqueFd install_fd = OpenInstallation(&install, &program_name);
  struct stat st, self_st;
  OpenRootsFile(install_fd.get(), install, program_name.c_str(), "program", &st);
  if (stat("/proc/self/exe", &self_st) != 0 || self_st.st_dev != st.st_dev ||
      self_st.st_ino != st.st_ino) {
    Refuse("this program is no longer the file " + install + "/" + program_name);
  }
  UniqueFd updater = OpenRootsFile(install_fd.get(), install, kUpdaterName, "updater", &st);
  if ((st.st_mode & S_IXUSR) == 0) Refuse("the updater " + install + "/updater is not executable");
  OpenRootsFile(install_fd.get(), install, kTrustedKeyName, "trusted key", &st);

  const std::string update_dir = CheckUpdateDirectory(argv[1], user);

  if (fchdir(install_fd.get()) != 0) Refuse("cannot change to " + install + ": " + Errno(errno));
  const std::string updater_path = install + (install == "/" ? "" : "/") + kUpdaterName;
  const std::string pid_text = std::to_string(pid);
  // "--" ends the toolkit's options: the update directory is taken as given.
  const char* const args[] = {updater_path.c_str(), "--", update_dir.c_str(), pid_text.c_str(),
                              nullptr};
  syscall(SYS_execveat, updater.get(), "", const_cast<char* const*>(args),
          const_cast<char* const*>(kEnvironment), AT_EMPTY_PATH);
  Refuse("cannot start the updater " + updater_path + ": " + Errno(errno));
}
