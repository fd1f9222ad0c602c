// The new version of an update on trial: whether this process is one, and its confirmation (see
// updater_confirm and driver/trial.h).
#pragma once

#include "client_error.h"

namespace updater_client {

// Whether this process is the new version of an update on trial: UPDATER_TRIAL_FD names a
// descriptor that is a socket.
bool OnTrial();

// Confirms the trial through that socket and waits for the updater's answer.
Error Confirm();

}  // namespace updater_client
