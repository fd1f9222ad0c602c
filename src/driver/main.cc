// The updater's entry point: check the command line, wait for the application to exit, take the
// update's locks, run the update on a worker thread while the main thread shows the progress
// window, then start the application again.
//
// Once the worker has started, nothing ends the process before the update has run to its end or
// rolled back and its outcome is recorded: termination signals (SIGHUP, SIGINT, SIGTERM) are noted
// and acted on afterwards, and the loss of the display (which GTK would answer with an exit in the
// middle of a file) ends only the window.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/contract.h"
#include "common/guards.h"
#include "common/lock_file.h"
#include "common/status.h"
#include "driver/callback_user.h"
#include "driver/trial.h"
#include "driver/worker.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "ui/gtk_library.h"
#include "ui/progress_ui.h"

namespace {

const char kUsage[] = "Usage: updater <dir-path> <parent-pid> [working-dir callback args...]\n";
const int kTerminationSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The termination signal that arrived, or 0.
std::atomic<int> termination_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnTerminationSignal(int signal) { termination_signal.store(signal); }

// Notes termination signals instead of dying of them. Without SA_RESTART, a wait that one
// interrupts returns, so that the updater can stop while it has not started the update yet.
void CatchTerminationSignals() {
  struct sigaction action = {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminationSignals) sigaction(signal, &action, nullptr);
}

void SetTerminationSignalsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Before the update starts, a termination signal simply ends the updater: nothing has changed.
void StopIfTerminated() {
  if (termination_signal.load() != 0) std::exit(0);
}

// For the trial on the worker: whether a termination signal came, and which.
bool Terminated() { return termination_signal.load() != 0; }
int TerminationSignal() { return termination_signal.load(); }

// The process id given on the command line: a positive number (leading digits) that fits pid_t.
// Anything else, 0 and negative numbers included, is 0: no process to wait for. (-1 or 0 would
// make waitpid wait for any child, and a number too large for pid_t would be cut to one.)
pid_t ParseProcessId(const char* text) {
  errno = 0;
  char* end = nullptr;
  long long id = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || id <= 0 || id > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(id);
}

// Waits until the process `pid` has ended, whether or not it is the updater's child: an
// application that starts the updater and exits is its parent. A child is reaped as well. An id
// that names no process (any more) means no wait.
void WaitForParent(const char* text) {
  const pid_t pid = ParseProcessId(text);
  if (pid == 0) return;
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.valid()) {
    struct pollfd ended = {process.get(), POLLIN, 0};
    while (poll(&ended, 1, -1) == -1 && errno == EINTR) StopIfTerminated();
  } else if (errno == ENOSYS) {
    // A kernel without pidfd_open (before Linux 5.3): look for the process every 50 ms. EPERM
    // says that it exists and belongs to someone else; a child that has ended waits to be reaped.
    for (;;) {
      int wait_status;
      if (waitpid(pid, &wait_status, WNOHANG) == pid) return;
      if (kill(pid, 0) != 0 && errno == ESRCH) return;
      usleep(50 * 1000);
      StopIfTerminated();
    }
  }
  int wait_status;
  while (waitpid(pid, &wait_status, WNOHANG) == -1 && errno == EINTR) {
  }
}

// The number of leading entries of argv (the program path included) that are options for GTK: the
// entries starting with "--" before the updater's own arguments, each with its value. A "--" entry
// ends them and is dropped (*skip is 1 then).
int CountGtkEntries(int argc, char** argv, int* skip) {
  *skip = 0;
  int i = 1;
  while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
    if (argv[i][2] == '\0') {
      *skip = 1;
      break;
    }
    bool takes_value = false;
    for (const char* option : kGtkOptionsWithValue) takes_value |= std::strcmp(argv[i], option) == 0;
    i += takes_value && i + 1 < argc ? 2 : 1;
  }
  return i;
}

// Whether the run may open a display: DISPLAY names one, or options for GTK are given (one of
// them may name a display). Otherwise GTK could open none, and it is not even loaded.
bool MayOpenDisplay(int gtk_count) {
  const char* display = std::getenv("DISPLAY");
  return gtk_count > 1 || (display != nullptr && display[0] != '\0');
}

