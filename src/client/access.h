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

// Why pkexec or the privileged entry point did not update `install`: its exit status `status`
// (126: authorization dismissed or denied, 127: pkexec's own error, 1: the entry point refused;
// 128 + N: killed by the signal N) and `said`, the last line it wrote on standard error.
std::string RefusalCause(int status, const std::string& said, const std::string& install);

}  // namespace updater_client
