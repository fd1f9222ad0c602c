#include "driver/trial.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/contract.h"
#include "common/guards.h"
#include "common/status.h"
#include "driver/callback_user.h"
#include "manifest/journal.h"
#include "run/log.h"
#include "run/shared_state.h"

TrialRequest trial_request;

namespace {

// How often the wait looks at the new version and the signals.
constexpr int kPollMilliseconds = 100;
// The most of what the new version writes that is read: the confirmation is one short line.
constexpr size_t kMaxMessage = 64;
constexpr char kConfirmLine[] = "confirm\n";
constexpr char kKeptLine[] = "kept\n";

// The updater's end of the socket while the trial runs, and after a confirmation until EndTrial.
UniqueFd trial_socket;
bool kept = false;

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the new version's process is started with, prepared before the fork: between fork and exec
// only async-signal-safe calls are made (the window's thread runs beside the worker).
struct ChildPlan {
  CallbackUser user;
  std::vector<gid_t> groups;
  std::vector<std::string> env;
};

// In the new version's process: becomes the update's user (groups, group, user, with no way back
// to root), moves the socket to kTrialFd, and executes the new version. Reports errno on
// `report` when it cannot.
[[noreturn]] void BecomeNewVersion(const ChildPlan& plan, char* const* env, int socket_fd,
                                   int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);  // a group of its own, so that all of it can be stopped
  int step = 0;
  if (plan.user.drop) {
    step = 1;
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.user.gid) != 0 ||
        setuid(plan.user.uid) != 0 || getuid() != plan.user.uid || geteuid() != plan.user.uid ||
        getgid() != plan.user.gid || getegid() != plan.user.gid ||
        (plan.user.uid != 0 && setuid(0) == 0)) {
      if (errno == 0) errno = EPERM;
      goto fail;
    }
  }
  step = 2;
  {
    // Out of the way first, then the socket to kTrialFd (without close-on-exec) and the report to
    // the one after it (with it); nothing else of the updater's goes along.
    const int high_socket = fcntl(socket_fd, F_DUPFD_CLOEXEC, 10);
    const int high_report = fcntl(report, F_DUPFD_CLOEXEC, 10);
    if (high_socket == -1 || high_report == -1) goto fail;
    report = high_report;
    if (dup2(high_socket, kTrialFd) == -1) goto fail;
    if (dup3(high_report, kTrialFd + 1, O_CLOEXEC) == -1) goto fail;
    report = kTrialFd + 1;
    closefrom(kTrialFd + 2);
  }
  if (chdir(trial_request.dir) != 0) {
    // Tried from the unchanged working directory, as the callback is.
  }
  step = 3;
  execve(trial_request.argv[0], trial_request.argv, env);
fail:
  const int failure[2] = {step, errno};
  ssize_t written = write(report, failure, sizeof failure);
  _exit(written == static_cast<ssize_t>(sizeof failure) ? 127 : 126);
}

// Why the new version is not kept, the line before the status line.
std::string ExitCause(int wait_status) {
  char text[160];
  if (WIFSIGNALED(wait_status)) {
    std::snprintf(text, sizeof text, "it was killed by signal %d (%s) before it confirmed",
                  WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
  } else {
    std::snprintf(text, sizeof text, "it exited with status %d before it confirmed",
                  WEXITSTATUS(wait_status));
  }
  return text;
}

// Stops every process of the new version: its process group, then the process itself if it left
// the group, and reaps it unless it has been reaped.
void StopNewVersion(pid_t pid, bool reaped) {
  kill(-pid, SIGKILL);
  if (reaped) return;
  kill(pid, SIGKILL);
  int wait_status;
  while (waitpid(pid, &wait_status, 0) == -1 && errno == EINTR) {
  }
}

// Undoes the update on trial for `cause`; the run's status is `status`.
int Undo(const std::string& cause, int status) {
  update_phase.store(kPhaseUndoing);
  LogWrite("undoing the update on trial\n");
  trial_socket.reset();
  if (update_transaction.UndoTrial() == STATUS_OK) {
    LogWrite("the update on trial was undone: the installation is back at the release before it\n");
  }
  LogWrite("the new version did not start: %s\n", cause.c_str());
  return status;
}

}  // namespace

int TakeTrialOption(int* argc, char** argv) {
  constexpr char kOption[] = "--trial=";
  const size_t length = sizeof kOption - 1;
  int seconds = 0;
  int out = 1;
  bool options = true;
  for (int i = 1; i < *argc; ++i) {
    if (options && std::strncmp(argv[i], "--", 2) != 0) options = false;
    if (options && std::strcmp(argv[i], "--") == 0) options = false;
    bool takes_value = false;
    for (const char* gtk : kGtkOptionsWithValue) takes_value |= std::strcmp(argv[i], gtk) == 0;
    if (options && takes_value && i + 1 < *argc) {
      // A toolkit option and its value, which may look like anything.
      argv[out++] = argv[i++];
      argv[out++] = argv[i];
      continue;
    }
    if (options && std::strncmp(argv[i], kOption, length) == 0) {
      const char* digits = argv[i] + length;
      char* end = nullptr;
      errno = 0;
      const long value = std::strtol(digits, &end, 10);
      if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || value < 1 ||
          value > kMaxTrialSeconds) {
        return -1;
      }
      seconds = static_cast<int>(value);
      continue;
    }
    argv[out++] = argv[i];
  }
  argv[out] = nullptr;
  *argc = out;
  return seconds;
}

