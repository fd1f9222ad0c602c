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

#include "access.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/lock_file.h"
#include "common/scratch_dir.h"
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

// What the process started in the caller's place does for an installation that needs the
// privileged entry point, after pkexec has ended: the note of a refusal and the restart command.
struct Afterwards {
  std::string update_dir;                // where a refusal is noted
  std::vector<std::string> restart;      // the restart command; empty: none
  std::string restart_program;           // its program, by its absolute path
  std::string restart_dir;
  std::vector<std::string> environment;  // this process's, with NO_EM_RESTART set empty
};

// The same, as the plain pointers that a process may use between fork and exec.
struct AfterwardsView {
  const char* update_dir = nullptr;
  char* const* restart = nullptr;  // NULL: no restart command
  const char* restart_program = nullptr;
  const char* restart_dir = nullptr;
  char* const* environment = nullptr;
};

// The end of what pkexec and the entry point say on standard error is kept for the note.
constexpr size_t kSaidSize = 2048;

// Writes the note of a refusal (see kRefusalName): `status`, then the last line of `said`.
// Async-signal-safe: it runs in a process forked from one that may have threads.
void NoteRefusal(const char* update_dir, int status, const char* said, size_t size) {
  size_t end = size;
  while (end > 0 && (said[end - 1] == '\n' || said[end - 1] == '\r' || said[end - 1] == ' ')) --end;
  size_t begin = end;
  while (begin > 0 && said[begin - 1] != '\n') --begin;
  char line[400];
  size_t n = 0;
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(status);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 12);
  while (count > 0) line[n++] = digits[--count];
  line[n++] = ' ';
  for (size_t i = begin; i < end && n < sizeof line - 1; ++i) {
    line[n++] = static_cast<unsigned char>(said[i]) < 0x20 ? ' ' : said[i];
  }
  line[n++] = '\n';
  const int dir = open(update_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir == -1) return;
  const int fd = openat(dir, kRefusalDraftName,
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd != -1) {
    const bool written = write(fd, line, n) == static_cast<ssize_t>(n);
    if (close(fd) == 0 && written) {
      renameat(dir, kRefusalDraftName, dir, kRefusalName);
    } else {
      unlinkat(dir, kRefusalDraftName, 0);
    }
  }
  close(dir);
}

// In the process started in the caller's place, for an installation that needs the privileged
// entry point: runs `argv` (pkexec and its arguments) with standard error kept, waits for it,
// notes a refusal, and becomes the restart command as this user, as the updater would start it.
// The caller learns through the report descriptor 3 whether pkexec could be started.
[[noreturn]] void Supervise(char* const* argv, const AfterwardsView& after) {
  int said_pipe[2], started[2];
  if (pipe2(said_pipe, O_CLOEXEC) != 0 || pipe2(started, O_CLOEXEC) != 0) Abandon(3, 3);
  pid_t child = fork();
  if (child == -1) Abandon(3, 3);
  if (child == 0) {
    if (dup2(said_pipe[1], 2) == -1) Abandon(3, 3);
    execve(argv[0], argv, environ);
    const char failed = 1;
    if (write(started[1], &failed, 1) != 1) _exit(127);
    Abandon(3, 2);
  }
  close(3);
  close(said_pipe[1]);
  close(started[1]);
  char failed = 0;
  ssize_t n;
  while ((n = read(started[0], &failed, 1)) == -1 && errno == EINTR) {
  }
  if (n == 1) _exit(1);  // the caller reports it
  char said[kSaidSize];
  size_t size = 0;
  char chunk[512];
  while ((n = read(said_pipe[0], chunk, sizeof chunk)) != 0) {
    if (n == -1) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (size == sizeof said) {
        std::memmove(said, said + sizeof said / 2, sizeof said / 2);
        size = sizeof said / 2;
      }
      said[size++] = chunk[i];
    }
  }
  close(said_pipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    // Ended from outside (the session ends): nothing is started.
    NoteRefusal(after.update_dir, 128 + WTERMSIG(status), said, size);
    _exit(0);
  }
  if (WEXITSTATUS(status) != 0) NoteRefusal(after.update_dir, WEXITSTATUS(status), said, size);
  if (!after.restart) _exit(0);
  if (chdir(after.restart_dir) != 0) _exit(127);
  execve(after.restart_program, after.restart, after.environment);
  _exit(127);
}

