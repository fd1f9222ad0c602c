// After the restart: the outcome of the last update, and the cleaning of the update directory
// (see updater_read_outcome and updater_clean).
#pragma once

#include "client_error.h"
#include "updater_client.h"

namespace updater_client {

// `detailed`: the states of updater_read_state; otherwise those of updater_read_outcome.
Error ReadOutcome(const char* update_dir, const char* install_dir, updater_outcome* outcome,
                  bool detailed);
Error Clean(const char* update_dir, const char* install_dir);
// Forgets the failed packages that the client recorded (see updater_forget).
Error Forget(const char* update_dir);


}  // namespace updater_client
