// The action base class and the queue that runs the prepare, execute and finish phases.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// One manifest line. Parse keeps pointers into the manifest text; Prepare checks and readies
// without changing installed files; Execute makes the change, backing up what it replaces or
// deletes; Finish settles the backup with the overall status of the run.
class Action {
 public:
  Action() = default;
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  virtual int Parse(char* args) = 0;
  virtual int Prepare() = 0;
  virtual int Execute() = 0;
  virtual void Finish(int status) = 0;
  // Between the prepare and the execute phase: tells update_transaction what Execute will
  // replace, delete or create, so that all of it is recorded and kept at once.
  virtual void Announce() = 0;
  // After a successful Prepare, for a dry run only (tov verify): the checks that the updater
  // leaves to the execute phase, such as whether every item decompresses completely. Changes
  // nothing. `note` may receive a remark for the report ("inert: ...").
  virtual int Verify(std::string* note) = 0;

  Action* next = nullptr;  // the next action of the queue
  int line = 0;            // its line in the manifest, counted from 1
};

// A first-in, first-out list of actions, linked through Action::next. Owns its actions.
struct ActionQueue {
  Action* head = nullptr;
  Action* tail = nullptr;
  int32_t count = 0;

  void Append(Action* action);
  // Prepares every action in order; stops at the first failure. Sets progress to 1 on success.
  int PrepareAll();
  // The same for a dry run: prepares every action in order, also after a failure, and tells
  // `observer` each action's result. Returns the first failure.
  using PrepareObserver = void (*)(Action* action, int status, void* context);
  int PrepareEach(PrepareObserver observer, void* context);
  // Has every action announce its changes, then the update's journal record them and keep the
  // originals (update_transaction must have begun).
  int AnnounceAll();
  // Executes every action in order, setting progress before each; stops at the first failure.
  int ExecuteAll();
  // Settles the run: with `status` STATUS_OK the update's journal commits it (every new file on
  // disk, the backups dropped), otherwise it rolls every change back. Then finishes every action
  // with the final status, which it returns (a commit that fails turns into a rollback), and sets
  // progress to 100.
  int FinishAll(int status);
  // Destroys every action.
  void DestroyAll();
};

// Checks a path that an action creates, replaces or deletes: it must be relative, free of ".."
// components, short enough for its backup path, and none of the updater's own names (a backup,
// the journal, the installed version). Returns STATUS_OK or STATUS_SYNTAX_ERROR.
int CheckInstallPath(const char* path);

// Whether the last component of `path` is a name that the updater's backups take:
// "NAME.zel-backup" or "NAME.zel-backup.DIGITS".
bool IsBackupName(const char* path);
// The names in the directory `path` (not followed when it is a symbolic link), without "." and
// "..", read at once so that nothing stays open. False when it cannot be read.
bool ListDirectory(const char* path, std::vector<std::string>* names);

// Checks made by the prepare phase, shared by the actions. Each logs why it fails.
// No directory on the way to `path` may be a symbolic link that leads out of the installation, nor
// one that an earlier line makes: STATUS_SYNTAX_ERROR ("... leads out of the installation through
// the link ..."). Every action checks its path with it first; the journal checks again right before
// each change.
int CheckBeneath(const char* path);
// A file that an action replaces or deletes must be a regular file or a symbolic link (taken as
// the link itself); anything else (a directory, a FIFO, a device) is STATUS_READ_ERROR.
int CheckReplaceable(const char* path, const struct stat& st);
// The directory that holds `path`, or the nearest existing one above it when it does not exist
// yet, must be writable ("access failed", STATUS_WRITE_ERROR), and every existing directory on the
// way must be a directory (STATUS_WRITE_ERROR), unless an earlier line removes it.
int CheckWritableParent(const char* path);
// Tells the checks of later lines that an earlier line removes `path`.
void NotePlannedRemoval(const char* path);
// A directory at `path` stands in the way of a file or link that a line puts there: it may go only
// if it holds nothing but files and links that earlier lines remove (and directories of the same).
// Anything else is no release's, and is never deleted: STATUS_WRITE_ERROR, logged as "PATH holds
// ENTRY, which no release installed". Also STATUS_WRITE_ERROR when the directory cannot be read.
int CheckDirectoryInTheWay(const char* path);
// Whether an earlier line removes `path`.
bool IsPlannedRemoval(const char* path);
// Tells the checks of later lines that an earlier line makes `path` a symbolic link: no later
// path may lead through it (STATUS_SYNTAX_ERROR), so that a package cannot have the updater write
// outside the installation through a link of its own making.
void NotePlannedLink(const char* path);