// Starts `args` (args[0] is the program) in `dir` as a process of its own: in a new session
// (no terminal, and no signal of the caller's terminal or process group reaches it), with
// Whether an environment entry is UPDATER_TRIAL_FD, which names the descriptor of a trial.
bool IsTrialVariable(const char* entry) {
  static const char kTrialVariable[] = "UPDATER_TRIAL_FD=";
  return std::strncmp(entry, kTrialVariable, sizeof kTrialVariable - 1) == 0;
}

// standard input, output and error on /dev/null, the umask 022, the environment, no other
// descriptor, no blocked and no ignored signal. It is the child of an intermediate process that
// ends at once, so it never waits as a zombie for the caller to reap it. With `after`, that
// process runs `args` (pkexec) as its own child and goes on as Supervise says.
Error Start(const std::string& program, const std::string& dir, std::vector<std::string>& args,
            Afterwards* after = nullptr) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  AfterwardsView view;
  std::vector<char*> restart, environment;
  if (after) {
    view.update_dir = after->update_dir.c_str();
    for (std::string& arg : after->restart) restart.push_back(&arg[0]);
    restart.push_back(nullptr);
    for (std::string& variable : after->environment) environment.push_back(&variable[0]);
    environment.push_back(nullptr);
    view.restart = after->restart.empty() ? nullptr : restart.data();
    view.restart_program = after->restart_program.c_str();
    view.restart_dir = after->restart_dir.c_str();
    view.environment = environment.data();
  }
  // The updater gets this process's environment, less a trial's descriptor: a new version on
  // trial that hands over an update of its own passes its trial on to nothing it starts.
  std::vector<char*> own_environment;
  for (char** variable = environ; *variable; ++variable) {
    if (!IsTrialVariable(*variable)) own_environment.push_back(*variable);
  }
  own_environment.push_back(nullptr);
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
    if (after) Supervise(argv.data(), view);
    execve(argv[0], argv.data(), own_environment.data());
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
             const char* install_dir, const char* restart_dir, const char* const* restart_argv,
             int trial_seconds) {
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
  if (trial_seconds > 0) {
    if (!restart_argv) {
      return Fail(UPDATER_ERR_ARGUMENT, "a trial update needs a restart command: the new version "
                                        "to try");
    }
    // The updater's own option, before the "--".
    args.insert(args.begin() + 1, "--trial=" + std::to_string(trial_seconds));
  }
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

  // An installation that only root may change is updated through the privileged entry point;
  // one that this user cannot update at all gets the updater as before, which reports why.
  Access access;
  const bool privileged = CheckAccess(updater.c_str(), install.c_str(), &access).ok() &&
                          access.how == UPDATER_ACCESS_PRIVILEGED;
  if (privileged && trial_seconds > 0) {
    return Fail(UPDATER_ERR_ARGUMENT, "a trial update of " + install + " is not possible: its "
                                      "privileged entry point starts no new version to try");
  }

  // The status of a run that ended before this package came goes first, under the update
  // directory's lock: until the new run writes its own, no stale "succeeded" can be read as its
  // outcome. A status beside the journal stays: the updater removes it when it starts. The note
  // of an earlier refusal goes too: this launch is a new try.
  error = LockDirectory(update_fd.get(), update, true);
  if (!error.ok()) return error;
  if (state.stale_status) {
    if (unlinkat(update_fd.get(), kStatusName, 0) != 0 && errno != ENOENT) {
      return Fail(UPDATER_ERR_FILE, Cant("remove", update + "/" + kStatusName));
    }
    if (!SyncDirectory(update_fd.get())) return Fail(UPDATER_ERR_FILE, Cant("sync", update));
  }
  if (unlinkat(update_fd.get(), kRefusalName, 0) != 0 && errno != ENOENT) {
    return Fail(UPDATER_ERR_FILE, Cant("remove", update + "/" + kRefusalName));
  }
  if (!privileged) return Start(updater, install, args);

  // pkexec runs the entry point, which takes nothing but the update directory and the process
  // to wait for, and starts nothing afterwards: the restart command is started here, as this
  // user, as the updater starts it.
  Afterwards after;
  after.update_dir = update;
  if (restart_argv) {
    after.restart_dir = restart;
    after.restart_program = restart_argv[0][0] == '/' ? std::string(restart_argv[0])
                                                      : restart + "/" + restart_argv[0];
    for (const char* const* arg = restart_argv; *arg; ++arg) after.restart.push_back(*arg);
  }
  const std::string no_restart = "NO_EM_RESTART=";
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, no_restart.c_str(), no_restart.size()) != 0 &&
        !IsTrialVariable(*variable)) {
      after.environment.push_back(*variable);
    }
  }
  after.environment.push_back(no_restart);
  std::vector<std::string> pkexec_args = {UPDATER_PKEXEC_PATH, access.entry, update,
                                          std::to_string(pid)};
  return Start(UPDATER_PKEXEC_PATH, install, pkexec_args, &after);
}

