/*
 * Works out what became of the last update, puts it into words, and cleans up after it.
 * ReadOutcome takes the raw state from ReadState and adjusts it in steps: by the recorded lessons,
 * by a running trial, by whether the updater started this process, and last by folding the
 * detailed states for callers that want the simple ones. It learns in memory only. Clean and
 * Forget change the update directory and lock it first. Clean must save the lesson before it
 * deletes the signature, package and status from which the lesson is drawn.
 */
#include "outcome.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "access.h"
#include "confirm.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/lock_file.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "lessons.h"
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

// The kept log of the last run, after cleaning.
constexpr char kOldLogName[] = "update.log.1";
// At most this much of the end of a log is read for the cause of a failure.
constexpr size_t kLogTail = 256 * 1024;

// The cause that the log `name` gives for the failure with `code`: the line before its last
// "failed: N" line, or "" when there is none.
std::string CauseFromLog(int update_fd, const char* name, int code) {
  if (update_fd == -1) return "";
  struct stat st;
  UniqueFd fd(OpenRegularFile(update_fd, name, &st));
  if (!fd.valid()) return "";
  // For a log of 1000000 bytes, reading starts at 1000000 - 262144 = 737856. The first line of
  // such a tail may be cut in the middle, which matters only if the wanted status comes right
  // after it.
  const off_t from = st.st_size > static_cast<off_t>(kLogTail)
                         ? st.st_size - static_cast<off_t>(kLogTail) : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = pread(fd.get(), &text[0], text.size(), from);
  if (n <= 0) return "";
  // The read may return less than the size found earlier; the unused zero bytes at the end are cut
  // off.
  text.resize(static_cast<size_t>(n));
  std::vector<std::string> lines;
  // A newline at the very end adds no empty line: "a\nb\n" gives just "a" and "b".
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string status = "failed: " + std::to_string(code);
  // Runs from the last line down to index 1, so that lines[i - 1] exists; with three lines it
  // visits 2 and 1. Going backwards finds the latest failure when the log holds several.
  for (size_t i = lines.size(); i-- > 1;) {
    // The whole line must be equal, so code 1 does not match "failed: 11".
    if (lines[i] != status) continue;
    std::string cause = lines[i - 1];
    for (char& c : cause) {
      // Control characters would break up the one-line message. The cast keeps bytes from 0x80 up,
      // as in UTF-8 text, from looking negative where char is signed and being blanked too.
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    if (cause.size() > 300) cause = cause.substr(0, 300) + "...";
    return cause;
  }
  return "";
}

// Whether `name` is a patch that the updater extracts while it runs ("<digits>.patch").
bool IsPatchName(const std::string& name) {
  const std::string suffix = ".patch";
  // At least one character must precede the suffix: "7.patch" passes, while ".patch" and
  // "7x.patch" do not. Clean deletes what passes here, so a looser test would remove other files.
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
  // Since a missing directory is no error, callers must test valid() too: ReadOutcome goes on
  // without it, Clean and Forget have nothing left to do.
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

// What refused the last launch through the privileged entry point, from the note it left.
std::string RefusalCause(const UpdateState& state, const char* install_dir) {
  // The qualified name is needed: this two-argument function hides the one of the same name in the
  // enclosing namespace.
  return updater_client::RefusalCause(state.refusal_status, state.refusal_text, install_dir);
}

// Why the updater that just ran left the update unfinished: one sentence or two.
std::string StuckCause(const UpdateState& state, const char* update_dir,
                       const char* install_dir) {
  // A refusal is reported ahead of anything the journal says, since it is what stopped the last
  // launch.
  if (state.refused) return RefusalCause(state, install_dir) + ".";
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
  // Neither a refusal nor a result is known here, so the text offers what can still be observed:
  // whether the directory can be written and whether the journal remains.
  std::string cause = std::string("the updater left no outcome in ") + update_dir;
  if (access(update_dir, W_OK) != 0) {
    cause += std::string(" (it cannot be written: ") + std::strerror(errno) + ")";
  }
  if (state.journal) cause += ", and " + journal + " is still there";
  return cause + ".";
}

}  // namespace

Error ReadOutcome(const char* update_dir, const char* install_dir, updater_outcome* outcome,
                  bool detailed) {
  if (!outcome) return Fail(UPDATER_ERR_ARGUMENT, "no outcome to fill");
  // Cleared before the first step that can fail, so that an error still leaves empty strings and a
  // `meaning` that is not null. This zeroes struct_size as well.
  std::memset(outcome, 0, sizeof *outcome);
  outcome->meaning = "";
  UniqueFd install_fd, update_fd;
  Error error = OpenInstallation(install_dir, &install_fd);
  if (error.ok()) error = OpenUpdateDirectory(update_dir, &update_fd);
  if (!error.ok()) return error;
  UpdateState state;
  error = ReadState(update_fd.get(), update_dir, install_fd.get(), &state);
  if (!error.ok()) return error;
  // Without detail an unreadable status is returned as an error; with detail it goes on as a state
  // of its own and gets a message below.
  if (state.state == UPDATER_STATE_UNREADABLE && !detailed) return state.unreadable;
  // What the client learned, and what this run's outcome teaches (not written here).
  Lessons lessons;
  // While someone downloads, applies or waits, the files may belong to unfinished work, so nothing
  // is learned and `lessons` stays empty.
  if (state.state != UPDATER_STATE_BUSY && state.state != UPDATER_STATE_WAITING) {
    LoadLessons(update_fd.get(), &lessons);
    LearnFromRun(update_fd.get(), update_dir, state.state, state.code, &lessons);
  }
  // Points into `lessons`, which must not change from here on.
  const Lessons::Failure* reinstall = lessons.NeedsReinstall();
  std::string log_name = kLogName;
  bool from_lessons = false;
  if (reinstall && (state.state == UPDATER_STATE_FAILED || state.state == UPDATER_STATE_NONE)) {
    std::string version;
    int kind = 0;
    // A failed run calls for a reinstall only if it was the full package of the very version in
    // the lesson. If the full package of 1.4 failed earlier and a delta of 1.5 fails now, the
    // state stays failed.
    const bool this_run = state.state == UPDATER_STATE_FAILED &&
                          PackageIdentity(update_fd.get(), update_dir, lessons, &version, &kind) &&
                          kind == UPDATER_PACKAGE_FULL &&
                          CompareVersions(version.c_str(), reinstall->version.c_str()) == 0;
    if (this_run || state.state == UPDATER_STATE_NONE) {
      from_lessons = state.state == UPDATER_STATE_NONE;
      // After a cleaning the status is gone and only the lesson remembers the failure. Detailed
      // callers still see the need to reinstall; the others see that no update is waiting.
      if (!from_lessons || detailed) {
        state.state = UPDATER_STATE_NEEDS_REINSTALL;
        state.code = reinstall->code;
      }
      // Clean has renamed the log, so the cause must be looked up under its old-log name.
      if (from_lessons) log_name = kOldLogName;
    }
  }
  // The new version of an update on trial, started by the updater that waits for its
  // confirmation (which holds the installation while it waits).
  if (OnTrial() && Exists(install_fd.get(), kJournalName) &&
      (state.state == UPDATER_STATE_BUSY || state.state == UPDATER_STATE_INTERRUPTED)) {
    // Without detail a trial shows as busy. Left as interrupted, it would become "not finished"
    // below and tell the user to run an updater that is already waiting for this process.
    state.state = detailed ? UPDATER_STATE_TRIAL : UPDATER_STATE_BUSY;
  }
  // In a process that the updater started after its run, an update that has not finished is one
  // that the updater could not finish.
  const bool not_finished =
      state.state == UPDATER_STATE_PENDING || state.state == UPDATER_STATE_INTERRUPTED;
  // Comes after the trial step, so that a new version on trial, which the updater also started, is
  // not called stuck.
  if (not_finished && StartedByUpdater()) {
    state.state = UPDATER_STATE_STUCK;
    state.code = state.last_code;
  }
  if (!detailed) {
    // `not_finished` was computed before the state could become stuck, hence the second test.
    // Pending and interrupted fold into one state here, waiting into busy, and needing a reinstall
    // into failed with its code kept.
    if (not_finished && state.state != UPDATER_STATE_STUCK) state.state = UPDATER_STATE_NOT_FINISHED;
    if (state.state == UPDATER_STATE_WAITING) state.state = UPDATER_STATE_BUSY;
    if (state.state == UPDATER_STATE_NEEDS_REINSTALL) state.state = UPDATER_STATE_FAILED;
  }
  outcome->state = state.state;
  outcome->code = state.code;
  std::string version;
  if (state.state == UPDATER_STATE_NEEDS_REINSTALL) {
    // The signature may be gone after a cleaning, or belong to another package, so the version
    // comes from the lesson.
    version = reinstall->version;
  } else if (update_fd.valid() && ((state.state != UPDATER_STATE_BUSY &&
                                     state.state != UPDATER_STATE_WAITING) ||
                                    OnTrial())) {
    // A busy or waiting state names no version, since the signature may be changing under a
    // download or run; a process on trial is the exception.
    version = SignedVersion(update_fd.get(), update_dir);
  }
  // Both snprintf calls cut text that is too long and still end it with a zero byte.
  std::snprintf(outcome->version, sizeof outcome->version, "%s", version.c_str());
  const std::string update = version.empty() ? "The update" : "The update to version " + version;
  const std::string log_path = std::string(update_dir) + "/" + log_name;
  std::string cause;
  if (state.state == UPDATER_STATE_FAILED || state.state == UPDATER_STATE_NEEDS_REINSTALL) {
    outcome->meaning = StatusMeaning(state.code);
    cause = CauseFromLog(update_fd.get(), log_name.c_str(), state.code);
    // The separator is part of `cause`, so that an empty one adds nothing. With code 8 and the
    // cause "bad block", the message reads "... (code 8): bad block. The installation ...". The
    // branch for an undone trial takes the two characters off again with substr(2).
    if (!cause.empty()) cause = ": " + cause;
  }
  std::string message;
  switch (state.state) {
    case UPDATER_STATE_NONE:
      message = "No update is waiting.";
      break;
    case UPDATER_STATE_SUCCEEDED:
      message = update + " succeeded.";
      break;
    case UPDATER_STATE_FAILED:
      if (state.code == STATUS_TRIAL_UNDONE) {
        // The cause in the log says how the new version ended.
        message = update + " was undone: " +
                  (cause.empty() ? std::string("the new version did not start") : cause.substr(2)) +
                  ". The installation is back at the version before it; " + log_path +
                  " tells more.";
        break;
      }
      message = update + " failed: " + outcome->meaning + " (code " + std::to_string(state.code) +
                ")" + cause + ". The installation was left as it was; " + log_path +
                " tells more.";
      break;
    case UPDATER_STATE_TRIAL:
      message = update + " is on trial: this is the new version; it is kept once it confirms "
                "that it runs (updater_confirm), and undone otherwise.";
      break;
    case UPDATER_STATE_NEEDS_REINSTALL:
      message = "This installation cannot be updated to " + version +
                ": reinstall. Its full package failed: " + outcome->meaning + " (code " +
                std::to_string(state.code) + ")" + cause + ". The installation was left as it "
                "was; " + log_path + " tells more.";
      break;
    case UPDATER_STATE_NOT_FINISHED:
    case UPDATER_STATE_INTERRUPTED:
      message = update + " has not finished: the updater must run again.";
      if (state.ran_and_left_journal) message += " " + LastRun(state);
      if (state.refused) message += " The last try: " + RefusalCause(state, install_dir) + ".";
      break;
    case UPDATER_STATE_PENDING:
      message = update + " is waiting: restart the application to update.";
      if (state.refused) message += " The last try: " + RefusalCause(state, install_dir) + ".";
      break;
    case UPDATER_STATE_STUCK:
      // With code 0 the updater reported success but left its journal, or left no result, so
      // `meaning` stays empty.
      if (state.code != 0) outcome->meaning = StatusMeaning(state.code);
      message = update + " could not finish: " + StuckCause(state, update_dir, install_dir) +
                (state.refused
                     ? " It is not asked for again now; the next start of the application "
                       "asks once more."
                     : " Starting the updater again now would end the same way; it runs again "
                       "at the next start of the application.");
      break;
    case UPDATER_STATE_BUSY:
      message = "An update is being downloaded or applied right now.";
      break;
    case UPDATER_STATE_WAITING:
      message = "An updater (process " + std::to_string(state.holder) +
                ") is waiting for the application to exit; it updates then.";
      break;
    case UPDATER_STATE_UNREADABLE:
      message = state.unreadable.message + ": the outcome of the last update is unknown. Cleaning "
                "the update directory removes it.";
      break;
  }
  std::snprintf(outcome->message, sizeof outcome->message, "%s", message.c_str());
  return Error();
}

Error Clean(const char* update_dir, const char* install_dir) {
  UniqueFd install_fd, update_fd;
  Error error = OpenInstallation(install_dir, &install_fd);
  if (error.ok()) error = OpenUpdateDirectory(update_dir, &update_fd);
  // A missing update directory is already clean, so this returns success.
  if (!error.ok() || !update_fd.valid()) return error;
  error = LockDirectory(update_fd.get(), update_dir, true);
  if (!error.ok()) return error;
  // Held while cleaning, as an updater would hold it; a lock file that a killed run left goes
  // with it, where this process may remove it.
  LockFile installation_lock;
  // Only a lock that another process holds stops the cleaning; any other result of Take lets it go
  // on.
  if (installation_lock.Take(install_fd.get(), kInstallationLockName, 0, nullptr) ==
      LockFile::kTimedOut) {
    return Fail(UPDATER_ERR_BUSY, std::string("an updater is at work in ") + install_dir);
  }
  // Tested with the locks taken, so that no updater can start in between. While the journal exists
  // the package is still needed to finish the update, and removing it would leave the installation
  // halfway.
  if (Exists(install_fd.get(), kJournalName)) {
    return Fail(UPDATER_ERR_NOT_FINISHED,
                std::string("the update of ") + install_dir +
                    " has not finished (it holds the updater's journal): run the updater again "
                    "before cleaning " + update_dir);
  }

  // What this outcome teaches is recorded before the package and status that tell it go.
  UpdateState state;
  error = ReadState(update_fd.get(), update_dir, install_fd.get(), &state, false);
  if (!error.ok()) return error;
  Lessons lessons;
  LoadLessons(update_fd.get(), &lessons);
  if (LearnFromRun(update_fd.get(), update_dir, state.state, state.code, &lessons)) {
    error = SaveLessons(update_fd.get(), update_dir, lessons);
    // Returning before anything is removed lets a later cleaning draw the same lesson again.
    if (!error.ok()) return error;
  }
  // The last log stays, as update.log.1, for the messages that point to it.
  if (Exists(update_fd.get(), kLogName) &&
      renameat(update_fd.get(), kLogName, update_fd.get(), kOldLogName) != 0) {
    // The rename replaces the log kept by an earlier cleaning, so one old log remains. A failure
    // here also comes before any removal.
    return Fail(UPDATER_ERR_FILE, Cant("rename", std::string(update_dir) + "/" + kLogName));
  }

  // The lessons file and the old log are not in this list and so survive.
  std::vector<std::string> names = {kPackageName, kSignatureName, kStatusName, kStatusDraftName,
                                    kManifestName, kPartialSignatureName, kRefusalName,
                                    kRefusalDraftName};
  // Opening "." anew gives the listing its own descriptor and read position; closedir can then
  // close it while `update_fd` stays usable for the removals.
  UniqueFd listing(openat(update_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (!dir) return Fail(UPDATER_ERR_FILE, Cant("list", update_dir));
  // From here the DIR owns the descriptor. Without the release it would be closed twice; releasing
  // before the test above would leak it when fdopendir fails.
  listing.release();
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Names are collected first and removed after the loop, because deleting entries during
    // readdir may affect what it returns. The copy is needed since the next readdir may overwrite
    // the entry.
    if (IsPartialName(name) || IsPatchName(name)) names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    // Several of these names need not exist after a given run, so a missing file is no error.
    if (unlinkat(update_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(UPDATER_ERR_FILE, Cant("remove", std::string(update_dir) + "/" + name));
    }
  }
  // Makes the rename and the removals durable across a crash.
  if (!SyncDirectory(update_fd.get())) return Fail(UPDATER_ERR_FILE, Cant("sync", update_dir));
  return Error();
}

Error Forget(const char* update_dir) {
  UniqueFd update_fd;
  Error error = OpenUpdateDirectory(update_dir, &update_fd);
  if (!error.ok() || !update_fd.valid()) return error;
  error = LockDirectory(update_fd.get(), update_dir, true);
  if (!error.ok()) return error;
  Lessons lessons;
  // Read under the lock, so that no other holder's change is lost between this load and the save.
  LoadLessons(update_fd.get(), &lessons);
  if (lessons.failures.empty()) return Error();
  // Undone trials go too. The record of the placed package stays, so that PackageIdentity can
  // still name a package whose signature cannot be read.
  lessons.failures.clear();
  return SaveLessons(update_fd.get(), update_dir, lessons);
}

}  // namespace updater_client
