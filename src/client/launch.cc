#include "launch.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "update_dir.h"

extern char** environ;

namespace updater_client {

namespace {

// GTK 2 takes these from anywhere on the command line, with "=VALUE" or with the next argument,
// until a "--".
const char* const kToolkitOptions[] = {
    "display", "screen", "sync", "name", "class", "gtk-module", "g-fatal-warnings",
    "gtk-debug", "gtk-no-debug", "gdk-debug", "gdk-no-debug"};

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

}  // namespace

bool IsToolkitOption(const char* arg) {
  if (std::strncmp(arg, "--", 2) != 0) return false;
  for (const char* option : kToolkitOptions) {
    size_t n = std::strlen(option);
    if (std::strncmp(arg + 2, option, n) == 0 && (arg[2 + n] == '\0' || arg[2 + n] == '=')) {
      return true;
    }
  }
  return false;
}

Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv) {
  std::string updater, update, install, restart;
  Error error = Absolute(updater_program, "updater program", &updater);
  if (error.ok()) error = CheckProgram(updater, "updater program");
  if (error.ok()) error = Absolute(update_dir, "update directory", &update);
  if (error.ok()) error = Absolute(install_dir, "installation directory", &install);
  if (!error.ok()) return error;
  if (pid <= 0) return Fail(UPDATER_ERR_ARGUMENT, "no process id to wait for");

  UniqueFd update_fd, install_fd;
  error = OpenDirectory(update, false, &update_fd);
  if (error.ok()) error = OpenDirectory(install, false, &install_fd);
  if (!error.ok()) return error;
  UpdateState state;
  error = ReadState(update_fd.get(), update, install_fd.get(), &state);
  if (!error.ok()) return error;
  if (state.state == UPDATER_STATE_BUSY) {
    return Fail(UPDATER_ERR_BUSY, "an updater or a download is at work in " + update + " or " +
                                      install);
  }
  if (state.state != UPDATER_STATE_NOT_FINISHED) {
    return Fail(UPDATER_ERR_ARGUMENT, "nothing to apply in " + update + ": " +
                                          StateText(state.state));
  }

  std::vector<std::string> args = {updater, update, std::to_string(pid)};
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
    bool options_end = false;
    for (const char* const* arg = restart_argv; *arg; ++arg) {
      if (std::strcmp(*arg, "--") == 0) options_end = true;
      if (!options_end && IsToolkitOption(*arg)) {
        return Fail(UPDATER_ERR_ARGUMENT,
                    std::string("the restart argument \"") + *arg +
                        "\" would be taken by the updater's toolkit; put it after a \"--\"");
      }
      args.push_back(*arg);
    }
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  // The updater gets the standard descriptors and the environment, and nothing else of the
  // application's: no other descriptor, no blocked or ignored signal.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return Fail(UPDATER_ERR_NO_MEMORY, "can't prepare the start of " + updater);
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(UPDATER_ERR_NO_MEMORY, "can't prepare the start of " + updater);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawn_file_actions_addchdir_np(&actions, install.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, updater.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Fail(UPDATER_ERR_LAUNCH, "can't start " + updater + " in " + install + ": " +
                                        std::strerror(rc));
  }
  return Error();
}

}  // namespace updater_client
