#include "launch.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/io.h"
#include "common/lock_file.h"
#include "update_dir.h"

extern char** environ;

namespace updater_client {

namespace {

Error Absolute(const char* path, const char* what, std::string* out) {
  if (!path || !*path) return Fail(UPDATER_ERR_ARGUMENT, std::string("no ") + what + " given");
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) {
    int code = errno == ENOENT || errno == ENOTDIR ? UPDATER_ERR_ARGUMENT : UPDATER_ERR_FILE;
    return Fail(code, Cant(std::string("find the ") + what, path));
  }
  *out = resolved;
  return Error();
}

Error CheckProgram(const std::string& path, const char* what) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Fail(UPDATER_ERR_ARGUMENT, Cant(std::string("find the ") + what, path));
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return Fail(UPDATER_ERR_ARGUMENT, "the " + std::string(what) + " " + path +
                                          " is not an executable file");
  }
  return Error();
}

const char* StateText(int state) {
  switch (state) {
    case UPDATER_STATE_SUCCEEDED: return "the last update succeeded";
    case UPDATER_STATE_FAILED: return "the last update failed";
    default: return "no package waits there";
  }
}

// What the process that becomes the updater reports when it cannot: the step and its errno.
struct StartFailure {
  int step;  // 1: change to the installation, 2: execute the updater, 3: prepare its descriptors
  int error;
};

// In the process that was to become the updater: reports `step` with errno on `fd` and ends.
[[noreturn]] void Abandon(int fd, int step) {
  StartFailure failure = {step, errno};
  ssize_t written = write(fd, &failure, sizeof failure);
  _exit(written == static_cast<ssize_t>(sizeof failure) ? 127 : 126);
}

// Starts `args` (args[0] is the program) in `dir` as a process of its own: in a new session
// (no terminal, and no signal of the caller's terminal or process group reaches it), with
// standard input, output and error on /dev/null, the umask 022, the environment, no other
// descriptor, no blocked and no ignored signal. It is the child of an intermediate process that
// ends at once, so it never waits as a zombie for the caller to reap it.
Error Start(const std::string& program, const std::string& dir, std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return Fail(UPDATER_ERR_LAUNCH, "can't start " + program + ": " + std::strerror(errno));
  }
  UniqueFd report_read(report[0]), report_write(report[1]);
  // Only async-signal-safe calls between fork and exec: the caller may have threads.
  pid_t middle = fork();
  if (middle == -1) {
    return Fail(UPDATER_ERR_LAUNCH, "can't start " + program + ": " + std::strerror(errno));
  }
  if (middle == 0) {
    pid_t child = fork();
    if (child != 0) _exit(child == -1 ? 1 : 0);
    // The report descriptor moves out of the way of 0, 1 and 2, and then to 3.
    int out = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    if (out == -1) Abandon(report[1], 3);
    int null = open("/dev/null", O_RDWR);
    if (null == -1) Abandon(out, 3);
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(null, fd) == -1) Abandon(out, 3);
    }
    if (dup3(out, 3, O_CLOEXEC) == -1) Abandon(out, 3);
    closefrom(4);
    setsid();
    umask(022);
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &deflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) Abandon(3, 1);
    execve(argv[0], argv.data(), environ);
    Abandon(3, 2);
  }
  report_write.reset();
  int middle_status = 0;
  while (waitpid(middle, &middle_status, 0) == -1 && errno == EINTR) {
  }
  // The updater's report: nothing when it started (the descriptor closed on exec).
  StartFailure failure = {0, 0};
  ssize_t n;
  while ((n = read(report_read.get(), &failure, sizeof failure)) == -1 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    errno = failure.error;
    if (failure.step == 1) return Fail(UPDATER_ERR_LAUNCH, Cant("change to", dir));
    if (failure.step == 3) return Fail(UPDATER_ERR_LAUNCH, Cant("prepare the start of", program));
    return Fail(UPDATER_ERR_LAUNCH, Cant("start " + program + " in", dir));
  }
  if (n != 0 || (WIFEXITED(middle_status) && WEXITSTATUS(middle_status) != 0)) {
    return Fail(UPDATER_ERR_LAUNCH, "can't start " + program + ": no process could be made");
  }
  return Error();
}

}  // namespace

Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv) {
  std::string updater, update, install, restart;
  Error error = Absolute(updater_program, "updater program", &updater);
  if (error.ok()) error = CheckProgram(updater, "updater program");
  if (error.ok()) error = Absolute(update_dir, "update directory", &update);
  if (error.ok()) error = Absolute(install_dir, "installation directory", &install);
  if (!error.ok()) return error;
  if (pid < 0) return Fail(UPDATER_ERR_ARGUMENT, "no process id to wait for");

  UniqueFd update_fd, install_fd;
  error = OpenDirectory(update, false, &update_fd);
  if (error.ok()) error = OpenDirectory(install, false, &install_fd);
  if (!error.ok()) return error;
  UpdateState state;
  error = ReadState(update_fd.get(), update, install_fd.get(), &state);
  if (!error.ok()) return error;
  if (state.state == UPDATER_STATE_WAITING) {
    return Fail(UPDATER_ERR_BUSY, "busy: an updater (process " + std::to_string(state.holder) +
                                      ") is waiting to update " + install +
                                      " when the application exits");
  }
  if (state.state == UPDATER_STATE_BUSY) {
    return Fail(UPDATER_ERR_BUSY, "an updater or a download is at work in " + update + " or " +
                                      install);
  }
  if (state.state == UPDATER_STATE_UNREADABLE) return state.unreadable;
  if (state.state != UPDATER_STATE_PENDING && state.state != UPDATER_STATE_INTERRUPTED) {
    return Fail(UPDATER_ERR_ARGUMENT, "nothing to apply in " + update + ": " +
                                          StateText(state.state));
  }

  // The updater reads GTK's options only before its own arguments, and drops a "--" there: after
  // it, every restart argument reaches the application as given, "--display" and "--" included.
  std::vector<std::string> args = {updater, "--", update, std::to_string(pid)};
  if (restart_argv) {
    error = Absolute(restart_dir ? restart_dir : install_dir, "restart directory", &restart);
    if (!error.ok()) return error;
    if (!restart_argv[0] || !*restart_argv[0]) {
      return Fail(UPDATER_ERR_ARGUMENT, "the restart command names no program");
    }
    std::string program = restart_argv[0][0] == '/' ? std::string(restart_argv[0])
                                                    : restart + "/" + restart_argv[0];
    error = CheckProgram(program, "restart program");
    if (!error.ok()) return error;
    args.push_back(restart);
    for (const char* const* arg = restart_argv; *arg; ++arg) args.push_back(*arg);
  }

  // The status of a run that ended before this package came goes first, under the update
  // directory's lock: until the new run writes its own, no stale "succeeded" can be read as its
  // outcome. A status beside the journal stays: the updater removes it when it starts.
  error = LockDirectory(update_fd.get(), update, true);
  if (!error.ok()) return error;
  if (state.stale_status) {
    if (unlinkat(update_fd.get(), kStatusName, 0) != 0 && errno != ENOENT) {
      return Fail(UPDATER_ERR_FILE, Cant("remove", update + "/" + kStatusName));
    }
    if (!SyncDirectory(update_fd.get())) return Fail(UPDATER_ERR_FILE, Cant("sync", update));
  }
  return Start(updater, install, args);
}