namespace {

// Removes the scratch update directory `dir` and what the updater wrote into it.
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

// The last line of `text` that holds something, with control characters as spaces.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of(" \r\n");
  if (end == std::string::npos) return "";
  const size_t begin = text.rfind('\n', end);
  std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                 end + 1 - (begin == std::string::npos ? 0 : begin + 1));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line.size() > 300 ? line.substr(0, 300) + "..." : line;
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
  const ScratchDir scratch_dir("", "updater-recover-");
  if (!scratch_dir.ok()) return Fail(UPDATER_ERR_FILE, Cant("create", "a scratch directory"));
  const std::string& scratch = scratch_dir.path();
  // An installation that only root may change is recovered by the privileged entry point, which
  // pkexec starts on the scratch directory; what it says on standard error tells a refusal.
  Access access;
  const bool privileged = CheckAccess(updater.c_str(), install.c_str(), &access).ok() &&
                          access.how == UPDATER_ACCESS_PRIVILEGED;
  int said_pipe[2];
  if (pipe2(said_pipe, O_CLOEXEC) != 0) {
    return Fail(UPDATER_ERR_LAUNCH, Cant("start", updater));
  }
  UniqueFd said_read(said_pipe[0]), said_write(said_pipe[1]);
  const char* pkexec = UPDATER_PKEXEC_PATH;
  pid_t child = fork();
  if (child == -1) {
    return Fail(UPDATER_ERR_LAUNCH, Cant("start", updater));
  }
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1 ||
        dup2(privileged ? said_pipe[1] : null, 2) == -1 || chdir(install.c_str()) != 0) {
      _exit(127);
    }
    umask(022);
    if (privileged) {
      execl(pkexec, pkexec, access.entry.c_str(), scratch.c_str(), "0",
            static_cast<char*>(nullptr));
    } else {
      execl(updater.c_str(), updater.c_str(), "--", scratch.c_str(), "0",
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  said_write.reset();
  std::string said;
  {
    char buffer[4096];
    ssize_t n;
    while ((n = read(said_read.get(), buffer, sizeof buffer)) != 0) {
      if (n == -1) {
        if (errno == EINTR) continue;
        break;
      }
      said.append(buffer, static_cast<size_t>(n));
      if (said.size() > 64 * 1024) said.erase(0, said.size() - 4096);
    }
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
  const std::string done = RecoveryLines(log);
  if (privileged && (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0)) {
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                              : 128 + WTERMSIG(wait_status);
    return Fail(UPDATER_ERR_LAUNCH, "the interrupted update of " + install +
                                        " could not be recovered: " +
                                        RefusalCause(status, LastLine(said), install));
  }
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
