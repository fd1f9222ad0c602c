// After the restart: the outcome of the last update, and the cleaning of the update directory
// (see updater_read_outcome and updater_clean).
#pragma once

#include "client_error.h"
#include "updater_client.h"

namespace updater_client {

Error ReadOutcome(const char* update_dir, const char* install_dir, updater_outcome* outcome);
Error Clean(const char* update_dir, const char* install_dir);


}  // namespace updater_client