namespace {

// Removes the scratch update directory `dir` and what the updater wrote into it.
void RemoveScratch(const std::string& dir) {
  for (const char* name : {kLogName, kStatusName, kStatusDraftName, kManifestName}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

// The lines of `log` that say what the updater did about an interrupted update.
std::string RecoveryLines(const std::string& log) {
  std::string lines;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("interrupted update") != std::string::npos ||
        line.find("journal") != std::string::npos) {
      lines += (lines.empty() ? "" : "; ") + line;
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace

Error Recover(const char* updater_program, const char* install_dir, std::string* report) {
  std::string updater, install;
  Error error = Absolute(updater_program, "updater program", &updater);
  if (error.ok()) error = CheckProgram(updater, "updater program");
  if (error.ok()) error = Absolute(install_dir, "installation directory", &install);
  if (!error.ok()) return error;
  UniqueFd install_fd;
  error = OpenDirectory(install, false, &install_fd);
  if (!error.ok()) return error;
  if (LockFileHeld(install_fd.get(), kInstallationLockName)) {
    return Fail(UPDATER_ERR_BUSY, "an updater is at work in " + install);
  }
  if (!Exists(install_fd.get(), kJournalName)) {
    *report = "no update of " + install + " was cut short: nothing to recover";
    return Error();
  }
  // The updater recovers the journal first, whatever the update directory holds; an empty one of
  // this process's own ends the run there (no package: status 6), and nothing else is changed.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/updater-recover-XXXXXX";
  if (!mkdtemp(&scratch[0])) return Fail(UPDATER_ERR_FILE, Cant("create", scratch));
  pid_t child = fork();
  if (child == -1) {
    RemoveScratch(scratch);
    return Fail(UPDATER_ERR_LAUNCH, Cant("start", updater));
  }
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1 || dup2(null, 2) == -1 ||
        chdir(install.c_str()) != 0) {
      _exit(127);
    }
    umask(022);
    execl(updater.c_str(), updater.c_str(), "--", scratch.c_str(), "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) == -1 && errno == EINTR) {
  }
  std::string log;
  {
    UniqueFd fd(open((scratch + "/" + kLogName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char buffer[4096];
    ssize_t n;
    while (fd.valid() && (n = read(fd.get(), buffer, sizeof buffer)) > 0) {
      log.append(buffer, static_cast<size_t>(n));
    }
  }
  RemoveScratch(scratch);
  const std::string done = RecoveryLines(log);
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return Fail(UPDATER_ERR_LAUNCH, "the updater " + updater + " could not run" +
                                        (done.empty() ? std::string() : ": " + done));
  }
  if (Exists(install_fd.get(), kJournalName)) {
    return Fail(UPDATER_ERR_NOT_FINISHED,
                "the interrupted update of " + install + " could not be recovered" +
                    (done.empty() ? std::string() : ": " + done));
  }
  *report = done.empty() ? "the interrupted update of " + install + " was recovered" : done;
  return Error();
}

}  // namespace updater_client
