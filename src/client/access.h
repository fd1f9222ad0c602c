// Who may apply an update to an installation: this user directly, root through the privileged
// entry point beside the updater (started with pkexec), or nobody (see updater_can_apply).
#pragma once

#include <string>

#include "client_error.h"

// pkexec, by its absolute path (never searched in PATH), and the directory of polkit's action
// files. A test build may name stand-ins.
#ifndef UPDATER_PKEXEC_PATH
#define UPDATER_PKEXEC_PATH "/usr/bin/pkexec"
#endif
#ifndef UPDATER_POLKIT_ACTIONS_DIR
#define UPDATER_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions"
#endif

namespace updater_client {

// The privileged entry point's file name, beside the updater program.
constexpr char kEntryPointName[] = "updater-system";
// The file name of the updater's trusted key beside the updater program.
constexpr char kTrustedKeySuffix[] = ".pub";

struct Access {
  int how = UPDATER_ACCESS_NONE;  // an updater_access
  std::string entry;              // PRIVILEGED: the entry point's absolute path
  std::string install;            // the installation's absolute path
};

// Judges how this process's user can apply an update to `install_dir` with `updater_program`.
// NONE comes with PERMISSION and the reason; ARGUMENT and FILE when the paths are unusable.
Error CheckAccess(const char* updater_program, const char* install_dir, Access* access);

}  // namespace updater_client
