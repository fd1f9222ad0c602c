// Trial updates: the application asks for one ("--trial=SECONDS" before the updater's arguments),
// and after a successful update the updater keeps the old release's backups and its journal in
// the "trial" state, starts the new version as its child instead of replacing itself with it, and
// waits for the new version to confirm that it runs, at most SECONDS. Confirmed: the update is
// committed (backups and journal go) and the updater ends, the new version running on. Not
// confirmed (the new version exited or was killed first, the time passed, it could not be
// started, a termination signal came): the new version's processes are killed, the update is
// rolled back, the status is STATUS_TRIAL_UNDONE, and the updater starts the old version as its
// callback.
//
// The confirmation comes through a socket that only the new version holds: one end of a socket
// pair, inherited as descriptor 3 and named by UPDATER_TRIAL_FD=3 in its environment. The new
// version (the client library's updater_confirm, or "updatectl confirm" run by it) writes
// "confirm\n"; the updater answers "kept\n" once the update is committed. Nothing in the update
// directory or the installation is read for it, so a user's files cannot confirm for an updater
// that runs as root, and no other user can reach the socket.
#pragma once

// The longest trial an application may ask for.
constexpr int kMaxTrialSeconds = 3600;
// The descriptor and the variable through which the new version reaches the updater.
constexpr int kTrialFd = 3;
constexpr char kTrialFdVariable[] = "UPDATER_TRIAL_FD";

// What main asks of the trial: set before the worker starts, read by it afterwards.
struct TrialRequest {
  int seconds = 0;               // 0: no trial
  const char* dir = nullptr;     // the callback's working directory
  char** argv = nullptr;         // the callback, its program first
  bool (*stopped)() = nullptr;   // whether a termination signal arrived
  int (*signal)() = nullptr;     // which one
};
extern TrialRequest trial_request;

// Takes "--trial=SECONDS" out of the entries before the updater's own arguments (before the
// first that does not begin with "--", or a "--" entry), so that the toolkit never sees it.
// Returns the seconds (0 when it is not given), or -1 when it is given without a whole number
// from 1 to kMaxTrialSeconds.
int TakeTrialOption(int* argc, char** argv);

// On the worker, once the update went on trial (update_transaction.on_trial()) and before its
// status is recorded: starts the new version, waits for its confirmation, and commits or undoes
// the update. Logs each step. STATUS_OK when the update is kept; STATUS_TRIAL_UNDONE when it was
// undone (the line before the status line says why), or the status of a commit that failed (the
// update is undone then as well).
int RunTrial();

// After the outcome is recorded and the journal removed: tells the new version that the update is
// kept (the answer to its confirmation) and lets go of the socket.
void EndTrial();

// Whether the new version was kept and runs on: no callback is started then.
bool TrialKeptNewVersion();
