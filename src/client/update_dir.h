// The update directory and the installation as the client library sees them: the names the
// updater reads and writes there, the locks that say an updater or a download is at work, and
// the state of the last update.
#pragma once

#include <sys/types.h>

#include <string>

#include "client_error.h"
#include "common/contract.h"
#include "common/guards.h"

namespace updater_client {

// The names the updater reads and writes in the update directory and the installation are in
// common/contract.h.
// Downloads on their way: "update.tov.<sha256>.part" for a package, and its signature.
constexpr char kPartialPrefix[] = "update.tov.";
constexpr char kPartialSuffix[] = ".part";
constexpr char kPartialSignatureName[] = "update.tov.minisig.part";
// The client's note that pkexec or the privileged entry point refused the last launch: one line,
// "N TEXT", pkexec's exit status (128 + the signal's number for a signal) and the last line that
// it or the entry point wrote on standard error.
constexpr char kRefusalName[] = "updater-client.refused";
// Its draft, renamed to kRefusalName once written.
constexpr char kRefusalDraftName[] = "updater-client.refused.new";

// Opens the directory `path`. With `create`, missing directories on the way are made (0700).
Error OpenDirectory(const std::string& path, bool create, UniqueFd* fd);

// Takes the lock that the updater takes on the update directory (flock on the directory), without
// waiting. BUSY when another process holds it. (The installation's lock is a file that only the
// updater's user may open: LockFileHeld tells whether it is held.)
Error LockDirectory(int fd, const std::string& path, bool exclusive);

// Whether `name` exists in the directory `dir_fd` (as any kind of file; links not followed).
bool Exists(int dir_fd, const char* name);

// Whether `name` is the name of a download on its way ("update.tov.<...>.part").
bool IsPartialName(const std::string& name);

// The state of the last update, as updater_read_state reports it, without the texts, without
// STUCK (which depends on who started the caller: see ReadOutcome) and without NEEDS_REINSTALL
// (which depends on what the client learned: see lessons.h). An update that has not finished is
// INTERRUPTED (the journal is there) or PENDING (a package waits); an updater at work is WAITING
// (for the application to exit) or BUSY.
struct UpdateState {
  int state = UPDATER_STATE_NONE;
  pid_t holder = 0;         // WAITING, BUSY: the updater holding the installation's lock, if known
  Error unreadable;         // UNREADABLE: why update.status cannot be read
  int code = 0;             // FAILED: N
  std::string status_text;  // the status file's text, when there is one
  // INTERRUPTED: the installation holds the journal.
  bool journal = false;
  // INTERRUPTED: "update.status" is there and is not older than the journal, so a run ended
  // after the journal's last change and left it behind; `last_code` is its N (0: "succeeded").
  bool ran_and_left_journal = false;
  int last_code = 0;
  // PENDING: "update.status" of a finished run (no journal) is older than the package, which
  // arrived after that run ended. The status is stale: it is not the outcome of this package.
  bool stale_status = false;
  // PENDING, INTERRUPTED: the last launch through the privileged entry point was refused (the
  // note kRefusalName): pkexec's exit status and what was said.
  bool refused = false;
  int refusal_status = 0;
  std::string refusal_text;
};

// Reads the state of the update directory `update_fd` and the installation `install_fd`.
// `update_fd` may be -1: the update directory does not exist. Without `check_locks` (the caller
// holds both locks itself) no updater or download is looked for.
Error ReadState(int update_fd, const std::string& update_dir, int install_fd,
                UpdateState* state, bool check_locks = true);

}  // namespace updater_client
