// reap_descendants SECONDS PROGRAM [ARG...]: runs PROGRAM and waits until it and every process it
// started have ended, those that left its session or process group included (an application
// starts the updater detached, and the updater starts the application again): as a child
// subreaper, this process inherits every orphan among them. Exits with PROGRAM's exit code, or
// 124 when they had not all ended after SECONDS (they are killed then).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Kills this process's children (orphans of the tree included, as they are its children now).
void KillChildren() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  int pid;
  while (std::fscanf(f, "%d", &pid) == 1) kill(pid, SIGKILL);
  std::fclose(f);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: reap_descendants SECONDS PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("reap_descendants: PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  const double deadline = Now() + std::atof(argv[1]);
  pid_t program = fork();
  if (program == 0) {
    execv(argv[2], argv + 2);
    std::perror("reap_descendants: execv");
    _exit(127);
  }
  int code = 127;
  bool timed_out = false;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == program) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (pid > 0) continue;
    if (pid == -1 && errno == ECHILD) break;
    if (Now() > deadline) {
      timed_out = true;
      KillChildren();
    }
    usleep(10 * 1000);
  }
  if (timed_out) {
    std::fputs("reap_descendants: the processes had not ended in time; killed\n", stderr);
    return 124;
  }
  return code;
}