int RunTrial() {
  const int seconds = trial_request.seconds;
  const char* program = trial_request.argv[0];
  update_phase.store(kPhaseTrial);
  LogWrite("the update is on trial: the backups of the release before it stay until the new "
           "version confirms\n");
  // A termination signal that came while the package was applied: after a signal nothing is
  // started, and without the new version nothing can confirm.
  if (trial_request.stopped && trial_request.stopped()) {
    const int signal = trial_request.signal ? trial_request.signal() : 0;
    LogWrite("signal %d received before the trial began: the new version is not started\n",
             signal);
    return Undo("the updater received signal " + std::to_string(signal) +
                    " before the new version confirmed",
                STATUS_TRIAL_UNDONE);
  }

  ChildPlan plan;
  std::string why;
  if (!ChooseCallbackUser(update_dir_fd, &plan.user, &why)) {
    return Undo("it cannot be started as the update's user: " + why, STATUS_TRIAL_UNDONE);
  }
  if (plan.user.drop) {
    int count = 64;
    plan.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(plan.user.name.c_str(), plan.user.gid, plan.groups.data(), &count) == -1) {
      plan.groups.resize(static_cast<size_t>(count));
      if (getgrouplist(plan.user.name.c_str(), plan.user.gid, plan.groups.data(), &count) == -1) {
        return Undo("the groups of user " + plan.user.name + " cannot be read",
                    STATUS_TRIAL_UNDONE);
      }
    }
    plan.groups.resize(static_cast<size_t>(count));
  }
  plan.env = plan.user.env;
  plan.env.push_back(std::string(kTrialFdVariable) + "=" + std::to_string(kTrialFd));
  std::vector<char*> env;
  for (std::string& entry : plan.env) {
    if (entry.compare(0, sizeof kTrialFdVariable, std::string(kTrialFdVariable) + "=") == 0 &&
        &entry != &plan.env.back()) {
      continue;  // one inherited from whoever started the updater is not this trial's
    }
    env.push_back(&entry[0]);
  }
  env.push_back(nullptr);

  int pair[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Undo(std::string("no socket for its confirmation: ") + std::strerror(errno),
                STATUS_TRIAL_UNDONE);
  }
  trial_socket.reset(pair[0]);
  UniqueFd child_end(pair[1]);
  if (pipe2(report, O_CLOEXEC) != 0) {
    return Undo(std::string("no pipe to start it: ") + std::strerror(errno), STATUS_TRIAL_UNDONE);
  }
  UniqueFd report_read(report[0]), report_write(report[1]);
  LogFlush();
  const pid_t pid = fork();
  if (pid == -1) {
    return Undo(std::string("no process could be made: ") + std::strerror(errno),
                STATUS_TRIAL_UNDONE);
  }
  if (pid == 0) BecomeNewVersion(plan, env.data(), child_end.get(), report_write.get());
  setpgid(pid, pid);  // as the child does: whichever comes first
  child_end.reset();
  report_write.reset();
  int failure[2] = {0, 0};
  ssize_t n;
  while ((n = read(report_read.get(), failure, sizeof failure)) == -1 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    StopNewVersion(pid, false);
    const char* what = failure[0] == 1 ? "becoming the update's user for"
                                       : failure[0] == 2 ? "preparing the descriptors of"
                                                         : "starting";
    LogWrite("%s the new version %s failed: %d\n", what, program, failure[1]);
    return Undo(std::string(what) + " " + program + " failed: " + std::strerror(failure[1]),
                STATUS_TRIAL_UNDONE);
  }
  LogWrite("trying the new version: %s runs as process %d and has %d s to confirm that it runs\n",
           program, static_cast<int>(pid), seconds);

  const double deadline = Now() + seconds;
  std::string message;
  bool confirmed = false, exited = false, closed = false;
  int wait_status = 0;
  int stop_signal = 0;
  for (;;) {
    if (!exited && waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
    // What the new version wrote, also when it has just exited: a confirmation before its exit
    // counts.
    struct pollfd readable = {trial_socket.get(), POLLIN, 0};
    const int ready = closed ? 0 : poll(&readable, 1, exited ? 0 : kPollMilliseconds);
    if (ready > 0) {
      char buffer[kMaxMessage];
      const ssize_t got = recv(trial_socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0 && message.size() < kMaxMessage) {
        message.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;  // every holder of the other end let go of it
      }
      confirmed = message.compare(0, sizeof kConfirmLine - 1, kConfirmLine) == 0;
    } else if (closed && !exited) {
      usleep(kPollMilliseconds * 1000);
    }
    if (confirmed || exited) break;
    if (trial_request.stopped && trial_request.stopped()) {
      stop_signal = trial_request.signal ? trial_request.signal() : 0;
      break;
    }
    if (Now() >= deadline) break;
  }

  if (confirmed) {
    LogWrite("the new version confirmed that it runs: the update is kept\n");
    update_phase.store(kPhaseApplying);
    const int status = update_transaction.ConfirmTrial();
    if (status == STATUS_OK) {
      kept = true;
      return STATUS_OK;
    }
    // Not on record as kept: the new version must not run on the files that a later run rolls
    // back.
    StopNewVersion(pid, exited);
    return Undo("its confirmation could not be recorded", status);
  }
  std::string cause;
  if (exited) {
    cause = ExitCause(wait_status);
  } else if (stop_signal != 0) {
    cause = "the updater received signal " + std::to_string(stop_signal) +
            " before the new version confirmed";
  } else {
    cause = "it did not confirm within " + std::to_string(seconds) + " s";
  }
  LogWrite("the new version is stopped: %s\n", cause.c_str());
  StopNewVersion(pid, exited);
  return Undo(cause, STATUS_TRIAL_UNDONE);
}

void EndTrial() {
  if (kept && trial_socket.valid()) {
    ssize_t ignored = send(trial_socket.get(), kKeptLine, sizeof kKeptLine - 1,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  trial_socket.reset();
}

bool TrialKeptNewVersion() { return kept; }
