// Starting the updater on a waiting update (see updater_launch).
#pragma once

#include <sys/types.h>

#include "client_error.h"

namespace updater_client {

Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv);

}  // namespace updater_client
