// Starting the updater on a waiting update (see updater_launch).
#pragma once

#include <sys/types.h>

#include "client_error.h"

namespace updater_client {

Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv);

// Whether `arg` is an option that the updater's toolkit takes from its command line wherever it
// stands ("--display", "--name=x"...).
bool IsToolkitOption(const char* arg);

}  // namespace updater_client