// Reads GTK's options from the entries before the updater's own arguments only, so that the
// callback's arguments reach it exactly as given (GTK would take "--name", "--display" or
// "--gtk-module" wherever they stand, and load the module). Replaces argc and argv with what is
// left: the options GTK did not know, then the updater's arguments. The display is not opened yet:
// OpenDisplay does that, once the update directory is locked and its old status cleared. Where no
// display can be opened, GTK is not loaded: the locale is then set as GTK would have set it (the
// log's messages of the C library follow it).
void ParseGtkOptions(int* argc, char*** argv) {
  static std::vector<char*> remaining;
  int skip;
  const int gtk_count = CountGtkEntries(*argc, *argv, &skip);
  std::vector<char*> gtk_args(*argv, *argv + gtk_count);
  gtk_args.push_back(nullptr);
  int gtk_argc = gtk_count;
  char** gtk_argv = gtk_args.data();
  const GtkLibrary* gtk = MayOpenDisplay(gtk_count) ? LoadGtk() : nullptr;
  if (gtk != nullptr) {
    gtk->parse_args(&gtk_argc, &gtk_argv);
  } else {
    setlocale(LC_ALL, "");
    gtk_argc = 1;  // the program path; the options of a toolkit that cannot be loaded go
  }
  remaining.assign(gtk_argv, gtk_argv + gtk_argc);
  remaining.insert(remaining.end(), *argv + gtk_count + skip, *argv + *argc);
  remaining.push_back(nullptr);
  *argc = static_cast<int>(remaining.size()) - 1;
  *argv = remaining.data();
}

// Opens the display that the options (or DISPLAY) name: whether a window can be shown.
bool OpenDisplay() {
  const GtkLibrary* gtk = LoadedGtk();
  return gtk != nullptr && gtk->init_check(nullptr, nullptr);
}

// How long an updater waits for another one that holds the update directory or the installation:
// far beyond any update, but not for ever, whoever holds the lock.
#ifndef UPDATER_LOCK_WAIT_SECONDS
#define UPDATER_LOCK_WAIT_SECONDS 900
#endif
constexpr int kLockWaitSeconds = UPDATER_LOCK_WAIT_SECONDS;

// The update's locks: one update at a time per update directory and per installation. A second
// updater waits until the first has ended. The update directory's lock is on the directory itself,
// which the client library's downloads lock too; the installation's is a file that only the
// updater's user can open (installation_lock), so that nobody else can hold an update up. Both go
// with the process, however it ends.
//
// LockUpdateDirectory takes the exclusive flock on the update directory, waiting at most
// kLockWaitSeconds for another holder.
LockFile::Result LockUpdateDirectory(pid_t* holder) {
  const LockFile::Result result = LockWithin(update_dir_fd, kLockWaitSeconds, StopIfTerminated);
  struct stat st;
  if (result == LockFile::kTimedOut && fstat(update_dir_fd, &st) == 0) {
    *holder = LockHolder(st.st_dev, st.st_ino);
  }
  return result;
}

// The name of the process `pid` ("?" when it cannot be told), for the messages that name a holder.
std::string ProcessName(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  UniqueFile comm(std::fopen(path, "re"));
  char name[64] = "";
  if (pid <= 0 || !comm || !std::fgets(name, sizeof name, comm.get())) return "?";
  name[std::strcspn(name, "\n")] = '\0';
  return name;
}

