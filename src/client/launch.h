// Starting the updater on a waiting update (see updater_launch).
#pragma once

#include <sys/types.h>

#include <string>

#include "client_error.h"

namespace updater_client {

Error Launch(pid_t pid, const char* updater_program, const char* update_dir,
             const char* install_dir, const char* restart_dir, const char* const* restart_argv);

// Finishes or rolls back an interrupted update of `install_dir` with no package (see
// updater_recover); *report says what was done.
Error Recover(const char* updater_program, const char* install_dir, std::string* report);

}  // namespace updater_client
