// Starting the updater on a waiting update (see updater_launch).
#pragma once

#include <sys/types.h>

#include <string>

#include "client_error.h"

namespace updater_client {

// The longest trial that updater_launch_with_options accepts (the updater's own bound).
constexpr unsigned kMaxTrialSeconds = 3600;

// `trial_seconds` 0: an ordinary update; otherwise a trial of that many seconds (the updater's
// "--trial=SECONDS"), which needs a restart command and an updater that starts it.
Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv,
             int trial_seconds = 0);

// Finishes or rolls back an interrupted update of `install_dir` with no package (see
// updater_recover); *report says what was done.
Error Recover(const char* updater_program, const char* install_dir, std::string* report);

}  // namespace updater_client