// Whether "update.status" was written at or after `since`: by an updater that ran on the same
// update directory while this one waited for it.
bool StatusWrittenSince(const struct timespec& since) {
  struct stat st;
  if (update_dir_fd == -1 || fstatat(update_dir_fd, kStatusName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return st.st_mtim.tv_sec > since.tv_sec ||
         (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
}

// The run's state that the end of the run needs, wherever it is reached from.
struct Run {
  int argc = 0;
  char** argv = nullptr;
  pthread_t worker;
  bool worker_started = false;
};
Run run;

// Replaces the process with the callback program, run from `working_dir` with NO_EM_RESTART set
// (and empty), as the user that ChooseCallbackUser names. The program path is not searched for in
// PATH. Returns only if the callback cannot be started, after logging why: the log is still open
// (its descriptor closes with a successful exec).
void RelaunchCallback(const char* working_dir, char** argv) {
  CallbackUser user;
  std::string why;
  if (!ChooseCallbackUser(update_dir_fd, &user, &why) || !BecomeCallbackUser(user, &why)) {
    LogWrite("the callback %s is not started: %s\n", argv[0], why.c_str());
    return;
  }
  if (chdir(working_dir) != 0) {
    // The callback is tried from the unchanged working directory.
    LogWrite("changing to %s for the callback failed: %d\n", working_dir, errno);
  }
  std::vector<char*> env;
  for (std::string& entry : user.env) env.push_back(&entry[0]);
  env.push_back(nullptr);
  LogFlush();
  execve(argv[0], argv, env.data());
  LogWrite("starting the callback %s failed: %d\n", argv[0], errno);
}

// The end of every run that got as far as the update: waits for the worker, closes the log,
// releases the locks and starts the callback. After a termination signal the callback is not
// started: whoever sent it (a closing terminal, a logout, a shutdown) wants the programs gone.
[[noreturn]] void EndRun() {
  if (run.worker_started) pthread_join(run.worker, nullptr);
  int signal = termination_signal.load();
  if (signal != 0) LogWrite("signal %d received: the update ran to its end; no callback\n", signal);
  installation_lock.Release();
  if (TrialKeptNewVersion()) {
    LogWrite("the new version runs on: no callback\n");
  } else if (signal == 0 && run.argc >= 5) {
    RelaunchCallback(run.argv[3], &run.argv[4]);
  }
  LogClose();
  CloseUpdateDirectory();
  std::exit(0);
}

// Xlib calls this when the connection to the display is lost; it must not return. The window is
// gone, but the update goes on to its end on the worker thread.
int OnDisplayLost(Display*) { EndRun(); }

}  // namespace

int main(int argc, char** argv) {
  CatchTerminationSignals();
  SetProgramPath(argv[0]);
  // The trial option is the updater's own: the toolkit never sees it.
  const int trial_seconds = TakeTrialOption(&argc, argv);
  if (trial_seconds < 0) {
    std::fprintf(stderr, "updater: --trial takes a number of seconds from 1 to %d\n",
                 kMaxTrialSeconds);
    std::fputs(kUsage, stderr);
    return 1;
  }
  ParseGtkOptions(&argc, &argv);

  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  run.argc = argc;
  run.argv = argv;
  // A trial needs a new version to start: the callback.
  if (trial_seconds > 0 && argc >= 5) {
    trial_request.seconds = trial_seconds;
    trial_request.dir = argv[3];
    trial_request.argv = &argv[4];
    trial_request.stopped = Terminated;
    trial_request.signal = TerminationSignal;
  }

  // The update directory is locked and its last status cleared before anything else: from here
  // on, a run that is cut short (a kill, a power cut) leaves no status that could be taken for its
  // own outcome. Then the installation is locked.
  OpenUpdateDirectory(argv[1]);
  struct timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  if (update_dir_fd != -1) {
    pid_t holder = 0;
    const LockFile::Result locked = LockUpdateDirectory(&holder);
    StopIfTerminated();
    if (locked == LockFile::kTimedOut) {
      // Its log and status belong to whoever holds it: nothing is written there.
      std::fprintf(stderr, "updater: %s is locked by process %d (%s); gave up after %d s\n",
                   argv[1], static_cast<int>(holder), ProcessName(holder).c_str(),
                   kLockWaitSeconds);
      return 0;
    }
    if (locked == LockFile::kWaited && StatusWrittenSince(start)) {
      // Another updater ran this update while this one waited: its log and status stand.
      EndRun();
    }
  }
  // The status and the log take their space now, before anything can fill the disk.
  ClearStatus();
  LogOpen();
  if (installation_lock.Take(AT_FDCWD, kInstallationLockName, kLockWaitSeconds,
                             StopIfTerminated) == LockFile::kTimedOut) {
    const pid_t holder = installation_lock.holder();
    LogWrite("the installation is locked by process %d (%s); gave up after %d s\n",
             static_cast<int>(holder), ProcessName(holder).c_str(), kLockWaitSeconds);
    LogWrite("%s", FormatStatusLine(STATUS_WRITE_ERROR).c_str());
    RecordStatus(STATUS_WRITE_ERROR);
    EndRun();
  }
  StopIfTerminated();

  gui_available = OpenDisplay();
  if (gui_available) LoadedGtk()->set_io_error_handler(OnDisplayLost);
  WaitForParent(argv[2]);
  StopIfTerminated();

  // The worker never sees a termination signal: the main thread takes them.
  SetTerminationSignalsBlocked(true);
  run.worker_started = pthread_create(&run.worker, nullptr, RunUpdate, nullptr) == 0;
  SetTerminationSignalsBlocked(false);
  if (run.worker_started) RunProgressUI();
  EndRun();
}
