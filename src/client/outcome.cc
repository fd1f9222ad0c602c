#include "outcome.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/io.h"
#include "common/lock_file.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "signature/signature.h"
#include "update_dir.h"

namespace updater_client {

namespace {

// The version named in the trusted comment of the waiting package's signature, or "".
std::string SignedVersion(int update_fd, const std::string& update_dir) {
  std::unique_ptr<MinisignSignature> signature(new (std::nothrow) MinisignSignature);
  if (!signature) return "";
  char reason[kSignatureReasonSize];
  const std::string shown_as = update_dir + "/" + kSignatureName;
  if (LoadSignatureAt(update_fd, kSignatureName, shown_as.c_str(), false, signature.get(),
                      reason) != STATUS_OK) {
    return "";
  }
  ReleaseComment comment;
  const char* why = nullptr;
  if (!ParseReleaseComment(signature->trusted_comment, signature->trusted_comment_size, &comment,
                           &why)) {
    return "";
  }
  return comment.version;
}

// Whether `name` is a patch that the updater extracts while it runs ("<digits>.patch").
bool IsPatchName(const std::string& name) {
  const std::string suffix = ".patch";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (size_t i = 0; i < name.size() - suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

Error OpenInstallation(const char* install_dir, UniqueFd* fd) {
  if (!install_dir || !*install_dir) {
    return Fail(UPDATER_ERR_ARGUMENT, "no installation directory given");
  }
  return OpenDirectory(install_dir, false, fd);
}

// Opens the update directory; a missing one is -1 without an error.
Error OpenUpdateDirectory(const char* update_dir, UniqueFd* fd) {
  if (!update_dir || !*update_dir) return Fail(UPDATER_ERR_ARGUMENT, "no update directory given");
  fd->reset(open(update_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid() && errno != ENOENT) {
    return Fail(UPDATER_ERR_FILE, Cant("open the directory", update_dir));
  }
  return Error();
}

// Whether the updater started this process after its run: it sets NO_EM_RESTART (empty) in the
// environment of the program it starts.
bool StartedByUpdater() { return std::getenv("NO_EM_RESTART") != nullptr; }

// What the last run said before it left the journal behind.
std::string LastRun(const UpdateState& state) {
  if (state.last_code == 0) {
    return "The last run reported success but could not remove its journal.";
  }
  return std::string("The last run failed: ") + StatusMeaning(state.last_code) + " (code " +
         std::to_string(state.last_code) + ").";
}

// Why the updater that just ran left the update unfinished: one sentence or two.
std::string StuckCause(const UpdateState& state, const char* update_dir,
                       const char* install_dir) {
  const std::string journal = std::string(install_dir) + "/" + kJournalName;
  const std::string log = std::string(update_dir) + "/" + kLogName;
  if (state.ran_and_left_journal && state.last_code != 0) {
    return std::string("the updater failed: ") + StatusMeaning(state.last_code) + " (code " +
           std::to_string(state.last_code) + "), and it could not take the installation back: " +
           journal + " is still there. " + log + " tells more.";
  }
  if (state.ran_and_left_journal) {
    return "the updater reported success but could not remove its journal " + journal + ". " +
           log + " tells more.";
  }
  std::string cause = std::string("the updater left no outcome in ") + update_dir;
  if (access(update_dir, W_OK) != 0) {
    cause += std::string(" (it cannot be written: ") + std::strerror(errno) + ")";
  }
  if (state.journal) cause += ", and " + journal + " is still there";
  return cause + ".";
}

}  // namespace

Error ReadOutcome(const char* update_dir, const char* install_dir, updater_outcome* outcome) {
  if (!outcome) return Fail(UPDATER_ERR_ARGUMENT, "no outcome to fill");
  std::memset(outcome, 0, sizeof *outcome);
  outcome->meaning = "";
  UniqueFd install_fd, update_fd;
  Error error = OpenInstallation(install_dir, &install_fd);
  if (error.ok()) error = OpenUpdateDirectory(update_dir, &update_fd);
  if (!error.ok()) return error;
  UpdateState state;
  error = ReadState(update_fd.get(), update_dir, install_fd.get(), &state);
  if (!error.ok()) return error;
  // In a process that the updater started after its run, an update that has not finished is one
  // that the updater could not finish.
  if (state.state == UPDATER_STATE_NOT_FINISHED && StartedByUpdater()) {
    state.state = UPDATER_STATE_STUCK;
    state.code = state.last_code;
  }
  outcome->state = state.state;
  outcome->code = state.code;
  std::string version;
  if (update_fd.valid() && state.state != UPDATER_STATE_BUSY) {
    version = SignedVersion(update_fd.get(), update_dir);
  }
  std::snprintf(outcome->version, sizeof outcome->version, "%s", version.c_str());
  const std::string update = version.empty() ? "The update" : "The update to version " + version;
  std::string message;
  switch (state.state) {
    case UPDATER_STATE_NONE:
      message = "No update is waiting.";
      break;
    case UPDATER_STATE_SUCCEEDED:
      message = update + " succeeded.";
      break;
    case UPDATER_STATE_FAILED:
      outcome->meaning = StatusMeaning(state.code);
      message = update + " failed: " + outcome->meaning + " (code " + std::to_string(state.code) +
                "). The installation was left as it was; " + update_dir + "/" + kLogName +
                " tells more.";
      break;
    case UPDATER_STATE_NOT_FINISHED:
      message = update + " has not finished: the updater must run again.";
      if (state.ran_and_left_journal) message += " " + LastRun(state);
      break;
    case UPDATER_STATE_STUCK:
      if (state.code != 0) outcome->meaning = StatusMeaning(state.code);
      message = update + " could not finish: " + StuckCause(state, update_dir, install_dir) +
                " Starting the updater again now would end the same way; it runs again at the "
                "next start of the application.";
      break;
    case UPDATER_STATE_BUSY:
      message = "An update is being downloaded or applied right now.";
      break;
  }
  std::snprintf(outcome->message, sizeof outcome->message, "%s", message.c_str());
  return Error();
}

Error Clean(const char* update_dir, const char* install_dir) {
  UniqueFd install_fd, update_fd;
  Error error = OpenInstallation(install_dir, &install_fd);
  if (error.ok()) error = OpenUpdateDirectory(update_dir, &update_fd);
  if (!error.ok() || !update_fd.valid()) return error;
  error = LockDirectory(update_fd.get(), update_dir, true);
  if (!error.ok()) return error;
  // Held while cleaning, as an updater would hold it; a lock file that a killed run left goes
  // with it, where this process may remove it.
  LockFile installation_lock;
  if (installation_lock.Take(install_fd.get(), kInstallationLockName, 0, nullptr) ==
      LockFile::kTimedOut) {
    return Fail(UPDATER_ERR_BUSY, std::string("an updater is at work in ") + install_dir);
  }
  if (Exists(install_fd.get(), kJournalName)) {
    return Fail(UPDATER_ERR_NOT_FINISHED,
                std::string("the update of ") + install_dir +
                    " has not finished (it holds the updater's journal): run the updater again "
                    "before cleaning " + update_dir);
  }

  std::vector<std::string> names = {kPackageName,  kSignatureName, kStatusName, kStatusDraftName,
                                    kLogName,      kManifestName,  kPartialSignatureName};
  UniqueFd listing(openat(update_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (!dir) return Fail(UPDATER_ERR_FILE, Cant("list", update_dir));
  listing.release();
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsPartialName(name) || IsPatchName(name)) names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (unlinkat(update_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(UPDATER_ERR_FILE, Cant("remove", std::string(update_dir) + "/" + name));
    }
  }
  if (!SyncDirectory(update_fd.get())) return Fail(UPDATER_ERR_FILE, Cant("sync", update_dir));
  return Error();
}

}  // namespace updater_client
