// The updater's entry point: check the command line, wait for the application to exit, run the
// update on a worker thread while the main thread shows the progress window, then start the
// application again.
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/log.h"
#include "driver/shared_state.h"
#include "driver/worker.h"
#include "ui/progress_ui.h"

namespace {

const char kUsage[] = "Usage: updater <dir-path> <parent-pid> [working-dir callback args...]\n";

// Replaces the process with the callback program, run from `working_dir` with NO_EM_RESTART set
// (and empty). The program path is not searched for in PATH. Returns only if execv fails.
void RelaunchCallback(const char* working_dir, char** argv) {
  static char no_restart[] = "NO_EM_RESTART=";
  putenv(no_restart);
  if (chdir(working_dir) != 0) {
    // Ignored: execv is tried from the unchanged working directory.
  }
  execv(argv[0], argv);
}

}  // namespace

int main(int argc, char** argv) {
  program_path = argv[0];
  gui_available = gtk_init_check(&argc, &argv);

  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }

  long parent_pid = std::strtol(argv[2], nullptr, 10);
  if (parent_pid != 0) {
    int wait_status;
    waitpid(static_cast<pid_t>(parent_pid), &wait_status, 0);
  }

  update_directory = argv[1];
  LogOpen();

  pthread_t worker;
  if (pthread_create(&worker, nullptr, RunUpdate, nullptr) == 0) {
    RunProgressUI();
    pthread_join(worker, nullptr);
  }

  LogClose();

  if (argc >= 5) RelaunchCallback(argv[3], &argv[4]);
  return 0;
}
